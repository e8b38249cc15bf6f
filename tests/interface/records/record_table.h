// The expected wire layout of the service's records (wire_records.table), and what follows from
// it: a value for every field of a record, those values encoded in the binary protocol, and the
// sequence of protocol writes that a correct generated record makes for them.
//
// The generated code is compared against this table only; nothing here is derived from the
// interface definition.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace apache { namespace thrift { namespace protocol { class TProtocol; } } }

namespace wirecheck {

// Thrift wire type codes.
enum class Wire : int8_t {
    Stop = 0,
    Bool = 2,
    Byte = 3,
    Double = 4,
    I16 = 6,
    I32 = 8,
    I64 = 10,
    String = 11,
    Struct = 12,
    Map = 13,
    Set = 14,
    List = 15,
};

// "bool", "i32", "struct" ... as the table and the write logs spell them; "type<N>" otherwise.
std::string wireName(int code);

struct TypeRef {
    Wire wire = Wire::Stop;
    Wire element = Wire::Stop;  // the element type of a list
    std::string record;         // the record of a struct field
};

struct FieldSpec {
    int16_t id = 0;
    std::string name;
    TypeRef type;
};

struct RecordSpec {
    std::string name;
    std::vector<FieldSpec> fields;
};

struct MethodSpec {
    int place = 0;
    std::string name;
    std::vector<FieldSpec> args;
    std::string success;  // empty: the method has no result (pingServer)
};

class RecordTable {
public:
    // Parses the table; throws std::runtime_error naming the line of the first error (a malformed
    // line, an unknown type or record, ids out of sequence, places out of order, duplicates).
    static RecordTable parse(const std::string& text);
    static RecordTable load(const std::string& path);
    // The table of this folder.
    static const RecordTable& standard();

    const std::vector<RecordSpec>& records() const { return records_; }
    const std::vector<MethodSpec>& methods() const { return methods_; }
    // Null when the table has no such record.
    const RecordSpec* record(const std::string& name) const;

    // The argument struct of a method under its generated name "qvTavrelEP_<m><suffix>", suffix
    // "_args" or "_pargs"; and its reply struct "qvTavrelEP_<m>_result" (field 0 success, or no
    // field for a method without result).
    RecordSpec argumentRecord(const MethodSpec& method, const std::string& suffix) const;
    RecordSpec resultRecord(const MethodSpec& method) const;

private:
    std::vector<RecordSpec> records_;
    std::vector<MethodSpec> methods_;
};

// A value of some wire type; a struct holds its fields, a list its elements.
struct Value {
    Wire wire = Wire::Stop;
    int64_t integer = 0;  // bool, byte, i16, i32, i64
    double real = 0;      // double
    std::string text;     // string
    std::string record;   // struct: the record name written with writeStructBegin
    struct Field;
    std::vector<Field> fields;  // struct
    Wire element = Wire::Stop;  // list
    std::vector<Value> items;   // list

    const Value* field(const std::string& name) const;
};

struct Value::Field {
    int16_t id;
    std::string name;
    Value value;
};

// Makes the values of records: either the state of a new record (zero, false, empty) or, when
// populated, a distinct non-default value for every field and two elements in every list, drawn
// from one running counter so that no two fields of one call carry the same number.
class ValueMaker {
public:
    ValueMaker(const RecordTable& table, bool populated) : table_(table), populated_(populated) {}

    Value make(const TypeRef& type);
    Value makeRecord(const RecordSpec& record);
    Value makeRecord(const std::string& name);

private:
    Value makeScalar(Wire wire);

    const RecordTable& table_;
    bool populated_;
    int counter_ = 0;
};

// Writes a value with the protocol's writers (a struct with its fields in the order held).
void encode(const Value& value, apache::thrift::protocol::TProtocol& out);
// The value written as the body of a message in the binary protocol.
std::string encodeToBytes(const Value& value);
std::string encodeMessageToBytes(const std::string& name, int messageType, int32_t seqid, const Value& body);

// The write log (see RecordingProtocol) that writing the value produces.
std::vector<std::string> expectedWrites(const Value& value);
std::vector<std::string> expectedMessage(const std::string& name, int messageType, const Value& body);

// Text of the first difference between an expected and an actual write log, with the record and
// field path where it occurs and the lines around it; empty when both are equal.
std::string describeDifference(const std::vector<std::string>& expected, const std::vector<std::string>& actual);

}  // namespace wirecheck
