// The named-pipe transport between processes of different users: the server's descriptor keeps
// other users out, and the client's verifier trusts only its own user, LocalSystem and
// administrators. Needs root to start helpers under two other users.
#include "platform/win32/win32.h"
#include "tests/support/qvprocess.h"
#include "tests/support/qvtest.h"
#include "transport/TPipe.h"
#include "transport/TPipeServer.h"

#include <gtest/gtest.h>

using namespace qvtransport;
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
    client.setReadTimeout(3000);
    ASSERT_EQ("ok", server.ask("accept"));
    client.write(reinterpret_cast<const uint8_t*>("ping"), 4);
    EXPECT_EQ("ok ping", server.ask("recv 4"));
    EXPECT_EQ("ok", server.ask("send pong"));
    uint8_t b[4];
    client.readAll(b, 4);
    EXPECT_EQ("pong", std::string(reinterpret_cast<char*>(b), 4));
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
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(rootServer.getWaitHandle(), 2000));
    auto accepted = rootServer.accept();
    EXPECT_EQ("ok", client.ask("send yo"));
    uint8_t b[2];
    accepted->readAll(b, 2);
    EXPECT_EQ("yo", std::string(reinterpret_cast<char*>(b), 2));
}

}  // namespace
