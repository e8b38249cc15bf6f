// The server table and the privilege guard: lookups, removal, active calls per thread, the level
// rules of a request and the session form that revokes control.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "foundation/qverr/Exception.h"
#include "qvKRRemoteCommon/thrifting/server/ClientRegistrar.h"
#include "qvKRRemoteCommon/thrifting/server/ObjectFactory.h"
#include "qvKRRemoteCommon/thrifting/server/PrivilegeManager.h"
#include "qvKRRemoteCommon/thrifting/server/ServerManager.h"
#include "tests/qvKRRemoteCommon/thrifting/standard_error.h"

namespace {

using nQVKRRemote100::ClientRecord;
using nQVKRRemote100::ClientRegistrar;
using nQVKRRemote100::ObjectFactory;
using nQVKRRemote100::PrivilegeManager;
using nQVKRRemote100::ServerManager;

// Checks ServerManager's table of servers, looked up by pipe name or by session, and
// PrivilegeManager, the guard built for each request from a client record. Clients go into the
// process-wide ClientRegistrar at a chosen level. A guard checks that level against whether the
// request needs control and throws the refusal code when the level is too low. For levels 1 and 2
// it records the call as active on the current thread until the guard is destroyed. A level-3
// guard records nothing and lowers the session's other level-2 clients, unless the caller's own
// call is already active on this thread.
constexpr std::int32_t kRefused = static_cast<std::int32_t>(0xBFFA4003u);
constexpr std::int32_t kUnknown = static_cast<std::int32_t>(0xBFFA1190u);
constexpr ViSession kSession = 501;
constexpr ViSession kOtherSession = 502;

// getName reports the name the server was built with, and stop does nothing.
class FakeServer : public nQVKRRemote100::ServerInterface {
public:
    explicit FakeServer(std::string name) : name_(std::move(name)) {}
    std::string getName() override { return name_; }
    void stop() override {}

private:
    std::string name_;
};

// Runs `f` on another thread and waits for it.
void onOtherThread(const std::function<void()>& f) {
    // Joining before returning keeps the lambda's captured locals alive for the whole run.
    std::thread t(f);
    t.join();
}

// Every client gets pid 1 and the same pipe name, and the id is whatever the shared registrar
// hands out next.
std::int32_t registerClient(ViSession session, std::uint32_t level) {
    std::int32_t stolen = 0;
    const std::int32_t id = ClientRegistrar::instance().registerClient("pipe", session, 1, kRefused, stolen);
    ClientRegistrar::instance().setPrivilege(id, level);
    return id;
}

// getClientInfo throws for an unknown id, and the tests use that throw to detect unregistration.
ClientRecord recordOf(std::int32_t id) {
    ClientRecord r;
    ClientRegistrar::instance().getClientInfo(id, r);
    return r;
}

std::uint32_t levelOf(std::int32_t id) {
    return recordOf(id).privilege;
}

TEST(ServerTable, NamesAreFoundIgnoringCaseAndEachServerRemovesItsOwnRow) {
    ServerManager& table = ServerManager::instance();
    FakeServer first("Dev1(0)");
    FakeServer second("dev1(0)");
    // Two rows whose names differ only in case, in different sessions.
    table.addServer("QV-TAVREL_18.2_Dev1(0)", &first, kSession);
    table.addServer("qv-tavrel_18.2_dev1(0)", &second, kOtherSession);
    // Lookups ignore case, and a name matching both rows finds the first one.
    EXPECT_EQ(&first, table.getServerByName("QV-TAVREL_18.2_DEV1(0)"));
    EXPECT_EQ(kSession, table.getSessionByName("qv-Tavrel_18.2_dev1(0)"));
    EXPECT_EQ(&second, table.getServerBySession(kOtherSession));
    // A truncated name finds no row, and getServerByName then returns null, whereas
    // getSessionByName throws.
    EXPECT_EQ(nullptr, table.getServerByName("QV-TAVREL_18.2_Dev1(0"));
    EXPECT_EQ(nullptr, table.getServerBySession(4711));
    qvtest::expectStandardError([&] { table.getSessionByName("QV-TAVREL_18.2_Dev2(0)"); }, kUnknown, "0xBFFA1190L", 139,
                 "qvKRRemoteCommon/thrifting/server/ServerManager");
    {
        // findByName and end() read the table directly, so the caller holds the table's mutex
        // around them.
        std::lock_guard<std::mutex> lock(table.mutex());
        const auto row = table.findByName("QV-TAVREL_18.2_DEV1(0)");
        ASSERT_NE(table.end(), row);
        EXPECT_EQ(&first, row->server);
    }

    // Removing the second server removes its own row, not the first one's.
    const std::int32_t ofFirst = registerClient(kSession, 2);
    const std::int32_t ofSecond = registerClient(kOtherSession, 2);
    // The row removed is the one holding this server pointer, and the clients of that row's
    // session are unregistered with it.
    table.removeServer(&second);
    EXPECT_EQ(nullptr, table.getServerBySession(kOtherSession));
    EXPECT_EQ(&first, table.getServerByName("qv-tavrel_18.2_dev1(0)"));
    EXPECT_THROW(recordOf(ofSecond), qverr::Exception) << "its clients are unregistered";
    EXPECT_EQ(2u, levelOf(ofFirst));

    // Repeated or null removals are ignored.
    table.removeServer(&second);  // no row: nothing
    table.removeServer(nullptr);
    table.removeServer(&first);
    EXPECT_EQ(nullptr, table.getServerByName("qv-tavrel_18.2_dev1(0)"));
    EXPECT_THROW(recordOf(ofFirst), qverr::Exception);
}

class Guard : public ::testing::Test {
protected:
    // Each test gets a server row for kSession, removed again in TearDown.
    void SetUp() override { ServerManager::instance().addServer("pipe", &server, kSession); }
    void TearDown() override { ServerManager::instance().removeServer(&server); }

    FakeServer server{"pipe"};
};

TEST_F(Guard, LevelsAgainstReadAndControlMethods) {
    struct Case {
        std::uint32_t level;
        bool read;
        bool control;
        bool recorded;
    };
    // Level 0 is refused everything, level 1 may only read, and level 2 and above may control.
    // Only levels 1 and 2 leave an active call recorded while the guard lives.
    for (const Case& c : {Case{0, false, false, false}, Case{1, true, false, true}, Case{2, true, true, true},
                          Case{3, true, true, false}, Case{5, true, true, false}, Case{0xFFFFFFFFu, true, true, false}}) {
        for (bool needsControl : {false, true}) {
            SCOPED_TRACE(std::to_string(c.level) + (needsControl ? " control" : " read"));
            const std::int32_t id = registerClient(kSession, c.level);
            qverr::Status status;
            const bool allowed = needsControl ? c.control : c.read;
            if (!allowed) {
                qvtest::expectStandardError([&] { PrivilegeManager guard(recordOf(id), needsControl, status); }, kRefused,
                             "notEnoughPrivilegeError", 60, "qvKRRemoteCommon/thrifting/server/PrivilegeManager");
            } else {
                PrivilegeManager guard(recordOf(id), needsControl, status);
                EXPECT_EQ(c.recorded, ServerManager::instance().isActiveCall(kSession, id));
            }
            // Whether the guard was refused or went out of scope, the session has no active client
            // left, and firstActiveClient reports 0.
            EXPECT_EQ(0, ServerManager::instance().firstActiveClient(kSession));
            // Unregistering each round keeps clients from piling up in the shared registrar across
            // the cases.
            ClientRegistrar::instance().unregisterClient(id);
        }
    }
}

TEST_F(Guard, AnErrorAlreadyInTheStatusIsThrownAndNothingRecorded) {
    const std::int32_t id = registerClient(kSession, 1);
    qverr::Status status;
    // The status already holds an error, so the guard throws that code with an elaboration citing
    // status.code, and records no call.
    qverr::raise(status, -4711, "earlier", qverr::SourceLocation{"x.cpp", 1, nullptr});
    qvtest::expectStandardError([&] { PrivilegeManager guard(recordOf(id), false, status); }, -4711, "status.code", 67,
                 "qvKRRemoteCommon/thrifting/server/PrivilegeManager");
    EXPECT_EQ(0, ServerManager::instance().firstActiveClient(kSession));
}

TEST_F(Guard, AnActiveCallIsSeenPerThread) {
    ServerManager& table = ServerManager::instance();
    const std::int32_t id = registerClient(kSession, 2);
    {
        qverr::Status status;
        PrivilegeManager guard(recordOf(id), true, status);
        EXPECT_TRUE(table.isActiveCall(kSession, id));
        // isActiveCall and isCurrentThreadActive answer per thread, while firstActiveClient
        // answers for the whole session whatever the thread.
        EXPECT_TRUE(table.isCurrentThreadActive(kSession));
        EXPECT_EQ(id, table.firstActiveClient(kSession));
        EXPECT_FALSE(table.isActiveCall(kOtherSession, id));
        onOtherThread([&] {
            EXPECT_FALSE(table.isActiveCall(kSession, id));
            EXPECT_FALSE(table.isCurrentThreadActive(kSession));
            EXPECT_EQ(id, table.firstActiveClient(kSession));
            // currentThreadHasLevel3 looks at this thread's active call, so another thread gets
            // false.
            EXPECT_FALSE(table.currentThreadHasLevel3(kSession));
        });
        EXPECT_FALSE(table.currentThreadHasLevel3(kSession));
        // The level is read afresh from the registrar, so raising it in the middle of a call shows
        // at once.
        ClientRegistrar::instance().setPrivilege(id, 3);
        EXPECT_TRUE(table.currentThreadHasLevel3(kSession));
    }
    // Raised to 3 during its call, the client's call is still removed at the end.
    EXPECT_FALSE(table.isActiveCall(kSession, id));
    EXPECT_FALSE(table.isCurrentThreadActive(kSession));
    EXPECT_EQ(0, table.firstActiveClient(kSession));

    // A client unregistered during its call.
    const std::int32_t gone = registerClient(kSession, 1);
    qverr::Status status;
    PrivilegeManager guard(recordOf(gone), false, status);
    ClientRegistrar::instance().unregisterClient(gone);
    // The active call's client is now unregistered, so fetching its record throws the registrar's
    // unknown-client error.
    qvtest::expectStandardError([&] { table.currentThreadHasLevel3(kSession); }, kUnknown, "0xBFFA1190L", 120,
                 "qvKRRemoteCommon/thrifting/server/ClientRegistrar");
}

TEST_F(Guard, ALevelThreeCallLowersLevelTwoClientsUnlessItsOwnCallIsActive) {
    const std::int32_t controller = registerClient(kSession, 2);
    const std::int32_t caller = registerClient(kSession, 2);
    const std::int32_t elsewhere = registerClient(kOtherSession, 2);
    {
        qverr::Status status;
        PrivilegeManager outer(recordOf(caller), true, status);  // recorded at level 2
        ClientRegistrar::instance().setPrivilege(caller, 3);   // lowers controller
        // controller was lowered by the previous line and is put back at 2 before the inner guard
        // runs.
        ClientRegistrar::instance().setPrivilege(controller, 2);
        ASSERT_EQ(3u, levelOf(caller));
        {
            // The same client, now at level 3, inside its own active call on this thread.
            PrivilegeManager inner(recordOf(caller), true, status);
            // Not lowered, because caller's own call is active on this thread.
            EXPECT_EQ(2u, levelOf(controller));
        }
        // When the inner guard ends, the outer call stays recorded.
        EXPECT_TRUE(ServerManager::instance().isActiveCall(kSession, caller));
    }
    EXPECT_EQ(0, ServerManager::instance().firstActiveClient(kSession));
    qverr::Status status;
    {
        PrivilegeManager guard(recordOf(caller), true, status);
        // No call of caller is active now, so the level-3 guard lowers controller.
        EXPECT_EQ(1u, levelOf(controller));
        EXPECT_EQ(0, ServerManager::instance().firstActiveClient(kSession)) << "a level-3 call is not recorded";
    }
    EXPECT_EQ(3u, levelOf(caller));
    // The caller keeps 3, and the other session's level-2 client is never touched.
    EXPECT_EQ(2u, levelOf(elsewhere));
}

TEST_F(Guard, TheSessionFormRevokesControlExceptInsideTheClientsOwnCall) {
    const std::int32_t client = registerClient(kSession, 2);
    ObjectFactory& factory = ObjectFactory::instance();
    qverr::Status status;
    PrivilegeManager guard(recordOf(client), true, status);

    // The session form is built from the session alone. On this thread the client's own call is
    // active, so nothing is revoked.
    nQVKRRemote100::PrivilegeManagerInterface* same = factory.createPrivilegeManager(kSession);
    EXPECT_FALSE(same->revokeControl());
    EXPECT_EQ(2u, levelOf(client));
    factory.destroyPrivilegeManager(same);
    // Destroying a null manager is accepted.
    factory.destroyPrivilegeManager(nullptr);

    // On another thread no call of the client is active, so the session form revokes control and
    // the level-2 client drops to 1.
    onOtherThread([&] {
        PrivilegeManager other(kSession);
        EXPECT_TRUE(other.revokeControl());
    });
    EXPECT_EQ(1u, levelOf(client));
    EXPECT_TRUE(ServerManager::instance().isActiveCall(kSession, client)) << "the session form records nothing";

    PrivilegeManager idle(kOtherSession);
    EXPECT_FALSE(idle.revokeControl()) << "no level-2 client to lower";
}

}  // namespace
