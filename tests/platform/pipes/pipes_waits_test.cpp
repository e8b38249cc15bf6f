// Waits for the events of pending pipe operations. A thread that waits for such an event watches
// the pipe's socket itself while it sleeps, so the data wakes it at once; whatever ends the wait,
// the wait and the operation keep their meaning, and an operation nobody waits for any more is
// completed by the reactor as before.
#include "platform/win32/layer/pipes.h"
#include "tests/platform/pipes/pipe_test_support.h"
#include "tests/support/guard.h"

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using namespace pipetest;
using qvplatform::testhooks::pipeDirectWaiters;
using qvplatform::testhooks::pipeReactorWakeups;

namespace {

// Waits until `count` threads watch pipe sockets (a synchronisation point, not a verdict).
bool awaitDirectWaiters(int count) {
    for (int i = 0; i < 2000; ++i) {
        if (pipeDirectWaiters() >= count) {
            return true;
        }
        Sleep(1);
    }
    return false;
}

// A read of the server end that is pending, with its own buffer.
struct PendingRead {
    Overlapped r;
    char buf[16];
    explicit PendingRead(HANDLE h) {
        std::memset(buf, '.', sizeof buf);
        EXPECT_FALSE(readFile(h, buf, sizeof buf, nullptr, &r.ov));
        EXPECT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    }
    bool untouched() const {
        return std::string(buf, sizeof buf) == std::string(sizeof buf, '.');
    }
};

TEST(PipeWaits, TheDataWakesTheWaitingThreadWithoutTheReactor) {
    Connected c;
    PendingRead p(c.server.h);
    DWORD result = WAIT_FAILED;
    std::thread waiter([&] { result = WaitForSingleObject(p.r.ov.hEvent, INFINITE); });
    ASSERT_TRUE(awaitDirectWaiters(1));
    const uint64_t reactor = pipeReactorWakeups();
    writeAll(c.client.h, "ping");
    waiter.join();
    EXPECT_EQ(WAIT_OBJECT_0, result);
    DWORD n = 0;
    EXPECT_TRUE(GetOverlappedResult(c.server.h, &p.r.ov, &n, FALSE));
    EXPECT_EQ("ping", std::string(p.buf, n));
    EXPECT_EQ(reactor, pipeReactorWakeups()) << "the reactor came between the data and the waiter";
    EXPECT_EQ(0, pipeDirectWaiters());
}

// A thread that began to wait for the event before the read was issued watches the read as soon
// as it is issued: the data wakes it without the reactor too.
TEST(PipeWaits, AWaitBegunBeforeTheReadWasIssuedWatchesItToo) {
    Connected c;
    Overlapped r;
    char buf[16] = {};
    DWORD result = WAIT_FAILED;
    std::thread waiter([&] { result = WaitForSingleObject(r.ov.hEvent, INFINITE); });
    Sleep(20);  // lets the waiter begin its wait first (the test passes either way when it does not)
    EXPECT_FALSE(readFile(c.server.h, buf, sizeof buf, nullptr, &r.ov));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    ASSERT_TRUE(awaitDirectWaiters(1)) << "the waiter does not watch the read issued after its wait began";
    const uint64_t reactor = pipeReactorWakeups();
    writeAll(c.client.h, "ping");
    waiter.join();
    EXPECT_EQ(WAIT_OBJECT_0, result);
    DWORD n = 0;
    EXPECT_TRUE(GetOverlappedResult(c.server.h, &r.ov, &n, FALSE));
    EXPECT_EQ("ping", std::string(buf, n));
    EXPECT_EQ(reactor, pipeReactorWakeups()) << "the reactor came between the data and the waiter";
}

// A wait that ends for another reason than the read (another object, its time-out) leaves the
// read pending, and the reactor completes it when the data comes.
TEST(PipeWaits, AWaitEndedOtherwiseLeavesTheReadToTheReactor) {
    Connected c;
    PendingRead p(c.server.h);
    HANDLE other = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE handles[2] = {p.r.ov.hEvent, other};
    DWORD result = WAIT_FAILED;
    std::thread waiter([&] { result = WaitForMultipleObjects(2, handles, FALSE, INFINITE); });
    ASSERT_TRUE(awaitDirectWaiters(1));
    SetEvent(other);
    waiter.join();
    EXPECT_EQ(WAIT_OBJECT_0 + 1, result);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(p.r.ov.hEvent, 20));
    EXPECT_EQ(0, pipeDirectWaiters());
    EXPECT_TRUE(p.untouched());

    writeAll(c.client.h, "late");
    EXPECT_TRUE(p.r.signalled(qvtest::kGuardMs));
    DWORD n = 0;
    EXPECT_TRUE(GetOverlappedResult(c.server.h, &p.r.ov, &n, FALSE));
    EXPECT_EQ("late", std::string(p.buf, n));
    CloseHandle(other);
}

// Whatever ends the read while another thread watches it wakes that thread with the read's
// outcome; an aborted read never touches its buffer.
TEST(PipeWaits, TheReadsEndWakesTheWatchingThread) {
    enum Ending { kCancelByIssuer, kCancelAnyThread, kCloseOwnEnd, kPeerCloses };
    for (Ending ending : {kCancelByIssuer, kCancelAnyThread, kCloseOwnEnd, kPeerCloses}) {
        SCOPED_TRACE(ending);
        auto c = std::make_unique<Connected>();
        PendingRead p(c->server.h);
        DWORD result = WAIT_FAILED;
        std::thread waiter([&] { result = WaitForSingleObject(p.r.ov.hEvent, INFINITE); });
        ASSERT_TRUE(awaitDirectWaiters(1));
        switch (ending) {
            case kCancelByIssuer:
                EXPECT_TRUE(CancelIo(c->server.h));
                break;
            case kCancelAnyThread:
                EXPECT_TRUE(CancelIoEx(c->server.h, &p.r.ov));
                break;
            case kCloseOwnEnd:
                c->server.reset();
                break;
            case kPeerCloses:
                c->client.reset();
                break;
        }
        waiter.join();
        EXPECT_EQ(WAIT_OBJECT_0, result);
        const DWORD expected = ending == kPeerCloses ? ERROR_BROKEN_PIPE : ERROR_OPERATION_ABORTED;
        EXPECT_EQ(static_cast<ULONG_PTR>(expected), p.r.ov.Internal);
        EXPECT_TRUE(p.untouched());
        EXPECT_EQ(0, pipeDirectWaiters());
        if (ending == kCancelByIssuer || ending == kCancelAnyThread) {
            // Data that comes afterwards stays in the pipe for the next read.
            writeAll(c->client.h, "next");
            EXPECT_EQ("next", readExactly(c->server.h, 4));
            EXPECT_TRUE(p.untouched());
        }
    }
}

// A wait on the reads of many connections returns the one whose data came, whether the waiting
// thread watches the sockets itself (a few) or leaves them to the reactor (many).
TEST(PipeWaits, AWaitOnManyPendingReadsReturnsTheOneWithData) {
    for (size_t count : {2u, 3u, 20u}) {
        SCOPED_TRACE(count);
        std::vector<std::unique_ptr<Connected>> pipes;
        std::vector<std::unique_ptr<PendingRead>> reads;
        std::vector<HANDLE> events;
        for (size_t i = 0; i < count; ++i) {
            pipes.push_back(std::make_unique<Connected>());
            reads.push_back(std::make_unique<PendingRead>(pipes.back()->server.h));
            events.push_back(reads.back()->r.ov.hEvent);
        }
        const size_t chosen = count - 2;
        DWORD result = WAIT_FAILED;
        std::thread waiter([&] {
            result = WaitForMultipleObjects(static_cast<DWORD>(count), events.data(), FALSE, INFINITE);
        });
        if (count <= 8) {
            ASSERT_TRUE(awaitDirectWaiters(static_cast<int>(count)));
        } else {
            Sleep(20);  // the waiter sleeps, or is about to: either way the data must reach it
        }
        writeAll(pipes[chosen]->client.h, "mine");
        waiter.join();
        EXPECT_EQ(WAIT_OBJECT_0 + chosen, result);
        DWORD n = 0;
        EXPECT_TRUE(GetOverlappedResult(pipes[chosen]->server.h, &reads[chosen]->r.ov, &n, FALSE));
        EXPECT_EQ("mine", std::string(reads[chosen]->buf, n));
        for (size_t i = 0; i < count; ++i) {
            if (i != chosen) {
                EXPECT_TRUE(reads[i]->untouched());
                EXPECT_TRUE(CancelIo(pipes[i]->server.h));
            }
        }
    }
}

// A write that the pipe cannot take at once is watched as well: its waiter is woken once the
// peer has read enough for the rest.
TEST(PipeWaits, AWaiterOfAPendingWriteIsWokenWhenThePeerReads) {
    Connected c;
    std::string data(2 * 1024 * 1024, 'w');
    Overlapped w;
    ASSERT_FALSE(writeFile(c.client.h, data.data(), static_cast<DWORD>(data.size()), nullptr, &w.ov));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    DWORD result = WAIT_FAILED;
    std::thread waiter([&] { result = WaitForSingleObject(w.ov.hEvent, INFINITE); });
    ASSERT_TRUE(awaitDirectWaiters(1));
    EXPECT_EQ(data, readExactly(c.server.h, data.size()));
    waiter.join();
    EXPECT_EQ(WAIT_OBJECT_0, result);
    DWORD n = 0;
    EXPECT_TRUE(GetOverlappedResult(c.client.h, &w.ov, &n, FALSE));
    EXPECT_EQ(data.size(), n);
}

// A thread that watches one direction of a pipe end leaves the other to the reactor: a read
// that nobody waits for completes while another thread waits for a write of the same end.
TEST(PipeWaits, AWatchedWriteLeavesAReadOfTheSameEndToTheReactor) {
    Connected c;
    std::string data(2 * 1024 * 1024, 'w');
    Overlapped w;
    ASSERT_FALSE(writeFile(c.client.h, data.data(), static_cast<DWORD>(data.size()), nullptr, &w.ov));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    DWORD result = WAIT_FAILED;
    std::thread waiter([&] { result = WaitForSingleObject(w.ov.hEvent, INFINITE); });
    ASSERT_TRUE(awaitDirectWaiters(1));

    Overlapped r;
    char buf[16] = {};
    ASSERT_FALSE(readFile(c.client.h, buf, sizeof buf, nullptr, &r.ov));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    writeAll(c.server.h, "pong");
    // Asked without waiting, so that no waiting thread watches the read.
    DWORD n = 0;
    BOOL done = FALSE;
    for (int i = 0; i < 2000 && !done; ++i) {
        done = GetOverlappedResult(c.client.h, &r.ov, &n, FALSE);
        if (!done) {
            ASSERT_EQ(static_cast<DWORD>(ERROR_IO_INCOMPLETE), GetLastError());
            Sleep(1);
        }
    }
    EXPECT_TRUE(done) << "the read waited for the write's watcher";
    EXPECT_EQ("pong", std::string(buf, n));

    EXPECT_EQ(data, readExactly(c.server.h, data.size()));
    waiter.join();
    EXPECT_EQ(WAIT_OBJECT_0, result);
}

}  // namespace
