// The byte transport of one end of a named-pipe connection.
//
// On the client side a TPipe is made from a pipe name and opened: it connects to a free instance,
// checks the server with its access verifier and then reads and writes with overlapped calls that
// it waits for itself, each with a time-out. On the server side the pipe server makes a TPipe
// around every connected instance; that pipe keeps a 1024-byte read-ahead pending at all times
// and exposes a manual-reset data-ready event, so that one thread can wait for many connections
// and read only from a pipe that will not block.
//
// These are the system's own classes: Thrift's TPipe.h and TPipeServer.h are never included (on
// Linux they name sockets).
#pragma once

#include "platform/win32/win32.h"
#include "transport/TOverlappedSubmissionThread.h"
#include "transport/TPipeAccessControl.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <thrift/transport/TVirtualTransport.h>

namespace qvtransport {

using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportDefaults;
using apache::thrift::transport::TVirtualTransport;

// A transport that can tell whether it still holds bytes that it read from its source but has
// not handed out yet.
class TBufferedDataSource {
public:
    virtual ~TBufferedDataSource() = default;
    virtual bool hasBufferedData() const = 0;
};

// Whether `transport` still holds unread bytes: its own answer when it is a TBufferedDataSource;
// for a memory buffer and a framed transport whether unread bytes of the buffer (the current
// frame) remain; false for every other transport.
bool hasBufferedData(TTransport& transport);

// "\\.\pipe\" in front of `name`, unless the name already holds two consecutive backslashes.
std::string qualifyPipeName(const std::string& name);

// Waits for an overlapped operation of `handle`. With `timeoutMs` above 0 it waits at most that
// long; on a time-out (type TIMED_OUT) or a failed wait it cancels the calling thread's
// operations when `cancel` is set and then waits for the cancelled operation's real completion,
// so the operation never touches its buffer after this returned; when the operation turns out to
// have completed before the cancel reached it, its byte count is returned instead of the
// failure. When `abortEvent` is given, its being set ends the wait as a time-out does, with type
// INTERRUPTED. Returns the byte count.
DWORD getOverlappedResultWithTimeout(HANDLE handle, OVERLAPPED& overlapped, int32_t timeoutMs, bool cancel,
                                     HANDLE abortEvent = nullptr);

class TPipeImpl {
public:
    TPipeImpl() = default;
    virtual ~TPipeImpl() = default;
    TPipeImpl(const TPipeImpl&) = delete;
    TPipeImpl& operator=(const TPipeImpl&) = delete;

    virtual uint32_t read(uint8_t* buffer, uint32_t length) = 0;
    virtual void write(const uint8_t* data, uint32_t length) = 0;
    virtual HANDLE getPipeHandle() = 0;
    virtual void setPipeHandle(HANDLE pipe) = 0;
    virtual HANDLE getWritePipeHandle() {
        return INVALID_HANDLE_VALUE;
    }
    virtual void setWritePipeHandle(HANDLE) {}
    virtual bool isBufferedDataAvailable() {
        return false;
    }
    virtual HANDLE getWaitHandle() {
        return INVALID_HANDLE_VALUE;
    }

    // Above 0: the limit of each wait of a write or a read, in milliseconds; else no limit. One
    // value per connection: a thread may change it while another one waits for a reply on the
    // same pipe (each read or write takes the value once, when it begins).
    std::atomic<int32_t> writeTimeout{-1};
    std::atomic<int32_t> readTimeout{-1};
    // When not null: a manual-reset event whose being set ends the write in progress.
    HANDLE writeAbortEvent = nullptr;
};

// Client side: reads and writes issued and waited for by the calling thread.
class TNamedPipeImpl : public TPipeImpl {
public:
    explicit TNamedPipeImpl(HANDLE pipe);
    ~TNamedPipeImpl() override;
    uint32_t read(uint8_t* buffer, uint32_t length) override;
    void write(const uint8_t* data, uint32_t length) override;
    HANDLE getPipeHandle() override {
        return pipe;
    }
    void setPipeHandle(HANDLE handle) override;

private:
    TManualResetEvent readEvent;
    TManualResetEvent writeEvent;
    HANDLE pipe;
};

// Server side: a read-ahead always pending (issued by the submission thread, or by the reading
// thread when it completes at once) and a data-ready event that is signalled exactly when the
// next read does not block.
class TWaitableNamedPipeImpl : public TPipeImpl {
public:
    static constexpr uint32_t kReadAheadSize = 1024;

    // Takes the handle (the variable becomes INVALID_HANDLE_VALUE); `onClosed`, when given, runs
    // once right after the handle has been closed.
    explicit TWaitableNamedPipeImpl(HANDLE& pipeHandle, std::function<void()> onClosed = nullptr);
    ~TWaitableNamedPipeImpl() override;
    uint32_t read(uint8_t* buffer, uint32_t length) override;
    void write(const uint8_t* data, uint32_t length) override;
    HANDLE getPipeHandle() override {
        return pipe;
    }
    void setPipeHandle(HANDLE handle) override;
    bool isBufferedDataAvailable() override {
        return unreadBegin < unreadEnd;
    }
    HANDLE getWaitHandle() override {
        return readyEvent.get();
    }

private:
    // Starts the next read-ahead over `buffer`: at once in this thread when the pipe holds
    // bytes, else through the submission thread without waiting for it.
    void beginAsyncRead(uint8_t* buffer, uint32_t length);
    // Issues the read-ahead in this thread when it completes at once; false when it would not.
    bool readWhatIsThere();
    // Waits until a read-ahead handed to the submission thread has been issued; throws when it
    // could not start ("TPipe: ReadFile failed").
    void awaitIssued();
    uint32_t awaitAsyncRead();
    // Throws the failure of the read-ahead (`error`), with the data-ready event set.
    [[noreturn]] void failedReadAhead(DWORD error);
    void closePipe();

    // Released last: the submission thread outlives the requests that use it.
    struct SubmissionThreadReference {
        TOverlappedSubmissionThread* thread = TOverlappedSubmissionThread::acquire();
        ~SubmissionThreadReference() {
            TOverlappedSubmissionThread::release();
        }
    } submissionThread;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    TOverlappedRequest readRequest;
    TOverlappedRequest cancelRequest;
    TManualResetEvent readyEvent;
    TManualResetEvent writeEvent;
    std::vector<uint8_t> readAhead;
    uint32_t unreadBegin = 0;
    uint32_t unreadEnd = 0;
    // The error of a read-ahead that was refused at once (0: none was): no read-ahead is pending
    // then, and every read fails with it.
    DWORD readAheadError = 0;
    // A read-ahead was handed to the submission thread and its call is not known to be made.
    bool issuePending = false;
    // A write failed (timed out, aborted, or the client went away): the stream ends inside a
    // message, so every later write fails at once.
    bool writeFailed = false;
    std::function<void()> onClosed;
};

class TPipe : public TVirtualTransport<TPipe, TTransportDefaults>, public TBufferedDataSource {
public:
    // Client side: a pipe to open later. `connectTimeout` is the wait for a free instance in each
    // round of `open`.
    explicit TPipe(const std::string& pipeName, int32_t connectTimeout = 3000);
    // Server side: takes a connected instance (the variable becomes INVALID_HANDLE_VALUE); open
    // at once. `onClosed`, when given, runs once right after the instance's handle was closed
    // (the pipe server learns that the name has a free instance again).
    explicit TPipe(HANDLE& pipeHandle, std::function<void()> onClosed = nullptr);
    ~TPipe() override;

    bool isOpen() const override;
    bool peek() override;
    void open() override;
    void close() override;
    uint32_t read(uint8_t* buffer, uint32_t length);
    void write(const uint8_t* data, uint32_t length);
    bool hasBufferedData() const override {
        return false;
    }

    // The verifier used by later opens; the caller keeps it alive.
    void setAccessVerifier(TPureAccessVerifier* accessVerifier) {
        verifier = accessVerifier;
    }
    // Act on the open pipe only.
    void setReadTimeout(int32_t milliseconds);
    void setWriteTimeout(int32_t milliseconds);
    // A manual-reset event (kept open by the caller while the pipe lives) whose being set ends
    // the write in progress and every later one with a TTransportException of type INTERRUPTED.
    void setWriteAbortEvent(HANDLE event);
    // The data-ready event of a server-side pipe; INVALID_HANDLE_VALUE when closed.
    HANDLE getWaitHandle();
    // The pipe handle of the open pipe; INVALID_HANDLE_VALUE when closed.
    HANDLE getPipeHandle() {
        return impl ? impl->getPipeHandle() : INVALID_HANDLE_VALUE;
    }
    const std::string& getPipeName() const {
        return pipeName;
    }

private:
    std::shared_ptr<TPipeImpl> impl;
    std::string pipeName;
    int32_t connectTimeout;
    TDoNotCareAccessVerifier defaultVerifier;
    TPureAccessVerifier* verifier;
};

}  // namespace qvtransport
