// Sessions of a device that the session manager opens out of process: the session-manager
// stand-in starts a host process that serves the driver session; close releases it.
#include "include/qvtavrelRemote.h"

#include "platform/standins/qvKRSessionMgrAPI/qvsim_qvKRSessionMgrAPI.h"
#include "platform/win32/layer/root.h"
#include "platform/win32/win32.h"
#include "qvKRRemoteCommon/thrifting/client/ClientManager.h"
#include "tests/qvtavrelRemote/driver_control.h"
#include "tests/support/errorfiles.h"
#include "tests/support/qvtest.h"
#include "tests/support/sysconfig.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

class OutOfProcessSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        qvtest::installDriver();
        qvtest::installErrorFiles();
        qvtest::installSysApi();
        qvtest::installStandin("qvKRSessionMgrAPI");
        std::filesystem::copy_file(std::string(QV_STANDIN_DIR) + "/qvKRSessionHost",
                                   qvplatform::systemDir() + "/qvKRSessionHost",
                                   std::filesystem::copy_options::overwrite_existing);
        qvtest::writeSysDevices({{{"OopDev"},
                                  {"uint32 0x1005000 0x7A12", "bool 0x10001000 1", "uint32 0x10002000 1",
                                   "bool 0x10003000 1"}}});
        module = LoadLibraryA("qvKRSessionMgrAPI.dll");
        ASSERT_NE(nullptr, module);
    }
    void TearDown() override { FreeLibrary(module); }
    template <class F>
    F control(const char* name) {
        return reinterpret_cast<F>(GetProcAddress(module, name));
    }
    int32_t runningHosts() { return control<decltype(&qvsim_runningHosts)>("qvsim_runningHosts")(); }
    std::string lastArguments() {
        char buffer[1024] = {};
        control<decltype(&qvsim_lastInitializeArguments)>("qvsim_lastInitializeArguments")(buffer, sizeof buffer);
        return buffer;
    }
    HMODULE module = nullptr;
};

TEST_F(OutOfProcessSessionTest, OpeningStartsAHostThatServesTheCallsAndCloseReleasesIt) {
    ViSession vi = 0;
    ASSERT_EQ(0, qvTavrelRemote_InitializeWithChannels("OopDev", "0,1", 0, "Simulate=1", &vi));
    EXPECT_EQ(1, runningHosts());
    EXPECT_NE(std::string::npos, lastArguments().find(" qvtavrel_32 OopDev 11 [Simulate=1,DriverSetup=Language:en;] [0,1] 10000"))
        << lastArguments();
    EXPECT_EQ(0, qvTavrelRemote_ConfigureVoltageLevel(vi, "1", 2.5));
    ViReal64 measured = 0;
    EXPECT_EQ(0, qvTavrelRemote_Measure(vi, "1", 1, &measured));
    EXPECT_DOUBLE_EQ(2.5, measured);
    EXPECT_EQ(0, qvTavrelRemote_close(vi));
    EXPECT_EQ(0, runningHosts());
}

TEST_F(OutOfProcessSessionTest, AFailedStartFailsTheOpenAndLeavesNoHost) {
    control<decltype(&qvsim_forceInitializeFailure)>("qvsim_forceInitializeFailure")(-1074118653);
    ViSession vi = 9;
    EXPECT_EQ(-1074118653, qvTavrelRemote_InitializeWithChannels("OopDev", "0,1", 0, "Simulate=1", &vi));
    EXPECT_EQ(0u, vi);
    EXPECT_EQ(0, runningHosts());
}

TEST_F(OutOfProcessSessionTest, AHostNotReadyInTimeIsEnded) {
    control<decltype(&qvsim_setReadyTimeout)>("qvsim_setReadyTimeout")(0);
    ViSession vi = 9;
    EXPECT_NE(0, qvTavrelRemote_InitializeWithChannels("OopDev", "0,1", 0, "Simulate=1", &vi));
    EXPECT_EQ(0u, vi);
    EXPECT_EQ(0, runningHosts());
}

}  // namespace
