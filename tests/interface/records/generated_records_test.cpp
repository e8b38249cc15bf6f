// The code generated from interface/qvTavrelEP.thrift, compared with the hand-written record table
// (wire_records.table) through a recording protocol:
// - every argument record and every reply record of every method, new and holding the table's
//   values, writes the struct names, field names, wire types, ids, list element types and values
//   that the table gives, nested null-flag, output and status records included;
// - the generated concurrent client writes each call under its method name as a call message with
//   the table's fields, and reads a reply of the table's layout into the method's success record;
// - the service interface declares the 138 operations in the service order, and no other;
// - no field is required and no method declares an exception.
// A definition that differs from the table in any of these shows as a failure naming the method,
// the record and the field.

#include "record_table.h"
#include "recording_protocol.h"

#include "interface/qvTavrelEP.h"

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

using namespace wirecheck;
namespace qv = qvTavrelThriftInterface;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TMemoryBuffer;

// The service's methods in service order; the test checks that this list and the table agree, the
// list only serves to reach the generated names.
#define QV_SERVICE_METHODS(X) \
    X(pingServer) X(registerClientSession) X(unregisterClientSession) X(configureOutputResistance) \
    X(measureMultiple) X(parseChannelCount) X(lockSession) X(setAttributeViSession) X(fetchMultiple) \
    X(waitForEvent) X(disable) X(importAttributeConfigurationBuffer) X(commit) X(writeRegister) \
    X(configurePulseBiasVoltageLimit) X(gvMeasureMultipleWithCompliance) X(configureCurrentLevelRange) \
    X(configureDigitalEdgeMeasureTrigger) X(createAdvancedSequenceStep) X(configureOutputRange) \
    X(writeDefaultCalValues) X(attributeWasSetByUser) X(getAttributeFlags) X(exportSignal) X(configureSense) \
    X(getAttributeViInt64) X(configurePulseCurrentLimit) X(setAttributeViInt32) X(configureOVP) \
    X(createAdvancedSequence) X(clearInterchangeWarnings) X(getNextInterchangeWarning) X(disableSourceTrigger) \
    X(configureAutoZero) X(resetDevice) X(configurePulseVoltageLevel) X(configureCurrentLevel) \
    X(configureDigitalEdgeSourceTrigger) X(configureVoltageLevelRange) \
    X(configureDigitalEdgeSequenceAdvanceTrigger) X(enableSequenceInstructionCapturing) X(disablePulseTrigger) \
    X(configureVoltageLimitRange) X(measureMultipleWithCompliance) X(readRegister) X(getSelfCalLastTemp) \
    X(disableStartTrigger) X(deleteAdvancedSequence) X(writeFlashEEPROMBlock) \
    X(getAttributeWithOptionsViBoolean) X(getSelfCalLastDateAndTime) X(eraseFlashEEPROMSector) \
    X(readFlashEEPROMBlock) X(configurePulseBiasVoltageLevel) X(getAttributeWithOptionsViString) \
    X(configureApertureTime) X(self_test) X(getAttributeViBoolean) X(queryMaxCurrentLimit) \
    X(configureCurrentLimitRange) X(readCurrentTemperature) X(getTriggerState) \
    X(getAttributeWithOptionsViInt32) X(changeExtCalPassword) X(getExtCalLastTemp) \
    X(configurePulseBiasCurrentLimit) X(measure) X(queryMaxVoltageLevel) X(configurePulseVoltageLimitRange) \
    X(configurePulseVoltageLimit) X(setCalUserDefinedInfo) X(getSequenceStep) \
    X(configureDigitalEdgeStartTrigger) X(restoreAttributes) X(getCalUserDefinedInfo) \
    X(getExtCalLastDateAndTime) X(queryOutputState) X(getExtCalRecommendedInterval) X(reset) \
    X(getCalUserDefinedInfoMaxSize) X(setAttributeViString) X(getNextCoercionRecord) X(discoverCurrentRanges) \
    X(getAttributeViReal64) X(getNextInstructionSequence) X(configureOutputEnabled) X(configureSourceMode) \
    X(configureSoftwareEdgeSourceTrigger) X(getLastRetrievedMeasurement) X(configureDigitalEdgePulseTrigger) \
    X(setSequence) X(getMeasureEngineState) X(getDeviceSessionState) X(getChannelName) X(revision_query) \
    X(sendSoftwareEdgeTrigger) X(setAttributeViBoolean) X(getAttributeWithOptionsViInt64) \
    X(configurePulseCurrentLevel) X(saveAttributes) X(importAttributeConfigurationFile) \
    X(disableSequenceAdvanceTrigger) X(gvMeasureMultiple) X(configureVoltageLimit) X(invalidateAllAttributes) \
    X(configureSoftwareEdgeMeasureTrigger) X(configureCurrentLimit) X(setAttributeViInt64) \
    X(getAttributeWithOptionsViReal64) X(resetOutputProtection) X(resetWithDefaults) \
    X(configurePulseCurrentLevelRange) X(setAttributeViReal64) X(configureVoltageLevel) \
    X(getAttributeWithOptionsViSession) X(getAttributeViInt32) X(abort) X(getAttributeViSession) \
    X(calSelfCalibrate) X(resetInterchangeCheck) X(configureOutputFunction) X(queryMinCurrentLimit) \
    X(configurePulseCurrentLimitRange) X(getAttributeViString) X(configurePowerLineFrequency) \
    X(requestPrivilege) X(getSequenceEngineState) X(configureSoftwareEdgePulseTrigger) X(unlockSession) \
    X(exportAttributeConfigurationFile) X(configureSoftwareEdgeSequenceAdvanceTrigger) X(queryInCompliance) \
    X(exportAttributeConfigurationBuffer) X(configurePulseBiasCurrentLevel) X(getTriggerStateByName) \
    X(initiate) X(configureSoftwareEdgeStartTrigger) X(configurePulseVoltageLevelRange)

namespace {

using Lines = std::vector<std::string>;

const RecordTable& table() { return RecordTable::standard(); }

template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(std::declval<T&>().read(std::declval<TProtocol*>()))>> : std::true_type {};

template <class T, class = void>
struct HasSuccessFlag : std::false_type {};
template <class T>
struct HasSuccessFlag<T, std::void_t<decltype(std::declval<T&>().__isset.success = true)>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};

template <class F>
struct MemberFunction;
template <class C, class R, class... A>
struct MemberFunction<R (C::*)(A...)> {
    using Arguments = std::tuple<std::decay_t<A>...>;
};

template <class>
constexpr bool alwaysFalse = false;

// A binary protocol that reads the given bytes.
std::shared_ptr<TProtocol> readerOf(const std::string& bytes) {
    auto buffer = std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())),
                                                  static_cast<uint32_t>(bytes.size()), TMemoryBuffer::COPY);
    return std::make_shared<TBinaryProtocol>(buffer);
}

// A record on the wire holding nothing but its nested records, each of them empty but for its own
// nested records: what a reader that requires no field must accept.
Value sparseRecord(const RecordSpec& record) {
    Value value;
    value.wire = Wire::Struct;
    value.record = record.name;
    for (const FieldSpec& field : record.fields)
        if (field.type.wire == Wire::Struct)
            value.fields.push_back(Value::Field{field.id, field.name, sparseRecord(*table().record(field.type.record))});
    return value;
}

// A table value as the C++ type that the generated code takes. A value of another wire type than
// the C++ type stands for converts as far as it can; the write log then shows the difference.
template <class T>
T fromValue(const Value& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value.integer != 0;
    } else if constexpr (std::is_integral_v<T>) {
        return static_cast<T>(value.wire == Wire::Double ? static_cast<int64_t>(value.real) : value.integer);
    } else if constexpr (std::is_floating_point_v<T>) {
        return value.wire == Wire::Double ? value.real : static_cast<double>(value.integer);
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (value.wire == Wire::String) return value.text;
        std::string bytes;
        for (const Value& item : value.items) bytes += static_cast<char>(item.integer);
        return bytes;
    } else if constexpr (IsVector<T>::value) {
        T out;
        for (const Value& item : value.items) out.push_back(fromValue<typename T::value_type>(item));
        for (char c : value.text) out.push_back(static_cast<typename T::value_type>(c));
        return out;
    } else if constexpr (IsRecord<T>::value) {
        T record;
        if (value.wire == Wire::Struct) record.read(readerOf(encodeToBytes(value)).get());
        return record;
    } else {
        static_assert(alwaysFalse<T>, "no conversion from a table value");
    }
}

// The i-th argument of a call: the table's value of field i (a new value when the table has fewer
// fields than the generated operation takes).
template <class T>
T argument(const MethodSpec& method, size_t i, ValueMaker& maker) {
    if (i >= method.args.size()) return T{};
    return fromValue<T>(maker.make(method.args[i].type));
}

// Calls a send half with arguments made from the table, field i for parameter i.
template <class Client, class R, class... A, size_t... I>
R callWithTableArguments(R (Client::*send)(A...), Client& client, const MethodSpec& method, ValueMaker& maker,
                         std::index_sequence<I...>) {
    // Braced initialisation evaluates in order, so the values are made in field order.
    const std::tuple<std::decay_t<A>...> arguments{argument<std::decay_t<A>>(method, I, maker)...};
    return (client.*send)(std::get<I>(arguments)...);
}

// The per-method parts, kept small: everything else is shared below.

// Calls the client's send half of a method with arguments made from the table; returns the call's
// sequence id.
template <auto Send>
int32_t sendWith(qv::qvTavrelEPConcurrentClient& client, const MethodSpec& method, ValueMaker& maker) {
    using Arguments = typename MemberFunction<decltype(Send)>::Arguments;
    return callWithTableArguments(Send, client, method, maker, std::make_index_sequence<std::tuple_size_v<Arguments>>{});
}

// Makes a new record, reads it from the bytes when there are any (else sets its success flag, where
// it has one), and writes it.
template <class Record>
void writeRecord(const std::string* bytes, TProtocol& out) {
    Record record;
    if (bytes) {
        record.read(readerOf(*bytes).get());
    } else if constexpr (HasSuccessFlag<Record>::value) {
        record.__isset.success = true;
    }
    record.write(&out);
}

// Calls the client's receive half of a method for the call with the sequence id and writes the
// success record it filled.
template <auto Receive>
void receiveWith(qv::qvTavrelEPConcurrentClient& client, int32_t seqid, TProtocol& out) {
    using Arguments = typename MemberFunction<decltype(Receive)>::Arguments;
    if constexpr (std::tuple_size_v<Arguments> == 1) {
        (client.*Receive)(seqid);
    } else {
        std::tuple_element_t<0, Arguments> success;
        (client.*Receive)(success, seqid);
        success.write(&out);
    }
}

// The vtable slot of an interface operation, from the Itanium C++ ABI's representation of a
// pointer to a virtual member function (1 + the byte offset of its slot); -1 when not virtual.
template <auto Operation>
std::ptrdiff_t interfaceSlot() {
#if defined(__GXX_ABI_VERSION)
    struct Representation {
        uintptr_t pointer;
        ptrdiff_t adjustment;
    } representation;
    static_assert(sizeof(Operation) == sizeof(Representation), "unexpected member pointer size");
    const auto operation = Operation;
    std::memcpy(&representation, &operation, sizeof representation);
    if ((representation.pointer & 1) == 0) return -1;
    return static_cast<std::ptrdiff_t>((representation.pointer - 1) / sizeof(void*));
#else
    return -2;
#endif
}

// An interface with one more operation than the service: its slot tells how many the service has.
struct OneMoreOperation : qv::qvTavrelEPIf {
    virtual void oneMoreOperation();
};

struct MethodHooks {
    const char* name;
    int32_t (*send)(qv::qvTavrelEPConcurrentClient&, const MethodSpec&, ValueMaker&);
    void (*arguments)(const std::string*, TProtocol&);
    void (*result)(const std::string*, TProtocol&);
    void (*receive)(qv::qvTavrelEPConcurrentClient&, int32_t, TProtocol&);
    std::ptrdiff_t (*slot)();
};

#define QV_METHOD_HOOKS(m)                                                                                           \
    MethodHooks{#m,                                                                                                  \
                &sendWith<&qv::qvTavrelEPConcurrentClient::send_##m>,                                                          \
                &writeRecord<qv::qvTavrelEP_##m##_args>,                                                             \
                &writeRecord<qv::qvTavrelEP_##m##_result>,                                                           \
                &receiveWith<&qv::qvTavrelEPConcurrentClient::recv_##m>,                                                       \
                &interfaceSlot<&qv::qvTavrelEPIf::m>},

const std::vector<MethodHooks>& hooks() {
    static const std::vector<MethodHooks> all = {QV_SERVICE_METHODS(QV_METHOD_HOOKS)};
    return all;
}

struct Outcome {
    Lines expected;
    Lines actual;
};

// The client's send half of a method, with new arguments or the table's values.
Outcome sendCall(const MethodHooks& hooks, const MethodSpec& method, bool populated) {
    auto recorder = std::make_shared<RecordingProtocol>();
    qv::qvTavrelEPConcurrentClient client(recorder);
    ValueMaker maker(table(), populated);
    hooks.send(client, method, maker);
    return Outcome{expectedMessage(method.name, apache::thrift::protocol::T_CALL,
                                   ValueMaker(table(), populated).makeRecord(table().argumentRecord(method, "_pargs"))),
                   recorder->takeLog()};
}

// A record of the server's side (arguments or reply), new or read from the table's values, written.
Outcome serverRecord(void (*write)(const std::string*, TProtocol&), const RecordSpec& record, bool populated) {
    const Value value = ValueMaker(table(), populated).makeRecord(record);
    const std::string bytes = encodeToBytes(value);
    RecordingProtocol recorder;
    write(populated ? &bytes : nullptr, recorder);
    return Outcome{expectedWrites(value), recorder.takeLog()};
}

// A reply record read from struct fields 1 to 3 and no success, written: a reply that declares no
// exception skips them all and writes an empty struct (a declared exception is written when read).
Outcome replyWithoutSuccess(void (*write)(const std::string*, TProtocol&), const RecordSpec& record) {
    Value input;
    input.wire = Wire::Struct;
    input.record = record.name;
    for (int16_t id = 1; id <= 3; ++id) {
        Value probe;
        probe.wire = Wire::Struct;
        probe.record = "probe";
        input.fields.push_back(Value::Field{id, "probe", probe});
    }
    const std::string bytes = encodeToBytes(input);
    RecordingProtocol recorder;
    write(&bytes, recorder);
    Value empty = input;
    empty.fields.clear();
    return Outcome{expectedWrites(empty), recorder.takeLog()};
}

// A record of the server's side read from a struct that holds only its nested records, written: it
// is the new record (with the reply's success set), and reading it raises nothing.
Outcome sparseServerRecord(void (*write)(const std::string*, TProtocol&), const RecordSpec& record) {
    const std::string bytes = encodeToBytes(sparseRecord(record));
    RecordingProtocol recorder;
    write(&bytes, recorder);
    return Outcome{expectedWrites(ValueMaker(table(), false).makeRecord(record)), recorder.takeLog()};
}

// The client's receive half of a method, given a reply of the table's layout holding the table's
// values to a call it sent; the success record it fills is written back.
Outcome receiveReply(const MethodHooks& hooks, const MethodSpec& method) {
    auto replies = std::make_shared<TMemoryBuffer>();
    auto recorder = std::make_shared<RecordingProtocol>(std::make_shared<TBinaryProtocol>(replies));
    qv::qvTavrelEPConcurrentClient client(recorder);
    ValueMaker newArguments(table(), false);
    const int32_t seqid = hooks.send(client, method, newArguments);
    const Value result = ValueMaker(table(), true).makeRecord(table().resultRecord(method));
    const std::string reply = encodeMessageToBytes(method.name, apache::thrift::protocol::T_REPLY, seqid, result);
    replies->write(reinterpret_cast<const uint8_t*>(reply.data()), static_cast<uint32_t>(reply.size()));
    Outcome outcome;
    if (const Value* success = result.field("success")) outcome.expected = expectedWrites(*success);
    RecordingProtocol written;
    try {
        hooks.receive(client, seqid, written);
        outcome.actual = written.takeLog();
    } catch (const std::exception& e) {
        outcome.actual.push_back(std::string("exception: ") + e.what());
    }
    if (replies->available_read() != 0) outcome.actual.push_back("reply not read to its end");
    return outcome;
}

// Runs one check for every method and reports every method whose writes differ from the table.
void checkEveryMethod(const std::string& what, const std::function<Outcome(const MethodHooks&, const MethodSpec&)>& run) {
    ASSERT_EQ(hooks().size(), table().methods().size());
    int failures = 0;
    for (size_t i = 0; i < hooks().size(); ++i) {
        const MethodSpec& method = table().methods()[i];
        ASSERT_EQ(method.name, hooks()[i].name);
        std::string difference;
        try {
            const Outcome outcome = run(hooks()[i], method);
            difference = describeDifference(outcome.expected, outcome.actual);
        } catch (const std::exception& e) {
            difference = std::string("failed: ") + e.what();
        }
        if (!difference.empty() && ++failures <= 40)
            ADD_FAILURE() << what << " of method " << method.place << " " << method.name << " differs from the table\n"
                          << difference;
    }
    EXPECT_EQ(failures, 0) << what << ": methods that differ from the table";
}

}  // namespace

TEST(GeneratedService, ReachesEveryMethodOfTheTableInOrder) {
    std::vector<std::string> listed, tabled;
    for (const MethodHooks& h : hooks()) listed.push_back(h.name);
    for (const MethodSpec& m : table().methods()) tabled.push_back(m.name);
    EXPECT_EQ(listed, tabled);
}

TEST(GeneratedService, InterfaceDeclaresTheOperationsInServiceOrder) {
    if (hooks().front().slot() == -2) GTEST_SKIP() << "needs the Itanium C++ ABI";
    // Slots 0 and 1 hold the interface's destructor; operation k follows in slot k + 1.
    for (size_t i = 0; i < hooks().size(); ++i)
        EXPECT_EQ(hooks()[i].slot(), static_cast<std::ptrdiff_t>(i + 2))
            << "operation " << hooks()[i].name << " should be operation " << i + 1 << " of qvTavrelEPIf";
}

TEST(GeneratedService, InterfaceHasExactlyTheServiceOperations) {
    if (hooks().front().slot() == -2) GTEST_SKIP() << "needs the Itanium C++ ABI";
    EXPECT_EQ(interfaceSlot<&OneMoreOperation::oneMoreOperation>(), static_cast<std::ptrdiff_t>(table().methods().size() + 2))
        << "qvTavrelEPIf declares another number of operations than the service's";
}

TEST(GeneratedClient, WritesEveryCallWithTheTableFields) {
    checkEveryMethod("new call", [](const MethodHooks& h, const MethodSpec& m) { return sendCall(h, m, false); });
    checkEveryMethod("call with values", [](const MethodHooks& h, const MethodSpec& m) { return sendCall(h, m, true); });
}

TEST(GeneratedClient, ReadsEveryReplyIntoTheTableRecord) {
    checkEveryMethod("reply", [](const MethodHooks& h, const MethodSpec& m) { return receiveReply(h, m); });
}

TEST(GeneratedRecords, ArgumentRecordsMatchTheTable) {
    checkEveryMethod("new argument record", [](const MethodHooks& h, const MethodSpec& m) {
        return serverRecord(h.arguments, table().argumentRecord(m, "_args"), false);
    });
    checkEveryMethod("argument record read from the table's values", [](const MethodHooks& h, const MethodSpec& m) {
        return serverRecord(h.arguments, table().argumentRecord(m, "_args"), true);
    });
}

TEST(GeneratedRecords, ResultRecordsMatchTheTable) {
    checkEveryMethod("new result record", [](const MethodHooks& h, const MethodSpec& m) {
        return serverRecord(h.result, table().resultRecord(m), false);
    });
    checkEveryMethod("result record read from the table's values", [](const MethodHooks& h, const MethodSpec& m) {
        return serverRecord(h.result, table().resultRecord(m), true);
    });
}

TEST(GeneratedRecords, NoFieldIsRequired) {
    checkEveryMethod("argument record read from its nested records alone", [](const MethodHooks& h, const MethodSpec& m) {
        return sparseServerRecord(h.arguments, table().argumentRecord(m, "_args"));
    });
    checkEveryMethod("result record read from its nested records alone", [](const MethodHooks& h, const MethodSpec& m) {
        return sparseServerRecord(h.result, table().resultRecord(m));
    });
}

TEST(GeneratedRecords, NoMethodDeclaresExceptions) {
    checkEveryMethod("result record read from struct fields 1 to 3", [](const MethodHooks& h, const MethodSpec& m) {
        return replyWithoutSuccess(h.result, table().resultRecord(m));
    });
}
