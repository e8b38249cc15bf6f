// The input buffer of a server connection: a memory buffer that observes one request frame
// inside the connection's frame buffer, without copying it.
#pragma once

#include "transport/TBoundedBinaryProtocol.h"

#include <cstdint>
#include <memory>

#include <thrift/TConfiguration.h>
#include <thrift/transport/TBufferTransports.h>

namespace qvtransport {

class TRequestFrameBuffer : public apache::thrift::transport::TMemoryBuffer, public TMessageBytesLeft {
public:
    explicit TRequestFrameBuffer(std::shared_ptr<apache::thrift::TConfiguration> config);

    // Reads from now on the `size` bytes at `data` (which stay valid and unchanged until the
    // request has been read). No message read from them can claim more than `size` bytes: a
    // string or a list whose announced length runs past the frame fails at once, before any
    // allocation of that length.
    void observeFrame(const uint8_t* data, uint32_t size);

    // The unread bytes of the frame.
    uint64_t messageBytesLeft() const override { return available_read(); }

protected:
    const uint8_t* borrowSlow(uint8_t* buf, uint32_t* len) override;
};

// Whether the message header at the start of a request frame names a message type that the
// binary protocol's reader may hand out: a call, a reply, an exception or a one-way call. A
// header that the reader refuses on its own (too short, a wrong version) counts as valid here;
// the reader raises its error. Any other type byte must never reach the reader.
bool hasKnownMessageType(const uint8_t* body, uint32_t size);

}  // namespace qvtransport
