// The source and pulse configuration methods end to end: each reaches its driver function with
// its arguments in the driver's order, a flagged channel as NULL, an unflagged empty one as "",
// 16-bit patterns as sent; all are control methods.
#include "tests/qvtavrelRemote/server/method_groups.h"

namespace {

using qvtest::GroupCall;
using qvtest::MethodGroup;

// Source configuration methods take one or more channel texts plus real or integer settings.
TEST_F(MethodGroup, SourceConfigurationMethodsCallTheirDriverFunctions) {
    // Flag 1 makes the channel NULL even when a channel is given, while an unflagged empty channel
    // goes as "". Channel lists such as "0,1" pass as written. Boolean enabled -1 reaches the
    // driver as 65535, and 2 stays 2. The integer sense -3 stays -3. Methods 87 and 125 have no
    // channel and take no flag. The simulated driver refuses current level 5, and its -1074135024
    // becomes the reply code, with the driver call still logged.
    const GroupCall table[] = {
        {4, "t:channelName=0 r:resistance=0.25", 0,
         "qvTavrel_ConfigureOutputResistance(vi=S, channelName=\"0\", resistance=0.25)", "0"},
        {4, "t:channelName=1 r:resistance=0.25", 1,
         "qvTavrel_ConfigureOutputResistance(vi=S, channelName=NULL, resistance=0.25)", "0"},
        {17, "t:channelName= r:range=0.5", 0, "qvTavrel_ConfigureCurrentLevelRange(vi=S, channelName=\"\", range=0.5)",
         "0"},
        {20, "t:channelName=0,1 n:rangeType=7 r:range=2.5", 0,
         "qvTavrel_ConfigureOutputRange(vi=S, channelName=\"0,1\", rangeType=7, range=2.5)", "0"},
        {25, "t:channelName=1 n:sense=-3", 0, "qvTavrel_ConfigureSense(vi=S, channelName=\"1\", sense=-3)", "0"},
        {29, "t:channelName=0 n:enabled=2 r:limit=0.5", 0,
         "qvTavrel_ConfigureOVP(vi=S, channelName=\"0\", enabled=2, limit=0.5)", "0"},
        {29, "t:channelName=0 n:enabled=-1 r:limit=0.5", 1,
         "qvTavrel_ConfigureOVP(vi=S, channelName=NULL, enabled=65535, limit=0.5)", "0"},
        {34, "t:channelName=0 n:autoZero=2", 0, "qvTavrel_ConfigureAutoZero(vi=S, channelName=\"0\", autoZero=2)", "0"},
        {37, "t:channelName=0 r:level=0.25", 0, "qvTavrel_ConfigureCurrentLevel(vi=S, channelName=\"0\", level=0.25)",
         "0"},
        // A level the driver refuses: its code comes back.
        {37, "t:channelName=0 r:level=5", 0, "qvTavrel_ConfigureCurrentLevel(vi=S, channelName=\"0\", level=5)",
         "-1074135024"},
        {39, "t:channelName=1 r:range=6", 0, "qvTavrel_ConfigureVoltageLevelRange(vi=S, channelName=\"1\", range=6)",
         "0"},
        {43, "t:channelName=1 r:range=6", 0, "qvTavrel_ConfigureVoltageLimitRange(vi=S, channelName=\"1\", range=6)",
         "0"},
        {56, "t:channelName=0 r:apertureTime=0.125 n:units=1", 0,
         "qvTavrel_ConfigureApertureTime(vi=S, channelName=\"0\", apertureTime=0.125, units=1)", "0"},
        {60, "t:channelName=0 r:range=0.5", 0, "qvTavrel_ConfigureCurrentLimitRange(vi=S, channelName=\"0\", range=0.5)",
         "0"},
        {86, "t:channelName=0 n:enabled=2", 0, "qvTavrel_ConfigureOutputEnabled(vi=S, channelName=\"0\", enabled=2)", "0"},
        {86, "t:channelName=1 n:enabled=-1", 0,
         "qvTavrel_ConfigureOutputEnabled(vi=S, channelName=\"1\", enabled=65535)", "0"},
        {87, "n:sourceMode=1", 0, "qvTavrel_ConfigureSourceMode(vi=S, sourceMode=1)", "0"},
        {104, "t:channelName=0 r:limit=5", 0, "qvTavrel_ConfigureVoltageLimit(vi=S, channelName=\"0\", limit=5)", "0"},
        {107, "t:channelName=0 n:behavior=1 r:limit=0.5", 0,
         "qvTavrel_ConfigureCurrentLimit(vi=S, channelName=\"0\", behavior=1, limit=0.5)", "0"},
        {114, "t:channelName=0 r:level=1.5", 0, "qvTavrel_ConfigureVoltageLevel(vi=S, channelName=\"0\", level=1.5)", "0"},
        {114, "t:channelName=0 r:level=1.5", 1, "qvTavrel_ConfigureVoltageLevel(vi=S, channelName=NULL, level=1.5)",
         "0"},
        {121, "t:channelName=0 n:outputFunction=1", 0,
         "qvTavrel_ConfigureOutputFunction(vi=S, channelName=\"0\", outputFunction=1)", "0"},
        {125, "r:powerLineFrequency=60", 0, "qvTavrel_ConfigurePowerLineFrequency(vi=S, powerLineFrequency=60)", "0"},
    };
    // controlOnly puts every row outside the level-1 class.
    runTable(table, controlOnly);
}

// The pulse limits, levels and ranges follow the same argument order and null handling as the
// source methods.
TEST_F(MethodGroup, PulseConfigurationMethodsCallTheirDriverFunctions) {
    // Rows alternate between flag 1, where the channel goes as NULL, and unflagged channels, which
    // pass as written: "", "0,1" and "0-1" stay unchanged. Negative levels such as -1.5 and -0.5
    // reach the driver unchanged. Channel "7" reaches the driver, which answers -1074135008, and
    // that number becomes the reply code.
    const GroupCall table[] = {
        {15, "t:channelName=0 r:limit=1.5", 0,
         "qvTavrel_ConfigurePulseBiasVoltageLimit(vi=S, channelName=\"0\", limit=1.5)", "0"},
        {27, "t:channelName=0 r:limit=0.25", 1, "qvTavrel_ConfigurePulseCurrentLimit(vi=S, channelName=NULL, limit=0.25)",
         "0"},
        {36, "t:channelName= r:level=2.5", 0, "qvTavrel_ConfigurePulseVoltageLevel(vi=S, channelName=\"\", level=2.5)",
         "0"},
        {54, "t:channelName=1 r:level=-1.5", 1,
         "qvTavrel_ConfigurePulseBiasVoltageLevel(vi=S, channelName=NULL, level=-1.5)", "0"},
        {66, "t:channelName=0,1 r:limit=0.125", 0,
         "qvTavrel_ConfigurePulseBiasCurrentLimit(vi=S, channelName=\"0,1\", limit=0.125)", "0"},
        {69, "t:channelName=0 r:range=6", 1, "qvTavrel_ConfigurePulseVoltageLimitRange(vi=S, channelName=NULL, range=6)",
         "0"},
        {70, "t:channelName=1 r:limit=3", 0, "qvTavrel_ConfigurePulseVoltageLimit(vi=S, channelName=\"1\", limit=3)",
         "0"},
        {99, "t:channelName=0 r:level=0.5", 1, "qvTavrel_ConfigurePulseCurrentLevel(vi=S, channelName=NULL, level=0.5)",
         "0"},
        {112, "t:channelName= r:range=0.75", 0,
         "qvTavrel_ConfigurePulseCurrentLevelRange(vi=S, channelName=\"\", range=0.75)", "0"},
        {123, "t:channelName=0 r:range=1", 1,
         "qvTavrel_ConfigurePulseCurrentLimitRange(vi=S, channelName=NULL, range=1)", "0"},
        {134, "t:channelName=0-1 r:level=-0.5", 0,
         "qvTavrel_ConfigurePulseBiasCurrentLevel(vi=S, channelName=\"0-1\", level=-0.5)", "0"},
        {138, "t:channelName=1 r:range=10", 1,
         "qvTavrel_ConfigurePulseVoltageLevelRange(vi=S, channelName=NULL, range=10)", "0"},
        // A channel the driver does not know: its code comes back.
        {138, "t:channelName=7 r:range=10", 0,
         "qvTavrel_ConfigurePulseVoltageLevelRange(vi=S, channelName=\"7\", range=10)", "-1074135008"},
    };
    // Every pulse method is a control method, so none of them is open at level 1.
    runTable(table, controlOnly);
}

}  // namespace
