// The framed transport of a client connection: each reply frame is one message. It tells
// TBoundedBinaryProtocol the bytes left of the frame being read, and its remaining message size
// is set to the length of each frame as the frame is read, so that what a reader may claim
// (strings, container counts) is bounded by that frame and the count starts afresh with every
// frame. Thrift's framed transport counts the
// bytes of all frames against one message size instead, so a long-lived connection would fail
// once it had read that many bytes of strings in total.
#pragma once

#include "transport/TBoundedBinaryProtocol.h"

#include <memory>

#include <thrift/TConfiguration.h>
#include <thrift/transport/TBufferTransports.h>

namespace qvtransport {

class TBoundedFramedTransport : public apache::thrift::transport::TFramedTransport, public TMessageBytesLeft {
public:
    TBoundedFramedTransport(std::shared_ptr<apache::thrift::transport::TTransport> transport,
                            std::shared_ptr<apache::thrift::TConfiguration> config);

    // The unread bytes of the frame being read.
    uint64_t messageBytesLeft() const override { return static_cast<uint64_t>(rBound_ - rBase_); }

protected:
    bool readFrame() override;

private:
    // Where the read buffer points before the first frame: Thrift's framed transport leaves it
    // null, and its fast read path then adds to a null pointer.
    uint8_t noFrame_ = 0;
};

}  // namespace qvtransport
