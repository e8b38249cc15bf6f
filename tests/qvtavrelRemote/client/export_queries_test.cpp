// The client exports of the query methods, end to end (see export_group.h for how the driver's
// calls are observed). Every query is a read method: a client at level 1 is served alike.
#include "tests/qvtavrelRemote/client/export_group.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qvtest::expectBuffer;
using qvtest::expectOutput;
using qvtest::ExportCall;
using qvtest::Privilege;

// The query rows need only the plain export group; nothing uses host arrays here.
class QueryExports : public qvtest::ExportGroup {};

const ViStatus kInvalidValue = static_cast<ViStatus>(0xBFFA0010u);
const ViStatus kUnknownChannel = static_cast<ViStatus>(0xBFFA0020u);

// The served session's channels are "0" and "1": a name needs 2 bytes with its NUL.
TEST_F(QueryExports, QueryExportsReachTheirDriverFunctionsAndReturnWhatItProduced) {
    // Channel "1" in compliance: 5 V across the 1000 ohm load needs 5 mA, the limit is 1 mA.
    ASSERT_EQ(0, qvTavrelRemote_ConfigureVoltageLevel(vi_, "1", 5.0));
    // Channel 1 at 5 V into 1000 ohm needs 5 mA. Behavior 0 with a 1 mA limit clamps it, so
    // channel 1 is in compliance and channel 0 is not.
    ASSERT_EQ(0, qvTavrelRemote_ConfigureCurrentLimit(vi_, "1", 0, 0.001));
    // The setup calls are dropped so that the rows' call texts are compared alone.
    driverCalls();

    // Every row uses Privilege::read, since all queries are read methods.
    const std::vector<ExportCall> table = {
        {"channel count",
         [](ViSession vi) {
             // By its use here, expectOutput presets the output to -7, runs the call and expects
             // 2, the number of channels named.
             return expectOutput<ViInt32>(-7, 2, [&](ViInt32* n) {
                 return qvTavrelRemote_ParseChannelCount(vi, "0,1", n);
             });
         },
         "qvTavrel_ParseChannelCount(vi=S, channelsString=\"0,1\", numberOfChannels=ptr)", 0, Privilege::read},
        {"channel count, null text",
         [](ViSession vi) {
             // A null channel text also counts 2, both of the session's channels.
             return expectOutput<ViInt32>(-7, 2, [&](ViInt32* n) {
                 return qvTavrelRemote_ParseChannelCount(vi, nullptr, n);
             });
         },
         "qvTavrel_ParseChannelCount(vi=S, channelsString=NULL, numberOfChannels=ptr)", 0, Privilege::read},
        {"channel count, empty text",
         [](ViSession vi) {
             // An empty text counts 2 as well.
             return expectOutput<ViInt32>(-7, 2, [&](ViInt32* n) {
                 return qvTavrelRemote_ParseChannelCount(vi, "", n);
             });
         },
         "qvTavrel_ParseChannelCount(vi=S, channelsString=\"\", numberOfChannels=ptr)", 0, Privilege::read},
        {"channel count, null output", [](ViSession vi) { return qvTavrelRemote_ParseChannelCount(vi, "1", nullptr); },
         "qvTavrel_ParseChannelCount(vi=S, channelsString=\"1\", numberOfChannels=NULL)", 0, Privilege::read},
        // The driver fails without writing: the reply's 0 still reaches the caller's output.
        {"channel count of an unknown channel",
         [](ViSession vi) {
             // The driver fails without writing, but the reply carries 0 and the caller's -7 is
             // overwritten with it.
             return expectOutput<ViInt32>(-7, 0, [&](ViInt32* n) {
                 return qvTavrelRemote_ParseChannelCount(vi, "5", n);
             });
         },
         "qvTavrel_ParseChannelCount(vi=S, channelsString=\"5\", numberOfChannels=ptr)",
         kUnknownChannel, Privilege::read},
        // The simulated instrument writes nothing for the limit queries: the reply's 0 arrives.
        {"max current limit",
         [](ViSession vi) {
             // Preset to -1.0 so the reply's 0.0 is seen to arrive.
             return expectOutput<ViReal64>(-1.0, 0.0, [&](ViReal64* limit) {
                 return qvTavrelRemote_QueryMaxCurrentLimit(vi, "0", 1.5, limit);
             });
         },
         "qvTavrel_QueryMaxCurrentLimit(vi=S, channelName=\"0\", voltageLevel=1.5, maxCurrentLimit=ptr)",
         0, Privilege::read},
        {"max current limit, null channel and output",
         [](ViSession vi) { return qvTavrelRemote_QueryMaxCurrentLimit(vi, nullptr, -2.25, nullptr); },
         "qvTavrel_QueryMaxCurrentLimit(vi=S, channelName=NULL, voltageLevel=-2.25, maxCurrentLimit=NULL)",
         0, Privilege::read},
        {"max voltage level",
         [](ViSession vi) {
             return expectOutput<ViReal64>(-1.0, 0.0, [&](ViReal64* level) {
                 return qvTavrelRemote_QueryMaxVoltageLevel(vi, "1", 0.125, level);
             });
         },
         "qvTavrel_QueryMaxVoltageLevel(vi=S, channelName=\"1\", currentLimit=0.125, maxVoltageLevel=ptr)",
         0, Privilege::read},
        {"min current limit, empty channel",
         [](ViSession vi) {
             return expectOutput<ViReal64>(-1.0, 0.0, [&](ViReal64* limit) {
                 return qvTavrelRemote_QueryMinCurrentLimit(vi, "", 3.5, limit);
             });
         },
         "qvTavrel_QueryMinCurrentLimit(vi=S, channelName=\"\", voltageLevel=3.5, minCurrentLimit=ptr)",
         0, Privilege::read},
        {"output state",
         [](ViSession vi) {
             // The out-of-range outputState -7 reaches the driver as it is. The flag starts at
             // 0xFFFF so a written 0 is visible.
             return expectOutput<ViBoolean>(0xFFFF, 0, [&](ViBoolean* in) {
                 return qvTavrelRemote_QueryOutputState(vi, "0", -7, in);
             });
         },
         "qvTavrel_QueryOutputState(vi=S, channelName=\"0\", outputState=-7, inState=ptr)", 0, Privilege::read},
        {"output state, null channel and output",
         [](ViSession vi) { return qvTavrelRemote_QueryOutputState(vi, nullptr, 3, nullptr); },
         "qvTavrel_QueryOutputState(vi=S, channelName=NULL, outputState=3, inState=NULL)", 0, Privilege::read},
        {"in compliance",
         [](ViSession vi) {
             // Channel 1 is clamped by its 1 mA limit, so it reports 1.
             return expectOutput<ViBoolean>(0xFFFF, 1, [&](ViBoolean* in) {
                 return qvTavrelRemote_QueryInCompliance(vi, "1", in);
             });
         },
         "qvTavrel_QueryInCompliance(vi=S, channelName=\"1\", inCompliance=ptr)", 0, Privilege::read},
        {"not in compliance",
         [](ViSession vi) {
             // Channel 0 is within its limit, so it reports 0.
             return expectOutput<ViBoolean>(0xFFFF, 0, [&](ViBoolean* in) {
                 return qvTavrelRemote_QueryInCompliance(vi, "0", in);
             });
         },
         "qvTavrel_QueryInCompliance(vi=S, channelName=\"0\", inCompliance=ptr)", 0, Privilege::read},
        {"in compliance, null output", [](ViSession vi) { return qvTavrelRemote_QueryInCompliance(vi, "1", nullptr); },
         "qvTavrel_QueryInCompliance(vi=S, channelName=\"1\", inCompliance=NULL)", 0, Privilege::read},
        {"measure engine state",
         [](ViSession vi) {
             // Preset to -1 so the written 0 is visible.
             return expectOutput<ViInt16>(-1, 0, [&](ViInt16* state) {
                 return qvTavrelRemote_GetMeasureEngineState(vi, "1", state);
             });
         },
         "qvTavrel_GetMeasureEngineState(vi=S, channelName=\"1\", measureEngineState=ptr)", 0, Privilege::read},
        {"measure engine state, null channel and output",
         [](ViSession vi) { return qvTavrelRemote_GetMeasureEngineState(vi, nullptr, nullptr); },
         "qvTavrel_GetMeasureEngineState(vi=S, channelName=NULL, measureEngineState=NULL)", 0, Privilege::read},
        {"device session state",
         [](ViSession vi) {
             // Preset to -7; the session reports 1.
             return expectOutput<ViInt32>(-7, 1, [&](ViInt32* state) {
                 return qvTavrelRemote_GetDeviceSessionState(vi, state);
             });
         },
         "qvTavrel_GetDeviceSessionState(vi=S, sessionState=ptr)", 0, Privilege::read},
        {"device session state, null output",
         [](ViSession vi) { return qvTavrelRemote_GetDeviceSessionState(vi, nullptr); },
         "qvTavrel_GetDeviceSessionState(vi=S, sessionState=NULL)", 0, Privilege::read},
        // The channel name: the whole buffer the caller sized is written, never a byte beyond it.
        {"channel name",
         [](ViSession vi) {
             // Four bytes are written for index 2: "1", its NUL and two NUL padding bytes. The two
             // "x" guard bytes past bufferSize stay as they were.
             return expectBuffer(std::string("1\0\0\0xx", 6), [&](ViChar* name) {
                 return qvTavrelRemote_GetChannelName(vi, 2, 4, name);
             });
         },
         "qvTavrel_GetChannelName(vi=S, index=2, bufferSize=4, name=ptr)", 0, Privilege::read},
        {"channel name into 256 bytes",
         [](ViSession vi) {
             // Index 1 is "0" followed by 255 NULs, filling all 256 bytes. The four guard bytes
             // are untouched.
             return expectBuffer(std::string("0") + std::string(255, '\0') + "xxxx", [&](ViChar* name) {
                 return qvTavrelRemote_GetChannelName(vi, 1, 256, name);
             });
         },
         "qvTavrel_GetChannelName(vi=S, index=1, bufferSize=256, name=ptr)", 0, Privilege::read},
        {"size of a channel name", [](ViSession vi) { return qvTavrelRemote_GetChannelName(vi, 1, 0, nullptr); },
         "qvTavrel_GetChannelName(vi=S, index=1, bufferSize=0, name=NULL)", 2, Privilege::read},
        {"size 0 with a buffer",
         [](ViSession vi) {
             // Size 0 with a real buffer returns 0 and writes nothing, unlike size 0 with a null
             // buffer, which returns the needed 2.
             return expectBuffer("xx", [&](ViChar* name) { return qvTavrelRemote_GetChannelName(vi, 2, 0, name); });
         },
         "qvTavrel_GetChannelName(vi=S, index=2, bufferSize=0, name=ptr)", 0, Privilege::read},
        // Too short: the driver's byte and its answer, the size the name needs, as a warning.
        {"channel name into 1 byte",
         [](ViSession vi) {
             // Only the single byte is written, as NUL. The result 2 is the size the name needs.
             return expectBuffer(std::string("\0x", 2), [&](ViChar* name) {
                 return qvTavrelRemote_GetChannelName(vi, 2, 1, name);
             });
         },
         "qvTavrel_GetChannelName(vi=S, index=2, bufferSize=1, name=ptr)", 2, Privilege::read},
        // A size with a null buffer is no size query: the result is the driver's status.
        {"size 5, null buffer", [](ViSession vi) { return qvTavrelRemote_GetChannelName(vi, 1, 5, nullptr); },
         "qvTavrel_GetChannelName(vi=S, index=1, bufferSize=5, name=NULL)", 0, Privilege::read},
        // The driver's failure to a size query travels as its answer, and is the result.
        {"size of an index the driver refuses",
         [](ViSession vi) { return qvTavrelRemote_GetChannelName(vi, 3, 0, nullptr); },
         "qvTavrel_GetChannelName(vi=S, index=3, bufferSize=0, name=NULL)", kInvalidValue, Privilege::read},
        {"an index the driver refuses",
         [](ViSession vi) {
             // The refused index still gets all 8 bytes written as NUL; only the guard byte beyond
             // stays "x".
             return expectBuffer(std::string(8, '\0') + "x", [&](ViChar* name) {
                 return qvTavrelRemote_GetChannelName(vi, 0, 8, name);
             });
         },
         "qvTavrel_GetChannelName(vi=S, index=0, bufferSize=8, name=ptr)", kInvalidValue, Privilege::read},
        // A negative size travels unchanged; the server refuses it before the driver is called.
        {"negative size",
         [](ViSession vi) {
             // The expected call text is "": no driver call happens, and all four bytes stay "x".
             return expectBuffer("xxxx", [&](ViChar* name) { return qvTavrelRemote_GetChannelName(vi, 1, -1, name); });
         },
         "", kInvalidValue, Privilege::read},
    };
    // Rows carrying a privilege without a check go to runGroup.
    runGroup(table);
}

TEST_F(QueryExports, AnErrorOfAQueryStillCopiesTheReplysOutputAndIsStoredAsTheSessionsError) {
    // The next qvTavrel_GetDeviceSessionState is forced to return kInvalidValue.
    ASSERT_EQ("ok", owner_->ask("force qvTavrel_GetDeviceSessionState " + std::to_string(kInvalidValue)));
    ViInt32 state = -7;
    EXPECT_EQ(kInvalidValue, qvTavrelRemote_GetDeviceSessionState(vi_, &state));
    // The reply's 0 overwrites -7 even though the query failed.
    EXPECT_EQ(0, state);
    ViStatus code = 0;
    char description[2048] = "";
    // GetError itself succeeds. It reports the stored code and a description naming the failed
    // driver function.
    EXPECT_EQ(0, qvTavrelRemote_GetError(vi_, &code, sizeof description, description));
    EXPECT_EQ(kInvalidValue, code);
    EXPECT_NE(std::string::npos, std::string(description).find("qvTavrel_GetDeviceSessionState")) << description;
    // Only the forced query reached the driver; reading the error sent nothing.
    EXPECT_EQ("qvTavrel_GetDeviceSessionState(vi=S, sessionState=ptr)", driverCalls());
}

// A size query the driver fails is answered with status 0 and its code as the size: the export
// returns the code, but stores no error information on the session.
TEST_F(QueryExports, AFailedSizeQueryIsReturnedWithoutErrorInformation) {
    // Index 9 with size 0 and a null buffer is a size query. The driver's refusal comes back as
    // the result.
    EXPECT_EQ(kInvalidValue, qvTavrelRemote_GetChannelName(vi_, 9, 0, nullptr));
    ViStatus code = -1;
    char description[2048] = "";
    EXPECT_EQ(0, qvTavrelRemote_GetError(vi_, &code, sizeof description, description));
    // No error was stored on the session, so the code reads 0.
    EXPECT_EQ(0, code) << description;
}

}  // namespace
