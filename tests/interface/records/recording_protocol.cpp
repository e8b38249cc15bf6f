/*
 * RecordingProtocol turns every write call into one text line of a log instead of bytes, so the
 * writes of a generated record can be compared line by line with an expected write log. open,
 * close and add keep a nesting depth: each begin call logs and then indents two spaces, each end
 * call dedents and then logs, and an end with nothing open logs "unbalanced" and leaves the depth
 * unchanged. All reads go straight to an optional wrapped protocol and are never logged. takeLog
 * hands over the log and resets the depth for the next recording.
 */
#include "recording_protocol.h"

#include "record_table.h"

#include <thrift/transport/TBufferTransports.h>

#include <cstdio>
#include <utility>

namespace wirecheck {

using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TType;

// With a reader, the base class gets the reader's transport; without one, a new TMemoryBuffer
// gives the base a transport, which none of the write methods here touch.
RecordingProtocol::RecordingProtocol(std::shared_ptr<apache::thrift::protocol::TProtocol> reader)
    : apache::thrift::protocol::TVirtualProtocol<RecordingProtocol>(
          reader ? reader->getTransport() : std::make_shared<apache::thrift::transport::TMemoryBuffer>()),
      reader_(std::move(reader)) {}

std::vector<std::string> RecordingProtocol::takeLog() {
    std::vector<std::string> out;
    // The swap leaves log_ empty, and resetting depth_ keeps a struct left open from indenting the
    // next recording.
    out.swap(log_);
    depth_ = 0;
    return out;
}

void RecordingProtocol::add(const std::string& line) {
    // Two spaces per level, e.g. depth 3 gives six spaces, as in the test's "      list byte 2".
    log_.push_back(std::string(static_cast<size_t>(depth_) * 2, ' ') + line);
}

void RecordingProtocol::open(const std::string& line) {
    add(line);
    // A begin line sits at the outer depth, and what follows goes one level deeper.
    ++depth_;
}

void RecordingProtocol::close(const std::string& line) {
    if (depth_ == 0) {
        add("unbalanced " + line);
        return;
    }
    // Dedenting before logging aligns the end line with its begin line.
    --depth_;
    add(line);
}

uint32_t RecordingProtocol::writeMessageBegin(const std::string& name, TMessageType type, int32_t /*seqid*/) {
    // The sequence id belongs to the client's bookkeeping, not to the service definition.
    open("message " + name + " " + messageTypeName(type));
    // The binary protocol's strict header byte count: a 4-byte version and type, a 4-byte name
    // length, the name and a 4-byte seqid.
    return static_cast<uint32_t>(12 + name.size());
}

uint32_t RecordingProtocol::writeMessageEnd() {
    close("end message");
    return 0;
}

uint32_t RecordingProtocol::writeStructBegin(const char* name) {
    // A null name logs "(null)", so std::string is never built from a null pointer.
    open(std::string("struct ") + (name ? name : "(null)"));
    return 0;
}

uint32_t RecordingProtocol::writeStructEnd() {
    close("end struct");
    return 0;
}

uint32_t RecordingProtocol::writeFieldBegin(const char* name, TType type, int16_t id) {
    open(std::string("field ") + (name ? name : "(null)") + " " + wireName(type) + " " + std::to_string(id));
    // One type byte plus a two-byte id.
    return 3;
}

uint32_t RecordingProtocol::writeFieldEnd() {
    close("end field");
    return 0;
}

uint32_t RecordingProtocol::writeFieldStop() {
    // stop neither opens nor closes, so it stays at field level inside the struct.
    add("stop");
    return 1;
}

uint32_t RecordingProtocol::writeMapBegin(TType keyType, TType valueType, uint32_t size) {
    open("map " + wireName(keyType) + " " + wireName(valueType) + " " + std::to_string(size));
    // Key type, value type and a 4-byte size.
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
    // Logged as 1 or 0, not true or false.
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
    // string and binary are logged under different words, so a record that writes through the
    // wrong one shows a difference, even though the binary protocol gives both the same bytes.
    add("string " + quote(value));
    return static_cast<uint32_t>(4 + value.size());
}

uint32_t RecordingProtocol::writeBinary(const std::string& value) {
    add("binary " + quote(value));
    return static_cast<uint32_t>(4 + value.size());
}

apache::thrift::protocol::TProtocol& RecordingProtocol::reader() {
    // Only a protocol built with a reader can read; otherwise every read throws NOT_IMPLEMENTED.
    if (!reader_)
        throw apache::thrift::protocol::TProtocolException(apache::thrift::protocol::TProtocolException::NOT_IMPLEMENTED,
                                                           "this recording protocol has nothing to read");
    return *reader_;
}

uint32_t RecordingProtocol::readMessageBegin(std::string& name, TMessageType& type, int32_t& seqid) {
    return reader().readMessageBegin(name, type, seqid);
}
uint32_t RecordingProtocol::readMessageEnd() { return reader().readMessageEnd(); }
uint32_t RecordingProtocol::readStructBegin(std::string& name) { return reader().readStructBegin(name); }
uint32_t RecordingProtocol::readStructEnd() { return reader().readStructEnd(); }
uint32_t RecordingProtocol::readFieldBegin(std::string& name, TType& type, int16_t& id) {
    return reader().readFieldBegin(name, type, id);
}
uint32_t RecordingProtocol::readFieldEnd() { return reader().readFieldEnd(); }
uint32_t RecordingProtocol::readMapBegin(TType& keyType, TType& valueType, uint32_t& size) {
    return reader().readMapBegin(keyType, valueType, size);
}
uint32_t RecordingProtocol::readMapEnd() { return reader().readMapEnd(); }
uint32_t RecordingProtocol::readListBegin(TType& elementType, uint32_t& size) {
    return reader().readListBegin(elementType, size);
}
uint32_t RecordingProtocol::readListEnd() { return reader().readListEnd(); }
uint32_t RecordingProtocol::readSetBegin(TType& elementType, uint32_t& size) {
    return reader().readSetBegin(elementType, size);
}
uint32_t RecordingProtocol::readSetEnd() { return reader().readSetEnd(); }
uint32_t RecordingProtocol::readBool(bool& value) { return reader().readBool(value); }
// The std::vector<bool> element proxy needs its own overload and is forwarded the same way.
uint32_t RecordingProtocol::readBool(std::vector<bool>::reference value) { return reader().readBool(value); }
uint32_t RecordingProtocol::readByte(int8_t& value) { return reader().readByte(value); }
uint32_t RecordingProtocol::readI16(int16_t& value) { return reader().readI16(value); }
uint32_t RecordingProtocol::readI32(int32_t& value) { return reader().readI32(value); }
uint32_t RecordingProtocol::readI64(int64_t& value) { return reader().readI64(value); }
uint32_t RecordingProtocol::readDouble(double& value) { return reader().readDouble(value); }
uint32_t RecordingProtocol::readString(std::string& value) { return reader().readString(value); }
uint32_t RecordingProtocol::readBinary(std::string& value) { return reader().readBinary(value); }

std::string messageTypeName(int type) {
    switch (type) {
    case apache::thrift::protocol::T_CALL: return "call";
    case apache::thrift::protocol::T_REPLY: return "reply";
    case apache::thrift::protocol::T_EXCEPTION: return "exception";
    case apache::thrift::protocol::T_ONEWAY: return "oneway";
    // An unknown type shows as "type<N>", in the same style as wireName.
    default: return "type" + std::to_string(type);
    }
}

std::string formatDouble(double value) {
    char buffer[64];
    // 17 significant digits print distinct doubles distinctly, e.g. 0.1 gives 0.10000000000000001.
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
}

// A backslash goes before a quote or backslash, printable ASCII stays as it is, and every other
// byte becomes \x with two lowercase hex digits, e.g. a newline becomes \x0a.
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
