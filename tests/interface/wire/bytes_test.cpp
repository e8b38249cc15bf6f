// The records of the service on the wire, byte for byte: value records and call records as the
// client writes them, and the same bytes read back by the other side.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interface/qvTavrelEP.h"
#include "tests/interface/support/wirebytes.h"

using namespace qvTavrelThriftInterface;
using qvwire::canon;
using qvwire::hex;
using qvwire::readInto;
using qvwire::toHex;
using qvwire::written;

namespace {

// A new RetStatus: code 0, empty text.
const std::string kNewStatus = "08 00 01 00 00 00 00 0B 00 02 00 00 00 00 00";

// One table row: a label that SCOPED_TRACE attaches to failures, a lambda that builds a record and
// returns its bytes from written while passing on the count that write reported, and the expected
// hex, which canon normalises so spacing and letter case do not matter.
struct WriteExample {
    const char* what;
    std::function<std::string(uint32_t*)> write;  // the record's bytes; write's count out
    std::string expected;                          // hex
};

// Expected texts follow the Thrift binary encoding. Each field is a type byte (02 bool, 03 byte,
// 06 i16, 08 i32, 0A i64, 04 double, 0B string, 0C struct, 0F list), then a two-byte big-endian
// id, then the value. Each struct ends with a 00 stop byte. For example, "02 00 01 01 00" is bool
// field 1 set to true, followed by stop.
std::vector<WriteExample> valueRecordExamples()
{
    return {
        {"Nulls_qvTavrel_ConfigureOutputResistance, channelName null",
         [](uint32_t* n) {
             Nulls_qvTavrel_ConfigureOutputResistance r;
             r.channelName = true;
             return written(r, n);
         },
         "02 00 01 01 00"},
        {"new RetStatus", [](uint32_t* n) { return written(RetStatus(), n); }, kNewStatus},
        {"RetStatus with a warning and its text",
         [](uint32_t* n) {
             // The code is chosen so that all four of its bytes are non-zero, which makes byte
             // order visible: 3F FA 00 01.
             RetStatus r;
             r.code = 0x3FFA0001;
             // The explicit length keeps the embedded NUL. On the wire this is length 00 00 00 02
             // followed by 77 00. Built from the literal alone, the string would end at the NUL
             // and hold one byte.
             r.localizedTextDescription = std::string("w\0", 2);
             return written(r, n);
         },
         "08 00 01 3F FA 00 01 0B 00 02 00 00 00 02 77 00 00"},
        {"new RetRegisterClientSession",
         [](uint32_t* n) { return written(RetRegisterClientSession(), n); },
         "0C 00 01 " + kNewStatus + " 08 00 02 00 00 00 00 08 00 03 00 00 00 00 00"},
        {"Nulls_qvTavrel_Measure, measurement null",
         [](uint32_t* n) {
             // Only the second flag is set, yet the expected bytes also carry field 1 as 02 00 01
             // 00. This shows that false flags are written too, not skipped.
             Nulls_qvTavrel_Measure r;
             r.measurement = true;
             return written(r, n);
         },
         "02 00 01 00 02 00 02 01 00"},
        {"Nulls_qvTavrel_ConfigurePulseBiasCurrentLimit, new",
         [](uint32_t* n) { return written(Nulls_qvTavrel_ConfigurePulseBiasCurrentLimit(), n); },
         "02 00 01 00 00"},
        {"Nulls_qvTavrel_GetLastRetrievedMeasurement, reserved null (id 7, last)",
         [](uint32_t* n) {
             // Seven bool fields of four bytes each, plus the stop byte, give 29 bytes. The six
             // earlier flags still appear, each as 00.
             Nulls_qvTavrel_GetLastRetrievedMeasurement r;
             r.reserved = true;
             return written(r, n);
         },
         "02 00 01 00 02 00 02 00 02 00 03 00 02 00 04 00 02 00 05 00 02 00 06 00 02 00 07 01 00"},
        {"Ret_qvTavrel_GetLastRetrievedMeasurement, empty lists",
         [](uint32_t* n) { return written(Ret_qvTavrel_GetLastRetrievedMeasurement(), n); },
         "0C 00 01 " + kNewStatus +
             " 0F 00 02 04 00 00 00 00 0F 00 03 04 00 00 00 00 0F 00 04 06 00 00 00 00"
             " 0F 00 05 0A 00 00 00 00 0F 00 06 08 00 00 00 00 00"},
        {"Ret_qvTavrel_GetChannelName, empty name",
         [](uint32_t* n) { return written(Ret_qvTavrel_GetChannelName(), n); },
         "0C 00 01 " + kNewStatus + " 0F 00 02 03 00 00 00 00 08 00 03 00 00 00 00 00"},
        {"Ret_qvTavrel_GetAttributeViString, buffer and size",
         [](uint32_t* n) {
             // This value is a list of bytes (element type 03, size 00 00 00 03, then 61 00 7A),
             // not a string. The GetCalUserDefinedInfo example below shows a string field (0B) for
             // contrast.
             Ret_qvTavrel_GetAttributeViString r;
             r.value = {'a', 0, 'z'};
             r.returnSizeOnNullArray = 3;
             return written(r, n);
         },
         "0C 00 01 " + kNewStatus + " 0F 00 02 03 00 00 00 03 61 00 7A 08 00 03 00 00 00 03 00"},
        {"Ret_qvTavrel_GetCalUserDefinedInfo, info as a string",
         [](uint32_t* n) {
             Ret_qvTavrel_GetCalUserDefinedInfo r;
             r.info = "ab";
             return written(r, n);
         },
         "0C 00 01 " + kNewStatus + " 0B 00 02 00 00 00 02 61 62 00"},
        {"Nulls_qvTavrel_GetSelfCalLastDateAndTime, all false (21 bytes)",
         [](uint32_t* n) { return written(Nulls_qvTavrel_GetSelfCalLastDateAndTime(), n); },
         "02 00 01 00 02 00 02 00 02 00 03 00 02 00 04 00 02 00 05 00 00"},
        {"Ret_qvTavrel_self_test, empty message",
         [](uint32_t* n) {
             Ret_qvTavrel_self_test r;
             // testResult goes out as an i16 field (06 00 02 00 01). The empty third field is
             // still written as a list header with element type 03 and size 0.
             r.testResult = 1;
             return written(r, n);
         },
         "0C 00 01 " + kNewStatus + " 06 00 02 00 01 0F 00 03 03 00 00 00 00 00"},
        {"Ret_qvTavrel_FetchMultiple, one measurement",
         [](uint32_t* n) {
             // 1.0 and -2.0 go out as big-endian IEEE 754 doubles: 3F F0 00… and C0 00 00….
             // inCompliance is a list of i16 (element type 06), so 1 becomes 00 01.
             Ret_qvTavrel_FetchMultiple r;
             r.voltageMeasurements = {1.0};
             r.currentMeasurements = {-2.0};
             r.inCompliance = {1};
             r.actualCount = 1;
             return written(r, n);
         },
         "0C 00 01 " + kNewStatus +
             " 0F 00 02 04 00 00 00 01 3F F0 00 00 00 00 00 00"
             " 0F 00 03 04 00 00 00 01 C0 00 00 00 00 00 00 00"
             " 0F 00 04 06 00 00 00 01 00 01 08 00 05 00 00 00 01 00"},
        {"Ret_qvTavrel_GetAttributeViInt64, i64 value",
         [](uint32_t* n) {
             Ret_qvTavrel_GetAttributeViInt64 r;
             // An i64 is eight big-endian two's-complement bytes, so -2 is FF FF FF FF FF FF FF
             // FE.
             r.value = -2;
             return written(r, n);
         },
         "0C 00 01 " + kNewStatus + " 0A 00 02 FF FF FF FF FF FF FF FE 00"},
    };
}

std::vector<WriteExample> callRecordExamples()
{
    return {
        {"configureOutputResistance_pargs (35 bytes)",
         [](uint32_t* n) {
             // 35 bytes break down as: nulls struct 3 + 4 + 1 = 8, vi 7 (15), channel 3 + 4 + 1 =
             // 8 (23), resistance 3 + 8 = 11 (34), stop (35).
             Nulls_qvTavrel_ConfigureOutputResistance nulls;
             int32_t vi = 7;
             std::string channel = "0";
             double resistance = 1.5;
             qvTavrelEP_configureOutputResistance_pargs a;
             a.nulls = &nulls;
             a.vi = &vi;
             a.channelName = &channel;
             a.resistance = &resistance;
             return written(a, n);
         },
         "0C 00 01 02 00 01 00 00 08 00 02 00 00 00 07 0B 00 03 00 00 00 01 30"
         " 04 00 04 3F F8 00 00 00 00 00 00 00"},
        {"configureOutputResistance_result, success code 0 (19 bytes)",
         [](uint32_t* n) {
             qvTavrelEP_configureOutputResistance_result r;
             // Without this flag the result writes only the stop byte, as the flag-clear cases
             // further down show. With it: header 3 + kNewStatus 15 + stop 1 = 19 bytes.
             r.__isset.success = true;
             return written(r, n);
         },
         "0C 00 00 " + kNewStatus + " 00"},
        {"pingServer_pargs", [](uint32_t* n) { return written(qvTavrelEP_pingServer_pargs(), n); },
         "00"},
        {"pingServer_result", [](uint32_t* n) { return written(qvTavrelEP_pingServer_result(), n); },
         "00"},
        {"registerClientSession_pargs (17 bytes)",
         [](uint32_t* n) {
             // 17 bytes: string header 3 + length 4 + "ab" 2 = 9, i32 field 7, stop 1. The pid 300
             // is 0x12C, written as 00 00 01 2C.
             std::string guid = "ab";
             int32_t pid = 300;
             qvTavrelEP_registerClientSession_pargs a;
             a.devGUID = &guid;
             a.processID = &pid;
             return written(a, n);
         },
         "0B 00 01 00 00 00 02 61 62 08 00 02 00 00 01 2C 00"},
        {"registerClientSession_result",
         [](uint32_t* n) {
             // Field 0 holds RetRegisterClientSession: its status at id 1, then clientID and
             // stolenClientID. The two trailing 00 bytes close the inner struct and then the
             // result.
             qvTavrelEP_registerClientSession_result r;
             r.success.clientID = 4;
             r.success.stolenClientID = 2;
             r.__isset.success = true;
             return written(r, n);
         },
         "0C 00 00 0C 00 01 " + kNewStatus + " 08 00 02 00 00 00 04 08 00 03 00 00 00 02 00 00"},
        {"unregisterClientSession_pargs",
         [](uint32_t* n) {
             int32_t id = 1;
             qvTavrelEP_unregisterClientSession_pargs a;
             a.clientID = &id;
             return written(a, n);
         },
         "08 00 01 00 00 00 01 00"},
        {"disable_pargs",
         [](uint32_t* n) {
             int32_t vi = 7;
             qvTavrelEP_disable_pargs a;
             a.vi = &vi;
             return written(a, n);
         },
         "08 00 01 00 00 00 07 00"},
        {"writeRegister_pargs (23 bytes)",
         [](uint32_t* n) {
             // Three i16 fields (06): 2 as 00 02, 16 as 00 10 and -1 as FF FF. Together with vi
             // and stop that makes 23 bytes.
             int32_t vi = 7;
             int16_t size = 2, offset = 16, value = -1;
             qvTavrelEP_writeRegister_pargs a;
             a.vi = &vi;
             a.registerSize = &size;
             a.offset = &offset;
             a.value = &value;
             return written(a, n);
         },
         "08 00 01 00 00 00 07 06 00 02 00 02 06 00 03 00 10 06 00 04 FF FF 00"},
        {"importAttributeConfigurationBuffer_pargs (34 bytes)",
         [](uint32_t* n) {
             // 34 bytes: nulls 8, vi 7 (15), size 7 (22), then the list 3 + element type 1 + count
             // 4 + three bytes = 11 (33), then stop.
             Nulls_qvTavrel_ImportAttributeConfigurationBuffer nulls;
             int32_t vi = 7, size = 3;
             std::vector<int8_t> configuration = {0x41, 0x42, 0x43};
             qvTavrelEP_importAttributeConfigurationBuffer_pargs a;
             a.nulls = &nulls;
             a.vi = &vi;
             a.size = &size;
             a.configuration = &configuration;
             return written(a, n);
         },
         "0C 00 01 02 00 01 00 00 08 00 02 00 00 00 07 08 00 03 00 00 00 03"
         " 0F 00 04 03 00 00 00 03 41 42 43 00"},
        {"importAttributeConfigurationBuffer_pargs, null buffer of size 16",
         [](uint32_t* n) {
             Nulls_qvTavrel_ImportAttributeConfigurationBuffer nulls;
             // With the flag set and the vector empty, the size field still carries the caller's
             // 16 (00 00 00 10), while the list goes out with count 0. The server-side read test
             // reads these same bytes back.
             nulls.configuration = true;
             int32_t vi = 7, size = 16;
             std::vector<int8_t> configuration;
             qvTavrelEP_importAttributeConfigurationBuffer_pargs a;
             a.nulls = &nulls;
             a.vi = &vi;
             a.size = &size;
             a.configuration = &configuration;
             return written(a, n);
         },
         "0C 00 01 02 00 01 01 00 08 00 02 00 00 00 07 08 00 03 00 00 00 10"
         " 0F 00 04 03 00 00 00 00 00"},
        {"createAdvancedSequenceStep_pargs, i16 boolean",
         [](uint32_t* n) {
             // This flag travels as an i16 field (06 00 02 00 01), not as a Thrift bool.
             int32_t vi = 7;
             int16_t active = 1;
             qvTavrelEP_createAdvancedSequenceStep_pargs a;
             a.vi = &vi;
             a.setAsActiveStep = &active;
             return written(a, n);
         },
         "08 00 01 00 00 00 07 06 00 02 00 01 00"},
        {"eraseFlashEEPROMSector_pargs (15 bytes)",
         [](uint32_t* n) {
             // 15 bytes: two i32 fields of 7 bytes each plus stop. Address 32 is 00 00 00 20.
             int32_t vi = 7, address = 32;
             qvTavrelEP_eraseFlashEEPROMSector_pargs a;
             a.vi = &vi;
             a.address = &address;
             return written(a, n);
         },
         "08 00 01 00 00 00 07 08 00 02 00 00 00 20 00"},
        {"getSelfCalLastTemp_pargs",
         [](uint32_t* n) {
             // The nulls struct for this call has a single flag. Its 8 bytes come before vi.
             Nulls_qvTavrel_GetSelfCalLastTemp nulls;
             int32_t vi = 7;
             qvTavrelEP_getSelfCalLastTemp_pargs a;
             a.nulls = &nulls;
             a.vi = &vi;
             return written(a, n);
         },
         "0C 00 01 02 00 01 00 00 08 00 02 00 00 00 07 00"},
        {"writeFlashEEPROMBlock_pargs, three data bytes",
         [](uint32_t* n) {
             Nulls_qvTavrel_WriteFlashEEPROMBlock nulls;
             // Address 0x100 becomes 00 00 01 00. The data list has element type 03 and count 3.
             int32_t vi = 7, address = 0x100, size = 3;
             std::vector<int8_t> data = {1, 2, 3};
             qvTavrelEP_writeFlashEEPROMBlock_pargs a;
             a.nulls = &nulls;
             a.vi = &vi;
             a.address = &address;
             a.size = &size;
             a.data = &data;
             return written(a, n);
         },
         "0C 00 01 02 00 01 00 00 08 00 02 00 00 00 07 08 00 03 00 00 01 00 08 00 04 00 00 00 03"
         " 0F 00 05 03 00 00 00 03 01 02 03 00"},
        {"createAdvancedSequence_pargs, list<i32> and i16",
         [](uint32_t* n) {
             // This nulls struct has two flags (ids 1 and 2). The list<i32> has element type 08
             // and takes four bytes per id. setAsActiveSequence closes the fields as i16 field 6.
             Nulls_qvTavrel_CreateAdvancedSequence nulls;
             int32_t vi = 7, count = 2;
             std::string name = "s";
             std::vector<int32_t> ids = {1, 2};
             int16_t active = 1;
             qvTavrelEP_createAdvancedSequence_pargs a;
             a.nulls = &nulls;
             a.vi = &vi;
             a.sequenceName = &name;
             a.attributeIDCount = &count;
             a.attributeIDs = &ids;
             a.setAsActiveSequence = &active;
             return written(a, n);
         },
         "0C 00 01 02 00 01 00 02 00 02 00 00 08 00 02 00 00 00 07 0B 00 03 00 00 00 01 73"
         " 08 00 04 00 00 00 02 0F 00 05 08 00 00 00 02 00 00 00 01 00 00 00 02 06 00 06 00 01 00"},
        {"configureSourceMode_pargs (15 bytes)",
         [](uint32_t* n) {
             int32_t vi = 7, mode = 1;
             qvTavrelEP_configureSourceMode_pargs a;
             a.vi = &vi;
             a.sourceMode = &mode;
             return written(a, n);
         },
         "08 00 01 00 00 00 07 08 00 02 00 00 00 01 00"},
        {"setSequence_pargs (63 bytes)",
         [](uint32_t* n) {
             // 63 bytes: nulls with three flags 3 + 12 + 1 = 16, vi 7 (23), channel 8 (31), values
             // 3 + 1 + 4 + 8 = 16 (47), then the empty delays list still written as an 8-byte
             // header (55), size 7 (62), stop.
             Nulls_qvTavrel_SetSequence nulls;
             int32_t vi = 1, size = 1;
             std::string channel = "0";
             std::vector<double> values = {1.0}, delays;
             qvTavrelEP_setSequence_pargs a;
             a.nulls = &nulls;
             a.vi = &vi;
             a.channelName = &channel;
             a.values = &values;
             a.sourceDelays = &delays;
             a.size = &size;
             return written(a, n);
         },
         "0C 00 01 02 00 01 00 02 00 02 00 02 00 03 00 00 08 00 02 00 00 00 01 0B 00 03 00 00 00 01 30"
         " 0F 00 04 04 00 00 00 01 3F F0 00 00 00 00 00 00 0F 00 05 04 00 00 00 00"
         " 08 00 06 00 00 00 01 00"},
        {"getLastRetrievedMeasurement_pargs, reserved bytes",
         [](uint32_t* n) {
             // The empty channel name is written as a zero length with no bytes. The nulls struct
             // carries seven flags before vi.
             Nulls_qvTavrel_GetLastRetrievedMeasurement nulls;
             int32_t vi = 7;
             std::string channel;
             std::vector<int8_t> reserved = {5};
             qvTavrelEP_getLastRetrievedMeasurement_pargs a;
             a.nulls = &nulls;
             a.vi = &vi;
             a.channelName = &channel;
             a.reserved = &reserved;
             return written(a, n);
         },
         "0C 00 01 02 00 01 00 02 00 02 00 02 00 03 00 02 00 04 00 02 00 05 00 02 00 06 00"
         " 02 00 07 00 00 08 00 02 00 00 00 07 0B 00 03 00 00 00 00 0F 00 04 03 00 00 00 01 05 00"},
        {"getDeviceSessionState_result, flag set (30 bytes)",
         [](uint32_t* n) {
             // 30 bytes: field-0 header 3, then the state record (status header 3 + 15,
             // sessionState 7, stop 1 = 26), then the result's stop.
             qvTavrelEP_getDeviceSessionState_result r;
             r.success.sessionState = 1;
             r.__isset.success = true;
             return written(r, n);
         },
         "0C 00 00 0C 00 01 " + kNewStatus + " 08 00 02 00 00 00 01 00 00"},
        {"getDeviceSessionState_result, flag clear",
         [](uint32_t* n) {
             // sessionState is set, but __isset.success is not, so only the stop byte is written.
             qvTavrelEP_getDeviceSessionState_result r;
             r.success.sessionState = 1;
             return written(r, n);
         },
         "00"},
        {"abort_pargs (8 bytes)",
         [](uint32_t* n) {
             int32_t vi = 7;
             qvTavrelEP_abort_pargs a;
             a.vi = &vi;
             return written(a, n);
         },
         "08 00 01 00 00 00 07 00"},
        {"configurePowerLineFrequency_pargs (19 bytes)",
         [](uint32_t* n) {
             // 19 bytes: vi 7 + double field 11 + stop. 60.0 as an IEEE 754 double is 40 4E 00 00
             // 00 00 00 00.
             int32_t vi = 3;
             double frequency = 60.0;
             qvTavrelEP_configurePowerLineFrequency_pargs a;
             a.vi = &vi;
             a.powerLineFrequency = &frequency;
             return written(a, n);
         },
         "08 00 01 00 00 00 03 04 00 02 40 4E 00 00 00 00 00 00 00"},
        {"getTriggerStateByName_pargs, i16 trigger name",
         [](uint32_t* n) {
             // triggerName is an i16 (06 00 04 00 01), after the same three-flag nulls struct and
             // channel string used in setSequence.
             Nulls_qvTavrel_GetTriggerStateByName nulls;
             int32_t vi = 7;
             std::string channel = "0";
             int16_t trigger = 1;
             qvTavrelEP_getTriggerStateByName_pargs a;
             a.nulls = &nulls;
             a.vi = &vi;
             a.channelName = &channel;
             a.triggerName = &trigger;
             return written(a, n);
         },
         "0C 00 01 02 00 01 00 02 00 02 00 02 00 03 00 00 08 00 02 00 00 00 07"
         " 0B 00 03 00 00 00 01 30 06 00 04 00 01 00"},
        {"abort_result, flag clear",
         [](uint32_t* n) { return written(qvTavrelEP_abort_result(), n); }, "00"},
        {"abort_result, success code 0 (19 bytes)",
         [](uint32_t* n) {
             // Same layout and 19-byte length as the configureOutputResistance result.
             qvTavrelEP_abort_result r;
             r.__isset.success = true;
             return written(r, n);
         },
         "0C 00 00 " + kNewStatus + " 00"},
        {"unlockSession_pargs, nulls and vi only",
         [](uint32_t* n) {
             Nulls_qvTavrel_UnlockSession nulls;
             int32_t vi = 7;
             qvTavrelEP_unlockSession_pargs a;
             a.nulls = &nulls;
             a.vi = &vi;
             return written(a, n);
         },
         "0C 00 01 02 00 01 00 00 08 00 02 00 00 00 07 00"},
        {"exportAttributeConfigurationBuffer_pargs, size without a list",
         [](uint32_t* n) {
             // The size is written with no list field after it. The record goes straight from
             // field 3 to stop.
             Nulls_qvTavrel_ExportAttributeConfigurationBuffer nulls;
             int32_t vi = 7, size = 16;
             qvTavrelEP_exportAttributeConfigurationBuffer_pargs a;
             a.nulls = &nulls;
             a.vi = &vi;
             a.size = &size;
             return written(a, n);
         },
         "0C 00 01 02 00 01 00 00 08 00 02 00 00 00 07 08 00 03 00 00 00 10 00"},
        {"setAttributeViInt64_pargs, i64 value",
         [](uint32_t* n) {
             // The attribute 1250001 is 0x1312D1, so it is written as 00 13 12 D1. The i64 bytes
             // 01 to 08 come out in big-endian order.
             Nulls_qvTavrel_SetAttributeViInt64 nulls;
             int32_t vi = 7, attribute = 1250001;
             std::string channel;
             int64_t value = 0x0102030405060708;
             qvTavrelEP_setAttributeViInt64_pargs a;
             a.nulls = &nulls;
             a.vi = &vi;
             a.channelName = &channel;
             a.attribute = &attribute;
             a.value = &value;
             return written(a, n);
         },
         "0C 00 01 02 00 01 00 00 08 00 02 00 00 00 07 0B 00 03 00 00 00 00"
         " 08 00 04 00 13 12 D1 0A 00 05 01 02 03 04 05 06 07 08 00"},
    };
}

// Each row runs under its own trace label. The bytes are compared as canonical hex text, so a
// mismatch prints readable pairs. The count that write returned must equal the number of bytes
// produced.
void expectExamples(const std::vector<WriteExample>& examples)
{
    for (const auto& e : examples) {
        SCOPED_TRACE(e.what);
        uint32_t count = 0;
        std::string bytes = e.write(&count);
        EXPECT_EQ(toHex(bytes), canon(e.expected));
        EXPECT_EQ(count, bytes.size()) << "write reports the bytes it produced";
    }
}

}  // namespace

// Value records, including empty ones, with every field present in id order.
TEST(WireBytes, ValueRecordsWriteEveryFieldInIdOrder) { expectExamples(valueRecordExamples()); }

// Argument records built from pointers, and result records gated by __isset.success.
TEST(WireBytes, CallRecordsWriteTheirArgumentsAndResults) { expectExamples(callRecordExamples()); }

// What the client writes as _pargs the server reads as _args, field by field.
TEST(WireBytes, ArgumentBytesReadBackIntoTheServersRecord)
{
    {
        qvTavrelEP_configureOutputResistance_args a;
        // unread starts non-zero so that the check below shows readInto really stored the leftover
        // count. The 35 bytes are the configureOutputResistance_pargs example, read back in full.
        uint32_t unread = 1;
        EXPECT_EQ(readInto(a, hex("0C 00 01 02 00 01 00 00 08 00 02 00 00 00 07 0B 00 03 00 00 00 01 30"
                                  " 04 00 04 3F F8 00 00 00 00 00 00 00"),
                           &unread),
                  35u);
        EXPECT_EQ(unread, 0u);
        EXPECT_FALSE(a.nulls.channelName);
        // A false flag still counts as set, because field 1 was present on the wire.
        EXPECT_TRUE(a.nulls.__isset.channelName);
        EXPECT_EQ(a.vi, 7);
        EXPECT_EQ(a.channelName, "0");
        EXPECT_EQ(a.resistance, 1.5);
        EXPECT_TRUE(a.__isset.nulls && a.__isset.vi && a.__isset.channelName && a.__isset.resistance);
    }
    {
        // A null buffer travels as an empty list beside its flag and the caller's size.
        qvTavrelEP_importAttributeConfigurationBuffer_args a;
        // readInto's count is not checked here. The point is that the list arrives empty while the
        // size field keeps 16.
        readInto(a, hex("0C 00 01 02 00 01 01 00 08 00 02 00 00 00 07 08 00 03 00 00 00 10"
                        " 0F 00 04 03 00 00 00 00 00"));
        EXPECT_TRUE(a.nulls.configuration);
        EXPECT_EQ(a.size, 16);
        EXPECT_TRUE(a.configuration.empty());
        EXPECT_TRUE(a.__isset.configuration);
    }
    {
        // Two i32 fields, vi 5 and privilegeLevel 3, then stop.
        qvTavrelEP_requestPrivilege_args a;
        readInto(a, hex("08 00 01 00 00 00 05 08 00 02 00 00 00 03 00"));
        EXPECT_EQ(a.vi, 5);
        EXPECT_EQ(a.privilegeLevel, 3);
        EXPECT_TRUE(a.__isset.vi && a.__isset.privilegeLevel);
    }
    {
        qvTavrelEP_writeRegister_args a;
        // These are the writeRegister_pargs bytes. FF FF reads back as the i16 -1.
        readInto(a, hex("08 00 01 00 00 00 07 06 00 02 00 02 06 00 03 00 10 06 00 04 FF FF 00"));
        EXPECT_EQ(a.vi, 7);
        EXPECT_EQ(a.registerSize, 2);
        EXPECT_EQ(a.offset, 16);
        EXPECT_EQ(a.value, -1);
    }
    {
        qvTavrelEP_createAdvancedSequence_args a;
        // Unlike the write example, the first nulls flag here is 01 and the second is 00. This
        // checks that each flag is read into its own field.
        readInto(a, hex("0C 00 01 02 00 01 01 02 00 02 00 00 08 00 02 00 00 00 07 0B 00 03 00 00 00 01 73"
                        " 08 00 04 00 00 00 02 0F 00 05 08 00 00 00 02 00 00 00 01 00 00 00 02"
                        " 06 00 06 00 01 00"));
        EXPECT_TRUE(a.nulls.sequenceName);
        EXPECT_FALSE(a.nulls.attributeIDs);
        EXPECT_EQ(a.sequenceName, "s");
        EXPECT_EQ(a.attributeIDCount, 2);
        EXPECT_EQ(a.attributeIDs, (std::vector<int32_t>{1, 2}));
        EXPECT_EQ(a.setAsActiveSequence, 1);
    }
}

// What the server writes as _result the client reads as _presult, into the caller's record.
TEST(WireBytes, ResultBytesReadBackIntoTheCallersRecord)
{
    {
        RetStatus status;
        // The reply is read through the pointer into this caller-owned status, so the old code
        // must be replaced by the 0 on the wire.
        status.code = 5;  // the caller's old value, overwritten by the reply
        qvTavrelEP_configureOutputResistance_presult p;
        p.success = &status;
        // 19 bytes: field-0 header, a status of 15 bytes, and the result's stop.
        EXPECT_EQ(readInto(p, hex("0C 00 00 08 00 01 00 00 00 00 0B 00 02 00 00 00 00 00 00")), 19u);
        EXPECT_TRUE(p.__isset.success);
        EXPECT_EQ(status.code, 0);
        EXPECT_EQ(status.localizedTextDescription, "");
    }
    {
        Ret_qvTavrel_GetDeviceSessionState state;
        qvTavrelEP_getDeviceSessionState_presult p;
        p.success = &state;
        // The inner status carries code FF FF FF FE, which reads as -2, and text "e" (65).
        readInto(p, hex("0C 00 00 0C 00 01 08 00 01 FF FF FF FE 0B 00 02 00 00 00 01 65 00"
                        " 08 00 02 00 00 00 01 00 00"));
        EXPECT_TRUE(p.__isset.success);
        EXPECT_EQ(state.status.code, -2);
        EXPECT_EQ(state.status.localizedTextDescription, "e");
        EXPECT_EQ(state.sessionState, 1);
    }
    {
        RetRegisterClientSession registration;
        qvTavrelEP_registerClientSession_presult p;
        p.success = &registration;
        // stolenClientID arrives as 00 00 00 00, so it reads back as zero.
        readInto(p, hex("0C 00 00 0C 00 01 " + kNewStatus + " 08 00 02 00 00 00 04 08 00 03 00 00 00 00 00 00"));
        EXPECT_EQ(registration.clientID, 4);
        EXPECT_EQ(registration.stolenClientID, 0);
    }
}
