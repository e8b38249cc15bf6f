#include "transport/TOverlappedSubmissionThread.h"

#include "foundation/qvploma/Guards.h"

#include <cerrno>
#include <cstring>

#include <string>

#include <thrift/TOutput.h>
#include <thrift/concurrency/Exception.h>
#include <thrift/transport/TTransportException.h>

namespace qvtransport {

using apache::thrift::GlobalOutput;
using apache::thrift::concurrency::SystemResourceException;
using apache::thrift::transport::TTransportException;

namespace {

CRITICAL_SECTION g_submissionLock;

// Load-time initialiser: the critical section exists before any transport object is built and
// is deleted when the library is unloaded.
struct SubmissionLockLifetime {
    SubmissionLockLifetime() {
        InitializeCriticalSection(&g_submissionLock);
    }
    ~SubmissionLockLifetime() {
        DeleteCriticalSection(&g_submissionLock);
    }
} g_submissionLockLifetime;

TOverlappedSubmissionThread* g_instance = nullptr;
int32_t g_references = 0;

HANDLE makeEvent(bool manualReset, const char* diagnostic) {
    HANDLE h = CreateEventA(nullptr, manualReset ? TRUE : FALSE, FALSE, nullptr);
    if (h == nullptr) {
        GlobalOutput.perror(diagnostic, static_cast<int>(GetLastError()));
        throw SystemResourceException("CreateEvent failed");
    }
    return h;
}

}  // namespace

CRITICAL_SECTION* submissionThreadLock() {
    return &g_submissionLock;
}

TManualResetEvent::TManualResetEvent()
    : handle_(makeEvent(true, "TManualResetEvent unable to create event, GLE=")) {}
TManualResetEvent::~TManualResetEvent() {
    CloseHandle(handle_);
}

TAutoResetEvent::TAutoResetEvent() : handle_(makeEvent(false, "TAutoResetEvent unable to create event, GLE=")) {}
TAutoResetEvent::~TAutoResetEvent() {
    CloseHandle(handle_);
}

TOverlappedRequest::TOverlappedRequest()
    : entry{nullptr},
      action(kActionNone),
      pipe(INVALID_HANDLE_VALUE),
      buffer(nullptr),
      length(0),
      overlapped{},
      lastError(0),
      success(TRUE) {}

TOverlappedSubmissionThread* TOverlappedSubmissionThread::acquire() {
    CRITICAL_SECTION* held = submissionThreadLock();
    EnterCriticalSection(held);
    Snippetry::leaveCriticalSectionGuard guard(&held);
    if (g_instance == nullptr) {
        g_instance = new TOverlappedSubmissionThread();
    }
    ++g_references;
    return g_instance;
}

void TOverlappedSubmissionThread::release() {
    CRITICAL_SECTION* held = submissionThreadLock();
    EnterCriticalSection(held);
    Snippetry::leaveCriticalSectionGuard guard(&held);
    if (g_references-- == 1) {
        delete g_instance;
        g_instance = nullptr;
    }
}

TOverlappedSubmissionThread::TOverlappedSubmissionThread() : thread(nullptr) {
    stopRequest.action = kActionStop;
    InitializeSListHead(&queue);
    unsigned id = 0;
    const uintptr_t t = _beginthreadex(nullptr, 0, &TOverlappedSubmissionThread::threadMain, this, 0, &id);
    if (t == 0) {
        const int error = errno;
        GlobalOutput.perror("TOverlappedSubmissionThread unable to create thread, errno=", error);
        throw TTransportException(TTransportException::NOT_OPEN, " TOverlappedSubmissionThread unable to create thread");
    }
    thread = reinterpret_cast<HANDLE>(t);
}

TOverlappedSubmissionThread::~TOverlappedSubmissionThread() {
    InterlockedPushEntrySList(&queue, &stopRequest.entry);
    SetEvent(wakeEvent.get());
    WaitForSingleObject(stopRequest.doneEvent.get(), INFINITE);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

void TOverlappedSubmissionThread::submit(TOverlappedRequest& request) {
    post(request);
    awaitCall(request);
}

void TOverlappedSubmissionThread::post(TOverlappedRequest& request) {
    InterlockedPushEntrySList(&queue, &request.entry);
    SetEvent(wakeEvent.get());
}

void TOverlappedSubmissionThread::awaitCall(TOverlappedRequest& request) {
    WaitForSingleObject(request.doneEvent.get(), INFINITE);
}

unsigned TOverlappedSubmissionThread::threadMain(void* self) {
    static_cast<TOverlappedSubmissionThread*>(self)->run();
    return 0;
}

void TOverlappedSubmissionThread::run() {
    // Named for debuggers, profilers and the benchmark's count of sleeps per thread.
    SetThreadDescription(GetCurrentThread(), u"qvpipe submit");
    // The thread sleeps whenever nothing is queued: it never spins. The read-aheads, the one
    // request that comes with every call, are posted without waiting for their call (see
    // TPipe), so the thread's wake-up is off the call's path; spinning for the next request
    // would only cost a processor while calls come.
    for (;;) {
        WaitForSingleObject(wakeEvent.get(), INFINITE);
        if (!serveQueued()) {
            return;
        }
    }
}

bool TOverlappedSubmissionThread::serveQueued() {
    // Requests queued by different threads at the same time are taken last in, first out.
    while (PSLIST_ENTRY e = InterlockedPopEntrySList(&queue)) {
        // `entry` is the first member of the request.
        auto* request = reinterpret_cast<TOverlappedRequest*>(e);
        BOOL result;
        switch (request->action) {
            case kActionConnect:
                result = ConnectNamedPipe(request->pipe, &request->overlapped);
                break;
            case kActionRead:
                result = ReadFile(request->pipe, request->buffer, request->length, nullptr, &request->overlapped);
                break;
            case kActionCancelIo:
                result = CancelIo(request->pipe);
                break;
            default:
                SetEvent(request->doneEvent.get());
                return false;  // stop: requests still queued behind it are not served
        }
        request->success = result;
        if (!result) {
            request->lastError = GetLastError();
            if (request->action == kActionRead && request->lastError != ERROR_IO_PENDING &&
                request->overlapped.hEvent != nullptr) {
                // Nothing will complete this read: its waiter learns of the failure now.
                SetEvent(request->overlapped.hEvent);
            }
        }
        SetEvent(request->doneEvent.get());
    }
    return true;
}

}  // namespace qvtransport
