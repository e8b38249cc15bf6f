// Client session open and close against an owner process that serves the simulated driver.
#include "include/qvtavrelRemote.h"

#include "krivi/iviwrapper/IviWrapper.h"
#include "krivi/session/LanguageAccessor.h"
#include "qvKRRemoteCommon/thrifting/client/ClientManager.h"
#include "tests/krivi/engine_control.h"
#include "tests/qvtavrelRemote/driver_control.h"
#include "tests/support/errorfiles.h"
#include "tests/support/qvprocess.h"
#include "tests/support/qvtest.h"
#include "tests/support/sysconfig.h"

#include <filesystem>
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
        qvtest::installDriver();
        qvtest::installErrorFiles();
        qvtest::installSysApi();
        // A two-channel device; it is not started out of process.
        qvtest::writeSysDevices({{{"SimDev1"},
                                  {"int32 0x1024000 1", "guid 0x1022000 {8A3C5D21-4F6B-4E1A-9C2D-3B4A5E6F7081}",
                                   "uint32 0x1005000 0x7A12", "bool 0x10001000 0", "uint32 0x10002000 0",
                                   "bool 0x10003000 0"}}});
    }
    // Starts the demo's owner: the simulated driver's channels 0,1 of SimDev1, served.
    void serve() {
        const std::string program = std::filesystem::relative(std::string(QV_EXAMPLES_DIR) + "/demo_owner",
                                                               QV_TEST_HELPER_DIR).string();
        owner = std::make_unique<qvtest::HelperProcess>(program, std::vector<std::string>{});
        std::string line;
        for (int i = 0; i < 3 && line.find("ready") == std::string::npos; ++i) {
            line = owner->readLine();
        }
        ASSERT_NE(std::string::npos, line.find("ready")) << line;
    }
    ViStatus errorOfHandleZero() {
        ViStatus code = 0;
        char text[1024] = {};
        qvTavrelRemote_GetError(0, &code, sizeof text, text);
        return code;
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

TEST_F(SessionOpenTest, ANullOutPointerIsRefused) {
    EXPECT_EQ(kNullPointer, qvTavrelRemote_init("SimDev1", 0, 0, nullptr));
    EXPECT_EQ(kNullPointer, errorOfHandleZero());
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

}  // namespace
