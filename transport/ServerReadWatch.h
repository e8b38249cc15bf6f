// The read watch of one server connection: an IO-group task that waits on the pipe's data-ready
// handle, assembles the request frames (a 4-byte big-endian length, then that many bytes of one
// binary-protocol message) and hands each complete frame to the connection's processor.
//
// The frame reader never waits for the pipe while it holds the group lock: it reads only while
// the pipe's handle says that a read will not block, and when the rest of a frame is not there
// yet it returns and goes on at the next signal. One slow or stalled client therefore never
// stops its group from serving the other connections or the accepting of new ones.
//
// While a reply of the connection is being written, the watch reads no further request of it:
// it waits on the replies' done event instead of the pipe and reads on once no reply is being
// written (or the write failed). A client that sends requests and never reads its replies thus
// holds one thread in a blocked write (and those of the calls it had sent before the write
// began), never one thread for every further request until the write time-out ends it.
//
// A connection dies through its group's controller when one of its calls fails after its
// request was read (its reply could not be written, or its handler failed). When requests of it
// have already arrived by then (whole in the frame buffer, or at hand in the pipe), the watch
// stays to answer them: it waits until no reply is being written, serves each whole request it
// finds without waiting for the pipe, and removes itself once none is at hand. A request held
// unread while the failed reply was being written is thus answered, not dropped.
//
// `Pipe` is a server-side pipe transport: `read(buffer, length)` (returns the bytes it has, 0 at
// the end of the stream, without blocking when its wait handle is signalled) and
// `getWaitHandle()`.
#pragma once

#include "platform/win32/win32.h"
#include "transport/IOMultiTask.h"
#include "transport/TConcurrentProcessor.h"
#include "transport/TPipe.h"
#include "transport/TRequestFrameBuffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <thrift/TOutput.h>
#include <thrift/concurrency/Mutex.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/server/TServer.h>
#include <thrift/transport/TTransportException.h>

namespace qvtransport {

// What a lock handler takes around each reply of its connection: one reply at a time.
class ReplyWriteLock {
public:
    virtual void lock() = 0;
    virtual void unlock() = 0;

protected:
    ~ReplyWriteLock() = default;
};

// The replies of one connection: written one at a time under the write mutex, and counted from
// the moment a call wants to write until its write ended, so that the read watch can tell
// whether a reply is being written and wait for the moment none is.
template <class WaitPolicy>
class ReplyWrites final : public ReplyWriteLock {
public:
    ReplyWrites() : done_(WaitPolicy::create_event()) {}
    ~ReplyWrites() { WaitPolicy::close_event(done_); }
    ReplyWrites(const ReplyWrites&) = delete;
    ReplyWrites& operator=(const ReplyWrites&) = delete;

    void lock() override {
        {
            std::lock_guard<std::mutex> state(stateMutex_);
            ++writing_;
        }
        writeMutex_.lock();
    }
    void unlock() override {
        writeMutex_.unlock();
        std::lock_guard<std::mutex> state(stateMutex_);
        if (--writing_ == 0 && watched_) {
            WaitPolicy::set_event(done_);
        }
    }

    // True when a reply is being written or waits to be; `doneHandle` is then signalled as soon
    // as none is. False (and nothing watched) otherwise.
    bool watchWhileWriting() {
        std::lock_guard<std::mutex> state(stateMutex_);
        watched_ = writing_ != 0;
        if (watched_) {
            WaitPolicy::reset_event(done_);
        }
        return watched_;
    }
    HANDLE doneHandle() const { return done_; }

private:
    apache::thrift::concurrency::Mutex writeMutex_;
    std::mutex stateMutex_;
    uint32_t writing_ = 0;
    bool watched_ = false;
    HANDLE done_;
};

// The lock handler that a read watch gives the processor for one request.
class ConcurrentProcessorEventHandler : public TConcurrentServerContext {
public:
    ConcurrentProcessorEventHandler(UniqueGuard& guard, ReplyWriteLock& replies)
        : guard_(guard), replies_(replies) {}

    void beginRead() override {}
    void endRead() override {
        if (!holdReadLock_) {
            readReleased_ = true;
            guard_.unlock();
        }
    }
    void beginWrite() override { replies_.lock(); }
    void endWrite() override { replies_.unlock(); }
    void holdReadLock() override { holdReadLock_ = true; }

    bool readReleased() const { return readReleased_; }

private:
    UniqueGuard& guard_;
    ReplyWriteLock& replies_;
    bool readReleased_ = false;
    bool holdReadLock_ = false;
};

template <class Pipe, class WaitPolicy>
class ServerReadWatch : public IOTask<WaitPolicy>,
                        public std::enable_shared_from_this<ServerReadWatch<Pipe, WaitPolicy>> {
public:
    using Group = IOMultiTask<WaitPolicy>;
    using Controller = IOTaskController<WaitPolicy>;

    enum ReaderState : int32_t { kReadingSize = 1000, kReadingBody = 1001, kHandedOut = 1002 };
    static constexpr uint32_t kInitialBufferSize = 1024;
    // Reads of one wake-up, so that one connection streaming a large frame leaves the group's
    // other connections their turn.
    static constexpr int kReadsPerStep = 64;

    ServerReadWatch(uint64_t frameLimit, std::shared_ptr<apache::thrift::server::TServerEventHandler> eventHandler,
                    std::shared_ptr<apache::thrift::protocol::TProtocol> inputProtocol,
                    std::shared_ptr<apache::thrift::protocol::TProtocol> outputProtocol,
                    std::shared_ptr<TRequestFrameBuffer> inputBuffer, std::shared_ptr<Pipe> pipe,
                    std::shared_ptr<TConcurrentProcessor> processor)
        : frameLimit_(frameLimit),
          eventHandler_(std::move(eventHandler)),
          inputProtocol_(std::move(inputProtocol)),
          outputProtocol_(std::move(outputProtocol)),
          inputBuffer_(std::move(inputBuffer)),
          pipe_(std::move(pipe)),
          processor_(std::move(processor)),
          frameBuffer_(kInitialBufferSize, 0) {
        if (eventHandler_) {
            connectionContext_ = eventHandler_->createContext(inputProtocol_, outputProtocol_);
        }
    }

    ~ServerReadWatch() override {
        if (eventHandler_) {
            try {
                eventHandler_->deleteContext(connectionContext_, inputProtocol_, outputProtocol_);
            } catch (...) {
            }
        }
    }

    // The group that holds (or is offered) the watch; set by the server before each offer.
    void place(Group* group, Controller* controller) {
        group_ = group;
        controller_ = controller;
    }

    HANDLE getWaitHandle() override { return waitingForReplies_ ? replies_.doneHandle() : pipe_->getWaitHandle(); }

    bool isReadyWithoutWait() override {
        return !waitingForReplies_ && (nextFrameReady_ || hasBufferedData(*pipe_));
    }

    void onSignalled(UniqueGuard& guard) override {
        if (leaving_ ? replies_.watchWhileWriting() : holdWhileReplying()) {
            guard.unlock();
            return;
        }
        ConcurrentProcessorEventHandler lockHandler(guard, replies_);
        try {
            if (!readStep()) {
                if (leaving_) {
                    // No whole request left at hand: the connection goes now.
                    removeAtOnce(guard);
                } else {
                    guard.unlock();
                }
                return;
            }
            if (eventHandler_) {
                eventHandler_->processContext(connectionContext_, pipe_);
            }
            if (!hasKnownMessageType(frameBuffer_.data() + 4, frameSize_) ||
                !processor_->process(inputProtocol_, outputProtocol_, &lockHandler, connectionContext_)) {
                apache::thrift::GlobalOutput("ServerReadWatch: Stream header is corrupt.");
                throw apache::thrift::protocol::TProtocolException(
                    apache::thrift::protocol::TProtocolException::INVALID_DATA, "Corrupt stream\n");
            }
        } catch (...) {
            if (!lockHandler.readReleased()) {
                // The group lock is still held: the failure came while reading. Drop the
                // connection now.
                apache::thrift::GlobalOutput("ServerReadWatch read failed.  Killing connection.");
                removeAtOnce(guard);
            } else {
                // Another thread may be reading this connection now: let the group's controller
                // remove it.
                apache::thrift::GlobalOutput(
                    "ServerReadWatch: Either the callback, or the output caused an exception.  "
                    "Scheduling a connection death");
                try {
                    controller_->postRemoveIOTask(this->shared_from_this());
                } catch (...) {
                    apache::thrift::GlobalOutput("ServerReadWatch: the connection's removal could not be posted");
                }
            }
        }
    }

    // The connection's removal was posted (group lock held). While requests that have arrived
    // wait to be read, the watch stays to serve them: it then waits on the replies' done event,
    // set here so that the group comes back to it at once, and removes itself when no whole
    // request is at hand.
    bool finishesBeforeRemoval() override {
        try {
            if (!nextFrameReady_ && !hasBufferedData(*pipe_) && !pipeHasData()) {
                return false;
            }
        } catch (...) {
            return false;  // the pipe cannot be looked at: nothing more is read from it
        }
        leaving_ = true;
        if (!waitingForReplies_) {
            waitingForReplies_ = true;
            group_->refreshHandles();
        }
        WaitPolicy::set_event(replies_.doneHandle());
        return true;
    }

    // The reader's state, for tests.
    int32_t readerState() const { return state_; }
    size_t frameBufferSize() const { return frameBuffer_.size(); }

private:
    // Takes the watch out of its group now (group lock held, released here).
    void removeAtOnce(UniqueGuard& guard) {
        auto self = this->shared_from_this();
        bool removed = group_->removeTask(this);
        guard.unlock();
        if (removed) {
            controller_->taskGone();
        }
    }

    // True while a reply of the connection is being written: the group then waits on the
    // replies' done event for this watch instead of on the pipe. Group lock held.
    bool holdWhileReplying() {
        const bool writing = replies_.watchWhileWriting();
        if (writing != waitingForReplies_) {
            waitingForReplies_ = writing;
            group_->refreshHandles();
        }
        return writing;
    }

    // One step of the frame reader; true when a complete frame is ready for the processor.
    bool readStep() {
        try {
            if (state_ == kHandedOut) {
                nextFrameReady_ = false;
                uint64_t end = uint64_t(frameSize_) + 4;
                uint64_t following = bytesBuffered_ - end;
                std::memmove(frameBuffer_.data(), frameBuffer_.data() + end, static_cast<size_t>(following));
                bytesBuffered_ = following;
                state_ = kReadingSize;
            }
            if (state_ == kReadingSize) {
                readFrameSize();
            }
            if (state_ == kReadingBody) {
                return readFrameBody();
            }
            return false;
        } catch (const apache::thrift::transport::TTransportException&) {
            if (auto handler = processor_->getEventHandler()) {
                handler->readFailed();
            }
            throw;
        }
    }

    void readFrameSize() {
        if (bytesBuffered_ < 4) {
            readAvailable(4);
        }
        if (bytesBuffered_ < 4) {
            return;
        }
        frameSize_ = loadBigEndian(frameBuffer_.data());
        if (frameSize_ > frameLimit_) {
            apache::thrift::GlobalOutput("Giant frame requested.");
            throw apache::thrift::protocol::TProtocolException(
                apache::thrift::protocol::TProtocolException::SIZE_LIMIT, "Giant frame\n");
        }
        state_ = kReadingBody;
    }

    bool readFrameBody() {
        const uint64_t end = uint64_t(frameSize_) + 4;
        if (bytesBuffered_ < end) {
            readAvailable(end);
        }
        if (bytesBuffered_ < end) {
            return false;
        }
        // A whole following frame already in the buffer is served without a wait.
        // (Its 4 length bytes alone are not enough, even for a length of 0.)
        if (bytesBuffered_ > end + 4) {
            uint64_t nextEnd = end + 4 + loadBigEndian(frameBuffer_.data() + end);
            nextFrameReady_ = nextEnd <= bytesBuffered_;
        }
        inputBuffer_->observeFrame(frameBuffer_.data() + 4, frameSize_);
        state_ = kHandedOut;
        return true;
    }

    // Reads from the pipe, while it has data at hand, until `wanted` bytes are buffered; never
    // waits for the pipe. A read of 0 bytes is the end of the stream.
    void readAvailable(uint64_t wanted) {
        for (int reads = 0; reads < kReadsPerStep && bytesBuffered_ < wanted; ++reads) {
            if (!pipeHasData()) {
                return;
            }
            makeRoom(wanted);
            uint32_t room = static_cast<uint32_t>(std::min<uint64_t>(frameBuffer_.size() - bytesBuffered_, UINT32_MAX));
            uint32_t got = pipe_->read(frameBuffer_.data() + bytesBuffered_, room);
            if (got == 0) {
                throw apache::thrift::transport::TTransportException(
                    apache::thrift::transport::TTransportException::END_OF_FILE, "No more data to read.");
            }
            bytesBuffered_ += got;
        }
    }

    // Whether a read of the pipe returns at once: data or the end of the stream has arrived.
    bool pipeHasData() {
        HANDLE handle = pipe_->getWaitHandle();
        return WaitPolicy::wait_for_multiple(&handle, 1, 0) == 0;
    }

    // Grows the buffer towards `wanted` bytes as the frame arrives, so that a large frame costs
    // memory only once its bytes are really there.
    void makeRoom(uint64_t wanted) {
        const size_t size = frameBuffer_.size();
        if (size >= wanted || size - bytesBuffered_ >= kInitialBufferSize) {
            return;
        }
        uint64_t grown = std::max<uint64_t>(uint64_t(size) * 2, bytesBuffered_ + kInitialBufferSize);
        frameBuffer_.resize(static_cast<size_t>(std::min<uint64_t>(grown, wanted)), 0);
    }

    static uint32_t loadBigEndian(const uint8_t* p) {
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
    }

    uint64_t frameLimit_;
    std::shared_ptr<apache::thrift::server::TServerEventHandler> eventHandler_;
    std::shared_ptr<apache::thrift::protocol::TProtocol> inputProtocol_;
    std::shared_ptr<apache::thrift::protocol::TProtocol> outputProtocol_;
    std::shared_ptr<TRequestFrameBuffer> inputBuffer_;
    std::shared_ptr<Pipe> pipe_;
    std::shared_ptr<TConcurrentProcessor> processor_;
    void* connectionContext_ = nullptr;
    Group* group_ = nullptr;
    Controller* controller_ = nullptr;
    ReplyWrites<WaitPolicy> replies_;
    // Set while the watch waits for the replies being written (group lock).
    bool waitingForReplies_ = false;
    // Set once the connection's removal was posted while requests had arrived unread: the
    // watch serves them, then removes itself (group lock).
    bool leaving_ = false;
    uint32_t frameSize_ = 0;
    uint64_t bytesBuffered_ = 0;
    bool nextFrameReady_ = false;
    int32_t state_ = kReadingSize;
    std::vector<uint8_t> frameBuffer_;
};

}  // namespace qvtransport
