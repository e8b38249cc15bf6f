// Threads with waitable handles, thread priorities and thread-exit notification.
//
// Every thread has a kernel object: threads started by _beginthreadex get theirs at creation,
// any other thread (the main thread, std::thread) on first use of its current-thread pseudo
// handle. The object becomes signalled when the thread ends, after the thread's exit callbacks
// ran.
#include "platform/win32/layer/kernel.h"
#include "platform/win32/layer/threads.h"
#include "platform/win32/layer/utf.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace qvplatform {

namespace {

class Thread : public KernelObject {
public:
    explicit Thread(DWORD suspendCount) : suspendCount_(suspendCount) {}

    const char* kind() const override {
        return "thread";
    }
    bool isSignalled(DWORD) const override {
        return ended_;
    }

    // Marks the thread ended with its exit code and wakes its waiters.
    void finish(DWORD exitCode) {
        std::lock_guard<std::mutex> k(kernelLock());
        exitCode_ = exitCode;
        ended_ = true;
        wakeWaiters();
    }

    // The exit code, or STILL_ACTIVE while the thread runs.
    DWORD exitCode() const {
        std::lock_guard<std::mutex> k(kernelLock());
        return ended_ ? exitCode_ : static_cast<DWORD>(STILL_ACTIVE);
    }

    // Called by the new thread: publishes its id, then waits while it is suspended.
    void publishIdAndPassGate(DWORD id) {
        std::unique_lock<std::mutex> g(gateLock_);
        id_ = id;
        idKnown_ = true;
        native_ = pthread_self();
        nameable_ = true;
        gate_.notify_all();
        gate_.wait(g, [this] { return suspendCount_ == 0; });
    }

    // Called by the thread itself as it ends: from then on its system thread may be gone.
    void endNaming() {
        std::lock_guard<std::mutex> g(gateLock_);
        nameable_ = false;
    }

    // Names the thread for debuggers and the system's thread lists (which hold 15 bytes).
    void setDescription(const std::string& utf8) {
        std::lock_guard<std::mutex> g(gateLock_);
        if (!nameable_) {
            return;
        }
        size_t length = utf8.size() < 15 ? utf8.size() : 15;
        while (length > 0 && length < utf8.size() && (static_cast<unsigned char>(utf8[length]) & 0xC0) == 0x80) {
            --length;  // never cut a character in two
        }
        pthread_setname_np(native_, utf8.substr(0, length).c_str());
    }

    // Called by the creator: waits until the new thread published its id.
    void awaitId() {
        std::unique_lock<std::mutex> g(gateLock_);
        gate_.wait(g, [this] { return idKnown_; });
    }

    // For a thread the layer did not start, which is running when its object is made.
    void adopt(DWORD id) {
        std::lock_guard<std::mutex> g(gateLock_);
        id_ = id;
        idKnown_ = true;
        native_ = pthread_self();
        nameable_ = true;
    }

    DWORD id() {
        std::lock_guard<std::mutex> g(gateLock_);
        return id_;
    }

    // Decrements the suspend count; returns the count before.
    DWORD resume() {
        std::lock_guard<std::mutex> g(gateLock_);
        const DWORD previous = suspendCount_;
        if (suspendCount_ > 0 && --suspendCount_ == 0) {
            gate_.notify_all();
        }
        return previous;
    }

    std::atomic<int> priority{THREAD_PRIORITY_NORMAL};

private:
    // Kernel lock.
    bool ended_ = false;
    DWORD exitCode_ = 0;
    // gateLock_.
    std::mutex gateLock_;
    std::condition_variable gate_;
    DWORD id_ = 0;
    bool idKnown_ = false;
    DWORD suspendCount_;
    pthread_t native_{};
    bool nameable_ = false;  // while set, native_ names a running thread
};

// Set once the calling thread's exit state is destroyed: from then on nothing may touch it.
thread_local bool t_exitDone = false;

// What the layer knows of the calling thread: its object (when it has one) and its exit
// callbacks.
struct ThreadExitState {
    std::vector<std::function<void()>> callbacks;
    std::shared_ptr<Thread> self;
    bool startedByLayer = false;

    void runCallbacks() {
        while (!callbacks.empty()) {
            std::function<void()> callback = std::move(callbacks.back());
            callbacks.pop_back();
            callback();
        }
    }

    ~ThreadExitState() {
        runCallbacks();
        t_exitDone = true;
        // A thread of _beginthreadex was finished by its start routine, with its exit code.
        if (self && !startedByLayer) {
            self->endNaming();
            self->finish(0);
        }
    }
};

// The calling thread's exit state once made (a plain pointer, readable in a fork handler).
thread_local ThreadExitState* t_exitState = nullptr;

ThreadExitState& exitState() {
    thread_local ThreadExitState state;
    t_exitState = &state;
    return state;
}

// What the layer knew of the threads that forked this process and its forked ancestors, taken
// from their exit states in the child: the parents' threads' objects and callbacks, never run or
// destroyed here, and reachable until the process ends. A chain of forks longer than the slots
// leaves the oldest unreachable.
struct ForkedThread {
    std::vector<std::function<void()>> callbacks;
    std::shared_ptr<Thread> self;
};
constexpr int kForkedThreadSlots = 4;
alignas(ForkedThread) unsigned char g_forkedThreads[kForkedThreadSlots][sizeof(ForkedThread)];
int g_forkedThreadsUsed = 0;

// Test hooks: 0 when not armed, else the error the next call fails with.
std::atomic<DWORD> g_failSetPriority{0};
std::atomic<DWORD> g_failGetPriority{0};
std::atomic<bool> g_failThreadCreation{false};

struct StartBlock {
    std::shared_ptr<Thread> thread;
    unsigned (*start)(void*);
    void* argument;
};

void* threadMain(void* p) noexcept {
    std::unique_ptr<StartBlock> block(static_cast<StartBlock*>(p));
    const std::shared_ptr<Thread> self = block->thread;
    ThreadExitState& state = exitState();
    state.self = self;
    state.startedByLayer = true;
    self->publishIdAndPassGate(::GetCurrentThreadId());
    unsigned (*const start)(void*) = block->start;
    void* const argument = block->argument;
    block.reset();
    const DWORD startedIn = ::GetCurrentProcessId();
    const unsigned exitCode = start(argument);
    if (::GetCurrentProcessId() != startedIn) {
        // The thread forked on the way and this is the child, of which it is the only thread:
        // its thread object, exit callbacks and waiters are the parent's, and none of them is
        // touched here. The child ends as a process does whose last thread returns (status 0),
        // but through exit() on this thread while the thread is still whole: some run-times
        // (ThreadSanitizer's) cannot run the exit handlers once the thread has ended.
        std::exit(0);
    }
    state.runCallbacks();
    self->endNaming();
    self->finish(exitCode);
    return nullptr;
}

bool isValidPriority(int priority) {
    return (priority >= THREAD_PRIORITY_LOWEST && priority <= THREAD_PRIORITY_HIGHEST) ||
           priority == THREAD_PRIORITY_TIME_CRITICAL || priority == THREAD_PRIORITY_IDLE;
}

}  // namespace

void forgetThreadAfterFork() noexcept {
    forgetWaitStateAfterFork();
    forgetOwnedMutexesAfterFork();
    ThreadExitState* state = t_exitState;
    if (state == nullptr || (state->callbacks.empty() && !state->self)) {
        return;
    }
    // Moved, not copied: nothing is allocated or freed, no callback runs and no object ends.
    void* slot = g_forkedThreads[g_forkedThreadsUsed % kForkedThreadSlots];
    ++g_forkedThreadsUsed;
    new (slot) ForkedThread{std::move(state->callbacks), std::move(state->self)};
}

ObjectPtr currentThreadObject() {
    if (t_exitDone) {
        return nullptr;
    }
    ThreadExitState& state = exitState();
    if (!state.self) {
        auto thread = std::make_shared<Thread>(0);
        thread->adopt(::GetCurrentThreadId());
        state.self = std::move(thread);
    }
    return state.self;
}

void onCurrentThreadExit(std::function<void()> callback) {
    if (!callback) {
        return;
    }
    if (t_exitDone) {
        callback();
        return;
    }
    exitState().callbacks.push_back(std::move(callback));
}

namespace testhooks {

void failNextSetThreadPriority(DWORD error) {
    g_failSetPriority = error;
}

void failNextGetThreadPriority(DWORD error) {
    g_failGetPriority = error;
}

void failNextThreadCreation() {
    g_failThreadCreation = true;
}

}  // namespace testhooks

}  // namespace qvplatform

using namespace qvplatform;

HANDLE GetCurrentThread() {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));
}

uintptr_t _beginthreadex(void* /*security*/, unsigned stackSize, unsigned (*startAddress)(void*), void* argList,
                         unsigned initFlag, unsigned* threadId) {
    if (startAddress == nullptr) {
        errno = EINVAL;
        return fail(ERROR_INVALID_PARAMETER, uintptr_t{0});
    }
    if (g_failThreadCreation.exchange(false)) {
        errno = EAGAIN;
        return fail(ERROR_NOT_ENOUGH_MEMORY, uintptr_t{0});
    }
    auto thread = std::make_shared<Thread>((initFlag & CREATE_SUSPENDED) != 0 ? 1u : 0u);
    auto* block = new StartBlock{thread, startAddress, argList};

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // Windows takes the size as the stack's initial commit within a reservation of at least the
    // default size: only a larger request changes the stack.
    size_t defaultSize = 0;
    pthread_attr_getstacksize(&attributes, &defaultSize);
    if (stackSize > defaultSize) {
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        pthread_attr_setstacksize(&attributes, (stackSize + page - 1) / page * page);
    }
    pthread_t handle;
    const int rc = pthread_create(&handle, &attributes, threadMain, block);
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        delete block;
        errno = EAGAIN;
        return fail(ERROR_NOT_ENOUGH_MEMORY, uintptr_t{0});
    }
    thread->awaitId();
    if (threadId != nullptr) {
        *threadId = thread->id();
    }
    return reinterpret_cast<uintptr_t>(insertHandle(thread));
}

DWORD ResumeThread(HANDLE thread) {
    auto t = lookupHandleAs<Thread>(thread);
    if (!t) {
        return fail(ERROR_INVALID_HANDLE, static_cast<DWORD>(-1));
    }
    return t->resume();
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    auto t = lookupHandleAs<Thread>(thread);
    if (!t) {
        return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    if (exitCode == nullptr) {
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    *exitCode = t->exitCode();
    return TRUE;
}

DWORD GetThreadId(HANDLE thread) {
    auto t = lookupHandleAs<Thread>(thread);
    if (!t) {
        return fail(ERROR_INVALID_HANDLE, DWORD{0});
    }
    return t->id();
}

// Priorities are kept as the Windows values the caller set and read back; the Linux scheduling of
// the thread is left unchanged (raising it needs privileges, and an unprivileged process cannot
// undo a lowered one).
BOOL SetThreadPriority(HANDLE thread, int priority) {
    auto t = lookupHandleAs<Thread>(thread);
    if (!t) {
        return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    if (const DWORD injected = g_failSetPriority.exchange(0)) {
        return fail(injected, FALSE);
    }
    if (!isValidPriority(priority)) {
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    t->priority = priority;
    return TRUE;
}

int GetThreadPriority(HANDLE thread) {
    auto t = lookupHandleAs<Thread>(thread);
    if (!t) {
        return fail(ERROR_INVALID_HANDLE, THREAD_PRIORITY_ERROR_RETURN);
    }
    if (const DWORD injected = g_failGetPriority.exchange(0)) {
        return fail(injected, THREAD_PRIORITY_ERROR_RETURN);
    }
    return t->priority;
}

HRESULT SetThreadDescription(HANDLE thread, LPCWSTR description) {
    auto t = lookupHandleAs<Thread>(thread);
    if (!t) {
        return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    }
    if (description == nullptr) {
        return E_INVALIDARG;
    }
    t->setDescription(toUtf8(description));
    return S_OK;
}
