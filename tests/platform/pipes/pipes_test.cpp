// Named pipes of the platform layer within one process: names, instances, connect, overlapped
// reads and writes, cancellation and close.
#include "platform/win32/layer/descriptors.h"
#include "platform/win32/layer/pipes.h"
#include "tests/platform/pipes/pipe_test_support.h"
#include "tests/support/eventually.h"
#include "tests/support/guard.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace pipetest;

namespace {

TEST(PipeNames, AreCaseInsensitiveAndLongNamesWork) {
    const std::string stem = qvtest::uniqueName("MiXeD");
    Handle server(createServer("\\\\.\\pipe\\" + stem));
    ASSERT_TRUE(server.valid());
    std::string lower = stem;
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    Handle client(openClient("\\\\.\\PIPE\\" + lower));
    EXPECT_TRUE(client.valid()) << GetLastError();

    // Longer than an abstract socket address can hold: still one name, still distinct.
    const std::string longName = pipeName(std::string(200, 'x'));
    Handle longServer(createServer(longName + "a"));
    ASSERT_TRUE(longServer.valid());
    Handle other(openClient(longName + "b"));
    EXPECT_FALSE(other.valid());
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    Handle same(openClient(longName + "A"));
    EXPECT_TRUE(same.valid());
}

TEST(PipeNames, BadNamesAndParametersAreRefused) {
    EXPECT_EQ(INVALID_HANDLE_VALUE, createServer("\\\\.\\notapipe\\x"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), GetLastError());
    EXPECT_EQ(INVALID_HANDLE_VALUE, createServer("\\\\.\\pipe\\"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), GetLastError());
    EXPECT_EQ(INVALID_HANDLE_VALUE, createServer(pipeName("zero"), 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_EQ(INVALID_HANDLE_VALUE, createServer(pipeName("many"), 256));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_EQ(INVALID_HANDLE_VALUE, CreateNamedPipeA(pipeName("msg").c_str(), PIPE_ACCESS_DUPLEX,
                                                     PIPE_TYPE_MESSAGE, 1, 0, 0, 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_FALSE(WaitNamedPipeA("nopipe", 10));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), GetLastError());
}

TEST(PipeInstances, NotFoundBusyAndTheInstanceLimit) {
    const std::string name = pipeName("limit");
    Handle none(openClient(name));
    EXPECT_FALSE(none.valid());
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    EXPECT_FALSE(WaitNamedPipeA(name.c_str(), 10));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());

    Handle first(createServer(name, 2));
    Handle second(createServer(name, 2));
    ASSERT_TRUE(first.valid());
    ASSERT_TRUE(second.valid());
    Handle third(createServer(name, 2));
    EXPECT_FALSE(third.valid());
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_BUSY), GetLastError());

    Handle a(openClient(name));
    Handle b(openClient(name));
    EXPECT_TRUE(a.valid());
    EXPECT_TRUE(b.valid());
    Handle c(openClient(name));
    EXPECT_FALSE(c.valid());
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_BUSY), GetLastError());
    EXPECT_FALSE(WaitNamedPipeA(name.c_str(), 20));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SEM_TIMEOUT), GetLastError());

    // Closing an instance frees a place for a new one; closing all makes the name disappear.
    first.reset();
    Handle again(createServer(name, 2));
    EXPECT_TRUE(again.valid());
    again.reset();
    second.reset();
    Handle gone(openClient(name));
    EXPECT_FALSE(gone.valid());
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST(PipeInstances, FirstInstanceFlagRefusesAnExistingName) {
    const std::string name = pipeName("first");
    Handle first(createServer(name, 4, nullptr, FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE));
    ASSERT_TRUE(first.valid());
    Handle second(createServer(name, 4, nullptr, FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE));
    EXPECT_FALSE(second.valid());
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
}

TEST(PipeInstances, WaitNamedPipeReturnsWhenAnInstanceBecomesFree) {
    const std::string name = pipeName("waitfree");
    Handle server(createServer(name, 1));
    Handle client(openClient(name));
    ASSERT_TRUE(client.valid());
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = WaitNamedPipeA(name.c_str(), NMPWAIT_WAIT_FOREVER) ? 0 : int(GetLastError()); });
    ASSERT_TRUE(DisconnectNamedPipe(server.h));
    Overlapped o;
    EXPECT_FALSE(ConnectNamedPipe(server.h, &o.ov));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    waiter.join();
    EXPECT_EQ(0, result.load());
    Handle next(openClient(name));
    EXPECT_TRUE(next.valid());
    DWORD n = 0;
    EXPECT_TRUE(GetOverlappedResult(server.h, &o.ov, &n, TRUE));
}

TEST(PipeConnect, PendingConnectCompletesWhenAClientOpens) {
    const std::string name = pipeName("pending");
    Handle server(createServer(name));
    Overlapped o;
    EXPECT_FALSE(ConnectNamedPipe(server.h, &o.ov));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    DWORD n = 0;
    EXPECT_FALSE(GetOverlappedResult(server.h, &o.ov, &n, FALSE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_INCOMPLETE), GetLastError());
    EXPECT_FALSE(o.signalled());
    Handle client(openClient(name));
    ASSERT_TRUE(client.valid());
    EXPECT_TRUE(o.signalled(qvtest::kGuardMs));
    EXPECT_TRUE(GetOverlappedResult(server.h, &o.ov, &n, FALSE));
    // A second connect on a connected instance reports the connection.
    Overlapped again;
    EXPECT_FALSE(ConnectNamedPipe(server.h, &again.ov));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_CONNECTED), GetLastError());
}

TEST(PipeConnect, ClientBeforeConnectIsConnectedAndOneThatLeftIsNoData) {
    const std::string name = pipeName("early");
    Handle server(createServer(name));
    Handle client(openClient(name));
    ASSERT_TRUE(client.valid());
    Overlapped o;
    EXPECT_FALSE(ConnectNamedPipe(server.h, &o.ov));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_CONNECTED), GetLastError());

    Handle server2(createServer(name));
    Handle leaving(openClient(name));
    ASSERT_TRUE(leaving.valid());
    leaving.reset();
    Overlapped o2;
    EXPECT_FALSE(ConnectNamedPipe(server2.h, &o2.ov));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_DATA), GetLastError());
    EXPECT_FALSE(o2.signalled());
    // Disconnect and connect again: the instance serves the next client.
    EXPECT_TRUE(DisconnectNamedPipe(server2.h));
    Overlapped o3;
    EXPECT_FALSE(ConnectNamedPipe(server2.h, &o3.ov));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    Handle next(openClient(name));
    EXPECT_TRUE(next.valid());
    EXPECT_TRUE(o3.signalled(qvtest::kGuardMs));
}

TEST(PipeIo, ReadsAndWritesBothWays) {
    Connected c;
    ASSERT_TRUE(c.client.valid());
    // A pending read completes when the data comes.
    Overlapped r;
    char buf[64] = {};
    EXPECT_FALSE(readFile(c.server.h, buf, sizeof buf, nullptr, &r.ov));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    DWORD n = 0;
    EXPECT_FALSE(GetOverlappedResult(c.server.h, &r.ov, &n, FALSE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_INCOMPLETE), GetLastError());
    writeAll(c.client.h, "hello");
    EXPECT_TRUE(r.signalled(qvtest::kGuardMs));
    EXPECT_TRUE(GetOverlappedResult(c.server.h, &r.ov, &n, TRUE));
    EXPECT_EQ("hello", std::string(buf, n));

    // Data already there: the read completes at once, with its event set.
    writeAll(c.server.h, "world");
    ASSERT_EQ("w", readExactly(c.client.h, 1));  // wait until it arrived
    Overlapped r2;
    EXPECT_TRUE(readFile(c.client.h, buf, 2, &n, &r2.ov));
    EXPECT_EQ(2u, n);
    EXPECT_EQ("or", std::string(buf, 2));
    EXPECT_TRUE(r2.signalled());
    EXPECT_TRUE(GetOverlappedResult(c.client.h, &r2.ov, &n, FALSE));
    EXPECT_EQ(2u, n);
    EXPECT_EQ("ld", readExactly(c.client.h, 2));

    // A write of nothing completes at once.
    Overlapped w;
    EXPECT_TRUE(writeFile(c.client.h, "", 0, &n, &w.ov));
    EXPECT_EQ(0u, n);
}

// PeekNamedPipe reports what a read would find and copies some of it, taking nothing; when the
// other end is gone it reports what is left, and then the broken pipe.
TEST(PipeIo, PeekNamedPipeReportsWhatAReadWouldFindWithoutTakingIt) {
    Connected c;
    ASSERT_TRUE(c.client.valid());
    DWORD read = 99, total = 99, left = 99;
    char buf[3] = {};
    EXPECT_TRUE(PeekNamedPipe(c.server.h, buf, sizeof buf, &read, &total, &left));
    EXPECT_EQ(0u, read);
    EXPECT_EQ(0u, total);
    EXPECT_EQ(0u, left);

    writeAll(c.client.h, "hello");
    EXPECT_TRUE(PeekNamedPipe(c.server.h, buf, sizeof buf, &read, &total, &left));
    EXPECT_EQ(3u, read);
    EXPECT_EQ("hel", std::string(buf, read));
    EXPECT_EQ(5u, total);
    EXPECT_EQ(0u, left);
    EXPECT_TRUE(PeekNamedPipe(c.server.h, nullptr, 0, nullptr, &total, nullptr));
    EXPECT_EQ(5u, total);
    EXPECT_EQ("hello", readExactly(c.server.h, 5));

    writeAll(c.client.h, "bye");
    c.client.reset();
    EXPECT_TRUE(PeekNamedPipe(c.server.h, nullptr, 0, nullptr, &total, nullptr));
    EXPECT_EQ(3u, total);
    EXPECT_EQ("bye", readExactly(c.server.h, 3));
    EXPECT_FALSE(PeekNamedPipe(c.server.h, buf, sizeof buf, &read, &total, &left));
    EXPECT_EQ(static_cast<DWORD>(ERROR_BROKEN_PIPE), GetLastError());
    EXPECT_EQ(0u, read);
    EXPECT_EQ(0u, total);

    Handle listening(createServer(pipeName("peek")));
    EXPECT_FALSE(PeekNamedPipe(listening.h, nullptr, 0, nullptr, &total, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_LISTENING), GetLastError());
    Handle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    EXPECT_FALSE(PeekNamedPipe(event.h, nullptr, 0, nullptr, &total, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

TEST(PipeIo, LargeWriteCompletesWhileThePeerReads) {
    Connected c;
    std::string data(3 * 1024 * 1024, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 7);
    }
    Overlapped w;
    if (!writeFile(c.client.h, data.data(), static_cast<DWORD>(data.size()), nullptr, &w.ov)) {
        EXPECT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    }
    std::string got = readExactly(c.server.h, data.size());
    DWORD n = 0;
    EXPECT_TRUE(GetOverlappedResult(c.client.h, &w.ov, &n, TRUE));
    EXPECT_EQ(data.size(), n);
    EXPECT_TRUE(got == data);
}

TEST(PipeIo, SynchronousHandlesBlockUntilDone) {
    const std::string name = pipeName("sync");
    Handle server(createServer(name, 1, nullptr, 0));
    std::thread t([&] {
        Handle client(openClient(name, 0));
        DWORD n = 0;
        EXPECT_TRUE(writeFile(client.h, "sync", 4, &n, nullptr));
        char b[8];
        EXPECT_TRUE(readFile(client.h, b, sizeof b, &n, nullptr));
        EXPECT_EQ("back", std::string(b, n));
    });
    if (!ConnectNamedPipe(server.h, nullptr)) {
        EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_CONNECTED), GetLastError());
    }
    char b[8];
    DWORD n = 0;
    EXPECT_TRUE(readFile(server.h, b, sizeof b, &n, nullptr));
    EXPECT_EQ("sync", std::string(b, n));
    EXPECT_TRUE(writeFile(server.h, "back", 4, &n, nullptr));
    t.join();
}

TEST(PipeIo, ClientOpenedForReadingOnlyMayNotWrite) {
    const std::string name = pipeName("readonly");
    Handle server(createServer(name));
    Handle client(openClient(name, FILE_FLAG_OVERLAPPED, GENERIC_READ));
    ASSERT_TRUE(client.valid());
    Overlapped w;
    EXPECT_FALSE(writeFile(client.h, "x", 1, nullptr, &w.ov));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
}

TEST(PipeBroken, ClosingOneEndBreaksThePendingAndLaterOperationsOfTheOther) {
    Connected c;
    Overlapped r;
    char buf[16];
    EXPECT_FALSE(readFile(c.server.h, buf, sizeof buf, nullptr, &r.ov));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    writeAll(c.client.h, "last");
    DWORD n = 0;
    ASSERT_TRUE(GetOverlappedResult(c.server.h, &r.ov, &n, TRUE));
    Overlapped r2;
    EXPECT_FALSE(readFile(c.server.h, buf, sizeof buf, nullptr, &r2.ov));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    c.client.reset();
    EXPECT_TRUE(r2.signalled(qvtest::kGuardMs));
    EXPECT_FALSE(GetOverlappedResult(c.server.h, &r2.ov, &n, TRUE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_BROKEN_PIPE), GetLastError());
    Overlapped r3;
    EXPECT_FALSE(readFile(c.server.h, buf, sizeof buf, nullptr, &r3.ov));
    EXPECT_EQ(static_cast<DWORD>(ERROR_BROKEN_PIPE), GetLastError());
    Overlapped w;
    EXPECT_FALSE(writeFile(c.server.h, "x", 1, nullptr, &w.ov));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_DATA), GetLastError());
}

// A server that disconnects its client fails the client's pending and later reads and writes
// with ERROR_PIPE_NOT_CONNECTED; one that closes its handle breaks the pipe (109 for reads, 232
// for writes issued afterwards).
TEST(PipeBroken, ServerDisconnectOrCloseBreaksTheClient) {
    for (bool disconnect : {true, false}) {
        SCOPED_TRACE(disconnect ? "disconnect" : "close");
        Connected c;
        Overlapped r;
        char buf[16];
        EXPECT_FALSE(readFile(c.client.h, buf, sizeof buf, nullptr, &r.ov));
        if (disconnect) {
            EXPECT_TRUE(DisconnectNamedPipe(c.server.h));
            Overlapped sr;
            EXPECT_FALSE(readFile(c.server.h, buf, sizeof buf, nullptr, &sr.ov));
            EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED), GetLastError());
            // A second disconnect of the same instance finds nothing to end.
            EXPECT_FALSE(DisconnectNamedPipe(c.server.h));
            EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED), GetLastError());
        } else {
            c.server.reset();
        }
        DWORD n = 0;
        EXPECT_FALSE(GetOverlappedResult(c.client.h, &r.ov, &n, TRUE));
        EXPECT_EQ(static_cast<DWORD>(disconnect ? ERROR_PIPE_NOT_CONNECTED : ERROR_BROKEN_PIPE), GetLastError());
        Overlapped r2;
        EXPECT_FALSE(readFile(c.client.h, buf, sizeof buf, nullptr, &r2.ov));
        EXPECT_EQ(static_cast<DWORD>(disconnect ? ERROR_PIPE_NOT_CONNECTED : ERROR_BROKEN_PIPE), GetLastError());
        Overlapped w;
        EXPECT_FALSE(writeFile(c.client.h, "x", 1, nullptr, &w.ov));
        EXPECT_EQ(static_cast<DWORD>(disconnect ? ERROR_PIPE_NOT_CONNECTED : ERROR_NO_DATA), GetLastError());
    }
}

// A call that fails at once leaves the caller's OVERLAPPED showing an operation under way: as on
// Windows, ReadFile, WriteFile and ConnectNamedPipe put STATUS_PENDING in it before anything can
// fail, and write nothing else of it (InternalHigh stays as the caller set it). It reports no
// bytes.
TEST(PipeBroken, ACallThatFailsAtOnceLeavesItsOverlappedMarkedPending) {
    Connected c;
    Connected gone;
    ASSERT_TRUE(DisconnectNamedPipe(gone.server.h));
    const HANDLE none = nullptr;
    struct Case {
        const char* what;
        std::function<BOOL(OVERLAPPED*, DWORD*)> issue;
        DWORD error;
        bool countsBytes;
        bool marksPending;  // the call takes a record
    };
    char buf[8] = {};
    const Case cases[] = {
        {"connect on a connected instance", [&](OVERLAPPED* ov, DWORD*) { return ConnectNamedPipe(c.server.h, ov); },
         ERROR_PIPE_CONNECTED, false, true},
        {"connect on no handle", [&](OVERLAPPED* ov, DWORD*) { return ConnectNamedPipe(none, ov); },
         ERROR_INVALID_HANDLE, false, true},
        {"read of a disconnected instance",
         [&](OVERLAPPED* ov, DWORD* n) { return readFile(gone.server.h, buf, sizeof buf, n, ov); },
         ERROR_PIPE_NOT_CONNECTED, true, true},
        {"write of a disconnected instance",
         [&](OVERLAPPED* ov, DWORD* n) { return writeFile(gone.server.h, buf, sizeof buf, n, ov); },
         ERROR_PIPE_NOT_CONNECTED, true, true},
        {"read of a disconnected client",
         [&](OVERLAPPED* ov, DWORD* n) { return readFile(gone.client.h, buf, sizeof buf, n, ov); },
         ERROR_PIPE_NOT_CONNECTED, true, true},
        {"write of a disconnected client",
         [&](OVERLAPPED* ov, DWORD* n) { return writeFile(gone.client.h, buf, sizeof buf, n, ov); },
         ERROR_PIPE_NOT_CONNECTED, true, true},
        {"read of no handle", [&](OVERLAPPED* ov, DWORD* n) { return readFile(none, buf, sizeof buf, n, ov); },
         ERROR_INVALID_HANDLE, true, true},
        {"write of no handle", [&](OVERLAPPED* ov, DWORD* n) { return writeFile(none, buf, sizeof buf, n, ov); },
         ERROR_INVALID_HANDLE, true, true},
        {"disconnect of a disconnected instance", [&](OVERLAPPED*, DWORD*) { return DisconnectNamedPipe(gone.server.h); },
         ERROR_PIPE_NOT_CONNECTED, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Overlapped o;
        o.ov.Internal = 77;
        o.ov.InternalHigh = 12345;
        DWORD n = 77;
        EXPECT_FALSE(k.issue(&o.ov, &n));
        EXPECT_EQ(k.error, GetLastError());
        EXPECT_EQ(k.marksPending ? static_cast<ULONG_PTR>(STATUS_PENDING) : 77u, o.ov.Internal);
        EXPECT_FALSE(HasOverlappedIoCompleted(&o.ov) && k.marksPending);
        EXPECT_EQ(static_cast<ULONG_PTR>(12345), o.ov.InternalHigh);
        EXPECT_FALSE(o.signalled());
        EXPECT_EQ(k.countsBytes ? 0u : 77u, n);
    }
}

// A record given to a call on a synchronous handle, which the call marked as under way, holds
// the call's result when it returns.
TEST(PipeBroken, ASynchronousHandleStoresItsResultInTheRecordItWasGiven) {
    const std::string name = pipeName("syncrecord");
    Handle server{createServer(name)};
    Handle client{openClient(name, 0)};
    ASSERT_TRUE(client.valid());
    Overlapped connect;
    if (!ConnectNamedPipe(server.h, &connect.ov)) {
        ASSERT_EQ(static_cast<DWORD>(ERROR_PIPE_CONNECTED), GetLastError());
    }
    writeAll(server.h, "abc");
    char buf[8] = {};
    Overlapped o;
    o.ov.InternalHigh = 12345;
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(client.h, buf, sizeof buf, &n, &o.ov));
    EXPECT_EQ(3u, n);
    EXPECT_EQ(0u, o.ov.Internal);
    EXPECT_EQ(3u, o.ov.InternalHigh);
    EXPECT_TRUE(WriteFile(client.h, "de", 2, &n, &o.ov));
    EXPECT_EQ(0u, o.ov.Internal);
    EXPECT_EQ(2u, o.ov.InternalHigh);
}

// ReadFile and WriteFile report no bytes when the handle is not valid, as Windows does.
TEST(PipeBroken, ReadAndWriteOfAnInvalidHandleReportNoBytes) {
    Connected c;
    const HANDLE closed = c.client.h;
    c.client.reset();
    char buf[4] = {};
    for (HANDLE h : {closed, static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        DWORD n = 77;
        EXPECT_FALSE(ReadFile(h, buf, sizeof buf, &n, nullptr));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
        EXPECT_EQ(0u, n);
        n = 77;
        EXPECT_FALSE(WriteFile(h, buf, sizeof buf, &n, nullptr));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
        EXPECT_EQ(0u, n);
    }
}

TEST(PipeCancel, CancelIoCancelsOnlyTheCallingThreadsOperations) {
    Connected c;
    Overlapped mine;
    Overlapped theirs;
    char mineBuf[8];
    char theirBuf[8];
    EXPECT_FALSE(readFile(c.server.h, mineBuf, sizeof mineBuf, nullptr, &mine.ov));
    std::thread other([&] {
        EXPECT_FALSE(readFile(c.server.h, theirBuf, sizeof theirBuf, nullptr, &theirs.ov));
        EXPECT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    });
    other.join();
    std::thread canceller([&] { EXPECT_TRUE(CancelIo(c.server.h)); });  // issued nothing: cancels nothing
    canceller.join();
    DWORD n = 0;
    EXPECT_FALSE(GetOverlappedResult(c.server.h, &mine.ov, &n, FALSE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_INCOMPLETE), GetLastError());

    EXPECT_TRUE(CancelIo(c.server.h));
    EXPECT_TRUE(mine.signalled());
    EXPECT_FALSE(GetOverlappedResult(c.server.h, &mine.ov, &n, TRUE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), GetLastError());
    EXPECT_FALSE(GetOverlappedResult(c.server.h, &theirs.ov, &n, FALSE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_INCOMPLETE), GetLastError());

    // The other thread's read is still there and gets the data.
    writeAll(c.client.h, "abc");
    EXPECT_TRUE(GetOverlappedResult(c.server.h, &theirs.ov, &n, TRUE));
    EXPECT_EQ("abc", std::string(theirBuf, n));
}

TEST(PipeCancel, CancelledReadAfterATimeOutLeavesTheBufferUntouched) {
    Connected c;
    char buf[16];
    std::memset(buf, '.', sizeof buf);
    Overlapped r;
    EXPECT_FALSE(readFile(c.client.h, buf, sizeof buf, nullptr, &r.ov));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    // The caller's time-out passes, it cancels and collects the cancelled read.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(r.ov.hEvent, 20));
    EXPECT_TRUE(CancelIo(c.client.h));
    DWORD n = 0;
    EXPECT_FALSE(GetOverlappedResult(c.client.h, &r.ov, &n, TRUE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), GetLastError());
    // Data that comes afterwards stays in the pipe for the next read.
    writeAll(c.server.h, "late");
    EXPECT_EQ("late", readExactly(c.client.h, 4));
    EXPECT_EQ(std::string(16, '.'), std::string(buf, sizeof buf));
}

TEST(PipeCancel, CancelIoExCancelsOneRecordOfAnyThread) {
    Connected c;
    Overlapped r;
    char buf[8];
    std::thread t([&] { readFile(c.server.h, buf, sizeof buf, nullptr, &r.ov); });
    t.join();
    Overlapped unrelated;
    EXPECT_FALSE(CancelIoEx(c.server.h, &unrelated.ov));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), GetLastError());
    EXPECT_TRUE(CancelIoEx(c.server.h, &r.ov));
    DWORD n = 0;
    EXPECT_FALSE(GetOverlappedResult(c.server.h, &r.ov, &n, TRUE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), GetLastError());
}

TEST(PipeClose, ClosingAHandleAbortsItsPendingOperations) {
    Connected c;
    Overlapped r;
    char buf[8];
    std::memset(buf, '.', sizeof buf);
    EXPECT_FALSE(readFile(c.server.h, buf, sizeof buf, nullptr, &r.ov));
    Overlapped connect;
    Handle spare(createServer(c.name));
    EXPECT_FALSE(ConnectNamedPipe(spare.h, &connect.ov));
    c.server.reset();
    spare.reset();
    EXPECT_TRUE(r.signalled());
    EXPECT_EQ(static_cast<ULONG_PTR>(ERROR_OPERATION_ABORTED), r.ov.Internal);
    EXPECT_TRUE(connect.signalled());
    EXPECT_EQ(static_cast<ULONG_PTR>(ERROR_OPERATION_ABORTED), connect.ov.Internal);
    EXPECT_EQ(std::string(8, '.'), std::string(buf, sizeof buf));
    DWORD n = 0;
    EXPECT_FALSE(GetOverlappedResult(r.ov.hEvent, &r.ov, &n, FALSE));  // not a pipe: the record's result
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), GetLastError());
    EXPECT_FALSE(CloseHandle(c.server.h));
}

// A call that found its handle just before another thread closed that handle fails as on the
// closed handle; it never registers an operation that nothing would complete any more.
TEST(PipeClose, AnOperationIssuedWhileItsHandleClosesFailsAsOnAClosedHandle) {
    struct Case {
        const char* what;
        bool onServer;
        bool connected;
        std::function<BOOL(HANDLE, char*, OVERLAPPED*)> issue;
    };
    const Case cases[] = {
        {"connect", true, false, [](HANDLE h, char*, OVERLAPPED* ov) { return ConnectNamedPipe(h, ov); }},
        {"server read", true, true, [](HANDLE h, char* b, OVERLAPPED* ov) { return readFile(h, b, 8, nullptr, ov); }},
        {"server write", true, true, [](HANDLE h, char* b, OVERLAPPED* ov) { return writeFile(h, b, 8, nullptr, ov); }},
        {"client read", false, true, [](HANDLE h, char* b, OVERLAPPED* ov) { return readFile(h, b, 8, nullptr, ov); }},
        {"client write", false, true, [](HANDLE h, char* b, OVERLAPPED* ov) { return writeFile(h, b, 8, nullptr, ov); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = pipeName("closing");
        Handle server(createServer(name));
        Handle client;
        if (c.connected) {
            client.h = openClient(name);
            Overlapped o;
            ASSERT_FALSE(ConnectNamedPipe(server.h, &o.ov));
            ASSERT_EQ(static_cast<DWORD>(ERROR_PIPE_CONNECTED), GetLastError());
        }
        Handle& closing = c.onServer ? server : client;
        const HANDLE h = closing.h;
        HANDLE paused = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        qvplatform::testhooks::pauseNextPipeOperation([&] {
            SetEvent(paused);
            WaitForSingleObject(go, qvtest::kGuardMs);
        });
        Overlapped o;
        char buffer[8] = "payload";
        BOOL result = TRUE;
        DWORD error = 0;
        std::thread issuing([&] {
            result = c.issue(h, buffer, &o.ov);
            error = GetLastError();
        });
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(paused, qvtest::kGuardMs));
        closing.reset();
        SetEvent(go);
        issuing.join();
        EXPECT_FALSE(result);
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), error);
        EXPECT_FALSE(o.signalled());
        CloseHandle(paused);
        CloseHandle(go);
    }
}

TEST(PipeSecurity, ServerAndClientReportTheInstanceOwner) {
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    char info[128];
    DWORD len = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, info, sizeof info, &len));
    CloseHandle(token);
    const std::string me = sidText(reinterpret_cast<TOKEN_USER*>(info)->User.Sid);

    Connected plain;
    EXPECT_EQ(me, ownerOf(plain.server.h));
    EXPECT_EQ(me, ownerOf(plain.client.h));

    // A descriptor naming another owner: the server reports it; a client believes it only when
    // the serving process runs as root.
    const std::string name = pipeName("owner");
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA("O:S-1-22-1-4242D:(A;;FA;;;WD)", SDDL_REVISION_1,
                                                                     &sa.lpSecurityDescriptor, nullptr));
    Handle server(createServer(name, 4, &sa));
    LocalFree(sa.lpSecurityDescriptor);
    ASSERT_TRUE(server.valid());
    EXPECT_EQ("S-1-22-1-4242", ownerOf(server.h));
    Handle second(createServer(name, 4));  // further instances share the pipe's descriptor
    EXPECT_EQ("S-1-22-1-4242", ownerOf(second.h));
    Handle client(openClient(name));
    ASSERT_TRUE(client.valid());
    EXPECT_EQ(qvtest::canSwitchUsers() ? "S-1-22-1-4242" : me, ownerOf(client.h));
}

// The serving process runs out of descriptors while a client knocks: the reactor cannot accept
// it, and must wait for descriptors rather than spin on the listening socket, which stays
// readable. Once descriptors are free again the client is served.
TEST(PipeReactor, WaitsForFreeDescriptorsInsteadOfSpinningAndThenServesTheClient) {
    const std::string name = pipeName("nofd");
    Handle server(createServer(name));
    ASSERT_TRUE(server.valid());
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Handle client;
    DWORD clientError = 0;
    // Started before the descriptors run out, since starting a thread may need one.
    std::thread knocking([&] {
        WaitForSingleObject(go, INFINITE);
        client.h = openClient(name);
        clientError = GetLastError();
    });

    // Leave exactly one descriptor free: the client's socket takes it.
    rlimit saved{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    int open = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) {
            ++open;
        }
        closedir(d);
    }
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(open + 64);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    std::vector<int> filler;
    for (int fd; (fd = ::dup(0)) >= 0;) {
        filler.push_back(fd);
    }
    ASSERT_FALSE(filler.empty());
    ::close(filler.back());
    filler.pop_back();

    const uint64_t before = qvplatform::testhooks::pipeReactorWakeups();
    SetEvent(go);
    // The knock wakes the reactor; from then on it cannot accept.
    qvtest::eventually([&] { return qvplatform::testhooks::pipeReactorWakeups() != before; });
    const uint64_t first = qvplatform::testhooks::pipeReactorWakeups();
    Sleep(200);
    const uint64_t woken = qvplatform::testhooks::pipeReactorWakeups() - first;

    for (int fd : filler) {
        ::close(fd);
    }
    setrlimit(RLIMIT_NOFILE, &saved);
    knocking.join();
    CloseHandle(go);
    EXPECT_GT(first, before) << "the knock never reached the reactor";
    // A few retries at most; a reactor that spins wakes up thousands of times.
    EXPECT_LT(woken, 100u);
    EXPECT_TRUE(client.valid()) << clientError;
}

// Whether the other end of `fd` closes it within `ms` milliseconds (bytes it sends first are
// read and dropped).
bool closedByPeerWithin(int fd, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
        char buffer[256];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            return true;
        }
    }
}

// The serving process keeps a connecting socket only until its handshake deadline: a peer that
// never sends its hello, or that waits for a free instance and never leaves, holds none of its
// descriptors for longer.
TEST(PipeHandshake, APeerThatNeverCompletesItsHandshakeIsDropped) {
    // Deadlines this short still leave a loaded machine's own handshakes the time they need.
    qvplatform::testhooks::setPipeHandshakeDeadline(std::chrono::milliseconds(300));
    // The deadline is what is checked: a peer is dropped within 10 s, far beyond the 300 ms even
    // on a loaded machine, and far short of a serving process that keeps it 30 s past its
    // deadline.
    constexpr int kDroppedWithinMs = 10000;
    const std::string name = pipeName("silent");
    Handle server(createServer(name, 1));
    Handle client(openClient(name));  // the one instance is taken: a waiter stays waiting
    ASSERT_TRUE(client.valid());
    for (bool asWaiter : {false, true}) {
        SCOPED_TRACE(asWaiter ? "waiter" : "silent peer");
        const int fd = qvplatform::testhooks::openRawPipeSocket(name, asWaiter);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(closedByPeerWithin(fd, kDroppedWithinMs)) << "kept past 10 s, its deadline was 300 ms";
        qvplatform::closeDescriptor(fd);
    }
    // The pipe itself is untouched.
    writeAll(client.h, "still");
    EXPECT_EQ("still", readExactly(server.h, 5));
}

// Handshakes that are done leave no deadline behind: the reactor sleeps after serving them.
TEST(PipeHandshake, AFinishedHandshakeLeavesTheReactorAsleep) {
    qvplatform::testhooks::setPipeHandshakeDeadline(std::chrono::milliseconds(300));
    const std::string name = pipeName("asleep");
    Handle server(createServer(name));
    Handle client(openClient(name));
    ASSERT_TRUE(client.valid());
    Sleep(20);  // the reactor finishes the round that served the handshake
    const uint64_t before = qvplatform::testhooks::pipeReactorWakeups();
    Sleep(1000);  // several deadlines
    EXPECT_EQ(before, qvplatform::testhooks::pipeReactorWakeups());
}

// A WaitNamedPipeA that lasts longer than the deadline asks again each time the serving process
// lets it go, so it still ends as on Windows: TRUE once an instance comes free, else a time-out.
TEST(PipeHandshake, AWaitLongerThanTheDeadlineStillSeesTheInstanceComeFree) {
    qvplatform::testhooks::setPipeHandshakeDeadline(std::chrono::milliseconds(300));
    const std::string name = pipeName("rewait");
    Handle server(createServer(name, 1));
    Handle client(openClient(name));
    ASSERT_TRUE(client.valid());
    EXPECT_FALSE(WaitNamedPipeA(name.c_str(), 1000));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SEM_TIMEOUT), GetLastError());

    std::atomic<int> result{-1};
    std::thread waiter([&] { result = WaitNamedPipeA(name.c_str(), qvtest::kGuardMs) ? 0 : int(GetLastError()); });
    Sleep(1000);  // several deadlines pass while it waits
    EXPECT_EQ(-1, result.load());
    ASSERT_TRUE(DisconnectNamedPipe(server.h));
    Overlapped o;
    EXPECT_FALSE(ConnectNamedPipe(server.h, &o.ov));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    waiter.join();
    EXPECT_EQ(0, result.load());
}

}  // namespace
