// The client exports of the typed attribute methods, end to end (see export_group.h for how the
// driver's calls are observed). The setters are control methods, the getters read methods; the
// getters read back what the setters put into the simulated instrument's attributes.
#include "tests/qvtavrelRemote/client/export_group.h"

#include "platform/standins/qvtavrel_64/qvsim_qvtavrel.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qvtest::expectBuffer;
using qvtest::expectOutput;
using qvtest::ExportCall;
using qvtest::Privilege;

class TypedAttributeExports : public qvtest::ExportGroup {};

// The result expected when the server refuses a negative text size. Those rows expect an empty
// driver trace, because the driver is never called.
const ViStatus kInvalidValue = static_cast<ViStatus>(0xBFFA0010u);
// The result the driver gives for kUnknownAttribute, both from a setter and from the getters that
// name that attribute.
const ViStatus kInvalidAttribute = static_cast<ViStatus>(0xBFFA0017u);
// An attribute number that lies beside the known attributes but is not one of them; in the traces
// the known attributes run from 1150001 to 1150012.
const ViInt32 kUnknownAttribute = 1159999;
// Wider than 32 bits: 0x123 * 2^32 + 0x456789AB = 1250999896491, the number in the expected trace.
// A value cut to 32 bits on the way would show up in that trace and in the read-back.
const ViInt64 kRecordCount = 0x123456789ABLL;
// The top bit is set. The trace expects 2147483649, so the handle must travel as an unsigned
// 32-bit value and never be sign-extended.
const ViSession kResourceSession = 0x80000001u;

// Each row gives a label, the client call, the driver call the server is expected to make ("vi=S"
// for the session), the expected result and, for the getters, Privilege::read; every row without
// that argument is a setter.
TEST_F(TypedAttributeExports, TypedAttributeExportsReachTheirDriverFunctions) {
    // 11 characters. With its NUL it needs 12 bytes, which is the answer every size query and
    // short buffer below expects.
    const std::string model = "TAVREL-4200";
    // The order of the rows matters. The getter rows read back what the setter rows above them
    // stored in the simulated instrument, so no getter may move ahead of the setter it depends on.
    const std::vector<ExportCall> table = {
        {"int32 on a channel",
         [](ViSession vi) {
             // A negative int32 must reach the driver unchanged; the getter row for the same
             // channel and attribute expects -5 back.
             return qvTavrelRemote_SetAttributeViInt32(vi, "1", QVTAVREL_ATTR_CURRENT_LIMIT_BEHAVIOR, -5);
         },
         "qvTavrel_SetAttributeViInt32(vi=S, channelName=\"1\", attribute=1150007, value=-5)", 0},
        {"int32, null channel",
         [](ViSession vi) { return qvTavrelRemote_SetAttributeViInt32(vi, nullptr, QVTAVREL_ATTR_SOURCE_MODE, 3); },
         "qvTavrel_SetAttributeViInt32(vi=S, channelName=NULL, attribute=1150008, value=3)", 0},
        {"int32, an attribute the driver does not know",
         [](ViSession vi) { return qvTavrelRemote_SetAttributeViInt32(vi, "", kUnknownAttribute, 1); },
         "qvTavrel_SetAttributeViInt32(vi=S, channelName=\"\", attribute=1159999, value=1)", kInvalidAttribute},
        {"int64, empty channel",
         [](ViSession vi) {
             // The empty channel name is traced as "" and not as NULL. The server keeps the two
             // apart in both directions.
             return qvTavrelRemote_SetAttributeViInt64(vi, "", QVTAVREL_ATTR_MEASURE_RECORD_COUNT, kRecordCount);
         },
         "qvTavrel_SetAttributeViInt64(vi=S, channelName=\"\", attribute=1150011, value=1250999896491)", 0},
        {"real64 on a channel",
         [](ViSession vi) { return qvTavrelRemote_SetAttributeViReal64(vi, "0", QVTAVREL_ATTR_VOLTAGE_LEVEL, 2.5); },
         "qvTavrel_SetAttributeViReal64(vi=S, channelName=\"0\", attribute=1150001, value=2.5)", 0},
        {"real64, null channel",
         [](ViSession vi) {
             // 60.5 has a fraction, so a value rounded or cast to an integer would show in the
             // trace. The real64 getter with options reads it back.
             return qvTavrelRemote_SetAttributeViReal64(vi, nullptr, QVTAVREL_ATTR_POWER_LINE_FREQUENCY, 60.5);
         },
         "qvTavrel_SetAttributeViReal64(vi=S, channelName=NULL, attribute=1150009, value=60.5)", 0},
        {"boolean 2",
         [](ViSession vi) { return qvTavrelRemote_SetAttributeViBoolean(vi, "0", QVTAVREL_ATTR_OUTPUT_ENABLED, 2); },
         "qvTavrel_SetAttributeViBoolean(vi=S, channelName=\"0\", attribute=1150005, value=2)", 0},
        {"boolean 0xFFFF",
         [](ViSession vi) {
             // Booleans other than 0 and 1 (2 and 0xFFFF) pass through unchanged rather than being
             // turned into 1. They are stored per channel ("0" and "1") and read back as they are.
             return qvTavrelRemote_SetAttributeViBoolean(vi, "1", QVTAVREL_ATTR_OUTPUT_ENABLED, 0xFFFF);
         },
         "qvTavrel_SetAttributeViBoolean(vi=S, channelName=\"1\", attribute=1150005, value=65535)", 0},
        {"session, all 32 bits",
         [](ViSession vi) {
             // This value is stored as the attribute and is not used as a session. The two session
             // getters expect it back bit for bit.
             return qvTavrelRemote_SetAttributeViSession(vi, "", QVTAVREL_ATTR_IO_RESOURCE_SESSION, kResourceSession);
         },
         "qvTavrel_SetAttributeViSession(vi=S, channelName=\"\", attribute=1150012, value=2147483649)", 0},
        {"string, null value",
         [](ViSession vi) {
             // A null value is traced as NULL, apart from the empty text in the next row, so null
             // and "" must stay distinct on the wire.
             return qvTavrelRemote_SetAttributeViString(vi, "", QVTAVREL_ATTR_INSTRUMENT_MODEL, nullptr);
         },
         "qvTavrel_SetAttributeViString(vi=S, channelName=\"\", attribute=1150010, value=NULL)", 0},
        {"string, empty value",
         [](ViSession vi) { return qvTavrelRemote_SetAttributeViString(vi, "", QVTAVREL_ATTR_INSTRUMENT_MODEL, ""); },
         "qvTavrel_SetAttributeViString(vi=S, channelName=\"\", attribute=1150010, value=\"\")", 0},
        {"string of 11 characters, null channel",
         [](ViSession vi) {
             // This is the last write of the model attribute. Every string getter below reads
             // these 11 characters.
             return qvTavrelRemote_SetAttributeViString(vi, nullptr, QVTAVREL_ATTR_INSTRUMENT_MODEL, "TAVREL-4200");
         },
         "qvTavrel_SetAttributeViString(vi=S, channelName=NULL, attribute=1150010, value=\"TAVREL-4200\")", 0},
        // The getters read back what the setters above put in.
        {"int32 on a channel",
         [](ViSession vi) {
             // The seed value (7) differs from the expected -5, so a getter that leaves the output
             // alone fails the row.
             return expectOutput<ViInt32>(7, -5, [&](ViInt32* value) {
                 return qvTavrelRemote_GetAttributeViInt32(vi, "1", QVTAVREL_ATTR_CURRENT_LIMIT_BEHAVIOR, value);
             });
         },
         "qvTavrel_GetAttributeViInt32(vi=S, channelName=\"1\", attribute=1150007, value=ptr)", 0, Privilege::read},
        {"int32, null channel",
         [](ViSession vi) {
             return expectOutput<ViInt32>(7, 3, [&](ViInt32* value) {
                 return qvTavrelRemote_GetAttributeViInt32(vi, nullptr, QVTAVREL_ATTR_SOURCE_MODE, value);
             });
         },
         "qvTavrel_GetAttributeViInt32(vi=S, channelName=NULL, attribute=1150008, value=ptr)", 0, Privilege::read},
        {"int32, null output",
         [](ViSession vi) {
             // A null output pointer still reaches the driver, traced as value=NULL, and the call
             // returns 0 without anything being written.
             return qvTavrelRemote_GetAttributeViInt32(vi, "0", QVTAVREL_ATTR_CURRENT_LIMIT_BEHAVIOR, nullptr);
         },
         "qvTavrel_GetAttributeViInt32(vi=S, channelName=\"0\", attribute=1150007, value=NULL)", 0, Privilege::read},
        {"int64, empty channel",
         [](ViSession vi) {
             // The seed -1 differs from kRecordCount in both of its 32-bit halves, so a read that
             // fills only one half shows.
             return expectOutput<ViInt64>(-1, kRecordCount, [&](ViInt64* value) {
                 return qvTavrelRemote_GetAttributeViInt64(vi, "", QVTAVREL_ATTR_MEASURE_RECORD_COUNT, value);
             });
         },
         "qvTavrel_GetAttributeViInt64(vi=S, channelName=\"\", attribute=1150011, value=ptr)", 0, Privilege::read},
        {"real64 on a channel",
         [](ViSession vi) {
             // The value that the real64 setter on channel "0" stored is read back on that same
             // channel.
             return expectOutput<ViReal64>(-1, 2.5, [&](ViReal64* value) {
                 return qvTavrelRemote_GetAttributeViReal64(vi, "0", QVTAVREL_ATTR_VOLTAGE_LEVEL, value);
             });
         },
         "qvTavrel_GetAttributeViReal64(vi=S, channelName=\"0\", attribute=1150001, value=ptr)", 0, Privilege::read},
        // The driver fails without writing: the reply's 0 still reaches the caller's output.
        {"real64, an attribute the driver does not know",
         [](ViSession vi) {
             // The expectation is 0, not the seed -1. The server's reply carries 0 for the
             // unwritten value, and the client copies it into the output even though the result is
             // an error.
             return expectOutput<ViReal64>(-1, 0, [&](ViReal64* value) {
                 return qvTavrelRemote_GetAttributeViReal64(vi, "", kUnknownAttribute, value);
             });
         },
         "qvTavrel_GetAttributeViReal64(vi=S, channelName=\"\", attribute=1159999, value=ptr)",
         kInvalidAttribute, Privilege::read},
        {"boolean 2",
         [](ViSession vi) {
             // Read back from channel "0", where the setter stored 2. Channel "1" holds 0xFFFF, so
             // a mix-up between channels shows.
             return expectOutput<ViBoolean>(0, 2, [&](ViBoolean* value) {
                 return qvTavrelRemote_GetAttributeViBoolean(vi, "0", QVTAVREL_ATTR_OUTPUT_ENABLED, value);
             });
         },
         "qvTavrel_GetAttributeViBoolean(vi=S, channelName=\"0\", attribute=1150005, value=ptr)", 0, Privilege::read},
        {"boolean 0xFFFF",
         [](ViSession vi) {
             return expectOutput<ViBoolean>(0, 0xFFFF, [&](ViBoolean* value) {
                 return qvTavrelRemote_GetAttributeViBoolean(vi, "1", QVTAVREL_ATTR_OUTPUT_ENABLED, value);
             });
         },
         "qvTavrel_GetAttributeViBoolean(vi=S, channelName=\"1\", attribute=1150005, value=ptr)", 0, Privilege::read},
        {"session, all 32 bits",
         [](ViSession vi) {
             // The seed 7 differs from kResourceSession. Read-back must keep the top bit, just as
             // the setter did.
             return expectOutput<ViSession>(7, kResourceSession, [&](ViSession* value) {
                 return qvTavrelRemote_GetAttributeViSession(vi, "", QVTAVREL_ATTR_IO_RESOURCE_SESSION, value);
             });
         },
         "qvTavrel_GetAttributeViSession(vi=S, channelName=\"\", attribute=1150012, value=ptr)", 0, Privilege::read},
        {"with options: boolean",
         [](ViSession vi) {
             return expectOutput<ViBoolean>(0, 0xFFFF, [&](ViBoolean* value) {
                 // The getters with options trace "attributeId" where the plain getters trace
                 // "attribute". The retrieval modes (4, -2, 9, 1, 0, 5) pass unchanged, the
                 // negative ones too.
                 return qvTavrelRemote_GetAttributeWithOptionsViBoolean(vi, "1", QVTAVREL_ATTR_OUTPUT_ENABLED, 4,
                                                                        value);
             });
         },
         "qvTavrel_GetAttributeWithOptionsViBoolean(vi=S, channelName=\"1\", attributeId=1150005, retrievalMode=4, "
         "value=ptr)",
         0, Privilege::read},
        {"with options: int32, null channel",
         [](ViSession vi) {
             // A null channel reads the value that the setter with a null channel stored (3).
             return expectOutput<ViInt32>(7, 3, [&](ViInt32* value) {
                 return qvTavrelRemote_GetAttributeWithOptionsViInt32(vi, nullptr, QVTAVREL_ATTR_SOURCE_MODE, -2,
                                                                      value);
             });
         },
         "qvTavrel_GetAttributeWithOptionsViInt32(vi=S, channelName=NULL, attributeId=1150008, retrievalMode=-2, "
         "value=ptr)",
         0, Privilege::read},
        {"with options: int64",
         [](ViSession vi) {
             return expectOutput<ViInt64>(-1, kRecordCount, [&](ViInt64* value) {
                 return qvTavrelRemote_GetAttributeWithOptionsViInt64(vi, "", QVTAVREL_ATTR_MEASURE_RECORD_COUNT, 9,
                                                                      value);
             });
         },
         "qvTavrel_GetAttributeWithOptionsViInt64(vi=S, channelName=\"\", attributeId=1150011, retrievalMode=9, "
         "value=ptr)",
         0, Privilege::read},
        {"with options: real64",
         [](ViSession vi) {
             return expectOutput<ViReal64>(-1, 60.5, [&](ViReal64* value) {
                 return qvTavrelRemote_GetAttributeWithOptionsViReal64(vi, "", QVTAVREL_ATTR_POWER_LINE_FREQUENCY, 1,
                                                                       value);
             });
         },
         "qvTavrel_GetAttributeWithOptionsViReal64(vi=S, channelName=\"\", attributeId=1150009, retrievalMode=1, "
         "value=ptr)",
         0, Privilege::read},
        {"with options: session, null output",
         [](ViSession vi) {
             // The session getter with options and a null output behaves like the plain one: it
             // reaches the driver with value=NULL and returns 0.
             return qvTavrelRemote_GetAttributeWithOptionsViSession(vi, "", QVTAVREL_ATTR_IO_RESOURCE_SESSION, 0,
                                                                    nullptr);
         },
         "qvTavrel_GetAttributeWithOptionsViSession(vi=S, channelName=\"\", attributeId=1150012, retrievalMode=0, "
         "value=NULL)",
         0, Privilege::read},
        {"with options: session",
         [](ViSession vi) {
             return expectOutput<ViSession>(7, kResourceSession, [&](ViSession* value) {
                 return qvTavrelRemote_GetAttributeWithOptionsViSession(vi, "", QVTAVREL_ATTR_IO_RESOURCE_SESSION, 5,
                                                                        value);
             });
         },
         "qvTavrel_GetAttributeWithOptionsViSession(vi=S, channelName=\"\", attributeId=1150012, retrievalMode=5, "
         "value=ptr)",
         0, Privilege::read},
        // Text: size 0 with a null buffer asks for the size the text needs, NUL included.
        {"string size", [](ViSession vi) {
             // The answer is 12: the 11 characters of the model plus the NUL.
             return qvTavrelRemote_GetAttributeViString(vi, "", QVTAVREL_ATTR_INSTRUMENT_MODEL, 0, nullptr);
         },
         "qvTavrel_GetAttributeViString(vi=S, channelName=\"\", attribute=1150010, bufSize=0, value=NULL)",
         12, Privilege::read},
        {"string size 0 with a buffer",
         [](ViSession vi) {
             // With bufSize 0 and a buffer, nothing is written, so the buffer keeps its "xx", and
             // the result is 0 rather than the needed size.
             return expectBuffer("xx", [&](ViChar* value) {
                 return qvTavrelRemote_GetAttributeViString(vi, "", QVTAVREL_ATTR_INSTRUMENT_MODEL, 0, value);
             });
         },
         "qvTavrel_GetAttributeViString(vi=S, channelName=\"\", attribute=1150010, bufSize=0, value=ptr)",
         0, Privilege::read},
        // A short buffer holds the driver's bytes; its answer, the size needed, is a warning.
        {"string into 5 bytes, null channel",
         [](ViSession vi) {
             // 5 bytes: "TAVR" and its NUL fill them. The two bytes after stay 'x', and the result
             // is 12, the size needed.
             return expectBuffer(std::string("TAVR\0xx", 7), [&](ViChar* value) {
                 return qvTavrelRemote_GetAttributeViString(vi, nullptr, QVTAVREL_ATTR_INSTRUMENT_MODEL, 5, value);
             });
         },
         "qvTavrel_GetAttributeViString(vi=S, channelName=NULL, attribute=1150010, bufSize=5, value=ptr)",
         12, Privilege::read},
        // The whole buffer the caller sized is written, never a byte beyond it.
        {"string into 256 bytes",
         [model](ViSession vi) {
             // 11 characters, then 256 - 11 = 245 NULs up to the caller's size. The "xxxx" past
             // byte 256 must stay untouched.
             return expectBuffer(model + std::string(256 - model.size(), '\0') + "xxxx", [&](ViChar* value) {
                 return qvTavrelRemote_GetAttributeViString(vi, "", QVTAVREL_ATTR_INSTRUMENT_MODEL, 256, value);
             });
         },
         "qvTavrel_GetAttributeViString(vi=S, channelName=\"\", attribute=1150010, bufSize=256, value=ptr)",
         0, Privilege::read},
        // A size with a null buffer is no size query: the result is the driver's status.
        {"string size 10, null buffer",
         [](ViSession vi) {
             // The driver gets bufSize 10 with a null buffer and answers 12, which passes through
             // as the result.
             return qvTavrelRemote_GetAttributeViString(vi, "", QVTAVREL_ATTR_INSTRUMENT_MODEL, 10, nullptr);
         },
         "qvTavrel_GetAttributeViString(vi=S, channelName=\"\", attribute=1150010, bufSize=10, value=NULL)",
         12, Privilege::read},
        // The driver's failure to a size query travels as its answer, and is the result.
        {"string size of an attribute the driver does not know",
         [](ViSession vi) { return qvTavrelRemote_GetAttributeViString(vi, "", kUnknownAttribute, 0, nullptr); },
         "qvTavrel_GetAttributeViString(vi=S, channelName=\"\", attribute=1159999, bufSize=0, value=NULL)",
         kInvalidAttribute, Privilege::read},
        // A negative size travels unchanged; the server refuses it before the driver is called.
        {"string, negative size",
         [](ViSession vi) {
             // The empty trace means the driver was never called. The buffer keeps all four 'x'
             // bytes and the result is kInvalidValue.
             return expectBuffer("xxxx", [&](ViChar* value) {
                 return qvTavrelRemote_GetAttributeViString(vi, "", QVTAVREL_ATTR_INSTRUMENT_MODEL, -1, value);
             });
         },
         "", kInvalidValue, Privilege::read},
        {"with options: string size",
         [](ViSession vi) {
             // This is the size query for the getter with options. The retrieval mode does not
             // change the answer, which is again 12.
             return qvTavrelRemote_GetAttributeWithOptionsViString(vi, nullptr, QVTAVREL_ATTR_INSTRUMENT_MODEL, 3, 0,
                                                                   nullptr);
         },
         "qvTavrel_GetAttributeWithOptionsViString(vi=S, channelName=NULL, attributeId=1150010, retrievalMode=3, "
         "bufSize=0, value=NULL)",
         12, Privilege::read},
        {"with options: string into 12 bytes",
         [model](ViSession vi) {
             // bufSize 12 fits exactly: 11 characters and the NUL. The thirteenth byte stays 'x',
             // and the result is 0 because nothing was cut short.
             return expectBuffer(model + std::string("\0x", 2), [&](ViChar* value) {
                 return qvTavrelRemote_GetAttributeWithOptionsViString(vi, "", QVTAVREL_ATTR_INSTRUMENT_MODEL, -6, 12,
                                                                       value);
             });
         },
         "qvTavrel_GetAttributeWithOptionsViString(vi=S, channelName=\"\", attributeId=1150010, retrievalMode=-6, "
         "bufSize=12, value=ptr)",
         0, Privilege::read},
        {"with options: string, negative size",
         [](ViSession vi) {
             return expectBuffer("x", [&](ViChar* value) {
                 // A negative size is refused for the getter with options too, before the driver
                 // is called, and nothing is written.
                 return qvTavrelRemote_GetAttributeWithOptionsViString(vi, "", QVTAVREL_ATTR_INSTRUMENT_MODEL, 0, -12,
                                                                       value);
             });
         },
         "", kInvalidValue, Privilege::read},
    };
    // The fixture runs every row and checks its result, its trace and, for getters, its output.
    runGroup(table);
}

// The driver's answer to a short buffer, the size the text needs, is a warning: returned, and kept
// with its own code as the session's error information.
TEST_F(TypedAttributeExports, AShortTextBufferLeavesTheNeededSizeAsTheSessionsWarning) {
    // Five bytes, as in the table's short-buffer row: room for "TAVR" and the NUL.
    char value[5];
    // The warning 12 is the return value here, with no error code in its place.
    EXPECT_EQ(12, qvTavrelRemote_GetAttributeViString(vi_, "", QVTAVREL_ATTR_INSTRUMENT_MODEL, 5, value));
    // Only works because the 5 bytes end in the NUL that the driver wrote; a buffer without it
    // would read past the array.
    EXPECT_EQ(std::string("TAVR"), value);
    ViStatus code = 0;
    char description[2048] = "";
    // GetError itself succeeds. The session's recorded code is the short-buffer warning, and the
    // description is printed only when the check fails.
    EXPECT_EQ(0, qvTavrelRemote_GetError(vi_, &code, sizeof description, description));
    EXPECT_EQ(12, code) << description;
}

}  // namespace
