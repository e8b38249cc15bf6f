// What the fuzz targets share: the server connection's protocols over a request frame buffer and
// a reply transport, the generated processor with the echo handler of the tests, a lock handler
// that checks how the processor uses it, and a check that replies leave as whole frames.
#pragma once

#include "interface/qvTavrelEP_concurrent_processor.h"
#include "qvKRRemoteCommon/thrifting/ThriftConfiguration.h"
#include "service_test_calls.h"
#include "transport/TConcurrentPipeServer.h"
#include "transport/TConcurrentProcessor.h"
#include "transport/TRequestFrameBuffer.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <thrift/TOutput.h>
#include <thrift/transport/TBufferTransports.h>

namespace qvfuzz {

// The session the handler target serves and how its inputs name its two clients (see
// handler_fuzz.cpp): the resource and channels it is served under, the 4-byte placeholders of the
// control client's and the reader's ids, and the most request frames of one input.
constexpr const char* kResource = "FuzzDev";
constexpr const char* kChannels = "0,1,2";
constexpr uint32_t kControlClient = 0x51560003;
constexpr uint32_t kReaderClient = 0x51560001;
constexpr int kMaxFrames = 8;

// Stops the run with a message: libFuzzer records the input as a crash.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

inline uint32_t loadBigEndian(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// An echo handler that writes nothing down: every call is answered with its argument bytes.
class QuietEchoHandler : public qvtest::EchoHandler {};

inline std::shared_ptr<qvTavrelThriftInterface::qvTavrelEPConcurrentProcessor> makeProcessor() {
    // The transport library's diagnostics are of no interest here.
    apache::thrift::GlobalOutput.setOutputFunction([](const char*) {});
    return std::make_shared<qvTavrelThriftInterface::qvTavrelEPConcurrentProcessor>(
        std::make_shared<QuietEchoHandler>());
}

// Counts what the processor tells it and checks that the calls come in a sound order: one
// read, ended once; writes paired and never nested.
class CheckingLockHandler : public qvtransport::TConcurrentServerContext {
public:
    void beginRead() override {
        if (reads_++ != 0) {
            fail("beginRead twice");
        }
    }
    void endRead() override {
        if (reads_ != 1 || readEnded_) {
            fail("endRead without a read, or twice");
        }
        readEnded_ = true;
        released_ = !held_;
    }
    void beginWrite() override {
        if (writing_) {
            fail("nested beginWrite");
        }
        writing_ = true;
        ++writes_;
    }
    void endWrite() override {
        if (!writing_) {
            fail("endWrite without beginWrite");
        }
        writing_ = false;
    }
    void holdReadLock() override { held_ = true; }

    // After process: every write ended, and a call that was answered released the read lock.
    void checkAfter(bool answered) const {
        if (writing_) {
            fail("a write was left open");
        }
        if (reads_ == 1 && !readEnded_) {
            fail("the read was never ended");
        }
        if (answered && (!released_ || writes_ != 1)) {
            fail("an answered call kept the read lock or wrote other than one reply");
        }
    }
    bool released() const { return released_; }

private:
    int reads_ = 0;
    int writes_ = 0;
    bool readEnded_ = false;
    bool held_ = false;
    bool released_ = false;
    bool writing_ = false;
};

// A server connection's request path without the pipe: each request frame is read through the
// frame buffer with the server's protocol and answered by the processor into `wire`.
struct RequestPath {
    std::shared_ptr<qvtransport::TRequestFrameBuffer> input =
        std::make_shared<qvtransport::TRequestFrameBuffer>(nQVKRRemote100::thriftConfiguration());
    std::shared_ptr<apache::thrift::transport::TMemoryBuffer> wire =
        std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    std::shared_ptr<apache::thrift::protocol::TProtocol> inputProtocol =
        qvtransport::serverProtocolFactory()->getProtocol(input);
    std::shared_ptr<apache::thrift::protocol::TProtocol> outputProtocol = qvtransport::serverProtocolFactory()->getProtocol(
        std::make_shared<qvtransport::TReplyFramedTransport>(wire, nQVKRRemote100::thriftConfiguration()));
    std::shared_ptr<qvtransport::TConcurrentProcessor> processor;

    // Answers with the echo handler unless another processor is given.
    explicit RequestPath(std::shared_ptr<qvtransport::TConcurrentProcessor> p = makeProcessor())
        : processor(std::move(p)) {}

    // Processes the frame (the bytes after its length) as the read watch does, as a request of
    // the connection whose server context is `connection`; true when it was answered. A failure
    // of its reading or answering passes out as an exception.
    bool process(const uint8_t* frame, uint32_t size, qvtransport::TConcurrentServerContext& lock,
                 void* connection = nullptr) {
        input->observeFrame(frame, size);
        // A frame whose message type the reader may not hand out is refused before it is read.
        if (!qvtransport::hasKnownMessageType(frame, size)) {
            return false;
        }
        return processor->process(inputProtocol, outputProtocol, &lock, connection);
    }
};

// Checks that `bytes` are whole frames (a 4-byte length and that many bytes each); returns
// their number.
inline size_t checkWholeFrames(const std::string& bytes) {
    size_t at = 0;
    size_t frames = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 4) {
            fail("a reply frame cut in its length");
        }
        uint64_t length = loadBigEndian(reinterpret_cast<const uint8_t*>(bytes.data()) + at);
        if (bytes.size() - at - 4 < length) {
            fail("a reply frame shorter than its length");
        }
        at += 4 + length;
        ++frames;
    }
    return frames;
}

}  // namespace qvfuzz
