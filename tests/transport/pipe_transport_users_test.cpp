// The named-pipe transport between processes: what a client sees when its server ends the
// connection or dies, and between processes of different users: the server's descriptor keeps
// other users out, and the client's verifier trusts only its own user, LocalSystem and
// administrators (those need root to start helpers under two other users).
#include "platform/win32/layer/pipes.h"
#include "platform/win32/win32.h"
#include "qvKRRemoteCommon/thrifting/errorHandling/RemoteErrorConverter.h"
#include "tests/support/eventually.h"
#include "tests/support/guard.h"
#include "tests/support/qvprocess.h"
#include "tests/support/qvtest.h"
#include "transport/TPipe.h"
#include "transport/TPipeServer.h"

#include <gtest/gtest.h>

#include <thread>

using namespace qvtransport;
using apache::thrift::transport::TTransportException;
using qvtest::HelperProcess;

namespace {

TEST(PipeTransportProcesses, ClientAndServerInTwoProcesses) {
    const std::string name = qvtest::uniqueName("xproc");
    HelperProcess server("transport_peer", {});
    ASSERT_EQ("ok", server.ask("serve " + name + " sameuser"));
    TServerIsSameUserAccessVerifier verifier;
    TPipe client(name);
    client.setAccessVerifier(&verifier);
    client.open();
    client.setReadTimeout(qvtest::kGuardMs);
    ASSERT_EQ("ok", server.ask("accept"));
    client.write(reinterpret_cast<const uint8_t*>("ping"), 4);
    EXPECT_EQ("ok ping", server.ask("recv 4"));
    EXPECT_EQ("ok", server.ask("send pong"));
    uint8_t b[4];
    client.readAll(b, 4);
    EXPECT_EQ("pong", std::string(reinterpret_cast<char*>(b), 4));
}

// What the client transport reports when its server ends the connection: every failure is a
// transport exception of type UNKNOWN, which the client's call returns as 0xBFFA9155; the pipe's
// error behind it tells a disconnect (233) from a closed instance or a dead server process (109
// for reads, 232 for writes issued afterwards).
TEST(PipeTransportProcesses, AClientSeesItsServerEndTheConnectionOrDie) {
    struct Case {
        const char* ending;  // a command of the peer, or "kill"
        DWORD pendingRead;
        DWORD laterRead;
        DWORD laterWrite;
    };
    const Case cases[] = {
        {"drop", ERROR_BROKEN_PIPE, ERROR_BROKEN_PIPE, ERROR_NO_DATA},
        {"disconnect", ERROR_PIPE_NOT_CONNECTED, ERROR_PIPE_NOT_CONNECTED, ERROR_PIPE_NOT_CONNECTED},
        {"kill", ERROR_BROKEN_PIPE, ERROR_BROKEN_PIPE, ERROR_NO_DATA},
    };
    // Runs `f`, expecting a transport exception of type UNKNOWN with the text `what`; returns the
    // thread's last error right after it.
    auto failure = [](auto f, const std::string& what) -> DWORD {
        try {
            f();
            ADD_FAILURE() << "no exception, expected " << what;
            return 0;
        } catch (const TTransportException& e) {
            const DWORD error = GetLastError();
            EXPECT_EQ(TTransportException::UNKNOWN, e.getType()) << e.what();
            EXPECT_EQ(what, e.what());
            EXPECT_EQ(static_cast<ViStatus>(0xBFFA9155u), nQVKRRemote100::RemoteErrorConverter::mapThriftException(e));
            return error;
        }
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.ending);
        const std::string name = qvtest::uniqueName("ending");
        HelperProcess server("transport_peer", {});
        ASSERT_EQ("ok", server.ask("serve " + name + " sameuser"));
        TPipe client(name);
        client.open();
        client.setReadTimeout(qvtest::kGuardMs);
        client.setWriteTimeout(qvtest::kGuardMs);
        ASSERT_EQ("ok", server.ask("accept"));
        uint8_t b[4];
        DWORD pending = 0;
        std::thread reader([&] {
            pending = failure([&] { client.read(b, sizeof b); }, "getOverlappedResultWithTimeout failed");
        });
        // Until the read waits for its data.
        ASSERT_TRUE(qvtest::eventually([] { return qvplatform::testhooks::pipeDirectWaiters() != 0; }));
        if (std::string(k.ending) == "kill") {
            server.kill();
            server.wait();
        } else {
            EXPECT_EQ("ok", server.ask(k.ending));
        }
        reader.join();
        EXPECT_EQ(k.pendingRead, pending);
        EXPECT_EQ(k.laterRead, failure([&] { client.read(b, sizeof b); }, "TPipe: read failed"));
        EXPECT_EQ(k.laterWrite, failure([&] { client.write(b, sizeof b); }, "TPipe: write failed"));
    }
}

TEST(PipeTransportUsers, ServerRefusesAnotherUserAndServesItsOwnUserAndRoot) {
    QVTEST_NEEDS_OTHER_USERS();
    const std::string name = qvtest::uniqueName("sameuser");
    HelperProcess server("transport_peer", {}, qvtest::kOtherUidA);
    ASSERT_EQ("ok", server.ask("serve " + name + " sameuser"));
    HelperProcess stranger("transport_peer", {}, qvtest::kOtherUidB);
    EXPECT_EQ("err Unable to open pipe", stranger.ask("open " + name + " dontcare"));
    HelperProcess own("transport_peer", {}, qvtest::kOtherUidA);
    EXPECT_EQ("ok", own.ask("open " + name + " sameuser"));
    ASSERT_EQ("ok", server.ask("accept"));
    EXPECT_EQ("ok", own.ask("send hi"));
    EXPECT_EQ("ok hi", server.ask("recv 2"));
    // Root is an administrator: let in, and it trusts the server's user only as far as its own
    // verifier says (another ordinary user: no).
    TPipe asRoot(name);
    EXPECT_NO_THROW(asRoot.open());
    ASSERT_EQ("ok", server.ask("accept"));  // puts the next instance up
    TServerIsSameUserAccessVerifier verifier;
    TPipe verified(name);
    verified.setAccessVerifier(&verifier);
    try {
        verified.open();
        ADD_FAILURE() << "root trusted a server of another ordinary user";
    } catch (const TLocalAuthException& e) {
        EXPECT_STREQ("Server isn't trusted!", e.what());
    }
}

TEST(PipeTransportUsers, ClientRefusesAServerOfAnotherUserAndTrustsRoot) {
    QVTEST_NEEDS_OTHER_USERS();
    const std::string foreign = qvtest::uniqueName("foreign");
    HelperProcess serverB("transport_peer", {}, qvtest::kOtherUidB);
    ASSERT_EQ("ok", serverB.ask("serve " + foreign + " everyone"));
    HelperProcess client("transport_peer", {}, qvtest::kOtherUidA);
    EXPECT_EQ("err Server isn't trusted!", client.ask("open " + foreign + " sameuser"));
    ASSERT_EQ("ok", serverB.ask("accept"));  // the refused connection; the next instance goes up
    EXPECT_EQ("ok", client.ask("open " + foreign + " dontcare"));

    const std::string byRoot = qvtest::uniqueName("byroot");
    TPipeServer rootServer(byRoot);  // the everyone manager: other users may connect
    rootServer.listen();
    EXPECT_EQ("ok", client.ask("open " + byRoot + " sameuser"));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(rootServer.getWaitHandle(), qvtest::kGuardMs));
    auto accepted = rootServer.accept();
    EXPECT_EQ("ok", client.ask("send yo"));
    uint8_t b[2];
    accepted->readAll(b, 2);
    EXPECT_EQ("yo", std::string(reinterpret_cast<char*>(b), 2));
}

}  // namespace
