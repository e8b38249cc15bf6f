// Client session open and close against an owner process that serves the simulated driver.
#include "include/qvtavrelRemote.h"

#include "krivi/iviwrapper/IviWrapper.h"
#include "krivi/session/LanguageAccessor.h"
#include "qvKRRemoteCommon/thrifting/client/ClientManager.h"
#include "qvkord/SessionInformation.h"
#include "qvkord/utilities/kordFolder.h"
#include "qvtavrelRemote/client/SessionExports.h"
#include "tests/krivi/engine_control.h"
#include "tests/qvtavrelRemote/client/demo_owner.h"
#include "tests/qvtavrelRemote/client/served_device.h"
#include "tests/qvtavrelRemote/driver_control.h"
#include "tests/qvtavrelRemote/helper_words.h"
#include "tests/support/errorfiles.h"
#include "tests/support/qvjson.h"
#include "tests/support/qvprocess.h"
#include "tests/support/qvtest.h"
#include "tests/support/sysconfig.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr ViStatus kInvalidSession = static_cast<ViStatus>(0xBFFA1190u);
constexpr ViStatus kNullPointer = static_cast<ViStatus>(0xBFFA0058u);

class SessionOpenTest : public ::testing::Test {
protected:
    void SetUp() override {
        qvtest::installServedDevice();
    }
    // Starts the demo's owner: the simulated driver's channels 0,1 of SimDev1, served.
    void serve() { owner = qvtest::startDemoOwner(); }
    // Another client process: the scripted helper, which opens and closes sessions of its own.
    static std::unique_ptr<qvtest::HelperProcess> startClientProcess() {
        return std::make_unique<qvtest::HelperProcess>("scripted_owner", std::vector<std::string>{});
    }
    // Opens a session in `client`; its handle, or 0 after a failure (reported).
    static ViSession openIn(qvtest::HelperProcess& client, const std::string& channels, const std::string& options) {
        const std::string answer = client.ask("open SimDev1 " + channels + " " + options);
        EXPECT_EQ(0u, answer.rfind("ok ", 0)) << answer;
        return answer.rfind("ok ", 0) == 0 ? static_cast<ViSession>(std::stoul(answer.substr(3))) : 0;
    }
    ViStatus errorOfHandleZero() {
        ViStatus code = 0;
        char text[1024] = {};
        qvTavrelRemote_GetError(0, &code, sizeof text, text);
        return code;
    }
    static std::string errorTextOfHandleZero() {
        char text[1024] = {};
        qvTavrelRemote_GetError(0, nullptr, sizeof text, text);
        return text;
    }
    // The engine numbers its sessions in order: the sessions that an open makes lie between a
    // mark taken before it and one taken after it.
    static ViSession engineSessionMark() {
        const ViSession mark = qvtest::openEngineSession();
        EXPECT_EQ(0, Ivi_Dispose(mark));
        return mark;
    }
    // No handle made since `first` is left in the client table: a call on it finds no session.
    static void expectNoClientSince(ViSession first) {
        const ViSession last = engineSessionMark();
        ASSERT_LT(first + 1, last);
        for (ViSession handle = first + 1; handle < last; ++handle) {
            ASSERT_EQ(nullptr, nQVKRRemote100::ClientManager::instance().findClient(handle)) << handle;
            EXPECT_EQ(kInvalidSession, qvTavrelRemote_ConfigureVoltageLevel(handle, "0", 1.0)) << handle;
        }
    }
    // The text that a failed call on a connection lost in the transport leaves on its session.
    static std::string transportText(ViStatus code) {
        char text[256] = {};
        qvTavrelRemote_error_message(0, code, text);
        return text;
    }
    std::unique_ptr<qvtest::HelperProcess> owner;
};

TEST_F(SessionOpenTest, ASimulatedClientSessionReachesTheOwnersInstrumentAndCloses) {
    serve();
    ViSession vi = 0;
    ASSERT_EQ(0, qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "Simulate=1", &vi));
    ASSERT_NE(0u, vi);
    EXPECT_EQ(0, qvTavrelRemote_ConfigureVoltageLevel(vi, "0", 1.5));
    EXPECT_EQ(0, qvTavrelRemote_ConfigureOutputEnabled(vi, "0", 1));
    ViReal64 measured = 0;
    EXPECT_EQ(0, qvTavrelRemote_Measure(vi, "0", 1, &measured));  // 1: voltage
    EXPECT_DOUBLE_EQ(1.5, measured);
    EXPECT_EQ(0, qvTavrelRemote_close(vi));
    EXPECT_EQ(nullptr, nQVKRRemote100::ClientManager::instance().findClient(vi));
    EXPECT_EQ(kInvalidSession, qvTavrelRemote_close(vi));
    EXPECT_EQ(kInvalidSession, errorOfHandleZero());
}

TEST_F(SessionOpenTest, AnEmptyChannelListSelectsEveryChannel) {
    serve();
    ViSession vi = 0;
    ASSERT_EQ(0, qvTavrelRemote_InitWithOptions("SimDev1", 0, 0, "Simulate=1,DriverSetup=Model:TAVREL-4112", &vi));
    EXPECT_EQ(0, qvTavrelRemote_close(vi));
}

TEST_F(SessionOpenTest, FailedOpensLeaveNoEngineSessionNoClientAndNoEntry) {
    serve();
    qvtest::EngineControl engine;
    const int32_t before = engine.openSessions();
    const struct {
        const char* channels;
        const char* options;
        ViStatus code;
    } failures[] = {
        {"1,0", "Simulate=1", static_cast<ViStatus>(0xBFFA4087u)},                          // channels out of order
        {"0,1", "Simulate=1,DriverSetup=Model:TAVREL-9999", static_cast<ViStatus>(0xBFFA004Cu)},  // unknown model
        {"0,7", "Simulate=1", 0},                                                            // no such channel
        {"1", "", static_cast<ViStatus>(0xBFFA9156u)},  // reserved, then no server of that name
    };
    for (const auto& f : failures) {
        ViSession vi = 77;
        const ViStatus r = qvTavrelRemote_InitializeWithChannels("SimDev1", f.channels, 0, f.options, &vi);
        EXPECT_NE(0, r) << f.channels << " " << f.options;
        if (f.code != 0) {
            EXPECT_EQ(f.code, r) << f.channels << " " << f.options;
        }
        EXPECT_EQ(0u, vi);
        EXPECT_EQ(r, errorOfHandleZero());
        EXPECT_EQ(before, engine.openSessions()) << f.channels << " " << f.options;
    }
    // Nothing was left in the table: a session that refuses every other one still opens.
    ViSession held = 0;
    EXPECT_EQ(0, qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "DriverSetup=AutoCloseBehavior:Never", &held));
    EXPECT_EQ(0, qvTavrelRemote_close(held));
}

TEST_F(SessionOpenTest, AnUnknownDeviceFailsTheOpenLeavingNoEngineSession) {
    qvtest::EngineControl engine;
    const int32_t before = engine.openSessions();
    ViSession vi = 5;
    EXPECT_EQ(static_cast<ViStatus>(0xBFFA4000u), qvTavrelRemote_InitializeWithChannels("Nothing", "", 0, "", &vi));
    EXPECT_EQ(0u, vi);
    EXPECT_EQ(static_cast<ViStatus>(0xBFFA4000u), errorOfHandleZero());
    EXPECT_EQ(before, engine.openSessions());
}

TEST_F(SessionOpenTest, ANullOutPointerIsRefused) {
    EXPECT_EQ(kNullPointer, qvTavrelRemote_init("SimDev1", 0, 0, nullptr));
    EXPECT_EQ(kNullPointer, errorOfHandleZero());
}

// A folder where the session table's file goes: the table cannot be made in this process (the
// process has not made it yet).
void blockTheSessionTable() {
    qverr::Status status;
    qvtpl::BasicString path;
    qvkord::getKordFilePath(qvkord::kSharedMemoryFolder,
                            (std::string(qvkord::kSessionInformationName) + "SharedMemory").c_str(), path, status);
    ASSERT_FALSE(status.isError());
    ASSERT_TRUE(CreateDirectoryA(path.c_str(), nullptr)) << path.c_str();
}

// An open that fails before it comes to the handle (the session table cannot be made; the
// refusal while the process exits comes at the same point) leaves 0 there, as every failed open.
TEST_F(SessionOpenTest, EveryOpenVariantThatFindsNoSessionTableLeavesAZeroHandle) {
    ASSERT_NO_FATAL_FAILURE(blockTheSessionTable());
    const struct {
        const char* name;
        std::function<ViStatus(ViSession*)> open;
    } variants[] = {
        {"init", [](ViSession* vi) { return qvTavrelRemote_init("SimDev1", 0, 0, vi); }},
        {"InitWithOptions", [](ViSession* vi) { return qvTavrelRemote_InitWithOptions("SimDev1", 0, 0, "", vi); }},
        {"InitializeWithChannels",
         [](ViSession* vi) { return qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "", vi); }},
        {"GV_init", [](ViSession* vi) { return GV_qvTavrelRemote_init("SimDev1", 0, 0, vi, 1, nullptr); }},
        {"GV_InitWithOptions",
         [](ViSession* vi) { return GV_qvTavrelRemote_InitWithOptions("SimDev1", 0, 0, "", vi, 1, nullptr); }},
        {"GV_InitializeWithChannels",
         [](ViSession* vi) {
             return GV_qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "", vi, 1, nullptr);
         }},
    };
    constexpr ViStatus kNoTable = static_cast<ViStatus>(0xBFFA9408u);
    for (const auto& v : variants) {
        SCOPED_TRACE(v.name);
        ViSession vi = 77;
        EXPECT_EQ(kNoTable, v.open(&vi));
        EXPECT_EQ(0u, vi);
        EXPECT_EQ(kNoTable, errorOfHandleZero());
    }
}

// The language of error texts: 2 is German.
std::int32_t defaultLanguage() {
    krivi::IviWrapper none(0);
    return krivi::LanguageAccessor::instance().getLanguage(none);
}

TEST_F(SessionOpenTest, ANamedLanguageBecomesTheDefaultAndAnUnknownOneFailsTheOpenLeavingIt) {
    serve();
    ViSession vi = 0;
    ASSERT_EQ(0, qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "Simulate=1,DriverSetup=Language:de", &vi));
    EXPECT_EQ(2, defaultLanguage());
    EXPECT_EQ(0, qvTavrelRemote_close(vi));
    ViSession other = 5;
    const ViStatus invalidLanguage = static_cast<ViStatus>(0xBFFA9405u);
    EXPECT_EQ(invalidLanguage,
              qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "Simulate=1,DriverSetup=Language:xx", &other));
    EXPECT_EQ(0u, other);
    EXPECT_EQ(2, defaultLanguage());
    EXPECT_EQ(invalidLanguage, errorOfHandleZero());
}

TEST_F(SessionOpenTest, ASixthClientOfTheSameProcessTakesOverAnEntry) {
    serve();
    std::vector<ViSession> open;
    // Five clients fill the server's table; the sixth of the same process takes over its own entry.
    for (int i = 0; i < 6; ++i) {
        ViSession vi = 0;
        ASSERT_EQ(0, qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "Simulate=1", &vi)) << i;
        open.push_back(vi);
    }
    for (ViSession vi : open) {
        qvTavrelRemote_close(vi);
    }
}

TEST_F(SessionOpenTest, LevelTwoOfOneClientLowersAnotherClientsLevelTwoToRead) {
    serve();
    ViSession first = 0, second = 0;
    ASSERT_EQ(0, qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "Simulate=1", &first));
    ASSERT_EQ(0, qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "Simulate=1", &second));
    EXPECT_EQ(0, qvTavrelRemote_RequestPrivilege(first, 2));
    EXPECT_EQ(0, qvTavrelRemote_ConfigureVoltageLevel(first, "0", 1.0));
    EXPECT_EQ(0, qvTavrelRemote_RequestPrivilege(second, 2));
    EXPECT_EQ(static_cast<ViStatus>(0xBFFA4003u), qvTavrelRemote_ConfigureVoltageLevel(first, "0", 1.0));
    EXPECT_EQ(0, qvTavrelRemote_ConfigureVoltageLevel(second, "0", 1.0));
    EXPECT_EQ(0, qvTavrelRemote_close(first));
    EXPECT_EQ(0, qvTavrelRemote_close(second));
}

TEST_F(SessionOpenTest, AReservedDeviceRefusesAnotherSessionUntilClosed) {
    serve();
    ViSession held = 0;
    ASSERT_EQ(0, qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "DriverSetup=AutoCloseBehavior:Never", &held));
    ViSession refused = 3;
    EXPECT_EQ(static_cast<ViStatus>(0xBFFA4003u),
              qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "", &refused));
    EXPECT_EQ(0u, refused);
    EXPECT_EQ(0, qvTavrelRemote_close(held));
    ViSession next = 0;
    EXPECT_EQ(0, qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "", &next));
    EXPECT_EQ(0, qvTavrelRemote_close(next));
}

std::int32_t closeNothing(ViSession) {
    return 0;
}

TEST_F(SessionOpenTest, AnyProcessNeedsTheCloseFunction) {
    serve();
    ViSession vi = 3;
    EXPECT_EQ(static_cast<ViStatus>(0xBFFA9403u),
              qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "DriverSetup=AutoCloseBehavior:AnyProcess", &vi));
    EXPECT_EQ(0u, vi);
    EXPECT_EQ(static_cast<ViStatus>(0xBFFA9403u), errorOfHandleZero());
    EXPECT_EQ(0, qvTavrelRemote_SetCloseFunctionPointer(closeNothing));
    EXPECT_EQ(0, qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "DriverSetup=AutoCloseBehavior:AnyProcess", &vi));
    EXPECT_EQ(0, qvTavrelRemote_close(vi));
}

TEST_F(SessionOpenTest, ChannelsHeldByAnotherProcessAreRefusedUnlessItsSessionMayBeClosedFromAnyProcess) {
    serve();
    const ViStatus reserved = static_cast<ViStatus>(0xBFFA4003u);
    const ViStatus noCloseFunction = static_cast<ViStatus>(0xBFFA9403u);
    // Both sessions use the served channels 0,1: the client connects to the pipe of exactly those.
    const struct {
        const char* held;     // the other process's session
        bool closeFunction;   // this process has set a close function
        ViStatus result;
        bool closed;          // the other session was closed through its owner's close function
    } cases[] = {
        {"DriverSetup=AutoCloseBehavior:Never", true, reserved, false},
        {"DriverSetup=AutoCloseBehavior:SameProcess", true, reserved, false},
        {"-", true, reserved, false},  // SameProcess by default
        {"DriverSetup=AutoCloseBehavior:AnyProcess;Priority:1", true, reserved, false},
        {"DriverSetup=AutoCloseBehavior:AnyProcess", false, noCloseFunction, false},
        {"DriverSetup=AutoCloseBehavior:AnyProcess", true, 0, true},
        {"DriverSetup=AutoCloseBehavior:AnyProcess;Priority:-1", true, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held);
        auto other = startClientProcess();
        ASSERT_EQ("ok", other->ask("closefunction"));
        const ViSession held = openIn(*other, "0,1", c.held);
        ASSERT_NE(0u, held);
        ASSERT_EQ(0, qvTavrelRemote_SetCloseFunctionPointer(c.closeFunction ? closeNothing : nullptr));
        ViSession vi = 3;
        EXPECT_EQ(c.result, qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "", &vi));
        EXPECT_EQ(c.closed ? "ok " + std::to_string(held) : "ok ", other->ask("closedby"));
        // A session that was kept still closes normally; a closed one is unknown to its process.
        EXPECT_EQ(c.closed ? "ok BFFA1190" : "ok 00000000", other->ask("close " + std::to_string(held)));
        if (c.result == 0) {
            EXPECT_EQ(0, qvTavrelRemote_close(vi));
        } else {
            EXPECT_EQ(0u, vi);
            EXPECT_EQ(c.result, errorOfHandleZero());
        }
        EXPECT_EQ(0, other->wait());
    }
}

// This process's close function as an application writes it: it closes the session it is asked
// to give up, and the test learns which one.
std::atomic<ViSession> closedOnRequest{0};
ViInt32 closeWhenAsked(ViSession vi) {
    const ViStatus result = qvTavrelRemote_close(vi);
    closedOnRequest.store(vi);
    return result;
}

TEST_F(SessionOpenTest, ASessionClosedByAnotherProcessRightAfterItsOpenLeavesTheOpenItsResult) {
    serve();
    ASSERT_EQ(0, qvTavrelRemote_SetCloseFunctionPointer(closeWhenAsked));
    auto other = startClientProcess();
    ASSERT_EQ("ok", other->ask("closefunction"));
    // The other process's open of the same channels has this process close its session through
    // the session's listener thread, while the open that made it may still be finishing.
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        closedOnRequest.store(0);
        ViSession vi = 0;
        ASSERT_EQ(0, qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0,
                                                           "DriverSetup=AutoCloseBehavior:AnyProcess", &vi));
        const ViSession theirs = openIn(*other, "0,1", "-");
        ASSERT_NE(0u, theirs);
        EXPECT_EQ(vi, closedOnRequest.load());
        EXPECT_EQ(kInvalidSession, qvTavrelRemote_close(vi));
        EXPECT_EQ("ok 00000000", other->ask("close " + std::to_string(theirs)));
    }
    EXPECT_EQ(0, other->wait());
}

TEST_F(SessionOpenTest, AFullSessionTakesOverTheRegistrationOfADeadClientProcess) {
    serve();
    std::vector<std::unique_ptr<qvtest::HelperProcess>> clients;
    std::vector<ViSession> sessions;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(startClientProcess());
        sessions.push_back(openIn(*clients.back(), "0,1", "Simulate=1"));
        ASSERT_NE(0u, sessions.back()) << i;
    }
    // Five live processes fill the owner's session: a sixth is refused.
    ViSession vi = 3;
    EXPECT_EQ(static_cast<ViStatus>(0xBFFA4003u), qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "Simulate=1", &vi));
    EXPECT_EQ(0u, vi);
    // One of them dies without closing; its registration is taken over.
    clients[2]->kill();
    clients[2]->wait();
    ASSERT_EQ(0, qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "Simulate=1", &vi));
    ViReal64 measured = 0;
    EXPECT_EQ(0, qvTavrelRemote_Measure(vi, "0", 1, &measured));
    EXPECT_EQ(0, qvTavrelRemote_close(vi));
    // The live ones kept theirs.
    for (int i : {0, 1, 3, 4}) {
        EXPECT_EQ("ok 00000000", clients[i]->ask("close " + std::to_string(sessions[i]))) << i;
    }
}

TEST_F(SessionOpenTest, ADebugSessionRegistersWithoutTableEntryOrPrivilegeRequest) {
    serve();
    ViSession vi = 0;
    ASSERT_EQ(0, qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "DriverSetup=DebugSession:true", &vi));
    // No privilege was requested: the client is at level 0 and every method is refused.
    ViReal64 measured = 0;
    EXPECT_EQ(static_cast<ViStatus>(0xBFFA4003u), qvTavrelRemote_Measure(vi, "0", 1, &measured));
    EXPECT_EQ(0, qvTavrelRemote_RequestPrivilege(vi, 3));
    EXPECT_EQ(0, qvTavrelRemote_Measure(vi, "0", 1, &measured));
    EXPECT_EQ(0, qvTavrelRemote_close(vi));
}

TEST_F(SessionOpenTest, OnlyFailingHostVariantsReportToTheHostOnce) {
    serve();
    qvtest::DriverControl driver;
    ViSession vi = 0;
    ASSERT_EQ(0, GV_qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "Simulate=1", &vi, 1, nullptr));
    EXPECT_EQ(0, driver.calls("qvTavrel_ReportHostError"));
    EXPECT_EQ(0, GV_qvTavrelRemote_close(vi, 1, nullptr));
    EXPECT_EQ(0, driver.calls("qvTavrel_ReportHostError"));
    EXPECT_EQ(kInvalidSession, GV_qvTavrelRemote_close(vi, 1, nullptr));
    EXPECT_EQ(1, driver.calls("qvTavrel_ReportHostError"));
    ViSession none = 0;
    EXPECT_NE(0, GV_qvTavrelRemote_init("Nothing", 0, 0, &none, 1, nullptr));
    EXPECT_EQ(2, driver.calls("qvTavrel_ReportHostError"));
}

TEST_F(SessionOpenTest, TheHostReportGetsAZeroWordFromAnOpenAndTheResultFromACloseWhichReturnsItAsLeft) {
    serve();
    qvtest::DriverControl driver;
    const auto rewrite = driver.resolve<qvsim_setReportRewrite_fn>("qvsim_setReportRewrite");
    const auto lastReported = driver.resolve<qvsim_lastReportedStatus_fn>("qvsim_lastReportedStatus");
    // The host leaves another value in the word it is handed.
    const ViStatus leftByHost = 0x3FFA4001;
    rewrite(leftByHost);
    ViSession none = 0;
    const ViStatus failedOpen = GV_qvTavrelRemote_InitializeWithChannels("Nothing", "", 0, "", &none, 1, nullptr);
    EXPECT_NE(0, failedOpen);
    EXPECT_EQ(0, lastReported());
    EXPECT_EQ(failedOpen, errorOfHandleZero());
    ViSession vi = 0;
    ASSERT_EQ(0, GV_qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "Simulate=1", &vi, 1, nullptr));
    EXPECT_EQ(0, GV_qvTavrelRemote_close(vi, 1, nullptr));
    EXPECT_EQ(leftByHost, GV_qvTavrelRemote_close(vi, 1, nullptr));
    EXPECT_EQ(kInvalidSession, lastReported());
    EXPECT_EQ(2, driver.calls("qvTavrel_ReportHostError"));
}

TEST_F(SessionOpenTest, AnOpenerWithoutANeededCloseFunctionFailsWithTheUsageText) {
    serve();
    const std::string usage = "You must set the CloseFunctionPtr prior to calling any functions.";
    // Its own session may be closed from any process, or another process's such session holds the
    // channels: either way this process's close function is needed and none is set.
    const struct {
        const char* what;
        const char* options;
        bool heldByAnotherProcess;
    } cases[] = {
        {"own AnyProcess session", "DriverSetup=AutoCloseBehavior:AnyProcess", false},
        {"another process's AnyProcess session", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<qvtest::HelperProcess> other;
        ViSession held = 0;
        if (c.heldByAnotherProcess) {
            other = startClientProcess();
            ASSERT_EQ("ok", other->ask("closefunction"));
            held = openIn(*other, "0,1", "DriverSetup=AutoCloseBehavior:AnyProcess");
            ASSERT_NE(0u, held);
        }
        // The open's own failure: the software fault, carrying the usage text.
        ViSession vi = 3;
        qverr::Status status;
        qverr::CodeAndText outcome;
        std::int32_t language = -1;
        qvtavrelremote::runSessionOpen("SimDev1", "0,1", 0, 0, c.options, &vi, status, outcome, language);
        EXPECT_EQ(0u, vi);
        EXPECT_EQ(-52003, status.code());
        EXPECT_EQ(usage, qvtest::jsonMember(status.text(), "translator_info.ordered_data.0.usage")) << status.text();
        EXPECT_EQ(0, outcome.code);
        // What the export returns and stores on handle 0: the code mapped into the driver's range,
        // and as text the code's description alone (every conversion translates the static
        // description only, without the status's usage and elaboration).
        vi = 3;
        EXPECT_EQ(static_cast<ViStatus>(0xBFFA9403u), qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, c.options, &vi));
        EXPECT_EQ(0u, vi);
        EXPECT_EQ(static_cast<ViStatus>(0xBFFA9403u), errorOfHandleZero());
        EXPECT_EQ("Internal software fault.", errorTextOfHandleZero());
        if (other) {
            EXPECT_EQ("ok ", other->ask("closedby"));
            EXPECT_EQ("ok 00000000", other->ask("close " + std::to_string(held)));
            EXPECT_EQ(0, other->wait());
        }
    }
}

TEST_F(SessionOpenTest, AServerOfTheSameChannelsInAnotherOrderIsNotFound) {
    qvtest::HelperProcess other("scripted_owner", {});
    ASSERT_EQ("ok", other.ask("serve QV-TAVREL_18.2_SimDev1(1,0)"));
    ViSession vi = 3;
    EXPECT_EQ(static_cast<ViStatus>(0xBFFA9156u), qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "Simulate=1", &vi));
    EXPECT_EQ(0u, vi);
    EXPECT_EQ(static_cast<ViStatus>(0xBFFA9156u), errorOfHandleZero());
    EXPECT_EQ("ok ", other.ask("log"));
}

TEST_F(SessionOpenTest, AKilledOwnerLeavesTheSessionNotOpenUntilItsCloseSucceeds) {
    serve();
    ViSession vi = 0;
    ASSERT_EQ(0, qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "Simulate=1", &vi));
    owner->kill();
    owner->wait();
    const ViStatus first = qvTavrelRemote_ConfigureVoltageLevel(vi, "0", 1.0);
    EXPECT_LE(static_cast<ViStatus>(0xBFFA914Eu), first);
    EXPECT_GE(static_cast<ViStatus>(0xBFFA915Cu), first);
    ViReal64 measured = 0;
    EXPECT_EQ(static_cast<ViStatus>(0xBFFA9156u), qvTavrelRemote_Measure(vi, "0", 1, &measured));
    // The unregistration cannot reach the dead owner; that is no failure of the close.
    EXPECT_EQ(0, qvTavrelRemote_close(vi));
    EXPECT_EQ(kInvalidSession, qvTavrelRemote_ConfigureVoltageLevel(vi, "0", 1.0));
}

TEST_F(SessionOpenTest, LevelTwoInAnotherProcessLowersThisProcesssLevelTwoToRead) {
    serve();
    ViSession mine = 0;
    ASSERT_EQ(0, qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "Simulate=1", &mine));
    ASSERT_EQ(0, qvTavrelRemote_RequestPrivilege(mine, 2));
    EXPECT_EQ(0, qvTavrelRemote_ConfigureVoltageLevel(mine, "0", 1.0));
    auto other = startClientProcess();
    const ViSession theirs = openIn(*other, "0,1", "Simulate=1");
    ASSERT_NE(0u, theirs);
    EXPECT_EQ("ok 00000000", other->ask("privilege " + std::to_string(theirs) + " 2"));
    // Lowered: a change is refused until this client asks for control again.
    EXPECT_EQ(static_cast<ViStatus>(0xBFFA4003u), qvTavrelRemote_ConfigureVoltageLevel(mine, "0", 1.0));
    EXPECT_EQ(0, qvTavrelRemote_RequestPrivilege(mine, 2));
    EXPECT_EQ(0, qvTavrelRemote_ConfigureVoltageLevel(mine, "0", 1.0));
    EXPECT_EQ("ok 00000000", other->ask("close " + std::to_string(theirs)));
    EXPECT_EQ(0, qvTavrelRemote_close(mine));
}

TEST_F(SessionOpenTest, SimulatedAndDebugSessionsLeaveTheChannelsUnreserved) {
    serve();
    for (const char* options : {"Simulate=1", "DriverSetup=DebugSession:true"}) {
        SCOPED_TRACE(options);
        auto other = startClientProcess();
        const ViSession theirs = openIn(*other, "0,1", options);
        ASSERT_NE(0u, theirs);
        // A session that lets no other process close it still opens: the other one holds nothing.
        ViSession vi = 0;
        EXPECT_EQ(0, qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "DriverSetup=AutoCloseBehavior:Never", &vi));
        EXPECT_EQ(0, qvTavrelRemote_close(vi));
        EXPECT_EQ("ok 00000000", other->ask("close " + std::to_string(theirs)));
    }
}

TEST_F(SessionOpenTest, AFailureAfterConnectingLeavesNoRegistrationNoClientAndNoEngineSession) {
    qvtest::EngineControl engine;
    const struct {
        const char* what;
        const char* script;   // the scripted owner's reply
        const char* options;
        const char* forced;   // an engine function that fails once, or null
        ViStatus result;
        const char* text;     // the error text of handle 0, or null
    } cases[] = {
        {"registration refused", "reply registerClientSession -1074118653 five clients already", "Simulate=1",
         nullptr, static_cast<ViStatus>(0xBFFA4003u), "five clients already"},
        // In a debug session the per-session object's attribute is the first address attribute added.
        {"per-session object refused", "log", "DriverSetup=DebugSession:true", "Ivi_AddAttributeViAddr",
         static_cast<ViStatus>(0xBFFA000Cu), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::HelperProcess other("scripted_owner", {});
        ASSERT_EQ("ok", other.ask("serve QV-TAVREL_18.2_SimDev1(0,1)"));
        ASSERT_EQ(0u, other.ask(c.script).rfind("ok", 0));
        const ViSession first = engineSessionMark();
        const int32_t sessions = engine.openSessions();
        if (c.forced != nullptr) {
            engine.force(c.forced, c.result);
        }
        ViSession vi = 3;
        EXPECT_EQ(c.result, qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, c.options, &vi));
        EXPECT_EQ(0u, vi);
        EXPECT_EQ(c.result, errorOfHandleZero());
        if (c.text != nullptr) {
            EXPECT_EQ(c.text, errorTextOfHandleZero());
        }
        EXPECT_EQ(sessions, engine.openSessions());
        // Registered, then unregistered again on the way out.
        const std::string log = other.ask("log");
        EXPECT_NE(std::string::npos, log.find(";registerClientSession(")) << log;
        EXPECT_NE(std::string::npos, log.find(";unregisterClientSession(7)")) << log;
        engine.clearForced();
        expectNoClientSince(first);
    }
}

TEST_F(SessionOpenTest, AnOpenWhosePrivilegeRequestLosesItsConnectionFailsButARefusalOrWarningDoesNot) {
    qvtest::EngineControl engine;
    const ViStatus lostFirst = static_cast<ViStatus>(0xBFFA9155u), lostLast = static_cast<ViStatus>(0xBFFA915Cu);
    const struct {
        const char* what;
        const char* script;  // the scripted owner's answer to the privilege request
        bool lost;
    } cases[] = {
        {"refused", "reply requestPrivilege -1074118653 another client has control", false},
        {"warning", "reply requestPrivilege 1073364993 value coerced", false},
        {"connection lost", "hangup requestPrivilege", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::HelperProcess other("scripted_owner", {});
        ASSERT_EQ("ok", other.ask("serve QV-TAVREL_18.2_SimDev1(0,1)"));
        ASSERT_EQ("ok", other.ask(c.script));
        const ViSession first = engineSessionMark();
        const int32_t sessions = engine.openSessions();
        // Not simulated: the open records the session in the machine's table.
        ViSession vi = 3;
        const ViStatus result = qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "", &vi);
        if (!c.lost) {
            ASSERT_EQ(0, result);
            EXPECT_NE(std::string::npos, other.ask("log").find(";requestPrivilege(7,3)"));
            EXPECT_EQ(0, qvTavrelRemote_close(vi));
            continue;
        }
        // The transport's code, and its text as the privilege request left it.
        EXPECT_LE(lostFirst, result);
        EXPECT_GE(lostLast, result);
        EXPECT_EQ(0u, vi);
        EXPECT_EQ(result, errorOfHandleZero());
        EXPECT_EQ(transportText(result), errorTextOfHandleZero());
        EXPECT_EQ(0, other.wait());
        // Nothing is left: no engine session, no client, and no entry in the session table (one
        // would need this process's close function, which is not set, before the channels could
        // be opened again).
        EXPECT_EQ(sessions, engine.openSessions());
        expectNoClientSince(first);
        qvtest::HelperProcess next("scripted_owner", {});
        ASSERT_EQ("ok", next.ask("serve QV-TAVREL_18.2_SimDev1(0,1)"));
        ViSession again = 0;
        ASSERT_EQ(0, qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "", &again));
        EXPECT_EQ(0, qvTavrelRemote_close(again));
    }
}

TEST_F(SessionOpenTest, APrivilegeRequestAnsweredWithATransportCodeFailsTheOpenAndWithACodeBesideThemDoesNot) {
    // The transport's codes run from 0xBFFA9155 to 0xBFFA915C. Beside them lie a protocol code
    // (0xBFFA9154) and a code past them (0xBFFA915D): a refusal like any other.
    qvtest::EngineControl engine;
    const struct {
        ViStatus code;
        bool fails;
    } cases[] = {
        {static_cast<ViStatus>(0xBFFA9154u), false},
        {static_cast<ViStatus>(0xBFFA9155u), true},
        {static_cast<ViStatus>(0xBFFA915Cu), true},
        {static_cast<ViStatus>(0xBFFA915Du), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(qvtest::hexCode(c.code));
        qvtest::HelperProcess other("scripted_owner", {});
        ASSERT_EQ("ok", other.ask("serve QV-TAVREL_18.2_SimDev1(0,1)"));
        ASSERT_EQ("ok", other.ask("reply requestPrivilege " + std::to_string(c.code) + " no privilege for you"));
        const ViSession first = engineSessionMark();
        const int32_t sessions = engine.openSessions();
        ViSession vi = 3;
        const ViStatus result = qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "", &vi);
        const std::string log = other.ask("log");
        EXPECT_NE(std::string::npos, log.find(";requestPrivilege(7,3)")) << log;
        if (!c.fails) {
            ASSERT_EQ(0, result) << std::hex << result;
            EXPECT_EQ(0, qvTavrelRemote_close(vi));
            continue;
        }
        // The code and the text that the request left on the session; nothing of the open is left.
        EXPECT_EQ(c.code, result) << std::hex << result;
        EXPECT_EQ(0u, vi);
        EXPECT_EQ(c.code, errorOfHandleZero());
        EXPECT_EQ("no privilege for you", errorTextOfHandleZero());
        EXPECT_NE(std::string::npos, log.find(";unregisterClientSession(7)")) << log;
        EXPECT_EQ(sessions, engine.openSessions());
        expectNoClientSince(first);
        if (result == 0) {
            qvTavrelRemote_close(vi);  // so that the next case finds the channels free
        }
    }
}

TEST_F(SessionOpenTest, AFailedOpenHandsBackTheProcessDefaultLanguage) {
    krivi::LanguageAccessor::instance().setDefaultLanguage(2);
    const struct {
        const char* options;
        std::int32_t language;
    } cases[] = {
        {"", 2},                         // the default as it was
        {"DriverSetup=Language:fr", 1},  // named by the failed open: the new default
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        ViSession vi = 3;
        qverr::Status status;
        qverr::CodeAndText outcome;
        std::int32_t language = -1;
        qvtavrelremote::runSessionOpen("Nothing", "", 0, 0, c.options, &vi, status, outcome, language);
        EXPECT_NE(0, status.code());
        EXPECT_EQ(0u, vi);
        EXPECT_EQ(c.language, language);
        EXPECT_EQ(c.language, defaultLanguage());
    }
}

}  // namespace
