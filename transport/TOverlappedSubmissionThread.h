// The one thread of the process that issues every overlapped connect, read-ahead and cancel of
// the server side of the pipe transport, so that no pending operation depends on the life of a
// pool thread and a cancel reaches the operation it is meant for (CancelIo cancels only what the
// calling thread issued). Also the two owning event wrappers of the transport.
#pragma once

#include "platform/win32/win32.h"

#include <cstdint>

namespace qvtransport {

// An unnamed manual-reset event, not signalled at first; throws SystemResourceException
// ("CreateEvent failed") when it cannot be made.
class TManualResetEvent {
public:
    TManualResetEvent();
    ~TManualResetEvent();
    TManualResetEvent(const TManualResetEvent&) = delete;
    TManualResetEvent& operator=(const TManualResetEvent&) = delete;
    HANDLE get() const {
        return handle_;
    }

private:
    HANDLE handle_;
};

// An unnamed auto-reset event, not signalled at first.
class TAutoResetEvent {
public:
    TAutoResetEvent();
    ~TAutoResetEvent();
    TAutoResetEvent(const TAutoResetEvent&) = delete;
    TAutoResetEvent& operator=(const TAutoResetEvent&) = delete;
    HANDLE get() const {
        return handle_;
    }

private:
    HANDLE handle_;
};

enum TOverlappedAction : int32_t {
    kActionNone = 3000,
    kActionConnect = 3001,
    kActionRead = 3002,
    kActionCancelIo = 3003,
    kActionStop = 3004,
};

// One request to the submission thread, embedded in the object that issues it; it stays at the
// same address while it is queued or its operation is pending. `entry` comes first: the queue
// hands back entries and the thread finds the request from them.
struct alignas(16) TOverlappedRequest {
    TOverlappedRequest();
    TOverlappedRequest(const TOverlappedRequest&) = delete;
    TOverlappedRequest& operator=(const TOverlappedRequest&) = delete;

    SLIST_ENTRY entry;
    TAutoResetEvent doneEvent;  // set when the call has been made
    int32_t action;
    HANDLE pipe;
    void* buffer;
    uint32_t length;
    OVERLAPPED overlapped;
    DWORD lastError;  // GetLastError() after a call that returned FALSE
    BOOL success;     // the call's return value
};

class TOverlappedSubmissionThread {
public:
    // The process-wide instance, made on first use; every acquire is matched by one release, and
    // the last release stops the thread.
    static TOverlappedSubmissionThread* acquire();
    static void release();

    // Queues the request and returns once its call has been made (success and lastError filled).
    void submit(TOverlappedRequest& request);
    // Queues the request and returns at once; the issuer calls awaitCall() before it reads the
    // result or touches the record again (each post is matched by exactly one awaitCall). A
    // read that the call cannot start (neither done nor pending) has its OVERLAPPED event set,
    // so that a thread waiting for that event wakes and meets the failure.
    void post(TOverlappedRequest& request);
    // Waits until the call of a posted request has been made.
    void awaitCall(TOverlappedRequest& request);

    TOverlappedSubmissionThread(const TOverlappedSubmissionThread&) = delete;
    TOverlappedSubmissionThread& operator=(const TOverlappedSubmissionThread&) = delete;

private:
    TOverlappedSubmissionThread();
    ~TOverlappedSubmissionThread();
    static unsigned threadMain(void* self);
    void run();
    // Makes the calls of the queued requests; false when the stop request came.
    bool serveQueued();

    SLIST_HEADER queue;
    TOverlappedRequest stopRequest;
    TAutoResetEvent wakeEvent;
    HANDLE thread;
};

// The process-wide critical section that guards the instance pointer and its reference count,
// initialised when the library is loaded and deleted when it is unloaded.
CRITICAL_SECTION* submissionThreadLock();

}  // namespace qvtransport
