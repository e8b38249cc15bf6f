/*
 * Reads Thrift's binary protocol but checks what the peer sends before anything is stored. Every
 * type byte goes through valueType, which refuses bytes that name no value type. Every container
 * count goes through requireRoomFor, which multiplies it in 64 bits by the least encoded size of
 * its elements and compares the result with the bytes left of the message. requireRoom takes those
 * bytes from a TMessageBytesLeft transport when it has one, and otherwise from the transport's
 * remaining message size.
 */
#include "transport/TBoundedBinaryProtocol.h"

#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

namespace qvtransport {

namespace apt = apache::thrift::protocol;

TBoundedBinaryProtocol::TBoundedBinaryProtocol(std::shared_ptr<TTransport> transport)
    : TVirtualProtocol(transport), bytesLeft_(dynamic_cast<const TMessageBytesLeft*>(transport.get())) {}

// Each size is the type's fixed width, or the fixed header that a variable-length value cannot go
// below. An empty list, for example, is its 1-byte element type and 4-byte count, so 5.
uint32_t TBoundedBinaryProtocol::leastEncodedSize(TType type) {
    switch (type) {
    case apt::T_BOOL:
    case apt::T_BYTE:
        return 1;
    case apt::T_I16:
        return 2;
    case apt::T_I32:
        return 4;
    case apt::T_I64:
    case apt::T_DOUBLE:
        return 8;
    case apt::T_STRING:
        return 4;  // its length
    case apt::T_STRUCT:
        return 1;  // its stop byte
    case apt::T_LIST:
    case apt::T_SET:
        return 5;  // element type and count
    case apt::T_MAP:
        return 6;  // key type, value type and count
    default:
        throw TProtocolException(TProtocolException::INVALID_DATA, "invalid TType");
    }
}

// T_STOP is not a value type and throws here, so readFieldBegin must test for it first.
TType TBoundedBinaryProtocol::valueType(int8_t byte) {
    switch (byte) {
    case apt::T_BOOL:
    case apt::T_BYTE:
    case apt::T_I16:
    case apt::T_I32:
    case apt::T_I64:
    case apt::T_DOUBLE:
    case apt::T_STRING:
    case apt::T_STRUCT:
    case apt::T_LIST:
    case apt::T_SET:
    case apt::T_MAP:
        return static_cast<TType>(byte);
    default:
        throw TProtocolException(TProtocolException::INVALID_DATA, "invalid TType");
    }
}

void TBoundedBinaryProtocol::requireRoomFor(uint32_t count, uint64_t leastSize) {
    // At most 2^31 - 1 elements of at most 16 bytes: no overflow in 64 bits.
    requireRoom(*trans_, bytesLeft_, uint64_t(count) * leastSize);
}

// The element type is the one the caller stores, not the one on the wire, so it may throw
// INVALID_DATA for a non-value type. A bounded protocol uses its own cached cast; any other
// protocol has its transport cast on each call.
void TBoundedBinaryProtocol::requireRoomForElements(TProtocol& protocol, uint32_t count, TType elementType) {
    const uint64_t leastSize = leastEncodedSize(elementType);
    if (auto* bounded = dynamic_cast<TBoundedBinaryProtocol*>(&protocol)) {
        bounded->requireRoomFor(count, leastSize);
        return;
    }
    const std::shared_ptr<TTransport> transport = protocol.getTransport();
    requireRoom(*transport, dynamic_cast<const TMessageBytesLeft*>(transport.get()), uint64_t(count) * leastSize);
}

// Both paths end in the same SIZE_LIMIT. The transport's own check signals with a
// TTransportException, which is turned into that error here.
void TBoundedBinaryProtocol::requireRoom(TTransport& transport, const TMessageBytesLeft* bytesLeft, uint64_t needed) {
    bool fits = true;
    if (bytesLeft != nullptr) {
        fits = needed <= bytesLeft->messageBytesLeft();
    } else {
        try {
            transport.checkReadBytesAvailable(static_cast<long>(needed));
        } catch (const TTransportException&) {
            fits = false;
        }
    }
    if (!fits) {
        throw TProtocolException(TProtocolException::SIZE_LIMIT, "a container larger than its message");
    }
}

// A count of -1 on the wire is refused here rather than becoming 4294967295 as an unsigned count.
uint32_t TBoundedBinaryProtocol::readCount() {
    int32_t count;
    readI32(count);
    if (count < 0) {
        throw TProtocolException(TProtocolException::NEGATIVE_SIZE);
    }
    return static_cast<uint32_t>(count);
}

// Accepts both header forms. A negative first word is the strict form, carrying the version and
// the type; otherwise the first word is the length of the name, and the type byte follows the
// name.
uint32_t TBoundedBinaryProtocol::readMessageBegin(std::string& name, TMessageType& messageType, int32_t& seqid) {
    uint32_t result = 0;
    int32_t first;
    result += readI32(first);
    int type;
    if (first < 0) {
        if ((first & VERSION_MASK) != VERSION_1) {
            throw TProtocolException(TProtocolException::BAD_VERSION, "Bad version identifier");
        }
        type = first & 0xFF;
        result += readString(name);
    } else {
        // A header of the old form: the name (of that length), then the type byte.
        int8_t byte;
        result += readStringBody(name, first);
        result += readByte(byte);
        type = byte;
    }
    // The type is checked before the cast, so no out-of-range value is ever stored as a
    // TMessageType.
    if (type < apt::T_CALL || type > apt::T_ONEWAY) {
        throw TProtocolException(TProtocolException::INVALID_DATA, "invalid message type");
    }
    messageType = static_cast<TMessageType>(type);
    result += readI32(seqid);
    return result;
}

uint32_t TBoundedBinaryProtocol::readFieldBegin(std::string& /*name*/, TType& fieldType, int16_t& fieldId) {
    int8_t byte;
    uint32_t result = readByte(byte);
    // A stop byte has no field id after it, so nothing more is read.
    if (byte == apt::T_STOP) {
        fieldType = apt::T_STOP;
        fieldId = 0;
        return result;
    }
    fieldType = valueType(byte);
    result += readI16(fieldId);
    return result;
}

uint32_t TBoundedBinaryProtocol::readMapBegin(TType& keyType, TType& valType, uint32_t& size) {
    int8_t keyByte;
    int8_t valueByte;
    uint32_t result = readByte(keyByte);
    result += readByte(valueByte);
    const TType key = valueType(keyByte);
    const TType value = valueType(valueByte);
    const uint32_t count = readCount();
    // readCount returns the count, not the bytes read, so the count's 4 bytes are added here.
    result += 4;
    // For example, 100 entries of i32 to string need at least 100 × (4 + 4) = 800 bytes; with 500
    // bytes left this throws before the caller's outputs are touched.
    requireRoomFor(count, uint64_t(leastEncodedSize(key)) + leastEncodedSize(value));
    keyType = key;
    valType = value;
    size = count;
    return result;
}

uint32_t TBoundedBinaryProtocol::readListBegin(TType& elemType, uint32_t& size) {
    int8_t byte;
    uint32_t result = readByte(byte);
    const TType element = valueType(byte);
    const uint32_t count = readCount();
    result += 4;
    requireRoomFor(count, leastEncodedSize(element));
    elemType = element;
    size = count;
    return result;
}

uint32_t TBoundedBinaryProtocol::readSetBegin(TType& elemType, uint32_t& size) {
    // A set has the layout of a list.
    return readListBegin(elemType, size);
}

std::shared_ptr<TProtocol> TBoundedBinaryProtocolFactory::getProtocol(std::shared_ptr<TTransport> transport) {
    return std::make_shared<TBoundedBinaryProtocol>(std::move(transport));
}

}  // namespace qvtransport
