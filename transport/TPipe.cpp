#include "transport/TPipe.h"

#include "qvKRRemoteCommon/thrifting/ThriftConfiguration.h"

#include <algorithm>
#include <cstring>

#include <string>

#include <thrift/TOutput.h>
#include <thrift/transport/TBufferTransports.h>

namespace qvtransport {

using apache::thrift::GlobalOutput;
using apache::thrift::transport::TFramedTransport;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransportException;

// --- Buffered data ---------------------------------------------------------------------------

bool hasBufferedData(TTransport& transport) {
    if (auto* source = dynamic_cast<TBufferedDataSource*>(&transport)) {
        return source->hasBufferedData();
    }
    if (auto* memory = dynamic_cast<TMemoryBuffer*>(&transport)) {
        return memory->available_read() > 0;
    }
    if (auto* framed = dynamic_cast<TFramedTransport*>(&transport)) {
        // Borrowing one byte only looks into the current frame: it neither consumes nor reads.
        uint32_t want = 1;
        return framed->borrow(nullptr, &want) != nullptr;
    }
    return false;
}

std::string qualifyPipeName(const std::string& name) {
    if (name.find("\\\\") != std::string::npos) {
        return name;
    }
    return "\\\\.\\pipe\\" + name;
}

// --- Waiting for overlapped operations -------------------------------------------------------

DWORD getOverlappedResultWithTimeout(HANDLE handle, OVERLAPPED& overlapped, int32_t timeoutMs, bool cancel,
                                     HANDLE abortEvent) {
    // After a cancel, the cancelled operation's real completion is awaited before the exception
    // leaves: the record and the buffer belong to the caller. An operation that completed after
    // all, between the end of the wait and the cancel, has moved its bytes: they are the result,
    // since a time-out would lose what a read took from the pipe. Returns true then.
    auto abandon = [&](DWORD* bytes) {
        bool completed = false;
        if (cancel) {
            CancelIo(handle);
            completed = GetOverlappedResult(handle, &overlapped, bytes, TRUE) != FALSE;
        }
        SetEvent(overlapped.hEvent);
        return completed;
    };
    DWORD bytes = 0;
    const bool waitHere = timeoutMs > 0 || abortEvent != nullptr;
    if (waitHere) {
        // The operation's event first: an operation that completed wins over the abort.
        const HANDLE events[2] = {overlapped.hEvent, abortEvent};
        const DWORD r = WaitForMultipleObjects(abortEvent != nullptr ? 2 : 1, events, FALSE,
                                               timeoutMs > 0 ? static_cast<DWORD>(timeoutMs) : INFINITE);
        if (r == WAIT_OBJECT_0 + 1) {
            GlobalOutput("getOverlappedResultWithTimeout interrupted");
            if (abandon(&bytes)) {
                return bytes;
            }
            throw TTransportException(TTransportException::INTERRUPTED, "getOverlappedResultWithTimeout interrupted");
        }
        if (r == WAIT_TIMEOUT) {
            GlobalOutput("getOverlappedResultWithTimeout timed out");
            if (abandon(&bytes)) {
                return bytes;
            }
            throw TTransportException(TTransportException::TIMED_OUT, "getOverlappedResultWithTimeout timed out");
        }
        if (r != WAIT_OBJECT_0) {
            GlobalOutput.perror("getOverlappedResultWithTimeout errored GLE=", static_cast<int>(GetLastError()));
            if (abandon(&bytes)) {
                return bytes;
            }
            throw TTransportException(TTransportException::UNKNOWN, "getOverlappedResultWithTimeout failed");
        }
    }
    if (!GetOverlappedResult(handle, &overlapped, &bytes, waitHere ? FALSE : TRUE)) {
        SetEvent(overlapped.hEvent);
        GlobalOutput.perror("getOverlappedResultWithTimeout errored GLE=", static_cast<int>(GetLastError()));
        throw TTransportException(TTransportException::UNKNOWN, "getOverlappedResultWithTimeout failed");
    }
    return bytes;
}

namespace {

// The failure of a read-ahead that ReadFile refused at once: nothing is pending.
[[noreturn]] void refusedReadAhead(DWORD error) {
    GlobalOutput.perror("TPipe ::ReadFile errored GLE=", static_cast<int>(error));
    throw TTransportException(TTransportException::UNKNOWN, "TPipe: ReadFile failed");
}

uint32_t syncOverlappedRead(HANDLE pipe, HANDLE event, uint8_t* buffer, uint32_t length, int32_t timeoutMs) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    if (!ReadFile(pipe, buffer, length, nullptr, &overlapped) && GetLastError() != ERROR_IO_PENDING) {
        SetEvent(event);
        GlobalOutput.perror("TPipe ::ReadFile errored GLE=", static_cast<int>(GetLastError()));
        throw TTransportException(TTransportException::UNKNOWN, "TPipe: read failed");
    }
    return getOverlappedResultWithTimeout(pipe, overlapped, timeoutMs, true);
}

void syncOverlappedWrite(HANDLE pipe, HANDLE event, const uint8_t* data, uint32_t length, int32_t timeoutMs,
                         HANDLE abortEvent) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    uint32_t written = 0;
    while (written < length) {
        if (!WriteFile(pipe, data + written, length - written, nullptr, &overlapped) &&
            GetLastError() != ERROR_IO_PENDING) {
            SetEvent(event);
            GlobalOutput.perror("TPipe ::WriteFile errored GLE=", static_cast<int>(GetLastError()));
            throw TTransportException(TTransportException::UNKNOWN, "TPipe: write failed");
        }
        written += getOverlappedResultWithTimeout(pipe, overlapped, timeoutMs, true, abortEvent);
    }
}

}  // namespace

// --- Client side -----------------------------------------------------------------------------

TNamedPipeImpl::TNamedPipeImpl(HANDLE pipeHandle) : pipe(pipeHandle) {}

TNamedPipeImpl::~TNamedPipeImpl() {
    if (pipe != INVALID_HANDLE_VALUE) {
        CloseHandle(pipe);
    }
}

uint32_t TNamedPipeImpl::read(uint8_t* buffer, uint32_t length) {
    return syncOverlappedRead(pipe, readEvent.get(), buffer, length, readTimeout.load());
}

void TNamedPipeImpl::write(const uint8_t* data, uint32_t length) {
    syncOverlappedWrite(pipe, writeEvent.get(), data, length, writeTimeout.load(), writeAbortEvent);
}

void TNamedPipeImpl::setPipeHandle(HANDLE handle) {
    if (pipe != handle && pipe != INVALID_HANDLE_VALUE) {
        CloseHandle(pipe);
    }
    pipe = handle;
}

// --- Server side -----------------------------------------------------------------------------

TWaitableNamedPipeImpl::TWaitableNamedPipeImpl(HANDLE& pipeHandle, std::function<void()> closed)
    : readAhead(kReadAheadSize, 0), onClosed(std::move(closed)) {
    readRequest.action = kActionRead;
    readRequest.pipe = pipeHandle;
    cancelRequest.action = kActionCancelIo;
    cancelRequest.pipe = pipeHandle;
    // A read-ahead that cannot start shows at the first read (its event is set then).
    beginAsyncRead(readAhead.data(), kReadAheadSize);
    pipe = pipeHandle;
    pipeHandle = INVALID_HANDLE_VALUE;
}

TWaitableNamedPipeImpl::~TWaitableNamedPipeImpl() {
    try {
        awaitIssued();
    } catch (const TTransportException&) {
        // A read-ahead that could not start: nothing is pending.
    }
    if (unreadBegin == unreadEnd && readAheadError == 0 && pipe != INVALID_HANDLE_VALUE) {
        // A read-ahead may be pending: cancel it through the thread that issued it and wait until
        // it has really completed before its buffer goes away.
        submissionThread.thread->submit(cancelRequest);
        DWORD ignored = 0;
        GetOverlappedResult(pipe, &readRequest.overlapped, &ignored, TRUE);
        WaitForSingleObject(readyEvent.get(), INFINITE);
    }
    closePipe();
}

void TWaitableNamedPipeImpl::closePipe() {
    if (pipe == INVALID_HANDLE_VALUE) {
        return;
    }
    CloseHandle(pipe);
    pipe = INVALID_HANDLE_VALUE;
    if (onClosed) {
        std::function<void()> closed = std::move(onClosed);
        onClosed = nullptr;
        try {
            closed();
        } catch (...) {
            GlobalOutput("TPipe: the close notification failed");
        }
    }
}

void TWaitableNamedPipeImpl::setPipeHandle(HANDLE handle) {
    try {
        awaitIssued();
    } catch (const TTransportException&) {
        // Reported by the next read.
    }
    if (pipe != handle) {
        closePipe();
    }
    pipe = handle;
    readRequest.pipe = handle;
    cancelRequest.pipe = handle;
}

void TWaitableNamedPipeImpl::beginAsyncRead(uint8_t* buffer, uint32_t length) {
    std::memset(&readRequest.overlapped, 0, sizeof readRequest.overlapped);
    readRequest.overlapped.hEvent = readyEvent.get();
    readRequest.buffer = buffer;
    readRequest.length = length;
    readRequest.lastError = 0;
    readRequest.success = 0;
    unreadBegin = 0;
    unreadEnd = 0;
    if (readWhatIsThere()) {
        return;
    }
    // The read-ahead goes to the submission thread, which issues it while this thread goes on;
    // the next read, or the destruction, waits until it has been issued. Until then the event
    // says "not ready": the last read-ahead's completion had set it.
    ResetEvent(readyEvent.get());
    submissionThread.thread->post(readRequest);
    issuePending = true;
}

bool TWaitableNamedPipeImpl::readWhatIsThere() {
    // When the pipe holds bytes already, the read-ahead completes as it is issued: this thread
    // issues it, and nothing is left pending that would depend on this thread. Otherwise (and in
    // every doubt) the submission thread issues it.
    DWORD available = 0;
    if (!PeekNamedPipe(readRequest.pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0) {
        return false;
    }
    if (ReadFile(readRequest.pipe, readRequest.buffer, readRequest.length, nullptr, &readRequest.overlapped)) {
        readRequest.success = TRUE;
        return true;  // completed: its event is set and the next read takes its bytes
    }
    if (GetLastError() != ERROR_IO_PENDING) {
        return false;  // the submission thread's call meets the same failure and reports it
    }
    // Pending after all: it must not stay an operation of this thread. A cancel that comes too
    // late leaves a completed read, whose bytes are the read-ahead's.
    CancelIo(readRequest.pipe);
    DWORD bytes = 0;
    if (GetOverlappedResult(readRequest.pipe, &readRequest.overlapped, &bytes, TRUE)) {
        readRequest.success = TRUE;
        return true;
    }
    std::memset(&readRequest.overlapped, 0, sizeof readRequest.overlapped);
    readRequest.overlapped.hEvent = readyEvent.get();
    return false;
}

void TWaitableNamedPipeImpl::awaitIssued() {
    if (!issuePending) {
        return;
    }
    issuePending = false;
    submissionThread.thread->awaitCall(readRequest);
    if (readRequest.success || readRequest.lastError == ERROR_IO_PENDING) {
        return;
    }
    // Nothing is pending now, and the record says nothing of the failure: remembered, so that
    // every later read fails too. The submission thread has set the event.
    readAheadError = readRequest.lastError;
    refusedReadAhead(readAheadError);
}

uint32_t TWaitableNamedPipeImpl::awaitAsyncRead() {
    DWORD bytes = 0;
    if (!GetOverlappedResult(pipe, &readRequest.overlapped, &bytes, TRUE)) {
        failedReadAhead(GetLastError());
    }
    return bytes;
}

void TWaitableNamedPipeImpl::failedReadAhead(DWORD error) {
    SetEvent(readyEvent.get());
    GlobalOutput.perror("TPipe ::GetOverlappedResult errored GLE=", static_cast<int>(error));
    throw TTransportException(TTransportException::UNKNOWN, "TPipe: GetOverlappedResult failed");
}

uint32_t TWaitableNamedPipeImpl::read(uint8_t* buffer, uint32_t length) {
    if (unreadBegin == unreadEnd) {
        awaitIssued();
        if (readAheadError != 0) {
            // The read-ahead was refused: there is none to complete, and ReadFile is what failed.
            SetEvent(readyEvent.get());
            refusedReadAhead(readAheadError);
        }
        const int32_t timeoutMs = readTimeout.load();
        unreadEnd = timeoutMs > 0 ? getOverlappedResultWithTimeout(pipe, readRequest.overlapped, timeoutMs, false)
                                  : awaitAsyncRead();
    }
    const uint32_t n = std::min(length, unreadEnd - unreadBegin);
    std::memcpy(buffer, readAhead.data() + unreadBegin, n);
    unreadBegin += n;
    if (unreadBegin == unreadEnd) {
        beginAsyncRead(readAhead.data(), kReadAheadSize);
    }
    return n;
}

void TWaitableNamedPipeImpl::write(const uint8_t* data, uint32_t length) {
    if (writeFailed) {
        throw TTransportException(TTransportException::NOT_OPEN, "TPipe: an earlier write failed");
    }
    try {
        syncOverlappedWrite(pipe, writeEvent.get(), data, length, writeTimeout.load(), writeAbortEvent);
    } catch (...) {
        writeFailed = true;
        throw;
    }
}

// --- TPipe -----------------------------------------------------------------------------------

TPipe::TPipe(const std::string& name, int32_t connectTimeoutMs)
    : TVirtualTransport(nQVKRRemote100::thriftConfiguration()),
      pipeName(qualifyPipeName(name)),
      connectTimeout(connectTimeoutMs),
      verifier(&defaultVerifier) {}

TPipe::TPipe(HANDLE& pipeHandle, std::function<void()> onClosed)
    : TVirtualTransport(nQVKRRemote100::thriftConfiguration()),
      impl(std::make_shared<TWaitableNamedPipeImpl>(pipeHandle, std::move(onClosed))),
      connectTimeout(3000),
      verifier(&defaultVerifier) {}

TPipe::~TPipe() = default;

bool TPipe::isOpen() const {
    return impl != nullptr;
}

bool TPipe::peek() {
    return isOpen();
}

void TPipe::open() {
    if (isOpen()) {
        return;
    }
    HANDLE pipe;
    for (;;) {
        const DWORD flags = verifier->createFileFlags() | FILE_FLAG_OVERLAPPED;
        pipe = CreateFileA(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            break;
        }
        if (GetLastError() != ERROR_PIPE_BUSY) {
            GlobalOutput.perror("TPipe::open ::CreateFile errored GLE=", static_cast<int>(GetLastError()));
            throw TTransportException(TTransportException::NOT_OPEN, "Unable to open pipe");
        }
        if (!WaitNamedPipeA(pipeName.c_str(), static_cast<DWORD>(connectTimeout))) {
            GlobalOutput.perror("TPipe::open ::CreateFile errored GLE=", static_cast<int>(GetLastError()));
            throw TTransportException(TTransportException::NOT_OPEN, "Unable to open pipe");
        }
    }
    try {
        if (!verifier->isTrusted(pipe)) {
            throw TLocalAuthException("Server isn't trusted!");
        }
        impl = std::make_shared<TNamedPipeImpl>(pipe);
    } catch (...) {
        CloseHandle(pipe);
        throw;
    }
}

void TPipe::close() {
    impl.reset();
}

uint32_t TPipe::read(uint8_t* buffer, uint32_t length) {
    if (!impl) {
        throw TTransportException(TTransportException::NOT_OPEN, "Called read on non-open pipe");
    }
    return impl->read(buffer, length);
}

void TPipe::write(const uint8_t* data, uint32_t length) {
    if (!impl) {
        throw TTransportException(TTransportException::NOT_OPEN, "Called write on non-open pipe");
    }
    impl->write(data, length);
}

void TPipe::setReadTimeout(int32_t milliseconds) {
    if (impl) {
        impl->readTimeout.store(milliseconds);
    }
}

void TPipe::setWriteTimeout(int32_t milliseconds) {
    if (impl) {
        impl->writeTimeout.store(milliseconds);
    }
}

void TPipe::setWriteAbortEvent(HANDLE event) {
    if (impl) {
        impl->writeAbortEvent = event;
    }
}

HANDLE TPipe::getWaitHandle() {
    return impl ? impl->getWaitHandle() : INVALID_HANDLE_VALUE;
}

}  // namespace qvtransport
