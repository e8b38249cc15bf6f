// The server transport of one pipe name: it creates the instances with the security attributes
// of its permission manager, keeps exactly one instance waiting for the next client with an
// overlapped connect that is always pending, and exposes that connect's event as its wait handle.
// `accept` returns the connected instance as a server-side TPipe and puts the next instance up.
//
// Also the wait policy through which IO groups wait for the pipe server, the connections and
// their own command event.
#pragma once

#include "platform/win32/win32.h"
#include "transport/TOverlappedSubmissionThread.h"
#include "transport/TPipe.h"
#include "transport/TPipeAccessControl.h"

#include <memory>
#include <string>

#include <thrift/transport/TServerTransport.h>

namespace qvtransport {

using apache::thrift::transport::TServerTransport;

class TPipeServerImpl {
public:
    TPipeServerImpl() = default;
    virtual ~TPipeServerImpl() = default;
    TPipeServerImpl(const TPipeServerImpl&) = delete;
    TPipeServerImpl& operator=(const TPipeServerImpl&) = delete;

    virtual void interrupt() = 0;
    virtual std::shared_ptr<TTransport> acceptImpl() = 0;
    virtual HANDLE getPipeHandle() = 0;
    virtual HANDLE getWrtPipeHandle() {
        return INVALID_HANDLE_VALUE;
    }
    virtual HANDLE getClientRdPipeHandle() {
        return INVALID_HANDLE_VALUE;
    }
    virtual HANDLE getClientWrtPipeHandle() {
        return INVALID_HANDLE_VALUE;
    }
    virtual HANDLE getWaitHandle() {
        return nullptr;
    }
};

// A pipe handle owned by the named-pipe server: closed when it is replaced or when the server
// goes, also when the server's construction throws after the handle was made.
class TOwnedPipeHandle {
public:
    TOwnedPipeHandle() = default;
    ~TOwnedPipeHandle() {
        reset();
    }
    TOwnedPipeHandle(const TOwnedPipeHandle&) = delete;
    TOwnedPipeHandle& operator=(const TOwnedPipeHandle&) = delete;

    HANDLE get() const {
        return handle_;
    }
    bool valid() const {
        return handle_ != INVALID_HANDLE_VALUE;
    }
    // Closes the held handle (unless it is `handle`) and holds `handle`.
    void reset(HANDLE handle = INVALID_HANDLE_VALUE) {
        if (handle_ != INVALID_HANDLE_VALUE && handle_ != handle) {
            CloseHandle(handle_);
        }
        handle_ = handle;
    }
    // Gives the handle up without closing it (its new owner took it).
    void release() {
        handle_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

class TNamedPipeServer : public TPipeServerImpl {
public:
    TNamedPipeServer(const std::string& pipeName, uint32_t bufferSize, uint32_t maxInstances,
                     TPurePermissionManager* permissionManager);
    ~TNamedPipeServer() override;

    void interrupt() override;
    std::shared_ptr<TTransport> acceptImpl() override;
    HANDLE getPipeHandle() override {
        return pipe.get();
    }
    HANDLE getWaitHandle() override {
        return connectEvent.get();
    }

private:
    // Both: `lock` held.
    void createNamedPipe();
    void createAndConnectInstance();
    // Takes the connected instance in `pipe` as a server-side TPipe.
    std::shared_ptr<TPipe> takeConnectedInstance();

    struct SubmissionThreadReference {
        TOverlappedSubmissionThread* thread = TOverlappedSubmissionThread::acquire();
        ~SubmissionThreadReference() {
            TOverlappedSubmissionThread::release();
        }
    } submissionThread;
    TOverlappedRequest connectRequest;
    TOverlappedRequest cancelRequest;
    bool stopping = false;
    std::string pipeName;
    uint32_t bufferSize;
    uint32_t maxInstances;
    TManualResetEvent connectEvent;
    struct CriticalSection {
        CRITICAL_SECTION section;
        CriticalSection() {
            InitializeCriticalSection(&section);
        }
        ~CriticalSection() {
            DeleteCriticalSection(&section);
        }
    } lock;
    std::shared_ptr<TPipe> cachedClient;
    TOwnedPipeHandle pipe;
    // Whether a connect was issued whose completion nobody has collected yet.
    bool connectPending = false;
    TPurePermissionManager* permissionManager;
};

class TPipeServer : public TServerTransport {
public:
    // The name is qualified as TPipe qualifies it; 1024-byte buffers, 255 instances, and the
    // everyone manager until another one is installed.
    explicit TPipeServer(const std::string& pipeName);
    ~TPipeServer() override;

    // Replaces the manager used by `listen`; the caller keeps it alive.
    void setPermissionManager(TPurePermissionManager* manager) {
        permissionManager = manager;
    }
    void listen() override;
    void interrupt() override;
    void close() override;
    // The event of the pending connect; null before `listen`.
    HANDLE getWaitHandle();
    const std::string& getPipeName() const {
        return pipeName;
    }

protected:
    std::shared_ptr<TTransport> acceptImpl() override;

private:
    std::shared_ptr<TPipeServerImpl> impl;
    std::string pipeName;
    uint32_t bufferSize;
    uint32_t maxInstances;
    TEveryoneIncludingNetworkPermissionManager defaultPermissionManager;
    TPurePermissionManager* permissionManager;
};

// Events and waits of the IO groups.
class THandleWaitPolicy {
public:
    static HANDLE create_event();
    static void close_event(HANDLE event);
    static void set_event(HANDLE event);
    static void reset_event(HANDLE event);
    // The index of a signalled handle (the lowest), or -1 when the time passed first.
    static int wait_for_multiple(const HANDLE* handles, uint32_t count, uint32_t timeoutMs);
};

}  // namespace qvtransport
