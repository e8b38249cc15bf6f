// The client exports of the source and pulse configuration groups, end to end (see
// export_group.h for how the driver's calls are observed).
#include "tests/qvtavrelRemote/client/export_group.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qvtest::ExportCall;
using ExportGroup = qvtest::ExportGroup;

// Each row holds a label, a call to the client export on the session it is given, the driver call
// text expected to be observed (the session shown as S) and the status the export must return.
// Only the refused current level expects anything other than 0.
TEST_F(ExportGroup, SourceConfigurationExportsReachTheirDriverFunctions) {
    // The status the driver gives for a current level of 5 on channel "0". The export must hand it
    // back unchanged, while the same call with 0.25 returns 0.
    const ViStatus levelOutOfRange = -1074135024;
    // The rows cover null, empty and multi-channel names such as "0,1", negative and fractional
    // values, and booleans of 2 and 0xFFFF. For those booleans the expected text shows 2 and
    // 65535, so the value travels as it is and is not reduced to 0 or 1.
    const std::vector<ExportCall> table = {
        {"output resistance", [](ViSession vi) { return qvTavrelRemote_ConfigureOutputResistance(vi, "0", 0.25); },
         "qvTavrel_ConfigureOutputResistance(vi=S, channelName=\"0\", resistance=0.25)", 0},
        {"output resistance, null channel",
         [](ViSession vi) { return qvTavrelRemote_ConfigureOutputResistance(vi, nullptr, 0.75); },
         "qvTavrel_ConfigureOutputResistance(vi=S, channelName=NULL, resistance=0.75)", 0},
        {"current level range, empty channel",
         [](ViSession vi) { return qvTavrelRemote_ConfigureCurrentLevelRange(vi, "", 0.5); },
         "qvTavrel_ConfigureCurrentLevelRange(vi=S, channelName=\"\", range=0.5)", 0},
        {"output range", [](ViSession vi) { return qvTavrelRemote_ConfigureOutputRange(vi, "0,1", 7, 2.5); },
         "qvTavrel_ConfigureOutputRange(vi=S, channelName=\"0,1\", rangeType=7, range=2.5)", 0},
        {"sense", [](ViSession vi) { return qvTavrelRemote_ConfigureSense(vi, "1", -3); },
         "qvTavrel_ConfigureSense(vi=S, channelName=\"1\", sense=-3)", 0},
        {"OVP, enabled 2", [](ViSession vi) { return qvTavrelRemote_ConfigureOVP(vi, "0", 2, 0.5); },
         "qvTavrel_ConfigureOVP(vi=S, channelName=\"0\", enabled=2, limit=0.5)", 0},
        {"OVP, enabled 0xFFFF, null channel",
         [](ViSession vi) { return qvTavrelRemote_ConfigureOVP(vi, nullptr, 0xFFFF, 1.25); },
         "qvTavrel_ConfigureOVP(vi=S, channelName=NULL, enabled=65535, limit=1.25)", 0},
        {"auto-zero", [](ViSession vi) { return qvTavrelRemote_ConfigureAutoZero(vi, "1", 2); },
         "qvTavrel_ConfigureAutoZero(vi=S, channelName=\"1\", autoZero=2)", 0},
        {"current level", [](ViSession vi) { return qvTavrelRemote_ConfigureCurrentLevel(vi, "0", 0.25); },
         "qvTavrel_ConfigureCurrentLevel(vi=S, channelName=\"0\", level=0.25)", 0},
        {"current level the driver refuses",
         [](ViSession vi) { return qvTavrelRemote_ConfigureCurrentLevel(vi, "0", 5); },
         "qvTavrel_ConfigureCurrentLevel(vi=S, channelName=\"0\", level=5)", levelOutOfRange},
        {"voltage level range", [](ViSession vi) { return qvTavrelRemote_ConfigureVoltageLevelRange(vi, "1", 6); },
         "qvTavrel_ConfigureVoltageLevelRange(vi=S, channelName=\"1\", range=6)", 0},
        {"voltage limit range, empty channel",
         [](ViSession vi) { return qvTavrelRemote_ConfigureVoltageLimitRange(vi, "", 20); },
         "qvTavrel_ConfigureVoltageLimitRange(vi=S, channelName=\"\", range=20)", 0},
        {"aperture time", [](ViSession vi) { return qvTavrelRemote_ConfigureApertureTime(vi, "0", 0.125, 1); },
         "qvTavrel_ConfigureApertureTime(vi=S, channelName=\"0\", apertureTime=0.125, units=1)", 0},
        {"current limit range, null channel",
         [](ViSession vi) { return qvTavrelRemote_ConfigureCurrentLimitRange(vi, nullptr, 0.5); },
         "qvTavrel_ConfigureCurrentLimitRange(vi=S, channelName=NULL, range=0.5)", 0},
        {"output enabled 2", [](ViSession vi) { return qvTavrelRemote_ConfigureOutputEnabled(vi, "0", 2); },
         "qvTavrel_ConfigureOutputEnabled(vi=S, channelName=\"0\", enabled=2)", 0},
        {"output enabled 0xFFFF", [](ViSession vi) { return qvTavrelRemote_ConfigureOutputEnabled(vi, "1", 0xFFFF); },
         "qvTavrel_ConfigureOutputEnabled(vi=S, channelName=\"1\", enabled=65535)", 0},
        {"source mode", [](ViSession vi) { return qvTavrelRemote_ConfigureSourceMode(vi, 1); },
         "qvTavrel_ConfigureSourceMode(vi=S, sourceMode=1)", 0},
        {"voltage limit", [](ViSession vi) { return qvTavrelRemote_ConfigureVoltageLimit(vi, "0", 5); },
         "qvTavrel_ConfigureVoltageLimit(vi=S, channelName=\"0\", limit=5)", 0},
        {"current limit", [](ViSession vi) { return qvTavrelRemote_ConfigureCurrentLimit(vi, "1", 1, 0.5); },
         "qvTavrel_ConfigureCurrentLimit(vi=S, channelName=\"1\", behavior=1, limit=0.5)", 0},
        {"voltage level", [](ViSession vi) { return qvTavrelRemote_ConfigureVoltageLevel(vi, "1", 1.5); },
         "qvTavrel_ConfigureVoltageLevel(vi=S, channelName=\"1\", level=1.5)", 0},
        {"voltage level, null channel",
         [](ViSession vi) { return qvTavrelRemote_ConfigureVoltageLevel(vi, nullptr, 2.5); },
         "qvTavrel_ConfigureVoltageLevel(vi=S, channelName=NULL, level=2.5)", 0},
        {"output function", [](ViSession vi) { return qvTavrelRemote_ConfigureOutputFunction(vi, "0", 1); },
         "qvTavrel_ConfigureOutputFunction(vi=S, channelName=\"0\", outputFunction=1)", 0},
        {"power-line frequency", [](ViSession vi) { return qvTavrelRemote_ConfigurePowerLineFrequency(vi, 60); },
         "qvTavrel_ConfigurePowerLineFrequency(vi=S, powerLineFrequency=60)", 0},
    };
    // Only the table is passed. How each row is run and checked is up to the fixture's
    // runControlGroup. No level setup is needed because the rows compare call text and status, not
    // measured values.
    runControlGroup(table);
}

// This table follows the source table but covers the pulse settings. Channel names include the
// range "0-1" besides lists, null and empty names, and there are negative bias levels and a
// channel "7" the driver does not know.
TEST_F(ExportGroup, PulseConfigurationExportsReachTheirDriverFunctions) {
    // The status expected for channel "7". That row's expected text still shows the driver call
    // with channelName="7", so the client sends the name as it is and the refusal comes back from
    // the driver.
    const ViStatus unknownChannel = -1074135008;
    const std::vector<ExportCall> table = {
        {"pulse bias voltage limit",
         [](ViSession vi) { return qvTavrelRemote_ConfigurePulseBiasVoltageLimit(vi, "0", 1.5); },
         "qvTavrel_ConfigurePulseBiasVoltageLimit(vi=S, channelName=\"0\", limit=1.5)", 0},
        {"pulse current limit, null channel",
         [](ViSession vi) { return qvTavrelRemote_ConfigurePulseCurrentLimit(vi, nullptr, 0.25); },
         "qvTavrel_ConfigurePulseCurrentLimit(vi=S, channelName=NULL, limit=0.25)", 0},
        {"pulse voltage level, empty channel",
         [](ViSession vi) { return qvTavrelRemote_ConfigurePulseVoltageLevel(vi, "", 2.5); },
         "qvTavrel_ConfigurePulseVoltageLevel(vi=S, channelName=\"\", level=2.5)", 0},
        {"pulse bias voltage level",
         [](ViSession vi) { return qvTavrelRemote_ConfigurePulseBiasVoltageLevel(vi, "1", -1.5); },
         "qvTavrel_ConfigurePulseBiasVoltageLevel(vi=S, channelName=\"1\", level=-1.5)", 0},
        {"pulse bias current limit",
         [](ViSession vi) { return qvTavrelRemote_ConfigurePulseBiasCurrentLimit(vi, "0,1", 0.125); },
         "qvTavrel_ConfigurePulseBiasCurrentLimit(vi=S, channelName=\"0,1\", limit=0.125)", 0},
        {"pulse voltage limit range, null channel",
         [](ViSession vi) { return qvTavrelRemote_ConfigurePulseVoltageLimitRange(vi, nullptr, 6); },
         "qvTavrel_ConfigurePulseVoltageLimitRange(vi=S, channelName=NULL, range=6)", 0},
        {"pulse voltage limit", [](ViSession vi) { return qvTavrelRemote_ConfigurePulseVoltageLimit(vi, "1", 3); },
         "qvTavrel_ConfigurePulseVoltageLimit(vi=S, channelName=\"1\", limit=3)", 0},
        {"pulse current level", [](ViSession vi) { return qvTavrelRemote_ConfigurePulseCurrentLevel(vi, "0", 0.5); },
         "qvTavrel_ConfigurePulseCurrentLevel(vi=S, channelName=\"0\", level=0.5)", 0},
        {"pulse current level range, empty channel",
         [](ViSession vi) { return qvTavrelRemote_ConfigurePulseCurrentLevelRange(vi, "", 0.75); },
         "qvTavrel_ConfigurePulseCurrentLevelRange(vi=S, channelName=\"\", range=0.75)", 0},
        {"pulse current limit range",
         [](ViSession vi) { return qvTavrelRemote_ConfigurePulseCurrentLimitRange(vi, "0", 1); },
         "qvTavrel_ConfigurePulseCurrentLimitRange(vi=S, channelName=\"0\", range=1)", 0},
        {"pulse bias current level",
         [](ViSession vi) { return qvTavrelRemote_ConfigurePulseBiasCurrentLevel(vi, "0-1", -0.5); },
         "qvTavrel_ConfigurePulseBiasCurrentLevel(vi=S, channelName=\"0-1\", level=-0.5)", 0},
        {"pulse voltage level range, null channel",
         [](ViSession vi) { return qvTavrelRemote_ConfigurePulseVoltageLevelRange(vi, nullptr, 10); },
         "qvTavrel_ConfigurePulseVoltageLevelRange(vi=S, channelName=NULL, range=10)", 0},
        {"pulse voltage level range on a channel the driver does not know",
         [](ViSession vi) { return qvTavrelRemote_ConfigurePulseVoltageLevelRange(vi, "7", 20); },
         "qvTavrel_ConfigurePulseVoltageLevelRange(vi=S, channelName=\"7\", range=20)", unknownChannel},
    };
    // The pulse table is run the same way as the source table, with a status per row and no
    // measured values to check.
    runControlGroup(table);
}

// A forced warning is returned once: the first call gets it and an identical second call gets 0.
// Both calls reach the driver.
TEST_F(ExportGroup, ADriverWarningIsReturnedOnceBySourceConfiguration) {
    const ViStatus warning = 0x3FFA4001;
    // The owner is asked to force the warning on qvTavrel_ConfigureSense, with the status written
    // in decimal by std::to_string. The reply "ok" confirms the request was taken before the
    // export is called.
    ASSERT_EQ("ok", owner_->ask("force qvTavrel_ConfigureSense " + std::to_string(warning)));
    // The export's result is exactly the forced warning, which is a positive status.
    EXPECT_EQ(warning, qvTavrelRemote_ConfigureSense(vi_, "0", 2));
    // The same arguments again return 0, showing the force covered only the previous call.
    EXPECT_EQ(0, qvTavrelRemote_ConfigureSense(vi_, "0", 2));
    // The observed calls come back joined by ";" in call order. Both appear, so the warning from
    // the first call did not keep the client from sending the second.
    EXPECT_EQ("qvTavrel_ConfigureSense(vi=S, channelName=\"0\", sense=2);"
              "qvTavrel_ConfigureSense(vi=S, channelName=\"0\", sense=2)",
              driverCalls());
}

}  // namespace
