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
#include <mutex>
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

// At every moment one instance has a pending connect, or one connected client is cached, or
// nothing is pending: after `interrupt`, after a failed connect, or while every instance the name
// may have is a connected client. In that last state clients see "busy" and wait for an
// instance; the server puts the next instance up as soon as a connection it handed out closes.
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
    // Lets the connections that this server handed out tell it that their instance closed, for
    // as long as the server lives. Its mutex is taken before `lock`, never after it.
    class InstanceLink {
    public:
        explicit InstanceLink(TNamedPipeServer* server) : server_(server) {}
        void instanceClosed();
        void detach();

    private:
        std::mutex mutex_;
        TNamedPipeServer* server_;
    };

    // All: `lock` held.
    void createNamedPipe();
    void createAndConnectInstance();
    void putUpNextInstance();
    // Takes the instance in `pipe` as a server-side TPipe that reports its close to this server.
    std::shared_ptr<TPipe> takeConnectedInstance();
    // A connection of this server closed its instance (through the link; takes `lock`).
    void instanceClosed();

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
    // Set while no instance waits because every instance the name may have is taken.
    bool waitingForFreeInstance = false;
    // The error of the last failed CreateNamedPipeA, 0 after a success.
    DWORD createError = 0;
    TPurePermissionManager* permissionManager;
    // Last, so that it is detached first when the construction throws.
    struct LinkHolder {
        std::shared_ptr<InstanceLink> link;
        ~LinkHolder() {
            link->detach();
        }
    } instances;
};

class TPipeServer : public TServerTransport {
public:
    static constexpr uint32_t kDefaultMaxInstances = 255;

    // The name is qualified as TPipe qualifies it; 1024-byte buffers, at most `maxInstances`
    // instances of the name, and the everyone manager until another one is installed.
    explicit TPipeServer(const std::string& pipeName, uint32_t maxInstances = kDefaultMaxInstances);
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
