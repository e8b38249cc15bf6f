#include "transport/TOverlappedSubmissionThread.h"

#include "foundation/qvploma/Guards.h"

#include <atomic>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include <string>
#include <thread>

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

// How long the thread looks for a further request before it sleeps, and how long a submitter
// looks for its done event while the thread is awake. A request is served in a few
// microseconds, but handing it over to a sleeping thread and back costs two wake-ups, each far
// longer than that (tens of microseconds on a virtual machine). A connection that calls without
// pause re-issues its read-ahead about once per round trip, well within the idle spin, so while
// calls come neither side sleeps. That pays only where processors would be idle otherwise: on one
// or two processors, or on a machine whose processors are busy, the spinning thread takes the
// processor that the other side, or a pool thread with a request, is waiting for (and a wake-up
// costs little on a busy machine anyway).
constexpr std::chrono::microseconds kIdleSpin{100};
constexpr std::chrono::microseconds kSubmitSpin{20};

// Whether spinning pays now: the process may run on more than two processors, and the machine's
// processors have been idle for at least two processors' worth of time lately. Looked at again
// at most every 100 ms, by whichever thread comes first; all threads share the answer.
class SpinAdvice {
public:
    bool pays() {
        const ULONGLONG now = GetTickCount64();
        if (now >= nextLookMs_.load(std::memory_order_relaxed) && lookLock_.try_lock()) {
            if (now >= nextLookMs_.load(std::memory_order_relaxed)) {
                pays_.store(lookAgain(now), std::memory_order_relaxed);
                nextLookMs_.store(now + kLookEveryMs, std::memory_order_relaxed);
            }
            lookLock_.unlock();
        }
        return pays_.load(std::memory_order_relaxed);
    }

private:
    static constexpr ULONGLONG kLookEveryMs = 100;
    static constexpr double kIdleProcessors = 2.0;

    bool lookAgain(ULONGLONG now) {
        DWORD_PTR processors = 0;
        DWORD_PTR machine = 0;
        if (!GetProcessAffinityMask(GetCurrentProcess(), &processors, &machine) ||
            std::bitset<sizeof(DWORD_PTR) * 8>(processors).count() <= 2) {
            return false;
        }
        FILETIME idle{};
        if (!GetSystemTimes(&idle, nullptr, nullptr)) {
            return true;  // nothing known of the machine's load: spin as on an idle one
        }
        const uint64_t idleUnits = (uint64_t(idle.dwHighDateTime) << 32) | idle.dwLowDateTime;
        bool pays = true;  // the first look has nothing to compare with yet
        if (lastLookMs_ != 0 && now > lastLookMs_) {
            const double idleProcessors = double(idleUnits - lastIdleUnits_) / (double(now - lastLookMs_) * 10000.0);
            pays = idleProcessors >= kIdleProcessors;
        }
        lastLookMs_ = now;
        lastIdleUnits_ = idleUnits;
        return pays;
    }

    std::atomic<ULONGLONG> nextLookMs_{0};
    std::atomic<bool> pays_{false};
    std::mutex lookLock_;
    ULONGLONG lastLookMs_ = 0;  // these two: under lookLock_
    uint64_t lastIdleUnits_ = 0;
};

bool spinning() {
    static SpinAdvice* advice = new SpinAdvice;  // never destroyed: threads may ask while the process exits
    return advice->pays();
}

// A short busy-wait step (the processor's pause hint).
inline void spinPause() {
    for (int i = 0; i < 64; ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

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
    InterlockedPushEntrySList(&queue, &request.entry);
    SetEvent(wakeEvent.get());
    if (spinning() && serving.load()) {
        // The thread is awake: the call is made at once. (While it sleeps, the submitter sleeps
        // at once too, which lets the thread run where the submitter ran.)
        const auto until = std::chrono::steady_clock::now() + kSubmitSpin;
        do {
            if (WaitForSingleObject(request.doneEvent.get(), 0) == WAIT_OBJECT_0) {
                return;
            }
            spinPause();
        } while (std::chrono::steady_clock::now() < until);
    }
    WaitForSingleObject(request.doneEvent.get(), INFINITE);
}

unsigned TOverlappedSubmissionThread::threadMain(void* self) {
    static_cast<TOverlappedSubmissionThread*>(self)->run();
    return 0;
}

bool TOverlappedSubmissionThread::awaitRequest() {
    if (!spinning()) {
        return false;
    }
    const auto until = std::chrono::steady_clock::now() + kIdleSpin;
    for (;;) {
        if (QueryDepthSList(&queue) != 0) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        spinPause();
    }
}

void TOverlappedSubmissionThread::run() {
    // After serving, the thread looks for a further request for a short while before it sleeps.
    for (;;) {
        serving.store(false);
        WaitForSingleObject(wakeEvent.get(), INFINITE);
        serving.store(true);
        do {
            if (!serveQueued()) {
                return;
            }
        } while (awaitRequest());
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
        }
        SetEvent(request->doneEvent.get());
    }
    return true;
}

}  // namespace qvtransport
