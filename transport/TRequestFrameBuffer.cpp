#include "transport/TRequestFrameBuffer.h"

#include <cstdlib>

#include <thrift/protocol/TProtocol.h>
#include <thrift/transport/TTransportException.h>

using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransportException;

namespace qvtransport {

TRequestFrameBuffer::TRequestFrameBuffer(std::shared_ptr<apache::thrift::TConfiguration> config)
    : TMemoryBuffer(std::move(config)) {}

void TRequestFrameBuffer::observeFrame(const uint8_t* data, uint32_t size) {
    if (owner_) {
        std::free(buffer_);
        owner_ = false;
    }
    // As an observing buffer made over these bytes: everything readable, nothing writable.
    buffer_ = const_cast<uint8_t*>(data);
    bufferSize_ = size;
    rBase_ = buffer_;
    rBound_ = buffer_ + size;
    wBase_ = buffer_ + size;
    wBound_ = buffer_ + size;
    resetConsumedMessageSize();
    resetConsumedMessageSize(static_cast<long>(size));
}

const uint8_t* TRequestFrameBuffer::borrowSlow(uint8_t* buf, uint32_t* len) {
    // An observed frame never grows: what it does not hold now will never come.
    if (*len > available_read()) {
        throw TTransportException(TTransportException::END_OF_FILE, "No more data to read.");
    }
    return TMemoryBuffer::borrowSlow(buf, len);
}

bool hasKnownMessageType(const uint8_t* body, uint32_t size) {
    if (size < 4) {
        return true;
    }
    uint32_t first = (uint32_t(body[0]) << 24) | (uint32_t(body[1]) << 16) | (uint32_t(body[2]) << 8) | body[3];
    int type;
    if (first & 0x80000000u) {
        // Versioned header: the version in the upper half, the type in the lowest byte.
        if ((first & 0xFFFF0000u) != 0x80010000u) {
            return true;
        }
        type = static_cast<int>(first & 0xFFu);
    } else {
        // Old header: the name (of that length), then the type byte.
        uint64_t at = 4 + uint64_t(first);
        if (at >= size) {
            return true;
        }
        type = static_cast<int8_t>(body[at]);
    }
    return type >= apache::thrift::protocol::T_CALL && type <= apache::thrift::protocol::T_ONEWAY;
}

}  // namespace qvtransport
