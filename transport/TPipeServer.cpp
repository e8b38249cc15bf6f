#include "transport/TPipeServer.h"

#include "foundation/qvploma/Guards.h"

#include <cstring>

#include <string>

#include <thrift/TOutput.h>

namespace qvtransport {

using apache::thrift::GlobalOutput;
using apache::thrift::transport::TTransportException;

namespace {

// Holds a critical section for the scope; every hold ends through the foundation's guard, also
// when an exception passes.
class Held {
public:
    explicit Held(CRITICAL_SECTION* section) : section_(section), guard_(&section_) {
        EnterCriticalSection(section_);
    }

private:
    CRITICAL_SECTION* section_;
    Snippetry::leaveCriticalSectionGuard guard_;
};

}  // namespace

// --- TNamedPipeServer ------------------------------------------------------------------------

void TNamedPipeServer::InstanceLink::instanceClosed() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (server_ != nullptr) {
        server_->instanceClosed();
    }
}

void TNamedPipeServer::InstanceLink::detach() {
    std::lock_guard<std::mutex> guard(mutex_);
    server_ = nullptr;
}

TNamedPipeServer::TNamedPipeServer(const std::string& name, uint32_t bufferSizeBytes, uint32_t instanceLimit,
                                   TPurePermissionManager* manager)
    : pipeName(name),
      bufferSize(bufferSizeBytes),
      maxInstances(instanceLimit),
      permissionManager(manager),
      instances{std::make_shared<InstanceLink>(this)} {
    connectRequest.action = kActionConnect;
    cancelRequest.action = kActionCancelIo;
    // When this throws, the members close what it made (the instance handle in `pipe`).
    Held held(&lock.section);
    if (!stopping) {
        createAndConnectInstance();
    }
}

TNamedPipeServer::~TNamedPipeServer() {
    // No connection calls back into the server from here on.
    instances.link->detach();
    if (pipe.valid() && connectPending) {
        // End the connect through the thread that issued it, and wait for its real completion
        // before the request records go away.
        cancelRequest.pipe = pipe.get();
        submissionThread.thread->submit(cancelRequest);
        DWORD ignored = 0;
        GetOverlappedResult(pipe.get(), &connectRequest.overlapped, &ignored, TRUE);
        WaitForSingleObject(connectEvent.get(), INFINITE);
    }
    pipe.reset();
    cachedClient.reset();
}

void TNamedPipeServer::createNamedPipe() {
    HANDLE created = CreateNamedPipeA(pipeName.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, maxInstances, bufferSize,
                                      bufferSize, 0, permissionManager->getSecurityAttributes());
    if (created == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        createError = error;
        pipe.reset();
        GlobalOutput.perror("TPipeServer::TCreateNamedPipe() GLE=", static_cast<int>(error));
        throw TTransportException(TTransportException::NOT_OPEN, "TCreateNamedPipe() failed", static_cast<int>(error));
    }
    createError = 0;
    try {
        permissionManager->checkOwner(created);
    } catch (...) {
        CloseHandle(created);
        throw;
    }
    pipe.reset(created);
}

std::shared_ptr<TPipe> TNamedPipeServer::takeConnectedInstance() {
    std::shared_ptr<InstanceLink> link = instances.link;
    HANDLE taken = pipe.get();
    auto client = std::make_shared<TPipe>(taken, [link] { link->instanceClosed(); });
    pipe.release();
    return client;
}

void TNamedPipeServer::createAndConnectInstance() {
    for (;;) {
        createNamedPipe();
        ResetEvent(connectEvent.get());
        std::memset(&connectRequest.overlapped, 0, sizeof connectRequest.overlapped);
        connectRequest.overlapped.hEvent = connectEvent.get();
        connectRequest.buffer = nullptr;
        connectRequest.length = 0;
        connectRequest.lastError = 0;
        connectRequest.success = 0;
        connectRequest.pipe = pipe.get();
        submissionThread.thread->submit(connectRequest);
        if (connectRequest.success || connectRequest.lastError == ERROR_PIPE_CONNECTED) {
            connectPending = false;
            cachedClient = takeConnectedInstance();
            SetEvent(connectEvent.get());
            return;
        }
        if (connectRequest.lastError == ERROR_IO_PENDING) {
            connectPending = true;
            return;
        }
        connectPending = false;
        if (connectRequest.lastError == ERROR_NO_DATA) {
            // A client connected and left before the connect: that costs this instance only.
            pipe.reset();
            continue;
        }
        GlobalOutput.perror("TPipeServer ConnectNamedPipe failed, GLE=", static_cast<int>(connectRequest.lastError));
        throw TTransportException(TTransportException::NOT_OPEN, " TPipeServer ConnectNamedPipe failed");
    }
}

void TNamedPipeServer::putUpNextInstance() {
    if (stopping) {
        return;
    }
    try {
        createAndConnectInstance();
    } catch (const TTransportException&) {
        if (createError != ERROR_PIPE_BUSY) {
            throw;
        }
        // Every instance the name may have serves a client. The server goes on without a
        // waiting instance (clients see "busy" and wait for one) until one of its connections
        // closes; nothing is to be accepted meanwhile.
        waitingForFreeInstance = true;
        ResetEvent(connectEvent.get());
    }
}

void TNamedPipeServer::instanceClosed() {
    Held held(&lock.section);
    if (!waitingForFreeInstance || stopping) {
        return;
    }
    waitingForFreeInstance = false;
    try {
        putUpNextInstance();
    } catch (...) {
        // The accepting thread learns it: accept fails as on a closed pipe server.
        pipe.reset();
        connectPending = false;
        SetEvent(connectEvent.get());
    }
}

std::shared_ptr<TTransport> TNamedPipeServer::acceptImpl() {
    // Declared before every hold of `lock`: a pipe dropped on the way out closes its instance,
    // which calls back into this server, after the lock was given up.
    std::shared_ptr<TPipe> client;
    {
        Held held(&lock.section);
        if (cachedClient) {
            client = std::move(cachedClient);
            cachedClient.reset();
            putUpNextInstance();
            return client;
        }
    }
    if (!pipe.valid()) {
        throw TTransportException(TTransportException::NOT_OPEN,
                                  "TNamedPipeServer: someone called accept on a closed pipe server");
    }
    // Without the lock, so that interrupt can cancel the wait.
    DWORD ignored = 0;
    const BOOL connected = GetOverlappedResult(pipe.get(), &connectRequest.overlapped, &ignored, TRUE);
    const DWORD error = GetLastError();
    Held held(&lock.section);
    connectPending = false;
    if (connected) {
        client = takeConnectedInstance();
        putUpNextInstance();
        return client;
    }
    GlobalOutput.perror("TPipeServer ConnectNamedPipe GLE=", static_cast<int>(error));
    throw TTransportException(TTransportException::NOT_OPEN, "TPipeServer: client connection failed");
}

void TNamedPipeServer::interrupt() {
    std::shared_ptr<TPipe> dropped;  // disconnected after the lock was given up
    Held held(&lock.section);
    dropped = std::move(cachedClient);
    cachedClient.reset();
    // Marked also when no instance is open, so that none is created afterwards.
    stopping = true;
    if (pipe.valid()) {
        cancelRequest.pipe = pipe.get();
        submissionThread.thread->submit(cancelRequest);
    }
}

// --- TPipeServer -----------------------------------------------------------------------------

TPipeServer::TPipeServer(const std::string& name, uint32_t instanceLimit)
    : pipeName(qualifyPipeName(name)),
      bufferSize(1024),
      maxInstances(instanceLimit),
      permissionManager(&defaultPermissionManager) {}

TPipeServer::~TPipeServer() {
    impl.reset();
}

void TPipeServer::listen() {
    impl = std::make_shared<TNamedPipeServer>(pipeName, bufferSize, maxInstances, permissionManager);
}

void TPipeServer::interrupt() {
    if (impl) {
        impl->interrupt();
    }
}

void TPipeServer::close() {
    impl.reset();
}

std::shared_ptr<TTransport> TPipeServer::acceptImpl() {
    if (!impl) {
        throw TTransportException(TTransportException::NOT_OPEN,
                                  "TNamedPipeServer: someone called accept on a closed pipe server");
    }
    return impl->acceptImpl();
}

HANDLE TPipeServer::getWaitHandle() {
    return impl ? impl->getWaitHandle() : nullptr;
}

// --- THandleWaitPolicy -----------------------------------------------------------------------

HANDLE THandleWaitPolicy::create_event() {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
        const DWORD error = GetLastError();
        GlobalOutput.perror("CreateEvent failed ", static_cast<int>(error));
        throw TTransportException(TTransportException::UNKNOWN, "Unknown", static_cast<int>(error));
    }
    return event;
}

void THandleWaitPolicy::close_event(HANDLE event) {
    CloseHandle(event);
}

void THandleWaitPolicy::set_event(HANDLE event) {
    if (!SetEvent(event)) {
        const DWORD error = GetLastError();
        GlobalOutput.perror("SetEvent failed ", static_cast<int>(error));
        throw TTransportException(TTransportException::UNKNOWN, "Unknown", static_cast<int>(error));
    }
}

void THandleWaitPolicy::reset_event(HANDLE event) {
    if (!ResetEvent(event)) {
        const DWORD error = GetLastError();
        GlobalOutput.perror("ResetEvent failed ", static_cast<int>(error));
        throw TTransportException(TTransportException::UNKNOWN, "Unknown", static_cast<int>(error));
    }
}

int THandleWaitPolicy::wait_for_multiple(const HANDLE* handles, uint32_t count, uint32_t timeoutMs) {
    const DWORD r = WaitForMultipleObjects(count, handles, FALSE, timeoutMs);
    if (r == WAIT_TIMEOUT) {
        return -1;
    }
    if (r < count) {
        return static_cast<int>(r);
    }
    const DWORD error = GetLastError();
    GlobalOutput.perror("SelectPolicy<TPipeServer>::wait_for_multiple() ", static_cast<int>(error));
    throw TTransportException(TTransportException::UNKNOWN, "Unknown", static_cast<int>(error));
}

}  // namespace qvtransport
