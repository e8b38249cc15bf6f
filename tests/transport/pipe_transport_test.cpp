// The named-pipe transport within one process: names, open and busy, reads and writes with
// time-outs, the server-side read-ahead, the pipe server's instances and its wait policy.
#include "platform/win32/layer/pipes.h"
#include "platform/win32/win32.h"
#include "tests/support/guard.h"
#include "tests/support/qvtest.h"
#include "tests/transport/support/transport_test_support.h"
#include "transport/TPipe.h"
#include "transport/TPipeServer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include <unistd.h>

#include <thrift/transport/TBufferTransports.h>

using namespace qvtransport;
using apache::thrift::transport::TFramedTransport;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransportException;

namespace {

std::string uniquePipe(const std::string& stem) {
    return qvtest::uniqueName(stem);
}

// Expects `f` to throw a transport exception of `type` whose text is `what`.
template <class F>
void expectTransportError(F f, int type, const std::string& what) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected " << what;
    } catch (const TTransportException& e) {
        EXPECT_EQ(type, e.getType());
        EXPECT_EQ(what, e.what());
    }
}

// A listening server and an accepted connection.
struct Connection {
    std::string name = uniquePipe("conn");
    TPipeServer server{name};
    std::shared_ptr<TPipe> client = std::make_shared<TPipe>(name);
    std::shared_ptr<TTransport> accepted;
    Connection() {
        server.listen();
        client->open();
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(server.getWaitHandle(), qvtest::kGuardMs));
        accepted = server.accept();
    }
    TPipe& serverPipe() {
        return static_cast<TPipe&>(*accepted);
    }
};

void send(TTransport& t, const std::string& text) {
    t.write(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
}

std::string receive(TTransport& t, uint32_t n) {
    std::string buf(n, '\0');
    t.readAll(reinterpret_cast<uint8_t*>(&buf[0]), n);
    return buf;
}

TEST(PipeTransport, NamesAreQualifiedOnce) {
    EXPECT_EQ("\\\\.\\pipe\\mypipe", qualifyPipeName("mypipe"));
    EXPECT_EQ("\\\\.\\pipe\\x", qualifyPipeName("\\\\.\\pipe\\x"));
    EXPECT_EQ("a\\\\b", qualifyPipeName("a\\\\b"));
    EXPECT_EQ("\\\\.\\pipe\\mypipe", TPipe("mypipe").getPipeName());
    EXPECT_EQ("\\\\.\\pipe\\srv", TPipeServer("srv").getPipeName());
}

TEST(PipeTransport, LocalAuthExceptionAndTheSddlTexts) {
    EXPECT_STREQ("TLocalAuthException", TLocalAuthException().what());
    EXPECT_EQ(TTransportException::INTERNAL_ERROR, TLocalAuthException("x").getType());
    EXPECT_EQ("O:S-1-22-1-7D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;S-1-22-1-7)(A;;0x0012019B;;;WD)",
              everyonePermissionSddl("S-1-22-1-7"));
    EXPECT_EQ("O:S-1-22-1-7D:(D;;FA;;;NU)(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;S-1-22-1-7)",
              sameUserPermissionSddl("S-1-22-1-7"));
    TDoNotCareAccessVerifier dontCare;
    EXPECT_EQ(0u, dontCare.createFileFlags());
    TServerIsSameUserAccessVerifier sameUser;
    EXPECT_EQ(0x00100000u, sameUser.createFileFlags());
}

TEST(PipeTransport, ClosedPipeAndMissingServerFail) {
    TPipe pipe(uniquePipe("none"), 50);
    EXPECT_FALSE(pipe.isOpen());
    uint8_t b[4];
    expectTransportError([&] { pipe.read(b, 4); }, TTransportException::NOT_OPEN, "Called read on non-open pipe");
    expectTransportError([&] { pipe.write(b, 4); }, TTransportException::NOT_OPEN, "Called write on non-open pipe");
    expectTransportError([&] { pipe.open(); }, TTransportException::NOT_OPEN, "Unable to open pipe");
    EXPECT_EQ(INVALID_HANDLE_VALUE, pipe.getWaitHandle());
}

TEST(PipeTransport, ClientWaitsForAFreeInstanceAndGivesUpWhenNoneComes) {
    const std::string name = uniquePipe("busy");
    HANDLE only = CreateNamedPipeA(qualifyPipeName(name).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, 0, 1,
                                   1024, 1024, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, only);
    TPipe first(name, 50);
    first.open();
    TPipe second(name, 50);
    expectTransportError([&] { second.open(); }, TTransportException::NOT_OPEN, "Unable to open pipe");
    // The instance comes free while the second client waits: it gets it.
    std::thread freeing([&] {
        Sleep(30);
        DisconnectNamedPipe(only);
        OVERLAPPED ov{};
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ConnectNamedPipe(only, &ov);
        CloseHandle(ov.hEvent);
    });
    TPipe third(name, qvtest::kGuardMs);
    EXPECT_NO_THROW(third.open());
    freeing.join();
    EXPECT_TRUE(third.isOpen());
    CloseHandle(only);
}

TEST(PipeTransport, ReadsAndWritesBothWaysThroughTheReadAhead) {
    Connection c;
    c.client->setReadTimeout(qvtest::kGuardMs);
    c.client->setWriteTimeout(qvtest::kGuardMs);
    send(*c.client, "0123456789");
    // The data-ready event tells the server that a read does not block.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(c.serverPipe().getWaitHandle(), qvtest::kGuardMs));
    uint8_t b[100];
    uint32_t n = c.accepted->read(b, 4);
    EXPECT_EQ("0123", std::string(reinterpret_cast<char*>(b), n));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(c.serverPipe().getWaitHandle(), 0));  // 6 bytes still buffered
    n = c.accepted->read(b, 100);
    EXPECT_EQ("456789", std::string(reinterpret_cast<char*>(b), n));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(c.serverPipe().getWaitHandle(), 0));
    send(*c.accepted, "reply");
    EXPECT_EQ("reply", receive(*c.client, 5));
    // Many bytes, more than the read-ahead holds.
    std::string big(5000, 'x');
    send(*c.client, big);
    EXPECT_EQ(big, receive(*c.accepted, 5000));
    EXPECT_FALSE(hasBufferedData(*c.accepted));
    c.client->write(b, 0);  // no call at all
}

TEST(PipeTransport, ClientReadTimesOutAndItsBufferStaysUntouched) {
    Connection c;
    c.client->setReadTimeout(30);
    uint8_t buf[16];
    std::memset(buf, '.', sizeof buf);
    expectTransportError([&] { c.client->read(buf, sizeof buf); }, TTransportException::TIMED_OUT,
                         "getOverlappedResultWithTimeout timed out");
    send(*c.accepted, "late");
    Sleep(20);
    EXPECT_EQ(std::string(16, '.'), std::string(reinterpret_cast<char*>(buf), 16));
    c.client->setReadTimeout(qvtest::kGuardMs);
    EXPECT_EQ("late", receive(*c.client, 4));  // the pipe stays open and the data was not lost
}

// The read completes just as the caller's wait runs out, before the cancel: the read's own event
// is set, while the wait watches an event that nothing sets. The bytes the read took from the pipe
// are the caller's answer; a time-out there would lose them for good.
TEST(PipeTransport, AReadThatCompletesBeforeItsCancelKeepsItsBytes) {
    Connection c;
    const std::string pipeName = qualifyPipeName(c.name);
    HANDLE raw = CreateFileA(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, raw);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(c.server.getWaitHandle(), qvtest::kGuardMs));
    auto peer = c.server.accept();

    HANDLE readDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE neverSet = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED overlapped{};
    overlapped.hEvent = readDone;
    char buffer[16];
    ASSERT_FALSE(ReadFile(raw, buffer, sizeof buffer, nullptr, &overlapped));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    overlapped.hEvent = neverSet;
    send(*peer, "data");
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(readDone, qvtest::kGuardMs));

    DWORD n = 0;
    EXPECT_NO_THROW(n = getOverlappedResultWithTimeout(raw, overlapped, 10, true));
    EXPECT_EQ(4u, n);
    EXPECT_EQ("data", std::string(buffer, n));
    CloseHandle(neverSet);
    CloseHandle(readDone);
    CloseHandle(raw);
}

// The transport's diagnostics are dropped: a host process of the library never finds them on its
// standard error.
TEST(PipeTransport, DiagnosticsAreNotWrittenToStandardError) {
    Connection c;
    c.client->setReadTimeout(10);
    std::fflush(stderr);
    FILE* capture = std::tmpfile();
    ASSERT_NE(nullptr, capture);
    const int savedStderr = ::dup(2);
    ::dup2(::fileno(capture), 2);
    uint8_t b[4];
    expectTransportError([&] { c.client->read(b, 4); }, TTransportException::TIMED_OUT,
                         "getOverlappedResultWithTimeout timed out");
    std::fflush(stderr);
    ::dup2(savedStderr, 2);
    ::close(savedStderr);
    std::fseek(capture, 0, SEEK_END);
    EXPECT_EQ(0L, std::ftell(capture));
    std::fclose(capture);
}

TEST(PipeTransport, ClosingOneEndFailsTheOthersReads) {
    Connection c;
    c.client->close();
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(c.serverPipe().getWaitHandle(), qvtest::kGuardMs));
    uint8_t b[4];
    // The read fails, naming what failed. The accepted pipe began its read-ahead, which the
    // submission thread issues; the accept returned once the next instance's connect, queued after
    // it and served first (last in, first out), was done. Issued before the client's close, the
    // read-ahead is pending and fails with the close (GetOverlappedResult); issued after it, when
    // the submission thread got no processor before this thread closed the client, ReadFile
    // refuses it at once. The second is rare but real: pinned to one processor beside a busy
    // loop, 9 of 600 runs, and in each of them the submission thread's ReadFile came after the
    // close and was refused.
    try {
        c.accepted->read(b, 4);
        ADD_FAILURE() << "no exception";
    } catch (const TTransportException& e) {
        EXPECT_EQ(TTransportException::UNKNOWN, e.getType());
        EXPECT_THAT(std::string(e.what()),
                    ::testing::AnyOf("TPipe: GetOverlappedResult failed", "TPipe: ReadFile failed"));
    }

    Connection d;
    d.client->setReadTimeout(qvtest::kGuardMs);
    d.accepted.reset();  // cancels the read-ahead, waits for it and closes the instance
    expectTransportError([&] { d.client->read(b, 4); }, TTransportException::UNKNOWN, "TPipe: read failed");
}

// A client that sends and closes at once: the server reads every byte it sent; then the read-ahead
// cannot start any more, its failure wakes a thread that waits for the pipe, and the reads fail,
// each naming ReadFile as what failed.
TEST(PipeTransport, BytesSentRightBeforeTheClientClosesAreAllRead) {
    qvtest::DiagnosticCapture diagnostics;
    Connection c;
    send(*c.client, "0123456789");
    c.client->close();
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(c.serverPipe().getWaitHandle(), qvtest::kGuardMs));
    uint8_t b[100];
    uint32_t n = c.accepted->read(b, 4);
    EXPECT_EQ("0123", std::string(reinterpret_cast<char*>(b), n));
    n = c.accepted->read(b, 100);
    EXPECT_EQ("456789", std::string(reinterpret_cast<char*>(b), n));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(c.serverPipe().getWaitHandle(), qvtest::kGuardMs));
    expectTransportError([&] { c.accepted->read(b, 4); }, TTransportException::UNKNOWN, "TPipe: ReadFile failed");
    expectTransportError([&] { c.accepted->read(b, 4); }, TTransportException::UNKNOWN, "TPipe: ReadFile failed");
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(c.serverPipe().getWaitHandle(), 0));
    EXPECT_EQ(2u, diagnostics.count("TPipe ::ReadFile errored"));
    EXPECT_EQ(0u, diagnostics.count("GetOverlappedResult"));
}

TEST(PipeServerTransport, AcceptPutsTheNextInstanceUpAndInterruptStopsIt) {
    const std::string name = uniquePipe("srv");
    TPipeServer server(name);
    EXPECT_EQ(nullptr, server.getWaitHandle());
    server.listen();
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(server.getWaitHandle(), 0));
    TPipe a(name, 100);
    a.open();
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(server.getWaitHandle(), qvtest::kGuardMs));
    auto first = server.accept();
    // The next instance is already waiting.
    TPipe b(name, 100);
    EXPECT_NO_THROW(b.open());
    auto second = server.accept();
    EXPECT_TRUE(second->isOpen());

    server.interrupt();
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(server.getWaitHandle(), qvtest::kGuardMs));
    expectTransportError([&] { server.accept(); }, TTransportException::NOT_OPEN,
                         "TPipeServer: client connection failed");
    expectTransportError([&] { server.accept(); }, TTransportException::NOT_OPEN,
                         "TPipeServer: client connection failed");
}

TEST(PipeServerTransport, InterruptBeforeAnyInstanceStillStops) {
    TPipeServer server(uniquePipe("idle"));
    server.interrupt();  // nothing listens yet: nothing to do
    server.close();
    expectTransportError([&] { server.accept(); }, TTransportException::NOT_OPEN,
                         "TNamedPipeServer: someone called accept on a closed pipe server");
}

// A manager whose instances name another owner, or that lets a client connect and leave between
// the creation of an instance and its connect.
class TestPermissionManager : public TPurePermissionManager {
public:
    TestPermissionManager(const std::string& sddl, std::string pipeToKnock = std::string())
        : knock_(std::move(pipeToKnock)) {
        attributes_.setFromSddl(sddl);
    }
    SECURITY_ATTRIBUTES* getSecurityAttributes() override {
        return attributes_.get();
    }
    void checkOwner(HANDLE pipe) override {
        if (!knock_.empty()) {
            HANDLE h = CreateFileA(knock_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            EXPECT_NE(INVALID_HANDLE_VALUE, h);
            CloseHandle(h);
            knock_.clear();
        }
        checkOwnerEqual(user_.get(), pipe);
    }

private:
    TSddlSecurityAttributes attributes_;
    TMyUserAccountSid user_;
    std::string knock_;
};

TEST(PipeServerTransport, AnInstanceOwnedBySomeoneElseFailsTheOwnerCheck) {
    const std::string name = uniquePipe("owner");
    TestPermissionManager foreign("O:S-1-22-1-4242D:(A;;FA;;;WD)");
    TPipeServer server(name);
    server.setPermissionManager(&foreign);
    expectTransportError([&] { server.listen(); }, TTransportException::INTERNAL_ERROR,
                         "checkOwnerEqual: Current user is no longer pipe owner!");
    EXPECT_EQ(nullptr, server.getWaitHandle());
    // No handle stayed open: the name is free.
    HANDLE h = CreateNamedPipeA(qualifyPipeName(name).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, 0,
                                1, 0, 0, 0, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, h);
    CloseHandle(h);
}

TEST(PipeServerTransport, AClientThatConnectsAndLeavesDoesNotStopTheServer) {
    const std::string name = uniquePipe("knock");
    TestPermissionManager knocking("D:(A;;FA;;;WD)", qualifyPipeName(name));
    TPipeServer server(name);
    server.setPermissionManager(&knocking);
    EXPECT_NO_THROW(server.listen());
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(server.getWaitHandle(), 0));
    TPipe client(name, 100);
    client.open();
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(server.getWaitHandle(), qvtest::kGuardMs));
    auto accepted = server.accept();
    send(client, "ok");
    EXPECT_EQ("ok", receive(*accepted, 2));
}

// Whether the name has no instance left: a first instance of it can be created.
bool nameIsFree(const std::string& name) {
    HANDLE h = CreateNamedPipeA(qualifyPipeName(name).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, 0,
                                1, 0, 0, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    CloseHandle(h);
    return true;
}

TEST(PipeServerTransport, AFailedConnectAtListenLeavesNoInstanceOpen) {
    const std::string name = uniquePipe("refused");
    TPipeServer server(name);
    qvplatform::testhooks::failNextConnectNamedPipe(ERROR_NOT_ENOUGH_MEMORY);
    expectTransportError([&] { server.listen(); }, TTransportException::NOT_OPEN,
                         " TPipeServer ConnectNamedPipe failed");
    EXPECT_EQ(nullptr, server.getWaitHandle());
    EXPECT_TRUE(nameIsFree(name));
    // A later listen starts afresh.
    EXPECT_NO_THROW(server.listen());
    TPipe client(name, 100);
    EXPECT_NO_THROW(client.open());
}

// Every instance the name may have serves a client: accept still hands the last client out and
// the server waits without an instance; a newcomer is told "busy" and may wait, and the close of
// one of the server's connections puts the next instance up.
TEST(PipeServerTransport, AtTheInstanceLimitAcceptGoesOnAndAClosedConnectionFreesAnInstance) {
    const std::string name = uniquePipe("limit");
    const std::string qualified = qualifyPipeName(name);
    TPipeServer server(name, 2);
    server.listen();
    TPipe a(name, 100);
    a.open();
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(server.getWaitHandle(), qvtest::kGuardMs));
    auto first = server.accept();
    TPipe b(name, 100);
    b.open();
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(server.getWaitHandle(), qvtest::kGuardMs));
    std::shared_ptr<TTransport> second;
    ASSERT_NO_THROW(second = server.accept());
    ASSERT_TRUE(second && second->isOpen());
    // Nothing to accept, no instance to connect to.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(server.getWaitHandle(), 0));
    HANDLE busy = CreateFileA(qualified.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    EXPECT_EQ(INVALID_HANDLE_VALUE, busy);
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_BUSY), GetLastError());

    std::atomic<int> waited{-1};
    std::thread waiter([&] { waited = WaitNamedPipeA(qualified.c_str(), qvtest::kGuardMs) ? 0 : int(GetLastError()); });
    first.reset();  // closes its instance
    waiter.join();
    EXPECT_EQ(0, waited.load());
    TPipe c(name, 100);
    ASSERT_NO_THROW(c.open());
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(server.getWaitHandle(), qvtest::kGuardMs));
    auto third = server.accept();
    send(c, "new");
    EXPECT_EQ("new", receive(*third, 3));
    send(b, "old");
    EXPECT_EQ("old", receive(*second, 3));
}

TEST(PipeServerTransport, WaitPolicyReturnsTheLowestSignalledIndexOrMinusOne) {
    HANDLE a = THandleWaitPolicy::create_event();
    HANDLE b = THandleWaitPolicy::create_event();
    HANDLE c = THandleWaitPolicy::create_event();
    HANDLE all[] = {a, b, c};
    EXPECT_EQ(-1, THandleWaitPolicy::wait_for_multiple(all, 3, 10));
    THandleWaitPolicy::set_event(c);
    THandleWaitPolicy::set_event(b);
    EXPECT_EQ(1, THandleWaitPolicy::wait_for_multiple(all, 3, 10));
    THandleWaitPolicy::reset_event(b);
    EXPECT_EQ(2, THandleWaitPolicy::wait_for_multiple(all, 3, 10));
    THandleWaitPolicy::close_event(a);
    expectTransportError([&] { THandleWaitPolicy::set_event(a); }, TTransportException::UNKNOWN,
                         std::string("Unknown: ") + apache::thrift::TOutput::strerror_s(ERROR_INVALID_HANDLE));
    THandleWaitPolicy::close_event(b);
    THandleWaitPolicy::close_event(c);
}

TEST(BufferedData, PipeNeverMemoryBufferAndFramedWhileUnreadBytesRemain) {
    TPipe pipe("x");
    EXPECT_FALSE(hasBufferedData(pipe));
    auto memory = std::make_shared<TMemoryBuffer>();
    EXPECT_FALSE(hasBufferedData(*memory));
    const uint8_t frame[] = {0, 0, 0, 3, 'a', 'b', 'c'};
    memory->write(frame, sizeof frame);
    EXPECT_TRUE(hasBufferedData(*memory));
    TFramedTransport framed(memory);
    EXPECT_FALSE(hasBufferedData(framed));  // nothing read from the source yet
    uint8_t b[2];
    framed.read(b, 2);
    EXPECT_TRUE(hasBufferedData(framed));
    EXPECT_FALSE(hasBufferedData(*memory));
    framed.read(b, 1);
    EXPECT_FALSE(hasBufferedData(framed));
}

}  // namespace
