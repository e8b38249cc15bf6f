// Bytes on the wire for the interface tests: hex text to bytes and back, and the write and read
// of a record through the binary protocol over a memory buffer that uses the system's Thrift
// configuration.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "qvKRRemoteCommon/thrifting/ThriftConfiguration.h"

namespace qvwire {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;

// "0C 00 01" -> the three bytes 0x0C 0x00 0x01 (spaces and commas are ignored).
inline std::string hex(const std::string& text)
{
    std::string bytes;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c == ' ' || c == ',') {
            continue;
        } else {
            throw std::invalid_argument("bad hex text: " + text);
        }
        if (high < 0) {
            high = v;
        } else {
            bytes.push_back(static_cast<char>(high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0) {
        throw std::invalid_argument("odd hex text: " + text);
    }
    return bytes;
}

// The bytes as upper-case hex pairs separated by spaces, for readable comparisons.
inline std::string toHex(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char c : bytes) {
        if (!text.empty()) {
            text.push_back(' ');
        }
        text.push_back(digits[c >> 4]);
        text.push_back(digits[c & 15]);
    }
    return text;
}

// Normalises hex text to the form toHex gives.
inline std::string canon(const std::string& hexText) { return toHex(hex(hexText)); }

// A memory buffer that holds a copy of bytes (empty for writing), with a binary protocol over it.
struct Wire {
    std::shared_ptr<TMemoryBuffer> buffer;
    std::shared_ptr<TBinaryProtocol> protocol;

    explicit Wire(const std::string& bytes = std::string())
    {
        auto config = nQVKRRemote100::thriftConfiguration();
        if (bytes.empty()) {
            buffer = std::make_shared<TMemoryBuffer>(config);
        } else {
            buffer = std::make_shared<TMemoryBuffer>(
                reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())),
                static_cast<uint32_t>(bytes.size()), TMemoryBuffer::COPY, config);
        }
        protocol = std::make_shared<TBinaryProtocol>(buffer);
    }

    std::string bytes() const { return buffer->getBufferAsString(); }
    uint32_t unread() const { return buffer->available_read(); }
};

// The bytes that record.write produces; *count receives write's own byte count.
template <class Record>
std::string written(const Record& record, uint32_t* count = nullptr)
{
    Wire wire;
    uint32_t n = record.write(wire.protocol.get());
    if (count) {
        *count = n;
    }
    return wire.bytes();
}

// Reads record from bytes; returns read's own byte count. *unread receives the bytes left.
template <class Record>
uint32_t readInto(Record& record, const std::string& bytes, uint32_t* unread = nullptr)
{
    Wire wire(bytes);
    uint32_t n = record.read(wire.protocol.get());
    if (unread) {
        *unread = wire.unread();
    }
    return n;
}

}  // namespace qvwire
