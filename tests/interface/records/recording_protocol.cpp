#include "recording_protocol.h"

#include "record_table.h"

#include <thrift/transport/TBufferTransports.h>

#include <cstdio>

namespace wirecheck {

using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TType;

RecordingProtocol::RecordingProtocol()
    : apache::thrift::protocol::TVirtualProtocol<RecordingProtocol>(
          std::make_shared<apache::thrift::transport::TMemoryBuffer>()) {}

std::vector<std::string> RecordingProtocol::takeLog() {
    std::vector<std::string> out;
    out.swap(log_);
    depth_ = 0;
    return out;
}

void RecordingProtocol::add(const std::string& line) {
    log_.push_back(std::string(static_cast<size_t>(depth_) * 2, ' ') + line);
}

void RecordingProtocol::open(const std::string& line) {
    add(line);
    ++depth_;
}

void RecordingProtocol::close(const std::string& line) {
    if (depth_ == 0) {
        add("unbalanced " + line);
        return;
    }
    --depth_;
    add(line);
}

uint32_t RecordingProtocol::writeMessageBegin(const std::string& name, TMessageType type, int32_t /*seqid*/) {
    // The sequence id belongs to the client's bookkeeping, not to the service definition.
    open("message " + name + " " + messageTypeName(type));
    return static_cast<uint32_t>(12 + name.size());
}

uint32_t RecordingProtocol::writeMessageEnd() {
    close("end message");
    return 0;
}

uint32_t RecordingProtocol::writeStructBegin(const char* name) {
    open(std::string("struct ") + (name ? name : "(null)"));
    return 0;
}

uint32_t RecordingProtocol::writeStructEnd() {
    close("end struct");
    return 0;
}

uint32_t RecordingProtocol::writeFieldBegin(const char* name, TType type, int16_t id) {
    open(std::string("field ") + (name ? name : "(null)") + " " + wireName(type) + " " + std::to_string(id));
    return 3;
}

uint32_t RecordingProtocol::writeFieldEnd() {
    close("end field");
    return 0;
}

uint32_t RecordingProtocol::writeFieldStop() {
    add("stop");
    return 1;
}

uint32_t RecordingProtocol::writeMapBegin(TType keyType, TType valueType, uint32_t size) {
    open("map " + wireName(keyType) + " " + wireName(valueType) + " " + std::to_string(size));
    return 6;
}

uint32_t RecordingProtocol::writeMapEnd() {
    close("end map");
    return 0;
}

uint32_t RecordingProtocol::writeListBegin(TType elementType, uint32_t size) {
    open("list " + wireName(elementType) + " " + std::to_string(size));
    return 5;
}

uint32_t RecordingProtocol::writeListEnd() {
    close("end list");
    return 0;
}

uint32_t RecordingProtocol::writeSetBegin(TType elementType, uint32_t size) {
    open("set " + wireName(elementType) + " " + std::to_string(size));
    return 5;
}

uint32_t RecordingProtocol::writeSetEnd() {
    close("end set");
    return 0;
}

uint32_t RecordingProtocol::writeBool(bool value) {
    add(std::string("bool ") + (value ? "1" : "0"));
    return 1;
}

uint32_t RecordingProtocol::writeByte(int8_t value) {
    add("byte " + std::to_string(value));
    return 1;
}

uint32_t RecordingProtocol::writeI16(int16_t value) {
    add("i16 " + std::to_string(value));
    return 2;
}

uint32_t RecordingProtocol::writeI32(int32_t value) {
    add("i32 " + std::to_string(value));
    return 4;
}

uint32_t RecordingProtocol::writeI64(int64_t value) {
    add("i64 " + std::to_string(value));
    return 8;
}

uint32_t RecordingProtocol::writeDouble(double value) {
    add("double " + formatDouble(value));
    return 8;
}

uint32_t RecordingProtocol::writeString(const std::string& value) {
    add("string " + quote(value));
    return static_cast<uint32_t>(4 + value.size());
}

uint32_t RecordingProtocol::writeBinary(const std::string& value) {
    add("binary " + quote(value));
    return static_cast<uint32_t>(4 + value.size());
}

std::string messageTypeName(int type) {
    switch (type) {
    case apache::thrift::protocol::T_CALL: return "call";
    case apache::thrift::protocol::T_REPLY: return "reply";
    case apache::thrift::protocol::T_EXCEPTION: return "exception";
    case apache::thrift::protocol::T_ONEWAY: return "oneway";
    default: return "type" + std::to_string(type);
    }
}

std::string formatDouble(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
}

std::string quote(const std::string& bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out + "\"";
}

}  // namespace wirecheck
