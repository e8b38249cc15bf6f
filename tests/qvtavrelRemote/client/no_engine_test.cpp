// Client exports on a platform root without the IVI engine (one that demo_setup has not prepared):
// every result is a code of the driver's ranges, never a library code. An open fails with
// 0xBFFA9403 (-52003 mapped) and leaves no error information, since that lives in the engine;
// qvTavrelRemote_GetError, which needs the engine too, says that none can be loaded (0xBFFA0000).
#include "include/qvtavrelRemote.h"

#include "foundation/qvyzl/yzlate.h"
#include "tests/qvtavrelRemote/client/served_device.h"
#include "tests/support/qvtest.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace {

constexpr ViStatus kRefused = static_cast<ViStatus>(0xBFFA9403u);
constexpr ViStatus kCannotLoadEngine = static_cast<ViStatus>(0xBFFA0000u);
constexpr ViSession kNeverOpened = 7;

// A prepared machine short of the engine: the driver, the error texts and "SimDev1" in the system
// configuration.
void installAllButTheEngine() {
    qvtest::installStandin("qvtavrel_64");
    qvtest::installErrorFiles();
    qvtest::installServedDeviceEntry();
}

TEST(NoEngine, EveryExportAnswersWithACodeOfTheDriversRanges) {
    installAllButTheEngine();
    ViSession vi = 77;
    ViReal64 measured = 0;
    char text[256] = {};
    const struct {
        const char* name;
        std::function<ViStatus()> call;
        ViStatus result;
    } calls[] = {
        {"init", [&] { return qvTavrelRemote_init("SimDev1", 0, 0, &vi); }, kRefused},
        {"InitWithOptions", [&] { return qvTavrelRemote_InitWithOptions("SimDev1", 0, 0, "Simulate=1", &vi); },
         kRefused},
        {"InitializeWithChannels",
         [&] { return qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "Simulate=1", &vi); }, kRefused},
        {"GV_init", [&] { return GV_qvTavrelRemote_init("SimDev1", 0, 0, &vi, 1, nullptr); }, kRefused},
        {"GV_InitWithOptions", [&] { return GV_qvTavrelRemote_InitWithOptions("SimDev1", 0, 0, "", &vi, 1, nullptr); },
         kRefused},
        {"GV_InitializeWithChannels",
         [&] { return GV_qvTavrelRemote_InitializeWithChannels("SimDev1", "0", 0, "Simulate=1", &vi, 1, nullptr); },
         kRefused},
        {"close", [] { return qvTavrelRemote_close(kNeverOpened); }, kRefused},
        {"GV_close", [] { return GV_qvTavrelRemote_close(kNeverOpened, 1, nullptr); }, kRefused},
        {"ConfigureVoltageLevel", [] { return qvTavrelRemote_ConfigureVoltageLevel(kNeverOpened, "0", 1.0); },
         kRefused},
        {"Measure", [&] { return qvTavrelRemote_Measure(kNeverOpened, "0", 1, &measured); }, kRefused},
        {"PingServer", [] { return qvTavrelRemote_PingServer(kNeverOpened); }, kRefused},
        {"GetError of session 0", [] { return qvTavrelRemote_GetError(0, nullptr, 0, nullptr); }, kCannotLoadEngine},
        {"GetError of a handle", [] { return qvTavrelRemote_GetError(kNeverOpened, nullptr, 0, nullptr); },
         kCannotLoadEngine},
        {"ClearError", [] { return qvTavrelRemote_ClearError(0); }, kCannotLoadEngine},
        {"error_message", [&] { return qvTavrelRemote_error_message(0, kCannotLoadEngine, text); }, 0},
    };
    constexpr long kOpens = 6;  // the first rows
    for (const auto& c : calls) {
        vi = 77;
        const ViStatus result = c.call();
        EXPECT_EQ(c.result, result) << c.name;
        EXPECT_EQ(result, qvyzl::mapStatusCode(result)) << c.name << ": a library code";
        if (&c - calls < kOpens) {
            EXPECT_EQ(0u, vi) << c.name << ": an open leaves no handle";
        }
    }
    EXPECT_NE(std::string::npos, std::string(text).find("The IVI engine could not be loaded")) << text;
}

}  // namespace
