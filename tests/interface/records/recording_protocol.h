// A Thrift protocol that records what is written through it, one line per protocol call, so that
// a test can compare the struct names, field names, wire types, ids, list element types and values
// that generated code hands to the protocol with a table of what it should hand over.
//
// Lines are indented by nesting (message, struct, field, list), for example:
//   struct Nulls_qvTavrel_Measure
//     field channelName bool 1
//       bool 0
//     end field
//     ...
//     stop
//   end struct
// Reads go to a reader protocol when one is given (so that a client that takes one protocol for
// both directions can be driven), and throw otherwise, as Thrift's protocol defaults do.
#pragma once

#include <thrift/protocol/TVirtualProtocol.h>

#include <memory>
#include <string>
#include <vector>

namespace wirecheck {

class RecordingProtocol
    : public apache::thrift::protocol::TVirtualProtocol<RecordingProtocol> {
public:
    explicit RecordingProtocol(std::shared_ptr<apache::thrift::protocol::TProtocol> reader = nullptr);

    const std::vector<std::string>& log() const { return log_; }
    std::vector<std::string> takeLog();

    // The writers. Each returns what the binary protocol would count for the call.
    uint32_t writeMessageBegin(const std::string& name, apache::thrift::protocol::TMessageType type, int32_t seqid);
    uint32_t writeMessageEnd();
    uint32_t writeStructBegin(const char* name);
    uint32_t writeStructEnd();
    uint32_t writeFieldBegin(const char* name, apache::thrift::protocol::TType type, int16_t id);
    uint32_t writeFieldEnd();
    uint32_t writeFieldStop();
    uint32_t writeMapBegin(apache::thrift::protocol::TType keyType, apache::thrift::protocol::TType valueType, uint32_t size);
    uint32_t writeMapEnd();
    uint32_t writeListBegin(apache::thrift::protocol::TType elementType, uint32_t size);
    uint32_t writeListEnd();
    uint32_t writeSetBegin(apache::thrift::protocol::TType elementType, uint32_t size);
    uint32_t writeSetEnd();
    uint32_t writeBool(bool value);
    uint32_t writeByte(int8_t value);
    uint32_t writeI16(int16_t value);
    uint32_t writeI32(int32_t value);
    uint32_t writeI64(int64_t value);
    uint32_t writeDouble(double value);
    uint32_t writeString(const std::string& value);
    uint32_t writeBinary(const std::string& value);

    // The readers, forwarded to the reader protocol.
    uint32_t readMessageBegin(std::string& name, apache::thrift::protocol::TMessageType& type, int32_t& seqid);
    uint32_t readMessageEnd();
    uint32_t readStructBegin(std::string& name);
    uint32_t readStructEnd();
    uint32_t readFieldBegin(std::string& name, apache::thrift::protocol::TType& type, int16_t& id);
    uint32_t readFieldEnd();
    uint32_t readMapBegin(apache::thrift::protocol::TType& keyType, apache::thrift::protocol::TType& valueType, uint32_t& size);
    uint32_t readMapEnd();
    uint32_t readListBegin(apache::thrift::protocol::TType& elementType, uint32_t& size);
    uint32_t readListEnd();
    uint32_t readSetBegin(apache::thrift::protocol::TType& elementType, uint32_t& size);
    uint32_t readSetEnd();
    uint32_t readBool(bool& value);
    uint32_t readBool(std::vector<bool>::reference value);
    uint32_t readByte(int8_t& value);
    uint32_t readI16(int16_t& value);
    uint32_t readI32(int32_t& value);
    uint32_t readI64(int64_t& value);
    uint32_t readDouble(double& value);
    uint32_t readString(std::string& value);
    uint32_t readBinary(std::string& value);

private:
    apache::thrift::protocol::TProtocol& reader();
    void open(const std::string& line);
    void close(const std::string& line);
    void add(const std::string& line);

    std::shared_ptr<apache::thrift::protocol::TProtocol> reader_;
    std::vector<std::string> log_;
    int depth_ = 0;
};

// Line texts shared by the protocol and the expected logs.
std::string messageTypeName(int type);
std::string formatDouble(double value);
std::string quote(const std::string& bytes);

}  // namespace wirecheck
