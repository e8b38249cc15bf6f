// libFuzzer target: the concurrent processor fed one request frame (the bytes after the length),
// read as a server connection reads it (the frame buffer, the server's protocol) and answered by
// the generated processor with an echo handler. A peer's frame may fail its reading (its
// connection is then dropped), never crash the process, allocate beyond its frame or leave the
// connection's locks or its reply stream in a wrong state.
#include "fuzz/fuzz_support.h"

#include <thrift/Thrift.h>

namespace {

struct Connection {
    std::shared_ptr<qvtransport::TRequestFrameBuffer> input =
        std::make_shared<qvtransport::TRequestFrameBuffer>(nQVKRRemote100::thriftConfiguration());
    std::shared_ptr<apache::thrift::transport::TMemoryBuffer> wire =
        std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    std::shared_ptr<apache::thrift::protocol::TProtocol> inputProtocol =
        qvtransport::serverProtocolFactory()->getProtocol(input);
    std::shared_ptr<apache::thrift::protocol::TProtocol> outputProtocol = qvtransport::serverProtocolFactory()->getProtocol(
        std::make_shared<qvtransport::TReplyFramedTransport>(wire, nQVKRRemote100::thriftConfiguration()));
    std::shared_ptr<qvtransport::TConcurrentProcessor> processor = qvfuzz::makeProcessor();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Connection connection;
    if (size > 0x10000000) {
        return 0;
    }
    connection.input->observeFrame(data, static_cast<uint32_t>(size));
    connection.wire->resetBuffer();
    qvfuzz::CheckingLockHandler lock;
    bool answered = false;
    // As the read watch does: a frame whose message type the reader may not hand out is refused
    // before it is read.
    if (qvtransport::hasKnownMessageType(data, static_cast<uint32_t>(size))) {
        try {
            answered = connection.processor->process(connection.inputProtocol, connection.outputProtocol, &lock,
                                                     nullptr);
        } catch (const apache::thrift::TException&) {
            // A request the server refuses: its connection is dropped.
        }
    }
    lock.checkAfter(answered);
    size_t frames = qvfuzz::checkWholeFrames(connection.wire->getBufferAsString());
    if (frames > 1 || (answered && frames != 1)) {
        qvfuzz::fail("a request was answered other than once");
    }
    return 0;
}
