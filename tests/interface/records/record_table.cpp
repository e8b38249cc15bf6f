/*
 * Parses a line-based text table of records and numbered methods into RecordSpec and MethodSpec
 * lists, checking ordering, duplicates and record references once the whole text is read.
 * ValueMaker turns those specs into Value trees, either empty or filled from a running counter,
 * and resolves record names through the table it holds. encode walks a Value onto any Thrift
 * TProtocol, so the same tree yields real binary-protocol bytes through a memory buffer or a log
 * of writes through RecordingProtocol. describeDifference then compares an expected log with an
 * actual one and reports where they first part.
 */
#include "record_table.h"

#include "recording_protocol.h"

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

namespace wirecheck {

namespace {

// Built once on first use; the same names serve plain field types and list element types, so lists
// can hold only scalars.
const std::map<std::string, Wire>& scalarTypes() {
    static const std::map<std::string, Wire> types = {
        {"bool", Wire::Bool},     {"byte", Wire::Byte}, {"i16", Wire::I16},       {"i32", Wire::I32},
        {"i64", Wire::I64},       {"double", Wire::Double}, {"string", Wire::String},
    };
    return types;
}

// Carriage returns count as blanks so files with CRLF endings parse like LF ones; an all-blank
// string gives the empty string.
std::string trim(const std::string& s) {
    const auto begin = s.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return std::string();
    const auto end = s.find_last_not_of(" \t\r");
    return s.substr(begin, end - begin + 1);
}

// Empty pieces are kept, so "a,,b" gives three parts with an empty middle one, and an empty input
// gives one empty part.
std::vector<std::string> split(const std::string& s, const std::string& separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = s.find(separator, start);
        parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + separator.size();
    }
}

// A leading letter or underscore, then only letters, digits or underscores: "_x1" passes, "1x" and
// "" fail.
bool isIdentifier(const std::string& s) {
    if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// Marks errors about a single table line, so parse can catch exactly these and add the line
// number.
struct LineError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Tried in order: scalar name, then list<scalar>, then any identifier as a struct name; a struct
// name is not looked up here, so records may be named before they are defined and are checked at
// the end of parse.
TypeRef parseType(const std::string& text) {
    TypeRef type;
    const auto scalar = scalarTypes().find(text);
    if (scalar != scalarTypes().end()) {
        type.wire = scalar->second;
        return type;
    }
    if (text.rfind("list<", 0) == 0 && text.back() == '>') {
        // Strips "list<" and ">": for "list<i32>" (9 chars) this takes 3 chars from index 5,
        // giving "i32"; nested lists fail as an unknown element.
        const auto element = scalarTypes().find(text.substr(5, text.size() - 6));
        if (element == scalarTypes().end()) throw LineError("unknown list element type in '" + text + "'");
        type.wire = Wire::List;
        type.element = element->second;
        return type;
    }
    if (!isIdentifier(text)) throw LineError("unknown type '" + text + "'");
    type.wire = Wire::Struct;
    type.record = text;
    return type;
}

// "<id> <name> <type>, ..." with ids 1, 2, ... in order; empty text gives no field.
std::vector<FieldSpec> parseFields(const std::string& text) {
    std::vector<FieldSpec> fields;
    if (trim(text).empty()) return fields;
    for (const std::string& part : split(text, ",")) {
        std::istringstream in(trim(part));
        std::string id, name, type, extra;
        // Each comma-separated part must hold exactly three tokens; a fourth token makes it
        // malformed.
        if (!(in >> id >> name >> type) || (in >> extra)) throw LineError("malformed field '" + trim(part) + "'");
        FieldSpec field;
        try {
            // stoi throws on text with no leading number, which is reported as a malformed id.
            field.id = static_cast<int16_t>(std::stoi(id));
        } catch (const std::exception&) {
            throw LineError("malformed field id '" + id + "'");
        }
        // Ids must run 1, 2, 3 in listed order, so a first field written with id 2 is rejected
        // with "expected 1".
        if (field.id != static_cast<int16_t>(fields.size() + 1))
            throw LineError("field '" + name + "' has id " + id + ", expected " + std::to_string(fields.size() + 1));
        if (!isIdentifier(name)) throw LineError("malformed field name '" + name + "'");
        // Names are compared against every earlier field, so a repeat anywhere in the list fails.
        for (const FieldSpec& other : fields)
            if (other.name == name) throw LineError("field '" + name + "' twice");
        field.name = name;
        field.type = parseType(type);
        fields.push_back(field);
    }
    return fields;
}

}  // namespace

// Names follow Thrift's type codes; any other code prints as its number, so 7 gives "type<7>".
std::string wireName(int code) {
    switch (code) {
    case 0: return "stop";
    case 2: return "bool";
    case 3: return "byte";
    case 4: return "double";
    case 6: return "i16";
    case 8: return "i32";
    case 10: return "i64";
    case 11: return "string";
    case 12: return "struct";
    case 13: return "map";
    case 14: return "set";
    case 15: return "list";
    default: return "type<" + std::to_string(code) + ">";
    }
}

// Blank lines and lines starting with '#' are skipped; every other line must be "record NAME:
// fields" or "method PLACE NAME(args) -> RESULT".
RecordTable RecordTable::parse(const std::string& text) {
    RecordTable table;
    std::set<std::string> recordNames, methodNames;
    std::istringstream in(text);
    std::string raw;
    int lineNumber = 0;
    while (std::getline(in, raw)) {
        ++lineNumber;
        const std::string line = trim(raw);
        if (line.empty() || line[0] == '#') continue;
        try {
            if (line.rfind("record ", 0) == 0) {
                const size_t colon = line.find(':');
                if (colon == std::string::npos) throw LineError("record without ':'");
                RecordSpec record;
                // Takes the text after "record " (7 chars) up to the first colon as the name.
                record.name = trim(line.substr(7, colon - 7));
                if (!isIdentifier(record.name)) throw LineError("malformed record name '" + record.name + "'");
                // The same set later serves the reference check, so it must hold every record
                // name.
                if (!recordNames.insert(record.name).second) throw LineError("record " + record.name + " twice");
                record.fields = parseFields(line.substr(colon + 1));
                // Records need at least one field, whereas a method's argument list may be empty.
                if (record.fields.empty()) throw LineError("record " + record.name + " without fields");
                table.records_.push_back(record);
            } else if (line.rfind("method ", 0) == 0) {
                const size_t open = line.find('(');
                // The last ')' and the last "->" are used, and the arrow must come after the
                // closing parenthesis so the result name follows the arguments.
                const size_t close = line.rfind(')');
                const size_t arrow = line.rfind("->");
                if (open == std::string::npos || close == std::string::npos || arrow == std::string::npos || close < open ||
                    arrow < close)
                    throw LineError("malformed method line");
                // The text between "method " and '(' must be exactly a place number and a name.
                std::istringstream head(line.substr(7, open - 7));
                MethodSpec method;
                std::string extra;
                if (!(head >> method.place >> method.name) || (head >> extra)) throw LineError("malformed method head");
                // Places must run 1, 2, 3 in file order, like field ids.
                if (method.place != static_cast<int>(table.methods_.size() + 1))
                    throw LineError("method " + method.name + " in place " + std::to_string(method.place) + ", expected " +
                                    std::to_string(table.methods_.size() + 1));
                if (!isIdentifier(method.name)) throw LineError("malformed method name '" + method.name + "'");
                if (!methodNames.insert(method.name).second) throw LineError("method " + method.name + " twice");
                method.args = parseFields(line.substr(open + 1, close - open - 1));
                method.success = trim(line.substr(arrow + 2));
                // "none" means the method has no success record and is stored as an empty name.
                if (method.success == "none") method.success.clear();
                else if (!isIdentifier(method.success)) throw LineError("malformed success record '" + method.success + "'");
                table.methods_.push_back(method);
            } else {
                throw LineError("neither a record nor a method");
            }
        } catch (const LineError& e) {
            // Only LineError is caught here, and it is rethrown with the 1-based line number
            // counted over all lines, blank and comment lines included.
            throw std::runtime_error("record table line " + std::to_string(lineNumber) + ": " + e.what());
        }
    }
    // Every record that a field or a method names must be in the table.
    auto check = [&](const std::string& where, const std::string& record) {
        if (!recordNames.count(record)) throw std::runtime_error("record table: " + where + " names unknown record " + record);
    };
    // Runs after every line is read, so a record or method may refer to a record defined further
    // down.
    for (const RecordSpec& record : table.records_)
        for (const FieldSpec& field : record.fields)
            if (field.type.wire == Wire::Struct) check(record.name + "." + field.name, field.type.record);
    for (const MethodSpec& method : table.methods_) {
        for (const FieldSpec& field : method.args)
            if (field.type.wire == Wire::Struct) check(method.name + "." + field.name, field.type.record);
        if (!method.success.empty()) check(method.name + " success", method.success);
    }
    return table;
}

// Read whole in binary mode; any CR left at line ends is removed by trim in parse.
RecordTable RecordTable::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open record table " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str());
}

const RecordTable& RecordTable::standard() {
    // A function-local static loads on the first call only; if loading throws, the next call tries
    // again.
    static const RecordTable table = load(std::string(QV_SOURCE_DIR) + "/tests/interface/records/wire_records.table");
    return table;
}

// Linear search; the pointer points into records_ and is null when no record has that name.
const RecordSpec* RecordTable::record(const std::string& name) const {
    for (const RecordSpec& record : records_)
        if (record.name == name) return &record;
    return nullptr;
}

RecordSpec RecordTable::argumentRecord(const MethodSpec& method, const std::string& suffix) const {
    // The fields are the method's arguments unchanged, under the fixed prefix plus the method name
    // and the caller's suffix.
    return RecordSpec{"qvTavrelEP_" + method.name + suffix, method.args};
}

RecordSpec RecordTable::resultRecord(const MethodSpec& method) const {
    // A method without a success record gets a result record with no fields; otherwise there is a
    // single field, id 0, named "success".
    RecordSpec result{"qvTavrelEP_" + method.name + "_result", {}};
    if (!method.success.empty()) {
        FieldSpec success;
        success.id = 0;
        success.name = "success";
        success.type.wire = Wire::Struct;
        success.type.record = method.success;
        result.fields.push_back(success);
    }
    return result;
}

// Returns the first field with that name, or null.
const Value* Value::field(const std::string& name) const {
    for (const Field& f : fields)
        if (f.name == name) return &f.value;
    return nullptr;
}

Value ValueMaker::makeScalar(Wire wire) {
    Value value;
    value.wire = wire;
    // An unpopulated maker returns only the wire tag and leaves the counter untouched.
    if (!populated_) return value;
    // Every populated scalar takes the next counter value, so values differ across a tree: the
    // third scalar made as I32 is 100003, as Byte it is 'A' + 3, that is 'D', and as Double 3.25.
    const int n = ++counter_;
    switch (wire) {
    case Wire::Bool: value.integer = 1; break;
    case Wire::Byte: value.integer = 'A' + n % 26; break;
    case Wire::I16: value.integer = 100 + n; break;
    case Wire::I32: value.integer = 100000 + n; break;
    case Wire::I64: value.integer = 10000000000LL + n; break;  // beyond 32 bits
    case Wire::Double: value.real = n + 0.25; break;
    case Wire::String: value.text = "text" + std::to_string(n); break;
    default: break;
    }
    return value;
}

Value ValueMaker::make(const TypeRef& type) {
    if (type.wire == Wire::Struct) return makeRecord(type.record);
    // Scalars and structs go to their own makers; only lists are built here.
    if (type.wire != Wire::List) return makeScalar(type.wire);
    Value list;
    list.wire = Wire::List;
    list.element = type.element;
    if (populated_)
        for (int i = 0; i < 2; ++i) list.items.push_back(makeScalar(type.element));
    return list;
}

Value ValueMaker::makeRecord(const RecordSpec& record) {
    Value value;
    value.wire = Wire::Struct;
    value.record = record.name;
    // Fields come out in spec order with their spec ids, each built recursively through make.
    for (const FieldSpec& field : record.fields) value.fields.push_back(Value::Field{field.id, field.name, make(field.type)});
    return value;
}

Value ValueMaker::makeRecord(const std::string& name) {
    const RecordSpec* record = table_.record(name);
    // A missing name throws instead of yielding an empty struct.
    if (!record) throw std::runtime_error("no record " + name + " in the record table");
    return makeRecord(*record);
}

void encode(const Value& value, apache::thrift::protocol::TProtocol& out) {
    using apache::thrift::protocol::TType;
    switch (value.wire) {
    case Wire::Bool: out.writeBool(value.integer != 0); break;
    case Wire::Byte: out.writeByte(static_cast<int8_t>(value.integer)); break;
    case Wire::I16: out.writeI16(static_cast<int16_t>(value.integer)); break;
    case Wire::I32: out.writeI32(static_cast<int32_t>(value.integer)); break;
    case Wire::I64: out.writeI64(value.integer); break;
    case Wire::Double: out.writeDouble(value.real); break;
    case Wire::String: out.writeString(value.text); break;
    case Wire::List:
        // The element type goes out by casting the Wire value straight to TType, as do the field
        // types below.
        out.writeListBegin(static_cast<TType>(value.element), static_cast<uint32_t>(value.items.size()));
        for (const Value& item : value.items) encode(item, out);
        out.writeListEnd();
        break;
    case Wire::Struct:
        out.writeStructBegin(value.record.c_str());
        // Each field header takes its type code from the value's own wire tag, then the body is
        // written, and a stop marker closes the struct after the last field.
        for (const Value::Field& field : value.fields) {
            out.writeFieldBegin(field.name.c_str(), static_cast<TType>(field.value.wire), field.id);
            encode(field.value, out);
            out.writeFieldEnd();
        }
        out.writeFieldStop();
        out.writeStructEnd();
        break;
    // Wire tags with no case here, such as map or set, throw instead of writing anything.
    default: throw std::logic_error("cannot encode wire type " + wireName(static_cast<int>(value.wire)));
    }
}

std::string encodeToBytes(const Value& value) {
    // A fresh buffer per call, so the result holds only this value's bytes.
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    apache::thrift::protocol::TBinaryProtocol protocol(buffer);
    encode(value, protocol);
    return buffer->getBufferAsString();
}

std::string encodeMessageToBytes(const std::string& name, int messageType, int32_t seqid, const Value& body) {
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    apache::thrift::protocol::TBinaryProtocol protocol(buffer);
    // Header, then the body struct, then the message end, in the order the binary protocol
    // expects.
    protocol.writeMessageBegin(name, static_cast<apache::thrift::protocol::TMessageType>(messageType), seqid);
    encode(body, protocol);
    protocol.writeMessageEnd();
    return buffer->getBufferAsString();
}

std::vector<std::string> expectedWrites(const Value& value) {
    RecordingProtocol recorder;
    // The same encode path as for bytes, so the log mirrors the calls that produce them.
    encode(value, recorder);
    return recorder.takeLog();
}

std::vector<std::string> expectedMessage(const std::string& name, int messageType, const Value& body) {
    RecordingProtocol recorder;
    // The sequence id is fixed at 0 in the expected log.
    recorder.writeMessageBegin(name, static_cast<apache::thrift::protocol::TMessageType>(messageType), 0);
    encode(body, recorder);
    recorder.writeMessageEnd();
    return recorder.takeLog();
}

std::string describeDifference(const std::vector<std::string>& expected, const std::vector<std::string>& actual) {
    size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
    // Identical logs give an empty string; otherwise at is the first differing index, or the
    // length of the shorter log if one is a prefix of the other.
    if (at == expected.size() && at == actual.size()) return std::string();

    // Where the difference is: the messages, structs, fields and lists open at that line.
    std::vector<std::string> path;
    // Replays the matching prefix: "end " lines close the latest open scope, and opening lines
    // push their first two words.
    for (size_t i = 0; i < at; ++i) {
        const std::string line = trim(expected[i]);
        if (line.rfind("end ", 0) == 0) {
            if (!path.empty()) path.pop_back();
        } else if (line.rfind("message ", 0) == 0 || line.rfind("struct ", 0) == 0 || line.rfind("field ", 0) == 0 ||
                   line.rfind("list ", 0) == 0) {
            path.push_back(line.substr(0, line.find(' ', line.find(' ') + 1)));
        }
    }
    std::ostringstream out;
    out << "first difference at write " << at + 1 << " in:";
    for (const std::string& step : path) out << " > " << step;
    out << "\n";
    // Shows up to three lines before and three after the difference: at 5 this prints indexes 2
    // through 8.
    const size_t from = at >= 3 ? at - 3 : 0;
    auto show = [&](const char* title, const std::vector<std::string>& lines) {
        out << title << "\n";
        for (size_t i = from; i < std::min(lines.size(), at + 4); ++i) out << (i == at ? " >> " : "    ") << lines[i] << "\n";
        // Marks the log that ran out before the difference point.
        if (at >= lines.size()) out << " >> (nothing more)\n";
    };
    show("expected:", expected);
    show("actual:", actual);
    return out.str();
}

}  // namespace wirecheck
