// The client exports of the sequence group, end to end (see export_group.h for how the driver's
// calls are observed and host_array_group.h for the host arrays): advanced sequences and their
// steps, simple sequences of values and delays, instruction capturing and the sequencer's state.
#include "tests/qvtavrelRemote/client/host_array_group.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qvtest::ExportCall;
using qvtest::Privilege;

// The fixture adds nothing of its own; the tests use the session vi_, the owner_ channel,
// driverCalls and the host-array helpers it inherits.
class SequenceExports : public qvtest::HostArrayGroup {};

// The client itself returns this when a negative count comes with a non-null array, and it is then
// also held as the session's error code.
constexpr ViStatus kSoftwareFault = static_cast<ViStatus>(0xBFFA9403u);
// Expected for channel "7", a name the served driver does not know.
constexpr ViStatus kUnknownChannel = static_cast<ViStatus>(0xBFFA0020u);
// The server's refusal of a negative count that comes with a null array.
constexpr ViStatus kInvalidValue = static_cast<ViStatus>(0xBFFA0010u);
// Forced onto the driver's instruction read through the owner's force command, so that the failure
// path can be checked.
constexpr ViStatus kDriverFailure = static_cast<ViStatus>(0xBFFA4321u);

// Each row gives a label, the export call, the expected driver call text (empty where no driver
// function is reached), the expected status, the privilege the export needs and, in some rows, a
// check of the outputs that receives a bool.
TEST_F(SequenceExports, EachExportReachesItsDriverFunctionAndLevelOneIsRefusedTheControlOnes) {
    // The expected driver texts print this array only as ptr or, with a count of 0, as NULL.
    const ViInt32 ids[] = {1150001, 1150002, 1150003};
    const ViReal64 values[] = {0.5, 1.5, 2.5};
    const ViReal64 delays[] = {0.001, 0.002, 0.003};
    // These sentinels differ from the 0 the driver reports, so each check shows that the reply's
    // value was written into the caller's variable.
    ViInt32 step = -7;
    ViBoolean started = 0x7777;
    ViInt16 state = 0x777;
    // Three old words; the "no instructions captured" check expects them to be replaced by an
    // empty array whose blockSize is 4.
    unsigned char** words = hostArray<std::uint32_t>({9, 9, 9}, 4);
    // A 0xFFFF argument reaches the driver text as 65535. An empty array (count or size 0) arrives
    // as NULL even when the caller passed a pointer, as in the "no attributes" and "empty
    // sequence" rows.
    const std::vector<ExportCall> table = {
        {"step, set as active 2", [](ViSession vi) { return qvTavrelRemote_CreateAdvancedSequenceStep(vi, 2); },
         "qvTavrel_CreateAdvancedSequenceStep(vi=S, setAsActiveStep=2)", 0, Privilege::control},
        {"step, set as active 0xFFFF", [](ViSession vi) { return qvTavrelRemote_CreateAdvancedSequenceStep(vi, 0xFFFF); },
         "qvTavrel_CreateAdvancedSequenceStep(vi=S, setAsActiveStep=65535)", 0, Privilege::control},
        {"advanced sequence of three attributes",
         [&](ViSession vi) { return qvTavrelRemote_CreateAdvancedSequence(vi, "seq", 3, ids, 2); },
         "qvTavrel_CreateAdvancedSequence(vi=S, sequenceName=\"seq\", attributeIDCount=3, attributeIDs=ptr, "
         "setAsActiveSequence=2)",
         0, Privilege::control},
        {"advanced sequence, null name and attributes with a count of 4",
         [](ViSession vi) { return qvTavrelRemote_CreateAdvancedSequence(vi, nullptr, 4, nullptr, 0xFFFF); },
         "qvTavrel_CreateAdvancedSequence(vi=S, sequenceName=NULL, attributeIDCount=4, attributeIDs=NULL, "
         "setAsActiveSequence=65535)",
         0, Privilege::control},
        // The count of a null array travels as given; the server refuses a negative one.
        {"advanced sequence, empty name, null attributes with a count of -1",
         [](ViSession vi) { return qvTavrelRemote_CreateAdvancedSequence(vi, "", -1, nullptr, 0); }, "",
         kInvalidValue, Privilege::control},
        {"advanced sequence of no attributes",
         [&](ViSession vi) { return qvTavrelRemote_CreateAdvancedSequence(vi, "none", 0, ids, 1); },
         "qvTavrel_CreateAdvancedSequence(vi=S, sequenceName=\"none\", attributeIDCount=0, attributeIDs=NULL, "
         "setAsActiveSequence=1)",
         0, Privilege::control},
        {"instruction capturing, enable 2",
         [](ViSession vi) { return qvTavrelRemote_EnableSequenceInstructionCapturing(vi, "0", 2); },
         "qvTavrel_EnableSequenceInstructionCapturing(vi=S, channelName=\"0\", enable=2)", 0, Privilege::control},
        {"instruction capturing, null channel, enable 0xFFFF",
         [](ViSession vi) { return qvTavrelRemote_EnableSequenceInstructionCapturing(vi, nullptr, 0xFFFF); },
         "qvTavrel_EnableSequenceInstructionCapturing(vi=S, channelName=NULL, enable=65535)", 0, Privilege::control},
        {"delete a sequence", [](ViSession vi) { return qvTavrelRemote_DeleteAdvancedSequence(vi, "seq"); },
         "qvTavrel_DeleteAdvancedSequence(vi=S, sequenceName=\"seq\")", 0, Privilege::control},
        {"delete, null name", [](ViSession vi) { return qvTavrelRemote_DeleteAdvancedSequence(vi, nullptr); },
         "qvTavrel_DeleteAdvancedSequence(vi=S, sequenceName=NULL)", 0, Privilege::control},
        {"sequence of three values and delays",
         [&](ViSession vi) { return qvTavrelRemote_SetSequence(vi, "1", values, delays, 3); },
         "qvTavrel_SetSequence(vi=S, channelName=\"1\", values=ptr, sourceDelays=ptr, size=3)", 0, Privilege::control},
        {"sequence of three values, null delays",
         [&](ViSession vi) { return qvTavrelRemote_SetSequence(vi, "0", values, nullptr, 3); },
         "qvTavrel_SetSequence(vi=S, channelName=\"0\", values=ptr, sourceDelays=NULL, size=3)", 0, Privilege::control},
        {"empty sequence, empty channel",
         [&](ViSession vi) { return qvTavrelRemote_SetSequence(vi, "", values, delays, 0); },
         "qvTavrel_SetSequence(vi=S, channelName=\"\", values=NULL, sourceDelays=NULL, size=0)", 0, Privilege::control},
        {"sequence on a channel the driver does not know",
         [&](ViSession vi) { return qvTavrelRemote_SetSequence(vi, "7", values, delays, 1); },
         "qvTavrel_SetSequence(vi=S, channelName=\"7\", values=ptr, sourceDelays=ptr, size=1)", kUnknownChannel, Privilege::control},
        {"sequence step",
         [&](ViSession vi) {
             // Reset on every call so that each run of the row starts from the sentinels, not from
             // the zeros a previous run left.
             step = -7;
             started = 0x7777;
             return qvTavrelRemote_GetSequenceStep(vi, "0", &step, &started);
         },
         "qvTavrel_GetSequenceStep(vi=S, channelName=\"0\", stepNumber=ptr, hasSequenceStarted=ptr)", 0, Privilege::read,
         [&](bool) {
             // The check ignores its bool and expects 0 in both outputs, the driver's values for
             // step and started.
             EXPECT_EQ(0, step);
             EXPECT_EQ(0, started);
         }},
        {"sequence step, null channel and null started flag",
         [&](ViSession vi) {
             // With a null started flag only the step is written; the call still succeeds and the
             // driver sees hasSequenceStarted=NULL.
             step = -7;
             return qvTavrelRemote_GetSequenceStep(vi, nullptr, &step, nullptr);
         },
         "qvTavrel_GetSequenceStep(vi=S, channelName=NULL, stepNumber=ptr, hasSequenceStarted=NULL)", 0, Privilege::read,
         [&](bool) { EXPECT_EQ(0, step); }},
        {"sequence engine state, empty channel",
         [&](ViSession vi) {
             // An empty channel name still reaches the driver as "", and the state comes back as 0
             // over the sentinel.
             state = 0x777;
             return qvTavrelRemote_GetSequenceEngineState(vi, "", &state);
         },
         "qvTavrel_GetSequenceEngineState(vi=S, channelName=\"\", sequencerState=ptr)", 0, Privilege::read,
         [&](bool) { EXPECT_EQ(0, state); }},
        {"sequence engine state, null output",
         [](ViSession vi) { return qvTavrelRemote_GetSequenceEngineState(vi, "1", nullptr); },
         "qvTavrel_GetSequenceEngineState(vi=S, channelName=\"1\", sequencerState=NULL)", 0, Privilege::read},
        {"no instructions captured",
         [&](ViSession vi) { return qvTavrelRemote_GetNextInstructionSequence(vi, "1", words); },
         "qvTavrel_GetNextInstructionSequence(vi=S, channelName=\"1\", instructions=ptr)", 0, Privilege::read,
         [&](bool) {
             // The three 9s are gone: no elements remain and blockSize reads 4.
             EXPECT_EQ(0, countOf(words));
             EXPECT_EQ(4u, blockSize(words));
         }},
        {"instructions, null channel and null handle",
         [](ViSession vi) { return qvTavrelRemote_GetNextInstructionSequence(vi, nullptr, nullptr); },
         "qvTavrel_GetNextInstructionSequence(vi=S, channelName=NULL, instructions=NULL)", 0, Privilege::read},
    };
    runHostArrayGroup(table);
}

// The null-array row with count -1 is refused by the server with kInvalidValue; a negative count
// with a real array is instead stopped in the client.
TEST_F(SequenceExports, ANegativeCountWithAnArrayFailsBeforeAnythingIsSent) {
    const ViInt32 ids[] = {1150001};
    EXPECT_EQ(kSoftwareFault, qvTavrelRemote_CreateAdvancedSequence(vi_, "seq", -1, ids, 1));
    // There is no driver call at all, so the request was never sent.
    EXPECT_EQ("", driverCalls());
    ViStatus code = 0;
    char text[512] = {};
    // GetError reports the error the client recorded, with the same code.
    qvTavrelRemote_GetError(vi_, &code, sizeof text, text);
    EXPECT_EQ(kSoftwareFault, code);
}

// The handle's earlier five words are replaced, not appended to, by what the driver captured.
TEST_F(SequenceExports, CapturedInstructionWordsReplaceWhatTheHandleHeld) {
    unsigned char** words = hostArray<std::uint32_t>({1, 2, 3, 4, 5}, 4);
    // The driver's next capture will be 7 and 2147483647, the largest 32-bit signed value, which
    // must come back intact as 0x7FFFFFFF.
    ASSERT_EQ("ok", owner_->ask("words 7 2147483647"));
    EXPECT_EQ(0, qvTavrelRemote_GetNextInstructionSequence(vi_, "0", words));
    EXPECT_EQ((std::vector<std::uint32_t>{7, 0x7FFFFFFF}), elementsOf<std::uint32_t>(words, 4));
    // Worked from the checks: blockSize is 4 with no words and 12 with two, so it grows by 4 for
    // each 32-bit word.
    EXPECT_EQ(12u, blockSize(words));

    // A failed driver call replies with an empty list: the handle is left an empty array.
    ASSERT_EQ("ok", owner_->ask("words 1 2 3"));
    // The forced status wins over the words 1 2 3 set just before, which therefore never reach the
    // handle.
    ASSERT_EQ("ok", owner_->ask("force qvTavrel_GetNextInstructionSequence " + std::to_string(kDriverFailure)));
    EXPECT_EQ(kDriverFailure, qvTavrelRemote_GetNextInstructionSequence(vi_, "0", words));
    // The handle is emptied rather than left holding the 7 and 0x7FFFFFFF from the earlier call.
    EXPECT_EQ(0, countOf(words));
    EXPECT_EQ(4u, blockSize(words));
    EXPECT_EQ("ok 0", ownerHandles());
}

}  // namespace
