// Checks of the hand-written record table itself: that it holds every record and method of the
// service with the shapes the service is documented to have, and that it reproduces the
// documented wire bytes. A transcription slip in the table fails here rather than being blamed on
// the generated code.

#include "record_table.h"
#include "recording_protocol.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <set>

using namespace wirecheck;

namespace {

// Every helper and test here reads the one table that RecordTable::standard() returns, never a
// freshly parsed copy.
const RecordTable& table() { return RecordTable::standard(); }

// rfind starting at position 0 can only match at index 0, so this is a pure prefix test that never
// searches the rest of s; an empty prefix matches every string.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Linear search of the argument list by name, giving the first match or null; the tests use the
// pointer both as a presence flag (added up through its bool conversion) and to read a field's id
// and type.
const FieldSpec* argument(const MethodSpec& method, const std::string& name) {
    for (const FieldSpec& field : method.args)
        if (field.name == name) return &field;
    return nullptr;
}

std::string upperFirst(std::string s) {
    // The cast to unsigned char keeps std::toupper defined for bytes above 0x7F; only the first
    // character changes, e.g. "measure" becomes "Measure".
    s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    return s;
}

// The driver function name that a method's records carry.
std::string functionPart(const MethodSpec& method) {
    // These two names keep their spelling after the prefix, with no capitalisation.
    if (method.name == "self_test" || method.name == "revision_query") return "qvTavrel_" + method.name;
    // A "gv" method drops those two letters and takes the GV_ prefix, e.g. "gvFoo" gives
    // "GV_qvTavrel_Foo".
    if (startsWith(method.name, "gv")) return "GV_qvTavrel_" + method.name.substr(2);
    // Every other method gets its first letter raised, e.g. "measure" gives "qvTavrel_Measure",
    // which the Nulls_ and Ret_ record names must then carry.
    return "qvTavrel_" + upperFirst(method.name);
}

// Two uppercase hex digits per byte, separated by single spaces, the spelling of the expected byte
// strings below; bytes 0x0B 0x00 give "0B 00", and an empty input gives "".
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        // High nibble first; c is unsigned char, so the shift has no sign extension.
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Returns a mutable reference so an example can overwrite a default in place; a name that is
// absent throws instead of adding a field, so a misspelt field fails the test instead of silently
// changing the encoding.
Value& at(Value& record, const std::string& name) {
    for (Value::Field& field : record.fields)
        if (field.name == name) return field.value;
    throw std::runtime_error("no field " + name + " in " + record.record);
}

// Builds a list<byte> from raw bytes.
Value byteList(const std::string& bytes) {
    Value list;
    list.wire = Wire::List;
    list.element = Wire::Byte;
    for (unsigned char c : bytes) {
        Value item;
        item.wire = Wire::Byte;
        // Each byte is stored as a signed int8, so bytes above 0x7F become negative, e.g. 0xFF
        // becomes -1.
        item.integer = static_cast<int8_t>(c);
        list.items.push_back(item);
    }
    return list;
}

// populated=false, so every field is zero, false or empty: the "new ..." state the examples start
// from.
Value newRecord(const std::string& name) { return ValueMaker(table(), false).makeRecord(name); }

// Finds the method by name and builds its "_pargs" struct with default values; throws when no
// method has that name.
Value newArguments(const std::string& method) {
    for (const MethodSpec& m : table().methods())
        if (m.name == method) return ValueMaker(table(), false).makeRecord(table().argumentRecord(m, "_pargs"));
    throw std::runtime_error("no method " + method);
}

// Same lookup, building the reply struct: field 0 "success" when the method has a result, no field
// otherwise.
Value newResult(const std::string& method) {
    for (const MethodSpec& m : table().methods())
        if (m.name == method) return ValueMaker(table(), false).makeRecord(table().resultRecord(m));
    throw std::runtime_error("no method " + method);
}

}  // namespace

TEST(RecordTable, HoldsEveryRecordAndMethodOfTheService) {
    ASSERT_EQ(table().methods().size(), 138u);
    ASSERT_EQ(table().records().size(), 160u);
    std::map<std::string, int> kinds;
    // A record outside the four prefix families counts under its own name, so the expected map
    // also pins down that exactly RetStatus and RetRegisterClientSession stand alone.
    for (const RecordSpec& record : table().records()) {
        if (startsWith(record.name, "Nulls_GV_qvTavrel_")) ++kinds["Nulls_GV"];
        else if (startsWith(record.name, "Nulls_qvTavrel_")) ++kinds["Nulls"];
        else if (startsWith(record.name, "Ret_GV_qvTavrel_")) ++kinds["Ret_GV"];
        else if (startsWith(record.name, "Ret_qvTavrel_")) ++kinds["Ret"];
        else ++kinds[record.name];
    }
    // 103 + 2 + 51 + 2 + 1 + 1 = 160, the record total asserted above, so no record escapes the
    // grouping.
    EXPECT_EQ(kinds, (std::map<std::string, int>{{"Nulls", 103}, {"Nulls_GV", 2}, {"Ret", 51}, {"Ret_GV", 2},
                                                 {"RetStatus", 1}, {"RetRegisterClientSession", 1}}));
    // parse rejects places out of order, so the first and last entries are the methods of the
    // lowest and highest place.
    EXPECT_EQ(table().methods().front().name, "pingServer");
    EXPECT_EQ(table().methods().back().name, "configurePulseVoltageLevelRange");
}

TEST(RecordTable, MethodShapesAddUpToTheServiceTotals) {
    int withNulls = 0, withVi = 0, withChannel = 0, withTerminal = 0, i16Args = 0, listArgs = 0, boolArgs = 0;
    std::set<std::string> methodsWithLists, i64Args;
    std::map<std::string, int> successKinds;
    size_t widest = 0;
    for (const MethodSpec& method : table().methods()) {
        // Each bool adds one per method that has such an argument, counting methods rather than
        // fields.
        withNulls += argument(method, "nulls") != nullptr;
        withVi += argument(method, "vi") != nullptr;
        withChannel += argument(method, "channelName") != nullptr;
        withTerminal += argument(method, "inputTerminal") != nullptr;
        // The widest argument list, nulls included.
        widest = std::max(widest, method.args.size());
        for (const FieldSpec& field : method.args) {
            i16Args += field.type.wire == Wire::I16;
            boolArgs += field.type.wire == Wire::Bool;
            if (field.type.wire == Wire::I64) i64Args.insert(method.name + "." + field.name);
            if (field.type.wire == Wire::List) {
                ++listArgs;
                methodsWithLists.insert(method.name);
            }
        }
        const std::string& s = method.success;
        // Success records are grouped like the records above; the expected counts 83 + 51 + 2 + 1
        // + 1 add up to the 138 methods.
        ++successKinds[s.empty() ? "none" : startsWith(s, "Ret_GV_") ? "Ret_GV" : startsWith(s, "Ret_qvTavrel_") ? "Ret" : s];
    }
    // 105 methods with flags equals the 103 + 2 Nulls records, consistent with each flag record
    // being used by exactly one method, which the next test checks.
    EXPECT_EQ(withNulls, 105);
    EXPECT_EQ(withVi, 135);
    EXPECT_EQ(withChannel, 70);
    EXPECT_EQ(withTerminal, 5);
    EXPECT_EQ(i16Args, 14);
    EXPECT_EQ(boolArgs, 0);
    EXPECT_EQ(i64Args, (std::set<std::string>{"setAttributeViInt64.value"}));
    // Six list arguments spread over five methods, so one of the named methods takes two lists.
    EXPECT_EQ(listArgs, 6);
    EXPECT_EQ(methodsWithLists, (std::set<std::string>{"importAttributeConfigurationBuffer", "createAdvancedSequence",
                                                       "writeFlashEEPROMBlock", "getLastRetrievedMeasurement", "setSequence"}));
    EXPECT_EQ(widest, 6u);
    EXPECT_EQ(successKinds, (std::map<std::string, int>{{"RetStatus", 83}, {"Ret", 51}, {"Ret_GV", 2},
                                                        {"RetRegisterClientSession", 1}, {"none", 1}}));
}

TEST(RecordTable, RecordsAreNamedAfterTheirMethodAndUsedOnce) {
    std::map<std::string, int> uses;
    for (const MethodSpec& method : table().methods()) {
        SCOPED_TRACE(method.name);
        // Methods in places 1 to 3 carry neither flags nor a vi handle and are left out of the
        // naming rules.
        if (method.place <= 3) {
            EXPECT_EQ(argument(method, "nulls"), nullptr);
            EXPECT_EQ(argument(method, "vi"), nullptr);
            continue;
        }
        const FieldSpec* nulls = argument(method, "nulls");
        if (nulls) {
            EXPECT_EQ(nulls->id, 1);
            EXPECT_EQ(nulls->type.record, "Nulls_" + functionPart(method));
            ++uses[nulls->type.record];
        }
        const FieldSpec* vi = argument(method, "vi");
        ASSERT_NE(vi, nullptr);
        // vi directly follows the flags: id 2 when a nulls struct takes id 1, otherwise id 1
        // itself.
        EXPECT_EQ(vi->id, nulls ? 2 : 1);
        EXPECT_EQ(vi->type.wire, Wire::I32);
        // Apart from nulls, no argument may be a struct.
        for (const FieldSpec& field : method.args)
            if (field.name != "nulls") {
                EXPECT_NE(field.type.wire, Wire::Struct) << field.name;
            }
        // For places above 3, the success record is either the method's own Ret_ record or the
        // shared RetStatus; with the totals above, this forces the "none" and
        // RetRegisterClientSession methods into places 1 to 3.
        if (startsWith(method.success, "Ret_")) {
            EXPECT_EQ(method.success, "Ret_" + functionPart(method));
            ++uses[method.success];
        } else {
            EXPECT_EQ(method.success, "RetStatus");
        }
    }
    // Second pass: uses[] defaults to 0, so a flag or output record that no method references
    // fails with a count of 0, and one shared by two methods fails with 2.
    for (const RecordSpec& record : table().records()) {
        SCOPED_TRACE(record.name);
        if (startsWith(record.name, "Nulls_")) {
            EXPECT_EQ(uses[record.name], 1);
            // A flag record holds bool fields only.
            for (const FieldSpec& field : record.fields) EXPECT_EQ(field.type.wire, Wire::Bool) << field.name;
        } else if (startsWith(record.name, "Ret_")) {
            EXPECT_EQ(uses[record.name], 1);
            // Reads fields[0] without a size check, so every Ret_ record must have at least its
            // status field; the later outputs must be plain values, neither bool nor struct.
            EXPECT_EQ(record.fields[0].name, "status");
            EXPECT_EQ(record.fields[0].type.record, "RetStatus");
            for (size_t i = 1; i < record.fields.size(); ++i) {
                EXPECT_NE(record.fields[i].type.wire, Wire::Bool) << record.fields[i].name;
                EXPECT_NE(record.fields[i].type.wire, Wire::Struct) << record.fields[i].name;
            }
        }
    }
}

// A null-flag record has one flag per pointer parameter of the driver function: the text and
// array inputs that the call carries, then the outputs that the reply carries (the buffer-size
// answer returnSizeOnNullArray is no parameter), except that GetLastRetrievedMeasurement takes its
// reserved input pointer last.
TEST(RecordTable, NullFlagsFollowThePointerParameters) {
    // The expected flag list comes from three sources in this order: the string and list arguments
    // as declared, then the Ret_ outputs after status, then getLastRetrievedMeasurement's reserved
    // argument.
    for (const MethodSpec& method : table().methods()) {
        if (method.place <= 3) continue;
        SCOPED_TRACE(method.name);
        std::vector<std::string> expected;
        bool reservedLast = false;
        for (const FieldSpec& field : method.args) {
            // Only text and array arguments are pointers; numeric arguments get no flag.
            if (field.type.wire != Wire::String && field.type.wire != Wire::List) continue;
            if (method.name == "getLastRetrievedMeasurement" && field.name == "reserved") reservedLast = true;
            else expected.push_back(field.name);
        }
        if (startsWith(method.success, "Ret_"))
            for (size_t i = 1; i < table().record(method.success)->fields.size(); ++i) {
                const std::string& name = table().record(method.success)->fields[i].name;
                if (name != "returnSizeOnNullArray") expected.push_back(name);
            }
        if (reservedLast) expected.push_back("reserved");
        std::vector<std::string> flags;
        // A method without a nulls argument leaves flags empty, so it must also have no string or
        // list argument and no output.
        if (const FieldSpec* nulls = argument(method, "nulls"))
            for (const FieldSpec& field : table().record(nulls->type.record)->fields) flags.push_back(field.name);
        EXPECT_EQ(flags, expected);
    }
}

// The byte examples that the service's documentation gives, built from the table with the
// documented values and encoded in the binary protocol.
TEST(RecordTable, ReproducesTheDocumentedBytes) {
    // build is a function, so each example makes its value fresh from the table when it runs.
    struct Example {
        const char* what;
        std::function<Value()> build;
        const char* bytes;
    };
    const std::vector<Example> examples = {
        {"new RetStatus", [] { return newRecord("RetStatus"); }, "08 00 01 00 00 00 00 0B 00 02 00 00 00 00 00"},
        {"ConfigureOutputResistance flags, channelName null",
         [] {
             Value v = newRecord("Nulls_qvTavrel_ConfigureOutputResistance");
             // Flags are bools held in the integer member; 1 marks that pointer parameter as null,
             // and every other flag stays 0.
             at(v, "channelName").integer = 1;
             return v;
         },
         "02 00 01 01 00"},
        {"Measure flags, measurement null",
         [] {
             Value v = newRecord("Nulls_qvTavrel_Measure");
             at(v, "measurement").integer = 1;
             return v;
         },
         "02 00 01 00 02 00 02 01 00"},
        {"new GetSelfCalLastDateAndTime flags", [] { return newRecord("Nulls_qvTavrel_GetSelfCalLastDateAndTime"); },
         "02 00 01 00 02 00 02 00 02 00 03 00 02 00 04 00 02 00 05 00 00"},
        {"new GetLastRetrievedMeasurement flags", [] { return newRecord("Nulls_qvTavrel_GetLastRetrievedMeasurement"); },
         "02 00 01 00 02 00 02 00 02 00 03 00 02 00 04 00 02 00 05 00 02 00 06 00 02 00 07 00 00"},
        {"new GetLastRetrievedMeasurement outputs", [] { return newRecord("Ret_qvTavrel_GetLastRetrievedMeasurement"); },
         "0C 00 01 08 00 01 00 00 00 00 0B 00 02 00 00 00 00 00 0F 00 02 04 00 00 00 00 0F 00 03 04 00 00 00 00 "
         "0F 00 04 06 00 00 00 00 0F 00 05 0A 00 00 00 00 0F 00 06 08 00 00 00 00 00"},
        {"new GetChannelName outputs", [] { return newRecord("Ret_qvTavrel_GetChannelName"); },
         "0C 00 01 08 00 01 00 00 00 00 0B 00 02 00 00 00 00 00 0F 00 02 03 00 00 00 00 08 00 03 00 00 00 00 00"},
        {"new GetCalUserDefinedInfo outputs", [] { return newRecord("Ret_qvTavrel_GetCalUserDefinedInfo"); },
         "0C 00 01 08 00 01 00 00 00 00 0B 00 02 00 00 00 00 00 0B 00 02 00 00 00 00 00"},
        {"pingServer call", [] { return newArguments("pingServer"); }, "00"},
        {"registerClientSession call",
         [] {
             Value v = newArguments("registerClientSession");
             at(v, "devGUID").text = "ab";
             at(v, "processID").integer = 300;
             return v;
         },
         "0B 00 01 00 00 00 02 61 62 08 00 02 00 00 01 2C 00"},
        {"configureOutputResistance call",
         [] {
             Value v = newArguments("configureOutputResistance");
             at(v, "vi").integer = 7;
             at(v, "channelName").text = "0";
             at(v, "resistance").real = 1.5;
             return v;
         },
         "0C 00 01 02 00 01 00 00 08 00 02 00 00 00 07 0B 00 03 00 00 00 01 30 04 00 04 3F F8 00 00 00 00 00 00 00"},
        {"configureOutputResistance reply",
         [] { return newResult("configureOutputResistance"); },
         "0C 00 00 08 00 01 00 00 00 00 0B 00 02 00 00 00 00 00 00"},
        {"writeRegister call",
         [] {
             Value v = newArguments("writeRegister");
             at(v, "vi").integer = 7;
             at(v, "registerSize").integer = 2;
             at(v, "offset").integer = 16;
             at(v, "value").integer = -1;
             return v;
         },
         "08 00 01 00 00 00 07 06 00 02 00 02 06 00 03 00 10 06 00 04 FF FF 00"},
        {"importAttributeConfigurationBuffer call",
         [] {
             Value v = newArguments("importAttributeConfigurationBuffer");
             at(v, "vi").integer = 7;
             at(v, "size").integer = 3;
             // Assigning through the reference replaces the default empty list with a whole value,
             // element type included.
             at(v, "configuration") = byteList("ABC");
             return v;
         },
         "0C 00 01 02 00 01 00 00 08 00 02 00 00 00 07 08 00 03 00 00 00 03 0F 00 04 03 00 00 00 03 41 42 43 00"},
        {"createAdvancedSequenceStep call",
         [] {
             Value v = newArguments("createAdvancedSequenceStep");
             at(v, "vi").integer = 7;
             at(v, "setAsActiveStep").integer = 1;
             return v;
         },
         "08 00 01 00 00 00 07 06 00 02 00 01 00"},
        {"eraseFlashEEPROMSector call",
         [] {
             Value v = newArguments("eraseFlashEEPROMSector");
             at(v, "vi").integer = 7;
             at(v, "address").integer = 32;
             return v;
         },
         "08 00 01 00 00 00 07 08 00 02 00 00 00 20 00"},
        {"getSelfCalLastTemp call",
         [] {
             Value v = newArguments("getSelfCalLastTemp");
             at(v, "vi").integer = 7;
             return v;
         },
         "0C 00 01 02 00 01 00 00 08 00 02 00 00 00 07 00"},
        {"configureSourceMode call",
         [] {
             Value v = newArguments("configureSourceMode");
             at(v, "vi").integer = 7;
             at(v, "sourceMode").integer = 1;
             return v;
         },
         "08 00 01 00 00 00 07 08 00 02 00 00 00 01 00"},
        {"setSequence call",
         [] {
             Value v = newArguments("setSequence");
             at(v, "vi").integer = 1;
             at(v, "channelName").text = "0";
             Value one;
             one.wire = Wire::Double;
             one.real = 1.0;
             // Pushes into the existing list, which keeps the list's element type from the table;
             // the size field is set separately, because the table treats it as an ordinary value
             // that is not tied to the list length.
             at(v, "values").items.push_back(one);
             at(v, "size").integer = 1;
             return v;
         },
         "0C 00 01 02 00 01 00 02 00 02 00 02 00 03 00 00 08 00 02 00 00 00 01 0B 00 03 00 00 00 01 30 "
         "0F 00 04 04 00 00 00 01 3F F0 00 00 00 00 00 00 0F 00 05 04 00 00 00 00 08 00 06 00 00 00 01 00"},
        {"getDeviceSessionState reply",
         [] {
             Value v = newResult("getDeviceSessionState");
             // The reply's success field is itself a struct, so the outer at() is applied once
             // more to reach its field.
             at(at(v, "success"), "sessionState").integer = 1;
             return v;
         },
         "0C 00 00 0C 00 01 08 00 01 00 00 00 00 0B 00 02 00 00 00 00 00 08 00 02 00 00 00 01 00 00"},
        {"abort call",
         [] {
             Value v = newArguments("abort");
             at(v, "vi").integer = 7;
             return v;
         },
         "08 00 01 00 00 00 07 00"},
        {"configurePowerLineFrequency call",
         [] {
             Value v = newArguments("configurePowerLineFrequency");
             at(v, "vi").integer = 3;
             at(v, "powerLineFrequency").real = 60.0;
             return v;
         },
         "08 00 01 00 00 00 03 04 00 02 40 4E 00 00 00 00 00 00 00"},
        {"getTriggerStateByName triggerName 1",
         [] {
             Value v = newArguments("getTriggerStateByName");
             at(v, "triggerName").integer = 1;
             // Copying v first keeps the record name and wire type; only the fourth field (index
             // 3) then remains, so the expected bytes hold that one field followed by the stop
             // byte. The struct must have at least four fields.
             Value only = v;
             only.fields = {v.fields[3]};
             return only;
         },
         "06 00 04 00 01 00"},
    };
    for (const Example& example : examples) {
        SCOPED_TRACE(example.what);
        // Compares hex text, so a failure prints both byte strings in readable form.
        EXPECT_EQ(hex(encodeToBytes(example.build())), example.bytes);
    }
}

// The recording protocol must tell apart every call that a generated record could make: a write
// through the wrong writer has to show in the log.
TEST(RecordingProtocol, LogsEveryWriteDistinctly) {
    using namespace apache::thrift::protocol;
    RecordingProtocol p;
    // The sequence id 5 does not appear anywhere in the expected log.
    p.writeMessageBegin("m", T_CALL, 5);
    p.writeStructBegin("S");
    p.writeFieldBegin("f", T_LIST, 3);
    p.writeListBegin(T_BYTE, 2);
    p.writeByte(65);
    p.writeByte(-1);
    p.writeListEnd();
    p.writeFieldEnd();
    // The negative field id is logged as given.
    p.writeFieldBegin("g", T_STRING, -2);
    // The expected line shows the quote escaped with a backslash and the newline as \x0a.
    p.writeBinary("a\"\n");
    p.writeFieldEnd();
    // Scalar writes outside any field still log, at the current depth.
    p.writeBool(true);
    p.writeI16(-3);
    p.writeI32(4);
    p.writeI64(5);
    p.writeDouble(0.1);
    p.writeString("x");
    p.writeSetBegin(T_I32, 0);
    p.writeSetEnd();
    p.writeMapBegin(T_I32, T_STRING, 0);
    p.writeMapEnd();
    p.writeFieldStop();
    p.writeStructEnd();
    p.writeMessageEnd();
    // One end more than the begins: it logs at column 0 with "unbalanced" instead of taking the
    // depth below zero.
    p.writeStructEnd();
    const std::vector<std::string> expected = {
        "message m call",
        "  struct S",
        "    field f list 3",
        "      list byte 2",
        "        byte 65",
        "        byte -1",
        "      end list",
        "    end field",
        "    field g string -2",
        "      binary \"a\\\"\\x0a\"",
        "    end field",
        "    bool 1",
        "    i16 -3",
        "    i32 4",
        "    i64 5",
        "    double 0.10000000000000001",
        "    string \"x\"",
        "    set i32 0",
        "    end set",
        "    map i32 string 0",
        "    end map",
        "    stop",
        "  end struct",
        "end message",
        "unbalanced end struct",
    };
    EXPECT_EQ(p.takeLog(), expected);
    // takeLog hands over the log and leaves it empty.
    EXPECT_TRUE(p.log().empty());
}

TEST(RecordTable, RefusesMalformedTables) {
    // Each case pairs a table text with a substring that the error message must contain; the two
    // unknown-record cases expect no "line N:" prefix.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"record A: 1 x i32, 3 y i32\n", "line 1: field 'y' has id 3, expected 2"},
        {"record A: 1 x int\n", "A.x names unknown record int"},
        {"record A: 1 x 9lives\n", "line 1: unknown type '9lives'"},
        {"record A: 1 x list<B>\n", "line 1: unknown list element type"},
        {"record A: 1 x i32\nrecord A: 1 y i32\n", "line 2: record A twice"},
        {"method 2 m() -> none\n", "line 1: method m in place 2, expected 1"},
        {"method 1 m(1 a i32) -> Missing\n", "m success names unknown record Missing"},
        {"struct A {}\n", "line 1: neither a record nor a method"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        try {
            RecordTable::parse(c.first);
            // Reached only if parse returns; an exception of another type than runtime_error
            // escapes the loop and gtest reports it as a failure.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            // A substring search, so the rest of the message may be worded freely.
            EXPECT_NE(std::string(e.what()).find(c.second), std::string::npos) << e.what();
        }
    }
}
