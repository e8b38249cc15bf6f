// The out-of-process session manager: when it starts a session, what it hands the session
// manager, and its release.
#include "qvtavrelRemote/client/OutOfProcessSessionManager.h"

#include "foundation/qverr/Exception.h"
#include "qvkord/SessionInformationManager.h"
#include "sysapiwrap/framework/FrameworkHandle.h"
#include "tests/support/sysconfig.h"

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qvtavrelremote::OutOfProcessSessionManager;

// Records the calls; a test may make them fail.
class RecordingLibrary : public qvtavrelremote::SessionManagerLibraryInterface {
public:
    // Records the call as one line in `calls`, then raises `failure` if it is set.
    // `std::to_string` of a bool gives "0" or "1", so reset and idQuery show as two adjacent
    // digits, e.g. "11". The out pointer is left untouched.
    void initializeSessionOutOfProcess(const char* sessionName, const char* driverName, const char* resourceName,
                                       bool reset, bool idQuery, const char* optionString, const char* channelList,
                                       std::int32_t timeoutMs, std::int32_t*, qverr::Status& status) override {
        calls.push_back(std::string("init ") + sessionName + " " + driverName + " " + resourceName + " " +
                        std::to_string(reset) + std::to_string(idQuery) + " [" + optionString + "] [" + channelList +
                        "] " + std::to_string(timeoutMs));
        if (failure != 0) {
            qverr::raise(status, failure, "failure", QVERR_SOURCE_LOCATION());
        }
    }
    // Recorded the same way as the open, so a test can check that the release names the same
    // session and timeout.
    void releaseSessionOutOfProcess(const char* sessionName, std::int32_t timeoutMs, qverr::Status& status) override {
        calls.push_back(std::string("release ") + sessionName + " " + std::to_string(timeoutMs));
        if (failure != 0) {
            qverr::raise(status, failure, "failure", QVERR_SOURCE_LOCATION());
        }
    }
    // One line per call, in call order; tests check them by index.
    std::vector<std::string> calls;
    // 0 lets every call succeed. Any other value is raised as the status code after the call is
    // recorded, so a failed call still appears in `calls`.
    std::int32_t failure = 0;
};

// The rows fix the language tags: 0 en, 1 fr, 2 de, 5 ch, and 6 or -1 give zz. The tag goes first
// in the first "DriverSetup=" only. A lower-case "driversetup=" is not matched, so a new clause is
// appended. An empty string still gets the leading comma.
TEST(OutOfProcessOptions, TheLanguageBecomesTheFirstDriverSetupTag) {
    const struct {
        const char* options;
        std::int32_t language;
        const char* expected;
    } cases[] = {
        {"Simulate=1,DriverSetup=Model:4163;BoardType:PXIe", 2, "Simulate=1,DriverSetup=Language:de;Model:4163;BoardType:PXIe"},
        {"DriverSetup=a,DriverSetup=b", 1, "DriverSetup=Language:fr;a,DriverSetup=b"},
        {"Simulate=1", 0, "Simulate=1,DriverSetup=Language:en;"},
        {"", 0, ",DriverSetup=Language:en;"},
        {"driversetup=x", 5, "driversetup=x,DriverSetup=Language:ch;"},
        {"", 6, ",DriverSetup=Language:zz;"},
        {"", -1, ",DriverSetup=Language:zz;"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, OutOfProcessSessionManager::optionStringWithLanguage(c.options, c.language)) << c.options;
    }
}

TEST(OutOfProcessOptions, SessionNamesAreUpperCaseGuidsInBraces) {
    // The text has Data1 as eight hex digits and Data2 and Data3 as four each. Data4's eight bytes
    // are split two and six, and all digits are upper-case.
    const GUID guid{0x0a1b2c3d, 0x4e5f, 0xa0b1, {0xc2, 0xd3, 0xe4, 0xf5, 0x06, 0x17, 0x28, 0x39}};
    EXPECT_EQ("{0A1B2C3D-4E5F-A0B1-C2D3-E4F506172839}", OutOfProcessSessionManager::guidText(guid));
}

class OutOfProcessManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        qvtest::installSysApi();
        // The helper reads the system configuration installed just above. Managers take it by
        // reference, so it must exist before `make()` is called.
        helper = std::make_unique<qvtavrelsharedsource::SysAPIHelper>(sysapiwrap::getFrameworkHandle(),
                                                                      qvtavrelsharedsource::sessionDeviceFilter());
    }
    // A device "Dev1" with the three properties.
    void device(const std::string& capable, const std::string& kind, const std::string& enabled) {
        // The property ids carry capable (bool), kind (uint32) and enabled (bool), in that order.
        qvtest::writeSysDevices({{{"Dev1"},
                                  {"bool 0x10001000 " + capable, "uint32 0x10002000 " + kind,
                                   "bool 0x10003000 " + enabled}}});
    }
    std::unique_ptr<OutOfProcessSessionManager> make() {
        // Arguments: device "Dev1", reset 0, idQuery 0, options "Simulate=1", channels "0,1",
        // language 2. Language 2 shows up as "Language:de" in the recorded open.
        return std::make_unique<OutOfProcessSessionManager>("Dev1", 0, 0, "Simulate=1", "0,1", 2, "Dev1", *helper,
                                                            library);
    }
    RecordingLibrary library;
    std::unique_ptr<qvtavrelsharedsource::SysAPIHelper> helper;
};

TEST_F(OutOfProcessManagerTest, OnlyCapableKindOneAndEnabledStarts) {
    const struct {
        const char* capable;
        const char* kind;
        // Each row differs from ("1","1","1") in at least one property, so no row qualifies.
        const char* enabled;
    } notStarting[] = {{"0", "1", "1"}, {"1", "2", "1"}, {"1", "0", "1"}, {"1", "1", "0"}, {"0", "0", "0"}};
    for (const auto& c : notStarting) {
        device(c.capable, c.kind, c.enabled);
        auto manager = make();
        manager->startIfRequired();
        EXPECT_FALSE(manager->isStarted());
        manager->release();
    }
    // Neither the start nor the release of a manager that never started reaches the library.
    EXPECT_TRUE(library.calls.empty());
}

TEST_F(OutOfProcessManagerTest, AStartHandsOnTheOpenAndReleaseNamesTheSameSession) {
    device("1", "1", "1");
    qverr::Status status;
    qvkord::SessionInformationManager* table = qvkord::getSessionInformationManager(status);
    ASSERT_NE(nullptr, table);
    table->lock(status);
    // The lock is taken before the manager exists, as in a real open, and released only after the
    // start.
    auto manager = make();
    // As a session open does: the start lets go of the table whose lock the caller holds.
    manager->setSessionTable(table);
    manager->startIfRequired();
    table->unlock();
    EXPECT_TRUE(manager->isStarted());
    ASSERT_EQ(1u, library.calls.size());
    const std::string name = manager->sessionName();
    // The session name is a braced, upper-case GUID, as produced by `guidText`.
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})"))) << name;
    // Both the open and the release use a 10000 ms timeout.
    EXPECT_EQ("init " + name + " qvtavrel_32 Dev1 11 [Simulate=1,DriverSetup=Language:de;] [0,1] 10000", library.calls[0]);
    manager->release();
    ASSERT_EQ(2u, library.calls.size());
    EXPECT_EQ("release " + name + " 10000", library.calls[1]);
}

TEST_F(OutOfProcessManagerTest, FailuresOfTheSessionManagerAreRaised) {
    device("1", "1", "1");
    // This value is raised unchanged; the catch below expects the same code.
    library.failure = -1074118656;
    qverr::Status status;
    qvkord::SessionInformationManager* table = qvkord::getSessionInformationManager(status);
    ASSERT_NE(nullptr, table);
    table->lock(status);
    auto manager = make();
    manager->setSessionTable(table);
    try {
        manager->startIfRequired();
        FAIL() << "started";
    } catch (const qverr::Exception& e) {
        EXPECT_EQ(-1074118656, e.status().code());
    }
    // The table is unlocked after the catch, so the lock is not left held when the start throws.
    table->unlock();
    EXPECT_FALSE(manager->isStarted());
}

TEST_F(OutOfProcessManagerTest, AnUnknownDeviceFailsTheCreation) {
    device("1", "1", "1");
    try {
        OutOfProcessSessionManager manager("Other", 0, 0, "", "", 0, "Other", *helper, library);
        FAIL() << "created";
    } catch (const qverr::Exception& e) {
        // The constructor itself throws for a device missing from the configuration.
        EXPECT_EQ(static_cast<std::int32_t>(0xBFFA4000u), e.status().code());
    }
}

}  // namespace
