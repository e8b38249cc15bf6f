// The binary protocol of both ends of a connection: Thrift's binary protocol in network byte
// order (no string or container limit, lenient read, strict write), reading what a peer sends
// only within the message it arrived in.
//
// Thrift's reader takes a peer's type bytes and container counts nearly as they come: a type
// byte is stored as `TType` whatever its value, and a list, set or map count is checked against
// the bytes left by a signed 32-bit multiplication with the least size of the element type the
// wire names (0 for a struct), which lets any count of structs, and counts that overflow, pass.
// The generated readers then size their containers by that count before reading an element.
// This protocol refuses instead, before anything is stored or allocated:
// - a type byte that names no value type of the protocol (in a field header, in a list, set or
//   map header, and in what `skip` reads): `TProtocolException` INVALID_DATA;
// - a message type byte other than call, reply, exception and one-way: INVALID_DATA;
// - a container whose elements cannot fit in the bytes left of the message, each element taking
//   at least the least encoded size of its type, counted in 64 bits: SIZE_LIMIT.
// The generated readers read a list's elements as the type they store, whatever type the wire
// names, and size the list by its count first; they also bound the count by the type they
// store (requireRoomForElements), so one-byte elements announced for a list of doubles cannot
// make them allocate eight times the message.
// The bytes left are what the transport says is left of the message it holds, when it can say
// (TMessageBytesLeft: the frame buffer of a server connection, the framed transport of a
// client), else its remaining message size.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocol.h>
#include <thrift/protocol/TVirtualProtocol.h>
#include <thrift/transport/TTransport.h>

namespace qvtransport {

// A transport that holds the whole message being read (one frame) and can tell how many of its
// bytes are still unread.
class TMessageBytesLeft {
public:
    virtual ~TMessageBytesLeft() = default;
    virtual uint64_t messageBytesLeft() const = 0;
};

class TBoundedBinaryProtocol
    : public apache::thrift::protocol::TVirtualProtocol<
          TBoundedBinaryProtocol, apache::thrift::protocol::TBinaryProtocolT<apache::thrift::transport::TTransport>> {
public:
    explicit TBoundedBinaryProtocol(std::shared_ptr<apache::thrift::transport::TTransport> transport);

    // The readers that take type bytes and counts from the wire. The others are the binary
    // protocol's own; `skip` of the base class goes through these.
    uint32_t readMessageBegin(std::string& name, apache::thrift::protocol::TMessageType& messageType, int32_t& seqid);
    uint32_t readFieldBegin(std::string& name, apache::thrift::protocol::TType& fieldType, int16_t& fieldId);
    uint32_t readMapBegin(apache::thrift::protocol::TType& keyType, apache::thrift::protocol::TType& valType,
                          uint32_t& size);
    uint32_t readListBegin(apache::thrift::protocol::TType& elemType, uint32_t& size);
    uint32_t readSetBegin(apache::thrift::protocol::TType& elemType, uint32_t& size);

    // The fewest bytes a value of the type (a value type of the protocol) takes on the wire.
    static uint32_t leastEncodedSize(apache::thrift::protocol::TType type);

    // Refuses (SIZE_LIMIT) `count` elements that a reader stores as `elementType` when that many
    // cannot fit in the bytes left of the message being read. A reader that reads a container's
    // elements as its own type calls this after the container's header and before it sizes the
    // container: a container that fails it could never be read whole anyway. Over a protocol of
    // another kind the bound is what its transport says of the message, as for this one.
    static void requireRoomForElements(apache::thrift::protocol::TProtocol& protocol, uint32_t count,
                                       apache::thrift::protocol::TType elementType);

private:
    // The type byte as a value type, or INVALID_DATA.
    static apache::thrift::protocol::TType valueType(int8_t byte);
    // Refuses a count of elements of `leastSize` bytes each that the bytes left cannot hold.
    void requireRoomFor(uint32_t count, uint64_t leastSize);
    // Refuses `needed` bytes that the message `transport` holds cannot give; `bytesLeft` is the
    // transport when it tells the bytes left of its message, else null.
    static void requireRoom(apache::thrift::transport::TTransport& transport, const TMessageBytesLeft* bytesLeft,
                            uint64_t needed);
    // A count read from the wire: NEGATIVE_SIZE when it is below 0.
    uint32_t readCount();

    // The transport, when it tells the bytes left of its message; null otherwise.
    const TMessageBytesLeft* bytesLeft_;
};

// Makes a TBoundedBinaryProtocol over each transport.
class TBoundedBinaryProtocolFactory : public apache::thrift::protocol::TProtocolFactory {
public:
    std::shared_ptr<apache::thrift::protocol::TProtocol> getProtocol(
        std::shared_ptr<apache::thrift::transport::TTransport> transport) override;
};

}  // namespace qvtransport
