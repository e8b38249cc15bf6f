// The measurement, sequence, trigger and attribute-management methods end to end: the channel
// count that sizes the measurement lists, the privilege that follows retrieveFromCache, the host
// array handles made and freed for the driver, the counts checked against their lists, and a
// wait for an event that holds the session while the server answers on.
#include "tests/qvtavrelRemote/server/method_groups.h"

#include <algorithm>
#include <set>
#include <thread>

#include "foundation/hostbinding/HostBinding.h"
#include "platform/standins/gvrt/gvrt.h"
#include "qvtavrelRemote/common/DriverFunctions.gen.h"
#include "qvtavrelSharedSource/qvtavrelerrors.h"
#include "tests/krivi/engine_control.h"
#include "tests/transport/server/client_connection.h"

namespace {

using qvtest::GroupCall;
using qvtest::MethodGroup;

// Cast to the signed ViStatus before printing, so the text is the negative decimal the replies
// carry. Each row that expects it has an empty driver call: the server refuses a count that does
// not fit its list before the driver is reached.
const std::string kInvalidValue = std::to_string(static_cast<ViStatus>(0xBFFA0010u));
// A refused negative bufferSize still answers every out field: an empty warnString and a
// returnSizeOnNullArray of 0 follow the status.
const std::string kNegativeWarningSize = kInvalidValue + " warnString= returnSizeOnNullArray=0";
// The reply for a negative export size keeps the configuration field, empty.
const std::string kNegativeExportSize = kInvalidValue + " configuration=";
// Here the driver is called and its own status comes back with an empty currentRanges. The
// two-channel DiscoverCurrentRanges row shows this.
const std::string kSingleChannelOnly =
    std::to_string(qvtavrelerrors::ERROR_FUNCTION_REQUIRES_SINGLE_CHANNEL) + " currentRanges=";
// The status of the driver itself, for an import whose size is 7 while its configuration arrives
// as NULL. Unlike kInvalidValue, the driver is reached first.
const std::string kInvalidParameter = std::to_string(static_cast<ViStatus>(0xBFFA000Eu));
// Answered by the host array readers (85 and 83) when no host run-time is loaded in the serving
// process.
const std::string kNotSupported = std::to_string(static_cast<ViStatus>(0xBFFA0011u));

// The group tests with the host run-time loaded in the serving process.
class HostedMethodGroup : public MethodGroup {
protected:
    void SetUp() override {
        qvtest::installStandin("gvrt");
        runtime_ = LoadLibraryA("gvrt.dll");
        // ASSERT in SetUp returns at once, so a missing run-time skips the base SetUp and the test
        // body.
        ASSERT_NE(nullptr, runtime_);
        MethodGroup::SetUp();
    }
    int64_t liveHandles() const {
        return reinterpret_cast<QvsimGvrtLiveHandlesFn>(GetProcAddress(runtime_, "qvsim_gvrtLiveHandles"))();
    }

    HMODULE runtime_ = nullptr;
};

// The three channels measure 0.02, 2.5 and 0 V, 0.01, 0.00244140625 and 0 A: channel 0 clamps at
// the current limit (in compliance), 1 and 2 follow their levels.
void setReadings(const qvtest::DriverControl& driver, ViSession vi) {
    // The loads act as resistances in the readings. Channel 1: 2.5 V over 1024 gives 2.5 / 1024 =
    // 0.00244140625 A. Channel 0 at 1.5 V over 2 would draw 0.75 A, but clamps at 0.01 A, so it
    // reads 0.01 × 2 = 0.02 V.
    driver.setLoad(vi, "0", 2.0);
    driver.setLoad(vi, "1", 1024.0);
    driver.setLoad(vi, "2", 1024.0);
    // Channel 2 gets no level, so it reads 0 V and 0 A.
    ASSERT_EQ(0, qvtavreldriver::qvTavrel_ConfigureVoltageLevel(vi, "0", 1.5));
    ASSERT_EQ(0, qvtavreldriver::qvTavrel_ConfigureVoltageLevel(vi, "1", 2.5));
}

TEST_F(HostedMethodGroup, MeasurementMethodsSizeTheirListsByTheChannelCount) {
    setReadings(driver_, vi_);
    // Methods 5 and 103 both reach MeasureMultiple, 44 and 16 both MeasureMultipleWithCompliance.
    // ParseChannelCount always runs first, on the text sent, to size the lists. A
    // retrieveFromCache of -1 reaches the driver as 65535. A list flagged NULL still comes back
    // with one 0 per counted channel: 0b1110 over "1,2" gives "0,0" for each of the three lists.
    const GroupCall table[] = {
        {5, "t:channelName=0,1,2", 0,
         "qvTavrel_ParseChannelCount(vi=S, channelsString=\"0,1,2\", numberOfChannels=ptr)\n"
         "qvTavrel_MeasureMultiple(vi=S, channelName=\"0,1,2\", voltageMeasurements=ptr, currentMeasurements=ptr)",
         "0 voltageMeasurements=0.02,2.5,0 currentMeasurements=0.01,0.00244140625,0"},
        {103, "t:channelName=0,1,2", 0,
         "qvTavrel_ParseChannelCount(vi=S, channelsString=\"0,1,2\", numberOfChannels=ptr)\n"
         "qvTavrel_MeasureMultiple(vi=S, channelName=\"0,1,2\", voltageMeasurements=ptr, currentMeasurements=ptr)",
         "0 voltageMeasurements=0.02,2.5,0 currentMeasurements=0.01,0.00244140625,0"},
        // A flagged channel: the count is taken over the text sent, the measurement gets NULL.
        {5, "t:channelName=", 0b001,
         "qvTavrel_ParseChannelCount(vi=S, channelsString=\"\", numberOfChannels=ptr)\n"
         "qvTavrel_MeasureMultiple(vi=S, channelName=NULL, voltageMeasurements=ptr, currentMeasurements=ptr)",
         "0 voltageMeasurements=0.02,2.5,0 currentMeasurements=0.01,0.00244140625,0"},
        {44, "t:channelName=0,1,2 n:retrieveFromCache=0", 0,
         "qvTavrel_ParseChannelCount(vi=S, channelsString=\"0,1,2\", numberOfChannels=ptr)\n"
         "qvTavrel_MeasureMultipleWithCompliance(vi=S, channelName=\"0,1,2\", voltageMeasurements=ptr, "
         "currentMeasurements=ptr, inCompliance=ptr, retrieveFromCache=0)",
         "0 voltageMeasurements=0.02,2.5,0 currentMeasurements=0.01,0.00244140625,0 inCompliance=1,0,0"},
        {16, "t:channelName=0,1,2 n:retrieveFromCache=0", 0,
         "qvTavrel_ParseChannelCount(vi=S, channelsString=\"0,1,2\", numberOfChannels=ptr)\n"
         "qvTavrel_MeasureMultipleWithCompliance(vi=S, channelName=\"0,1,2\", voltageMeasurements=ptr, "
         "currentMeasurements=ptr, inCompliance=ptr, retrieveFromCache=0)",
         "0 voltageMeasurements=0.02,2.5,0 currentMeasurements=0.01,0.00244140625,0 inCompliance=1,0,0"},
        // Read from the cache: a read method; flagged lists reach the driver as NULL and come back
        // with one 0 per channel.
        {44, "t:channelName=1,2 n:retrieveFromCache=1", 0b1110,
         "qvTavrel_ParseChannelCount(vi=S, channelsString=\"1,2\", numberOfChannels=ptr)\n"
         "qvTavrel_MeasureMultipleWithCompliance(vi=S, channelName=\"1,2\", voltageMeasurements=NULL, "
         "currentMeasurements=NULL, inCompliance=NULL, retrieveFromCache=1)",
         "0 voltageMeasurements=0,0 currentMeasurements=0,0 inCompliance=0,0"},
        {16, "t:channelName=1 n:retrieveFromCache=-1", 0,
         "qvTavrel_ParseChannelCount(vi=S, channelsString=\"1\", numberOfChannels=ptr)\n"
         "qvTavrel_MeasureMultipleWithCompliance(vi=S, channelName=\"1\", voltageMeasurements=ptr, "
         "currentMeasurements=ptr, inCompliance=ptr, retrieveFromCache=65535)",
         "0 voltageMeasurements=2.5 currentMeasurements=0.00244140625 inCompliance=0"},
        // A channel the driver does not know: no list is sized, the measurement is not called.
        {5, "t:channelName=7", 0, "qvTavrel_ParseChannelCount(vi=S, channelsString=\"7\", numberOfChannels=ptr)",
         "-1074135008 voltageMeasurements= currentMeasurements="},
        {89, "t:channelName=0,1 l:reserved=1,2", 0,
         "qvTavrel_ParseChannelCount(vi=S, channelsString=\"0,1\", numberOfChannels=ptr)\n"
         "qvTavrel_GetLastRetrievedMeasurement(vi=S, channelName=\"0,1\", voltageMeasurements=ptr, "
         "currentMeasurements=ptr, inCompliance=ptr, changeCounter=ptr, outputFunction=ptr, reserved=NULL)",
         "0 voltageMeasurements=0,0 currentMeasurements=0,0 inCompliance=0,0 changeCounter=0,0 outputFunction=0,0"},
        {9, "t:channelName=0 r:timeout=0.5 n:count=0", 0,
         "qvTavrel_FetchMultiple(vi=S, channelName=\"0\", timeout=0.5, count=0, voltageMeasurements=ptr, "
         "currentMeasurements=ptr, inCompliance=ptr, actualCount=ptr)",
         "0 voltageMeasurements=0 currentMeasurements=0 inCompliance=0 actualCount=0"},
        {9, "t:channelName=0 r:timeout=-1 n:count=-5", 0b10001,
         "qvTavrel_FetchMultiple(vi=S, channelName=NULL, timeout=-1, count=-5, voltageMeasurements=ptr, "
         "currentMeasurements=ptr, inCompliance=ptr, actualCount=NULL)",
         "0 voltageMeasurements=0 currentMeasurements=0 inCompliance=0 actualCount=0"},
        {67, "t:channelName=1 n:measurementType=1", 0,
         "qvTavrel_Measure(vi=S, channelName=\"1\", measurementType=1, measurement=ptr)", "0 measurement=2.5"},
        {83, "t:channelName=0", 0, "qvTavrel_DiscoverCurrentRanges(vi=S, channelName=\"0\", currentRanges=ptr)",
         "0 currentRanges=9.9999999999999995e-07,1.0000000000000001e-05,0.0001,0.001,0.01,0.10000000000000001,1"},
        {83, "t:channelName=0", 0b10, "qvTavrel_DiscoverCurrentRanges(vi=S, channelName=\"0\", currentRanges=NULL)",
         "0 currentRanges="},
        {83, "t:channelName=0,1", 0, "qvTavrel_DiscoverCurrentRanges(vi=S, channelName=\"0,1\", currentRanges=ptr)",
         kSingleChannelOnly.c_str()},
    };
    // The read methods are 89 and 83. 44 and 16 count as reads only when retrieveFromCache is not
    // 0, so the -1 and 1 rows reach the driver for the reader, while 5, 103 and the
    // retrieveFromCache=0 rows are refused.
    runTable(table, [](const GroupCall& c) {
        return c.number == 89 || c.number == 83 || ((c.number == 44 || c.number == 16) && std::string(c.fields).find("retrieveFromCache=0") == std::string::npos);
    });
    // Also after the refused reader calls and the unknown channel 7, which fails the count before
    // any list is made.
    EXPECT_EQ(0, liveHandles());
}

// A flagged channel name reaches the driver as NULL, which names every channel of the session,
// whatever text came with the flag: the lists hold one element per channel of the session, also
// when the text names fewer channels (a peer's own request) or none (a driver that reads the
// empty text so).
TEST_F(MethodGroup, AFlaggedChannelNameSizesTheListsByTheSessionsChannels) {
    // The flagged rows below send one channel name or none. Because NULL names every channel, each
    // expects the readings of all three channels.
    setReadings(driver_, vi_);
    const char* const measured = "0 voltageMeasurements=0.02,2.5,0 currentMeasurements=0.01,0.00244140625,0";
    // MeasureMultipleWithCompliance adds inCompliance, 1 only for channel 0, which is clamped at
    // its current limit.
    const std::string withCompliance = std::string(measured) + " inCompliance=1,0,0";
    const GroupCall table[] = {
        {5, "t:channelName=0", 0b001,
         "qvTavrel_ParseChannelCount(vi=S, channelsString=\"0\", numberOfChannels=ptr)\n"
         "qvTavrel_MeasureMultiple(vi=S, channelName=NULL, voltageMeasurements=ptr, currentMeasurements=ptr)",
         measured},
        {103, "t:channelName=2", 0b001,
         "qvTavrel_ParseChannelCount(vi=S, channelsString=\"2\", numberOfChannels=ptr)\n"
         "qvTavrel_MeasureMultiple(vi=S, channelName=NULL, voltageMeasurements=ptr, currentMeasurements=ptr)",
         measured},
        {44, "t:channelName=0 n:retrieveFromCache=0", 0b0001,
         "qvTavrel_ParseChannelCount(vi=S, channelsString=\"0\", numberOfChannels=ptr)\n"
         "qvTavrel_MeasureMultipleWithCompliance(vi=S, channelName=NULL, voltageMeasurements=ptr, "
         "currentMeasurements=ptr, inCompliance=ptr, retrieveFromCache=0)",
         withCompliance.c_str()},
        {16, "t:channelName=1 n:retrieveFromCache=1", 0b0001,
         "qvTavrel_ParseChannelCount(vi=S, channelsString=\"1\", numberOfChannels=ptr)\n"
         "qvTavrel_MeasureMultipleWithCompliance(vi=S, channelName=NULL, voltageMeasurements=ptr, "
         "currentMeasurements=ptr, inCompliance=ptr, retrieveFromCache=1)",
         withCompliance.c_str()},
        {89, "t:channelName=0", 0b0000001,
         "qvTavrel_ParseChannelCount(vi=S, channelsString=\"0\", numberOfChannels=ptr)\n"
         "qvTavrel_GetLastRetrievedMeasurement(vi=S, channelName=NULL, voltageMeasurements=ptr, "
         "currentMeasurements=ptr, inCompliance=ptr, changeCounter=ptr, outputFunction=ptr, reserved=NULL)",
         "0 voltageMeasurements=0,0,0 currentMeasurements=0,0,0 inCompliance=0,0,0 changeCounter=0,0,0 "
         "outputFunction=0,0,0"},
        // A text the driver does not know still fails the count.
        {5, "t:channelName=7", 0b001, "qvTavrel_ParseChannelCount(vi=S, channelsString=\"7\", numberOfChannels=ptr)",
         "-1074135008 voltageMeasurements= currentMeasurements="},
    };
    // Only 89, and 16 with retrieveFromCache=1, are reads here. The 44 row reads with
    // retrieveFromCache=0 and is refused to the reader.
    const auto readClass = [](const GroupCall& c) {
        return c.number == 89 || (c.number == 16 && std::string(c.fields).find("retrieveFromCache=1") != std::string::npos);
    };
    runTable(table, readClass);

    // From here the driver counts the empty text as no channel at all. The flagged row must still
    // get three elements, because the lists follow the session's channels, not the count of the
    // text.
    driver_.setEmptyChannelStringNamesNone(vi_, true);
    const GroupCall noneNamed[] = {
        {5, "t:channelName=", 0b001,
         "qvTavrel_ParseChannelCount(vi=S, channelsString=\"\", numberOfChannels=ptr)\n"
         "qvTavrel_MeasureMultiple(vi=S, channelName=NULL, voltageMeasurements=ptr, currentMeasurements=ptr)",
         measured},
    };
    // runTable clears the call log first, so the earlier table's calls do not show in this check.
    runTable(noneNamed, readClass);
}

TEST_F(MethodGroup, ADriverChannelCountOfZeroGivesListsOfOneElement) {
    // Unflagged, the empty text reaches the driver as "" and counts 0 channels. Each list still
    // holds one element, so every field answers a single 0.
    driver_.setEmptyChannelStringNamesNone(vi_, true);
    const GroupCall table[] = {
        {5, "t:channelName=", 0,
         "qvTavrel_ParseChannelCount(vi=S, channelsString=\"\", numberOfChannels=ptr)\n"
         "qvTavrel_MeasureMultiple(vi=S, channelName=\"\", voltageMeasurements=ptr, currentMeasurements=ptr)",
         "0 voltageMeasurements=0 currentMeasurements=0"},
        {44, "t:channelName= n:retrieveFromCache=1", 0,
         "qvTavrel_ParseChannelCount(vi=S, channelsString=\"\", numberOfChannels=ptr)\n"
         "qvTavrel_MeasureMultipleWithCompliance(vi=S, channelName=\"\", voltageMeasurements=ptr, "
         "currentMeasurements=ptr, inCompliance=ptr, retrieveFromCache=1)",
         "0 voltageMeasurements=0 currentMeasurements=0 inCompliance=0"},
        {89, "t:channelName=", 0,
         "qvTavrel_ParseChannelCount(vi=S, channelsString=\"\", numberOfChannels=ptr)\n"
         "qvTavrel_GetLastRetrievedMeasurement(vi=S, channelName=\"\", voltageMeasurements=ptr, "
         "currentMeasurements=ptr, inCompliance=ptr, changeCounter=ptr, outputFunction=ptr, reserved=NULL)",
         "0 voltageMeasurements=0 currentMeasurements=0 inCompliance=0 changeCounter=0 outputFunction=0"},
    };
    // Method 5 is the only control method. 44 reads from the cache here and 89 is a read.
    runTable(table, [](const GroupCall& c) { return c.number != 5; });
}

TEST_F(HostedMethodGroup, SequenceMethodsCheckTheirCountsAndHandOverInstructionWords) {
    // The server checks each count against its list before the driver. attributeIDCount 3 with two
    // IDs, or -1, gives kInvalidValue with no driver call. A list flagged NULL skips the check:
    // count 5 passes with attributeIDs=NULL. SetSequence checks size against both values and
    // sourceDelays, so size 3 with two delays is refused. With both lists flagged, size -1 reaches
    // the driver as 4294967295. Values of -1 for setAsActiveSequence and enable reach the driver
    // as 65535.
    const GroupCall table[] = {
        {19, "n:setAsActiveStep=2", 0, "qvTavrel_CreateAdvancedSequenceStep(vi=S, setAsActiveStep=2)", "0"},
        {30, "t:sequenceName=seq n:attributeIDCount=2 l:attributeIDs=1150001,1150002 n:setAsActiveSequence=1", 0,
         "qvTavrel_CreateAdvancedSequence(vi=S, sequenceName=\"seq\", attributeIDCount=2, attributeIDs=ptr, "
         "setAsActiveSequence=1)",
         "0"},
        {30, "t:sequenceName=seq n:attributeIDCount=3 l:attributeIDs=1150001,1150002 n:setAsActiveSequence=1", 0, "",
         kInvalidValue.c_str()},
        {30, "t:sequenceName=seq n:attributeIDCount=-1 l:attributeIDs=1150001 n:setAsActiveSequence=1", 0, "",
         kInvalidValue.c_str()},
        {30, "t:sequenceName= n:attributeIDCount=5 l:attributeIDs=1 n:setAsActiveSequence=-1", 0b10,
         "qvTavrel_CreateAdvancedSequence(vi=S, sequenceName=\"\", attributeIDCount=5, attributeIDs=NULL, "
         "setAsActiveSequence=65535)",
         "0"},
        {41, "t:channelName=0 n:enable=-1", 0,
         "qvTavrel_EnableSequenceInstructionCapturing(vi=S, channelName=\"0\", enable=65535)", "0"},
        {48, "t:sequenceName=seq", 1, "qvTavrel_DeleteAdvancedSequence(vi=S, sequenceName=NULL)", "0"},
        {72, "t:channelName=0", 0b100,
         "qvTavrel_GetSequenceStep(vi=S, channelName=\"0\", stepNumber=ptr, hasSequenceStarted=NULL)",
         "0 stepNumber=0 hasSequenceStarted=0"},
        {91, "t:channelName=0 l:values=1,2 l:sourceDelays=0,0 n:size=2", 0,
         "qvTavrel_SetSequence(vi=S, channelName=\"0\", values=ptr, sourceDelays=ptr, size=2)", "0"},
        {91, "t:channelName=0 l:values=1,2,3 l:sourceDelays=0,0 n:size=3", 0, "", kInvalidValue.c_str()},
        // The count is unsigned: -1 is beyond any list.
        {91, "t:channelName=0 l:values=1,2 l:sourceDelays=0,0 n:size=-1", 0, "", kInvalidValue.c_str()},
        {91, "t:channelName=0 l:values= l:sourceDelays= n:size=0", 0,
         "qvTavrel_SetSequence(vi=S, channelName=\"0\", values=NULL, sourceDelays=NULL, size=0)", "0"},
        {91, "t:channelName=0 l:values= l:sourceDelays= n:size=-1", 0b110,
         "qvTavrel_SetSequence(vi=S, channelName=\"0\", values=NULL, sourceDelays=NULL, size=4294967295)", "0"},
        {127, "t:channelName=1", 0,
         "qvTavrel_GetSequenceEngineState(vi=S, channelName=\"1\", sequencerState=ptr)", "0 sequencerState=0"},
        {85, "t:channelName=0", 0,
         "qvTavrel_GetNextInstructionSequence(vi=S, channelName=\"0\", instructions=ptr)", "0 instructions="},
    };
    // Only 72, 127 and 85 read, and only they reach the driver for the reader.
    runTable(table, [](const GroupCall& c) { return c.number == 72 || c.number == 127 || c.number == 85; });
    // Checked before any instruction words are set, over every row including the refused ones.
    EXPECT_EQ(0, liveHandles());

    // 0x7FFFFFFF is the largest word that fits a signed 32-bit value, and the reply prints it as
    // 2147483647.
    const uint32_t words[] = {5, 0x7FFFFFFFu, 9};
    driver_.setInstructionWords(vi_, words, 3);
    EXPECT_EQ("0 instructions=5,2147483647,9", call(reader_, 85, 0, "t:channelName=0"));
    // Set again, so the flagged call starts from the same three words. With instructions flagged,
    // the reply carries an empty list.
    driver_.setInstructionWords(vi_, words, 3);
    EXPECT_EQ("0 instructions=", call(reader_, 85, 0b10, "t:channelName=0"));
    // 0x80000000 does not fit a signed 32-bit value. The reply stops at the word before it (5) and
    // carries -52003 in place of the driver's status.
    const uint32_t tooLarge[] = {5, 0x80000000u};
    driver_.setInstructionWords(vi_, tooLarge, 2);
    EXPECT_EQ("-52003 instructions=5", call(reader_, 85, 0, "t:channelName=0"));
    // An unknown channel answers the driver's status with an empty list.
    EXPECT_EQ("-1074135008 instructions=", call(reader_, 85, 0, "t:channelName=7"));
    // The handle counter stays 0 also after the flagged, overflowing and failing reads.
    EXPECT_EQ(0, liveHandles());
}

TEST_F(MethodGroup, WithoutAHostRunTimeTheHostArrayReadersAnswerNotSupported) {
    // Clears the log left by SetUp, so the last check sees only these two calls.
    driverCalls();
    EXPECT_EQ(kNotSupported + " instructions=", call(reader_, 85, 0, "t:channelName=0"));
    EXPECT_EQ(kNotSupported + " currentRanges=", call(reader_, 83, 0, "t:channelName=0"));
    // Neither reader reached the driver: without a run-time they answer before it.
    EXPECT_EQ("", driverCalls());
}

TEST_F(MethodGroup, TriggerAndEventMethodsCallTheirDriverFunctions) {
    // Flags pass each text as NULL or as "" as given. The signal -3 reaches the driver signed,
    // while a triggerName of -1 reaches it as 65535. WaitForEvent with timeout 0 answers the
    // driver's status, not 0, since no event is signalled.
    const GroupCall table[] = {
        {18, "t:inputTerminal=PFI0 n:edge=1", 0,
         "qvTavrel_ConfigureDigitalEdgeMeasureTrigger(vi=S, inputTerminal=\"PFI0\", edge=1)", "0"},
        {24, "n:signal=3 t:signalIdentifier=sig t:outputTerminal=", 0b01,
         "qvTavrel_ExportSignal(vi=S, signal=3, signalIdentifier=NULL, outputTerminal=\"\")", "0"},
        {24, "n:signal=-3 t:signalIdentifier= t:outputTerminal=PFI1", 0b10,
         "qvTavrel_ExportSignal(vi=S, signal=-3, signalIdentifier=\"\", outputTerminal=NULL)", "0"},
        {33, "", 0, "qvTavrel_DisableSourceTrigger(vi=S)", "0"},
        {38, "t:inputTerminal=PFI0 n:edge=0", 1, "qvTavrel_ConfigureDigitalEdgeSourceTrigger(vi=S, inputTerminal=NULL, edge=0)",
         "0"},
        {40, "t:inputTerminal= n:edge=2", 0,
         "qvTavrel_ConfigureDigitalEdgeSequenceAdvanceTrigger(vi=S, inputTerminal=\"\", edge=2)", "0"},
        {42, "", 0, "qvTavrel_DisablePulseTrigger(vi=S)", "0"},
        {47, "", 0, "qvTavrel_DisableStartTrigger(vi=S)", "0"},
        {62, "t:channelName=0", 0b100,
         "qvTavrel_GetTriggerState(vi=S, channelName=\"0\", waitingTriggerState=ptr, missedTriggerState=NULL)",
         "0 waitingTriggerState=0 missedTriggerState=0"},
        {73, "t:inputTerminal=PFI2 n:edge=1", 0,
         "qvTavrel_ConfigureDigitalEdgeStartTrigger(vi=S, inputTerminal=\"PFI2\", edge=1)", "0"},
        {88, "", 0, "qvTavrel_ConfigureSoftwareEdgeSourceTrigger(vi=S)", "0"},
        {90, "t:inputTerminal=PFI3 n:edge=1", 1, "qvTavrel_ConfigureDigitalEdgePulseTrigger(vi=S, inputTerminal=NULL, edge=1)",
         "0"},
        {96, "n:trigger=2", 0, "qvTavrel_SendSoftwareEdgeTrigger(vi=S, trigger=2)", "0"},
        {102, "", 0, "qvTavrel_DisableSequenceAdvanceTrigger(vi=S)", "0"},
        {106, "", 0, "qvTavrel_ConfigureSoftwareEdgeMeasureTrigger(vi=S)", "0"},
        {128, "", 0, "qvTavrel_ConfigureSoftwareEdgePulseTrigger(vi=S)", "0"},
        {131, "", 0, "qvTavrel_ConfigureSoftwareEdgeSequenceAdvanceTrigger(vi=S)", "0"},
        {135, "t:channelName=1 n:triggerName=-1", 0b001,
         "qvTavrel_GetTriggerStateByName(vi=S, channelName=NULL, triggerName=65535, waitingTriggerState=ptr, "
         "missedTriggerState=ptr)",
         "0 waitingTriggerState=0 missedTriggerState=0"},
        {137, "", 0, "qvTavrel_ConfigureSoftwareEdgeStartTrigger(vi=S)", "0"},
        {10, "n:eventId=1 r:timeout=0", 0, "qvTavrel_WaitForEvent(vi=S, eventId=1, timeout=0)", "-1074118640"},
    };
    // Only the wait (10) and the two trigger-state readers (62, 135) are read methods.
    runTable(table, [](const GroupCall& c) { return c.number == 10 || c.number == 62 || c.number == 135; });
}

TEST_F(MethodGroup, AWaitForAnEventHoldsTheSessionWhileTheServerAnswersOn) {
    // A second helper process registers its own client at level 3, so its call comes from another
    // client than the one that waits.
    qvtest::HelperProcess other("qvtest_session_client", {});
    ASSERT_EQ("ok", other.ask("connect " + pipe_));
    const std::string r = other.ask("register " + pipe_);
    ASSERT_EQ("0 ", r.substr(0, 2)) << r;
    const std::string id = r.substr(2);
    ASSERT_EQ("0", other.ask("privilege " + id + " 3"));

    // Sent without reading the reply: with timeout -1 the wait stays in the driver until event 5
    // is signalled.
    helper_->send("call 10 " + reader_ + " 0 n:eventId=5 r:timeout=-1");
    // The other call must be sent only once the wait is inside the driver. Otherwise it could take
    // the session first.
    while (driver_.waitingThreads(vi_) == 0) {
        std::this_thread::yield();
    }
    // Another call on the session waits for the session's lock, before the driver; the server
    // itself answers.
    other.send("call 114 " + id + " 0 t:channelName=0 r:level=1.5");
    // Polls until the engine's lock state shows the queued call (its second value leaves 0), then
    // expects exactly one.
    qvtest::EngineControl engine;
    while (engine.lockState(vi_).second == 0) {
        std::this_thread::yield();
    }
    EXPECT_EQ(1, engine.lockState(vi_).second);
    qvtest::ClientConnection third(pipe_);
    // A fresh connection is answered while the session is held, so the held session does not stop
    // the server.
    third.client->pingServer();
    // The queued call waits for the lock and has not yet reached the driver.
    EXPECT_EQ(0, driver_.calls("qvTavrel_ConfigureVoltageLevel"));
    // The wait answers first. Only then does the queued call get the session and call the driver
    // once.
    driver_.signalEvent(vi_, 5);
    EXPECT_EQ("0", helper_->readLine());
    EXPECT_EQ("0", other.readLine());
    EXPECT_EQ(1, driver_.calls("qvTavrel_ConfigureVoltageLevel"));
}

TEST_F(MethodGroup, AttributeManagementMethodsCallTheirDriverFunctions) {
    // Flags pass out parameters as NULL, and their fields still answer 0. GetNextCoercionRecord
    // answers bufferSize elements, or one when bufferSize is 0. ExportAttributeConfigurationBuffer
    // with a negative size is refused, and so is 268435456 (-52000), both before the driver.
    // ImportAttributeConfigurationBuffer checks size against its list unless the list is flagged.
    // Flagged with size 7, the driver is called and answers kInvalidParameter.
    const GroupCall table[] = {
        {22, "t:channelName=0 n:attributeId=1150001", 0b10,
         "qvTavrel_AttributeWasSetByUser(vi=S, channelName=\"0\", attributeId=1150001, wasSetByUser=NULL)",
         "0 wasSetByUser=0"},
        {23, "n:attributeId=1150001", 0b01,
         "qvTavrel_GetAttributeFlags(vi=S, attributeId=1150001, attributeFlags=NULL, attributeSupported=ptr)",
         "0 attributeFlags=0 attributeSupported=0"},
        {31, "", 0, "qvTavrel_ClearInterchangeWarnings(vi=S)", "0"},
        // Size 0: the driver's answer (no warning queued: the empty text needs one byte) goes into
        // returnSizeOnNullArray, not into the status.
        {32, "n:bufferSize=0", 1, "qvTavrel_GetNextInterchangeWarning(vi=S, bufferSize=0, warnString=NULL)",
         "0 warnString=0 returnSizeOnNullArray=1"},
        {32, "n:bufferSize=3", 0, "qvTavrel_GetNextInterchangeWarning(vi=S, bufferSize=3, warnString=ptr)",
         "0 warnString=0,0,0 returnSizeOnNullArray=0"},
        {32, "n:bufferSize=-1", 0, "", kNegativeWarningSize.c_str()},
        {74, "", 0, "qvTavrel_RestoreAttributes(vi=S)", "0"},
        {82, "n:bufferSize=0", 0, "qvTavrel_GetNextCoercionRecord(vi=S, bufferSize=0, record=ptr)", "0 record=0"},
        {82, "n:bufferSize=10", 1, "qvTavrel_GetNextCoercionRecord(vi=S, bufferSize=10, record=NULL)",
         "0 record=0,0,0,0,0,0,0,0,0,0"},
        {100, "", 0, "qvTavrel_SaveAttributes(vi=S)", "0"},
        {101, "t:filePath=/tmp/a.cfg", 1, "qvTavrel_ImportAttributeConfigurationFile(vi=S, filePath=NULL)", "0"},
        {105, "", 0, "qvTavrel_InvalidateAllAttributes(vi=S)", "0"},
        {120, "", 0, "qvTavrel_ResetInterchangeCheck(vi=S)", "0"},
        {130, "t:filePath=", 0, "qvTavrel_ExportAttributeConfigurationFile(vi=S, filePath=\"\")", "0"},
        // A short buffer: the size the configuration needs, as a warning, and the bytes that fit.
        {133, "n:size=2", 0, "qvTavrel_ExportAttributeConfigurationBuffer(vi=S, size=2, configuration=ptr)",
         "157 configuration=48,0"},
        {133, "n:size=-2", 0, "", kNegativeExportSize.c_str()},
        {133, "n:size=268435456", 0, "", "-52000 configuration="},
        {12, "n:size=2 l:configuration=1,2", 0,
         "qvTavrel_ImportAttributeConfigurationBuffer(vi=S, size=2, configuration=ptr)", "0"},
        {12, "n:size=0 l:configuration=", 0,
         "qvTavrel_ImportAttributeConfigurationBuffer(vi=S, size=0, configuration=NULL)", "0"},
        {12, "n:size=7 l:configuration=", 1,
         "qvTavrel_ImportAttributeConfigurationBuffer(vi=S, size=7, configuration=NULL)", kInvalidParameter.c_str()},
        {12, "n:size=3 l:configuration=1,2", 0, "", kInvalidValue.c_str()},
        {12, "n:size=-1 l:configuration=1,2", 0, "", kInvalidValue.c_str()},
    };
    // Reads include SaveAttributes (100) and exporting to a file or buffer (130, 133). Importing,
    // restoring and clearing are control methods.
    runTable(table, [](const GroupCall& c) {
        return std::set<int>{22, 23, 32, 82, 100, 130, 133}.count(c.number) == 1;
    });
}

TEST_F(MethodGroup, AnExportedConfigurationRestoresTheSettingsWhenImported) {
    // The control client sets the level that the export must keep.
    ASSERT_EQ("0", call(control_, 114, 0, "t:channelName=1 r:level=2.5"));
    // The export is a read method, so the reader takes it, with room for 4096 bytes.
    const std::string exported = call(reader_, 133, 0, "n:size=4096");
    // "0 configuration=" is 16 characters. What follows is the comma list of bytes.
    ASSERT_EQ("0 configuration=", exported.substr(0, 16)) << exported;
    const std::string bytes = exported.substr(16);
    // Changed after the export, and the measurement confirms 7.5, so the later 2.5 can only come
    // from the import.
    ASSERT_EQ("0", call(control_, 114, 0, "t:channelName=1 r:level=7.5"));
    EXPECT_EQ("0 measurement=7.5", call(control_, 67, 0, "t:channelName=1 n:measurementType=1"));
    // The bytes go back with the size they were read with. The attribute table shows that a size
    // larger than the list is refused.
    EXPECT_EQ("0", call(control_, 12, 0, "n:size=4096 l:configuration=" + bytes));
    EXPECT_EQ("0 measurement=2.5", call(control_, 67, 0, "t:channelName=1 n:measurementType=1"));
    // Size 0: the driver's answer is the size the configuration needs.
    const std::string needed = call(reader_, 133, 0, "n:size=0");
    // Builds the expected size from the bytes before the first zero that follows another byte,
    // plus one for that zero. For "1,2,0,0", ",0," is at index 3, "1,2" holds 1 comma, and 1 + 2 =
    // 3. No ",0," gives 0. With size 0 the single element answers 0.
    EXPECT_EQ(std::to_string(bytes.find(",0,") == std::string::npos ? 0 : std::count(bytes.begin(), bytes.begin() + bytes.find(",0,"), ',') + 2) + " configuration=0",
              needed);
}

}  // namespace
