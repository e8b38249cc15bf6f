// The typed attribute and query methods end to end: each getter returns what its setter stored,
// 16-bit patterns and session values travel unchanged, text buffers follow the size query.
#include "tests/qvtavrelRemote/server/method_groups.h"

#include <set>

namespace {

using qvtest::GroupCall;
using qvtest::MethodGroup;

// ViStatus is a signed 32-bit type, so the cast turns 0xBFFA0010 into -1074135024, the number that
// leads a refused reply.
const std::string kInvalidValue = std::to_string(static_cast<ViStatus>(0xBFFA0010u));
// Expected reply when a text getter is given a negative buffer size: that code, an empty value and
// a size of 0. Its row has an empty driver column, so no driver function is called.
const std::string kNegativeTextSize = kInvalidValue + " value= returnSizeOnNullArray=0";

// Setter and getter rows alternate, so each getter row reads back the value the setter row just
// above it stored in the simulated driver.
TEST_F(MethodGroup, TypedAttributeMethodsCallTheirDriverFunctions) {
    // Each row holds the method number, its fields (n: integer, r: real, t: text), the null flags
    // (bit i sets the i-th pointer or text argument to NULL), the driver call expected in the log,
    // and the reply. Boolean -1 reaches the driver as 65535 and reads back as -1. Session -7 goes
    // as 4294967289 and returns as -7. Flag 0b10 makes the output NULL, and the reply then reports
    // 0. Flag 0b01 on the string setter makes its channel NULL, while an unflagged empty channel
    // goes as "".
    const GroupCall table[] = {
        {113, "t:channelName=0 n:attribute=1150001 r:value=2.5", 0,
         "qvTavrel_SetAttributeViReal64(vi=S, channelName=\"0\", attribute=1150001, value=2.5)", "0"},
        {84, "t:channelName=0 n:attribute=1150001", 0,
         "qvTavrel_GetAttributeViReal64(vi=S, channelName=\"0\", attribute=1150001, value=ptr)", "0 value=2.5"},
        {109, "t:channelName=0 n:attributeId=1150001 n:retrievalMode=3", 0b10,
         "qvTavrel_GetAttributeWithOptionsViReal64(vi=S, channelName=\"0\", attributeId=1150001, retrievalMode=3, "
         "value=NULL)",
         "0 value=0"},
        {97, "t:channelName=1 n:attribute=1150005 n:value=2", 0,
         "qvTavrel_SetAttributeViBoolean(vi=S, channelName=\"1\", attribute=1150005, value=2)", "0"},
        {58, "t:channelName=1 n:attribute=1150005", 0,
         "qvTavrel_GetAttributeViBoolean(vi=S, channelName=\"1\", attribute=1150005, value=ptr)", "0 value=2"},
        {97, "t:channelName=0 n:attribute=1150005 n:value=-1", 0,
         "qvTavrel_SetAttributeViBoolean(vi=S, channelName=\"0\", attribute=1150005, value=65535)", "0"},
        {50, "t:channelName=0 n:attributeId=1150005 n:retrievalMode=0", 0,
         "qvTavrel_GetAttributeWithOptionsViBoolean(vi=S, channelName=\"0\", attributeId=1150005, retrievalMode=0, "
         "value=ptr)",
         "0 value=-1"},
        {28, "t:channelName=0 n:attribute=1150006 n:value=1", 0,
         "qvTavrel_SetAttributeViInt32(vi=S, channelName=\"0\", attribute=1150006, value=1)", "0"},
        {116, "t:channelName=0 n:attribute=1150006", 0,
         "qvTavrel_GetAttributeViInt32(vi=S, channelName=\"0\", attribute=1150006, value=ptr)", "0 value=1"},
        {63, "t:channelName=0 n:attributeId=1150006 n:retrievalMode=1", 0,
         "qvTavrel_GetAttributeWithOptionsViInt32(vi=S, channelName=\"0\", attributeId=1150006, retrievalMode=1, "
         "value=ptr)",
         "0 value=1"},
        {108, "t:channelName= n:attribute=1150011 n:value=5000000000", 0,
         "qvTavrel_SetAttributeViInt64(vi=S, channelName=\"\", attribute=1150011, value=5000000000)", "0"},
        {26, "t:channelName= n:attribute=1150011", 0,
         "qvTavrel_GetAttributeViInt64(vi=S, channelName=\"\", attribute=1150011, value=ptr)", "0 value=5000000000"},
        {98, "t:channelName= n:attributeId=1150011 n:retrievalMode=0", 0,
         "qvTavrel_GetAttributeWithOptionsViInt64(vi=S, channelName=\"\", attributeId=1150011, retrievalMode=0, "
         "value=ptr)",
         "0 value=5000000000"},
        {8, "t:channelName= n:attribute=1150012 n:value=-7", 0,
         "qvTavrel_SetAttributeViSession(vi=S, channelName=\"\", attribute=1150012, value=4294967289)", "0"},
        {118, "t:channelName= n:attribute=1150012", 0,
         "qvTavrel_GetAttributeViSession(vi=S, channelName=\"\", attribute=1150012, value=ptr)", "0 value=-7"},
        {115, "t:channelName= n:attributeId=1150012 n:retrievalMode=0", 0,
         "qvTavrel_GetAttributeWithOptionsViSession(vi=S, channelName=\"\", attributeId=1150012, retrievalMode=0, "
         "value=ptr)",
         "0 value=-7"},
        {81, "t:channelName=0 n:attribute=1150010 t:value=abcdef", 0b01,
         "qvTavrel_SetAttributeViString(vi=S, channelName=NULL, attribute=1150010, value=\"abcdef\")", "0"},
        {124, "t:channelName= n:attribute=1150010 n:bufSize=9", 0,
         "qvTavrel_GetAttributeViString(vi=S, channelName=\"\", attribute=1150010, bufSize=9, value=ptr)",
         "0 value=97,98,99,100,101,102,0,0,0 returnSizeOnNullArray=0"},
        // Size 0, with and without the flag: the driver's answer is the size the text needs.
        {124, "t:channelName= n:attribute=1150010 n:bufSize=0", 0,
         "qvTavrel_GetAttributeViString(vi=S, channelName=\"\", attribute=1150010, bufSize=0, value=ptr)",
         "0 value=0 returnSizeOnNullArray=7"},
        {55, "t:channelName= n:attributeId=1150010 n:retrievalMode=0 n:bufSize=0", 0b10,
         "qvTavrel_GetAttributeWithOptionsViString(vi=S, channelName=\"\", attributeId=1150010, retrievalMode=0, "
         "bufSize=0, value=NULL)",
         "0 value=0 returnSizeOnNullArray=7"},
        // A short buffer: the driver's answer, the size the text needs, and the bytes it wrote.
        {55, "t:channelName= n:attributeId=1150010 n:retrievalMode=0 n:bufSize=4", 0,
         "qvTavrel_GetAttributeWithOptionsViString(vi=S, channelName=\"\", attributeId=1150010, retrievalMode=0, "
         "bufSize=4, value=ptr)",
         "7 value=97,98,99,0 returnSizeOnNullArray=0"},
        {124, "t:channelName= n:attribute=1150010 n:bufSize=-1", 0, "", kNegativeTextSize.c_str()},
        {124, "t:channelName= n:attribute=1150010 n:bufSize=268435456", 0, "", "-52000 value= returnSizeOnNullArray=0"},
    };
    // The predicate is false only for the six setter numbers. Every getter row, including the
    // WithOptions getters, therefore falls in the class open at privilege level 1, and each setter
    // falls outside it.
    runTable(table, [](const GroupCall& c) {
        return std::set<int>{8, 28, 81, 97, 108, 113}.count(c.number) == 0;
    });
}

// Each query reaches its driver function once, and the outputs come back under their argument
// names.
TEST_F(MethodGroup, QueryMethodsCallTheirDriverFunctions) {
    // ParseChannelCount gives 2 for "0,1" and 3 when its text is flagged NULL. outputState 2
    // passes to the driver unchanged. For GetChannelName, index 2 with buffer 4 returns 49 and
    // three zeros. Index 1 with size 0 and a NULL name reports size 2. Index 4 keeps status 0 but
    // carries -1074135024 in the size field. A negative size of -3 is refused with that code
    // before any driver call.
    const GroupCall table[] = {
        {6, "t:channelsString=0,1", 0, "qvTavrel_ParseChannelCount(vi=S, channelsString=\"0,1\", numberOfChannels=ptr)",
         "0 numberOfChannels=2"},
        {6, "t:channelsString=0", 0b01, "qvTavrel_ParseChannelCount(vi=S, channelsString=NULL, numberOfChannels=ptr)",
         "0 numberOfChannels=3"},
        {59, "t:channelName=0 r:voltageLevel=1.5", 0,
         "qvTavrel_QueryMaxCurrentLimit(vi=S, channelName=\"0\", voltageLevel=1.5, maxCurrentLimit=ptr)",
         "0 maxCurrentLimit=0"},
        {68, "t:channelName=0 r:currentLimit=0.5", 0b10,
         "qvTavrel_QueryMaxVoltageLevel(vi=S, channelName=\"0\", currentLimit=0.5, maxVoltageLevel=NULL)",
         "0 maxVoltageLevel=0"},
        {77, "t:channelName=1 n:outputState=2", 0,
         "qvTavrel_QueryOutputState(vi=S, channelName=\"1\", outputState=2, inState=ptr)", "0 inState=0"},
        {92, "t:channelName=0", 0b01, "qvTavrel_GetMeasureEngineState(vi=S, channelName=NULL, measureEngineState=ptr)",
         "0 measureEngineState=0"},
        {93, "", 0, "qvTavrel_GetDeviceSessionState(vi=S, sessionState=ptr)", "0 sessionState=1"},
        {94, "n:index=2 n:bufferSize=4", 0, "qvTavrel_GetChannelName(vi=S, index=2, bufferSize=4, name=ptr)",
         "0 name=49,0,0,0 returnSizeOnNullArray=0"},
        {94, "n:index=1 n:bufferSize=0", 0b1, "qvTavrel_GetChannelName(vi=S, index=1, bufferSize=0, name=NULL)",
         "0 name=0 returnSizeOnNullArray=2"},
        {94, "n:index=4 n:bufferSize=0", 0, "qvTavrel_GetChannelName(vi=S, index=4, bufferSize=0, name=ptr)",
         "0 name=0 returnSizeOnNullArray=-1074135024"},
        {94, "n:index=1 n:bufferSize=-3", 0, "", "-1074135024 name= returnSizeOnNullArray=0"},
        {122, "t:channelName= r:voltageLevel=-2", 0,
         "qvTavrel_QueryMinCurrentLimit(vi=S, channelName=\"\", voltageLevel=-2, minCurrentLimit=ptr)",
         "0 minCurrentLimit=0"},
        {132, "t:channelName=0", 0, "qvTavrel_QueryInCompliance(vi=S, channelName=\"0\", inCompliance=ptr)",
         "0 inCompliance=0"},
    };
    // The predicate accepts every row, so each query method is open at level 1.
    runTable(table, [](const GroupCall&) { return true; });
}

}  // namespace
