// libFuzzer target: the read watch of one server connection fed a byte stream in arbitrary
// chunks. The first two bytes of the input choose the chunk sizes; the rest is what the client
// sends, after which it closes its end. Each chunk arrives with one signal of the pipe; the
// watch runs as its IO group runs it (again without a wait while it says a frame is ready), and
// the group's controller runs the removals it was posted.
//
// Checked besides crashes, leaks and undefined behaviour: the processor is handed exactly the
// frames of the stream, in order, whole, until the first one that ends the connection; the
// connection ends once the stream ends; every reply leaves as a whole frame.
#include "fuzz/fuzz_support.h"
#include "transport/IOMultiTask.h"
#include "transport/ServerReadWatch.h"
#include "transport/TPipe.h"

#include <algorithm>
#include <vector>

#include <thrift/transport/TVirtualTransport.h>

namespace {

using apache::thrift::protocol::TProtocol;

class ChunkPipe;
ChunkPipe* currentPipe = nullptr;

HANDLE const kHandle = reinterpret_cast<HANDLE>(uintptr_t(1));

// A client's end as the read watch sees it: bytes become readable one chunk at a time; once all
// were delivered and read, a read gives 0 (the client closed its end).
class ChunkPipe : public apache::thrift::transport::TVirtualTransport<ChunkPipe>,
                  public qvtransport::TBufferedDataSource {
public:
    ChunkPipe(const uint8_t* data, size_t size, uint16_t seed) : data_(data), size_(size), state_(seed | 1u) {}

    // Makes the next chunk readable; false when the whole stream was delivered.
    bool deliver() {
        if (delivered_ == size_) {
            closed_ = true;
            return false;
        }
        // Mostly small chunks, now and then a large one.
        state_ ^= state_ << 7;
        state_ ^= state_ >> 9;
        size_t chunk = (state_ & 0x700) == 0 ? 1 + (state_ % 2048) : 1 + (state_ % 17);
        delivered_ += std::min(chunk, size_ - delivered_);
        return true;
    }
    bool readable() const { return read_ < delivered_ || closed_; }

    uint32_t read(uint8_t* buffer, uint32_t length) {
        if (!readable()) {
            qvfuzz::fail("a read that would block");
        }
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(length, delivered_ - read_));
        std::copy(data_ + read_, data_ + read_ + n, buffer);
        read_ += n;
        return n;
    }
    void write(const uint8_t* buffer, uint32_t length) { written.append(reinterpret_cast<const char*>(buffer), length); }
    void flush() override {}
    bool isOpen() const override { return true; }
    HANDLE getWaitHandle() { return kHandle; }
    bool hasBufferedData() const override { return false; }

    std::string written;

private:
    const uint8_t* data_;
    size_t size_;
    size_t delivered_ = 0;
    size_t read_ = 0;
    bool closed_ = false;
    uint16_t state_;
};

// The events of the group's controller need no real object; the pipe's handle is signalled
// while it has something to read.
struct ChunkWaitPolicy {
    static HANDLE create_event() { return kHandle; }
    static void close_event(HANDLE) {}
    static void set_event(HANDLE) {}
    static void reset_event(HANDLE) {}
    static int wait_for_multiple(const HANDLE*, uint32_t, uint32_t) {
        return currentPipe != nullptr && currentPipe->readable() ? 0 : -1;
    }
};

constexpr uint32_t kFrameLimit = 0x10000000;

// Hands each frame on to the real processor after comparing it with the next frame of the
// stream.
class ComparingProcessor : public qvtransport::TConcurrentProcessor {
public:
    ComparingProcessor(std::shared_ptr<qvtransport::TRequestFrameBuffer> input, std::vector<std::string> frames)
        : input_(std::move(input)), frames_(std::move(frames)) {}

    bool process(const std::shared_ptr<TProtocol>& in, const std::shared_ptr<TProtocol>& out,
                 qvtransport::TConcurrentServerContext* lockHandler, void* connectionContext) override {
        uint32_t length = input_->available_read();
        const uint8_t* bytes = input_->borrow(nullptr, &length);
        if (handed_ >= frames_.size() ||
            frames_[handed_] != std::string(reinterpret_cast<const char*>(bytes), length)) {
            qvfuzz::fail("the processor was handed another frame than the stream's next one");
        }
        ++handed_;
        return real_->process(in, out, lockHandler, connectionContext);
    }
    size_t handed() const { return handed_; }

private:
    std::shared_ptr<qvtransport::TRequestFrameBuffer> input_;
    std::vector<std::string> frames_;
    // The processor keeps no state of a connection or a call: one serves every run.
    std::shared_ptr<qvtransport::TConcurrentProcessor> real_ = realProcessor();

    static std::shared_ptr<qvtransport::TConcurrentProcessor> realProcessor() {
        static const auto processor = qvfuzz::makeProcessor();
        return processor;
    }
    size_t handed_ = 0;
};

// The whole frames of the stream up to the first one that the reader refuses by its length.
std::vector<std::string> framesOf(const uint8_t* data, size_t size) {
    std::vector<std::string> frames;
    size_t at = 0;
    while (size - at >= 4) {
        uint32_t length = qvfuzz::loadBigEndian(data + at);
        if (length > kFrameLimit || size - at - 4 < length) {
            break;
        }
        frames.emplace_back(reinterpret_cast<const char*>(data + at + 4), length);
        at += 4 + length;
    }
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    uint16_t seed = uint16_t(data[0] << 8 | data[1]);
    data += 2;
    size -= 2;

    using Watch = qvtransport::ServerReadWatch<ChunkPipe, ChunkWaitPolicy>;
    using Group = qvtransport::IOMultiTask<ChunkWaitPolicy>;
    using Controller = qvtransport::IOTaskController<ChunkWaitPolicy>;

    auto pipe = std::make_shared<ChunkPipe>(data, size, seed);
    currentPipe = pipe.get();
    auto config = nQVKRRemote100::thriftConfiguration();
    auto input = std::make_shared<qvtransport::TRequestFrameBuffer>(config);
    auto factory = qvtransport::serverProtocolFactory();
    auto processor = std::make_shared<ComparingProcessor>(input, framesOf(data, size));
    auto group = std::make_shared<Group>(nullptr);
    auto controller = std::make_shared<Controller>(ChunkWaitPolicy::create_event(), group.get(), 2);
    group->initializeIOTaskHelper_(controller);
    auto output = std::make_shared<qvtransport::TReplyFramedTransport>(pipe, config);
    auto watch = std::make_shared<Watch>(kFrameLimit, nullptr, factory->getProtocol(input),
                                         factory->getProtocol(output), input, pipe, processor);
    watch->place(group.get(), controller.get());
    group->initializeIOTaskHelper_(watch);
    apache::thrift::concurrency::Mutex groupLock;
    bool more = true;
    while (group->size() == 2) {
        if (!more) {
            qvfuzz::fail("the connection outlived the end of its stream");
        }
        more = pipe->deliver();
        do {
            qvtransport::UniqueGuard guard(groupLock);
            watch->onSignalled(guard);
            if (guard.owns()) {
                guard.unlock();
            }
            qvtransport::UniqueGuard controllerGuard(groupLock);
            controller->onSignalled(controllerGuard);
        } while (group->size() == 2 && watch->isReadyWithoutWait());
    }
    qvfuzz::checkWholeFrames(pipe->written);
    group->removeTask(controller.get());
    currentPipe = nullptr;
    return 0;
}
