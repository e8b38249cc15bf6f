// Platform layer internals: kernel objects, the handle table and the wait machinery.
//
// Every waitable object derives from KernelObject. Its signal state is read and changed only
// under the one kernel lock (kernelLock()), so a wait on several handles sees one consistent
// picture and takes at most the object it returns. A waiting thread registers a Waiter with each
// object it waits on; whoever changes an object's state calls wakeWaiters() under the lock.
//
// An event may name the pending operations that will set it (a pipe's overlapped read or write,
// DirectWaitSource). A thread that would sleep until such an event is set watches the
// operations' descriptors itself and completes what becomes ready, so the data wakes the waiting
// thread at once instead of another thread that would then have to wake it.
#pragma once

#include "platform/win32/win32_sync.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <poll.h>

namespace qvplatform {

// One thread blocked in a wait. Lives on the waiting thread's stack. It sleeps either on its
// condition variable or, while it watches descriptors itself, in poll() on them and on its
// thread's wake-up descriptor (wakeFd >= 0).
struct Waiter {
    std::condition_variable cv;
    int wakeFd = -1;
    bool woken = false;  // a wake-up was written to wakeFd during the current sleep
    // Wakes the thread. Kernel lock held.
    void wake();
};

// The pending operations of one object that set an event when they complete (a pipe end's
// reads and writes). A waiter for that event may watch them and complete them itself.
class DirectWaitSource {
public:
    virtual ~DirectWaitSource() = default;
    // Called without the kernel lock before the waiter sleeps: the descriptor and poll events
    // to watch, or false when nothing is pending any more. Every true is followed by one
    // endDirectWait.
    virtual bool beginDirectWait(pollfd* watched) = 0;
    // Called without the kernel lock after the sleep, with the record that beginDirectWait
    // filled and what poll() reported in it (revents 0 when the sleep ended for another
    // reason): completes the operations that can complete now.
    virtual void endDirectWait(const pollfd& watched) = 0;
};

std::mutex& kernelLock();

// Locks one of the layer's locks. They are held for microseconds at a time; a thread that finds
// one taken spins for a moment before it sleeps where spinning pays (spinningPays()), since
// sleeping and being woken again costs far more than that (tens of microseconds on a virtual
// machine) when processors are idle.
std::unique_lock<std::mutex> lockSpinning(std::mutex& mutex);
// The same for a unique_lock that does not hold its mutex now.
void relockSpinning(std::unique_lock<std::mutex>& lock);

// Whether a short busy-wait can pay off: the process may run on more than two processors and
// the machine has had at least two processors idle lately (looked at every 100 ms), so the
// thread being waited for runs meanwhile without taking the processor of another thread that
// has work.
bool spinningPays();

// Spins for a moment in a busy-wait loop (the processor's pause hint).
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

class KernelObject {
public:
    virtual ~KernelObject();

    // A short name of the kind ("event", "thread" ...), for diagnostics and type checks.
    virtual const char* kind() const = 0;

    // Whether a wait on this object can be satisfied now by thread `tid`. Kernel lock held.
    virtual bool isSignalled(DWORD tid) const;
    // Takes what a satisfied wait consumes (auto-reset, a semaphore count, mutex ownership).
    // Returns true when the object was acquired in the abandoned state. Kernel lock held.
    virtual bool acquire(DWORD tid);
    // Whether the object can be waited on at all (files and mappings cannot).
    virtual bool waitable() const;
    // Called once, outside every lock, when the last handle to the object is closed.
    virtual void lastHandleClosed();
    // Whether the object's state can change without a wakeWaiters() call of this process (a
    // machine-wide object changed by another process). A wait that includes such an object
    // re-checks at least every pollIntervalMs() milliseconds.
    virtual bool needsPolling() const;
    static constexpr unsigned pollIntervalMs() {
        return 2;
    }
    // Takes what a satisfied wait consumes if the object can be acquired by thread `tid` now;
    // false when it cannot. Sets *abandoned for a mutex whose owner ended. Kernel lock held.
    // The default tests isSignalled() and then calls acquire(); objects that another process
    // changes (needsPolling()) override it, since their state may change between the two.
    virtual bool tryAcquire(DWORD tid, bool* abandoned);
    // Gives back what tryAcquire() took, when a wait for all objects cannot take them all. The
    // default does nothing (for objects whose tryAcquire is the default). Kernel lock held.
    virtual void undoAcquire(DWORD tid, bool abandoned);

    // Waiters currently blocked on this object. Kernel lock held.
    std::vector<Waiter*> waiters;

    // Wakes every thread waiting on this object. Kernel lock held.
    void wakeWaiters();

    // Adds the sources of pending operations that will signal this object (events only).
    // Kernel lock held.
    virtual void collectWaitSources(std::vector<std::weak_ptr<DirectWaitSource>>* sources) const;

    // Handles referring to this object (maintained by the handle table).
    int handleCount = 0;
};

using ObjectPtr = std::shared_ptr<KernelObject>;

// Inserts an object into the handle table and returns its new handle (never null or -1).
HANDLE insertHandle(const ObjectPtr& object);
// The object behind a handle: the calling thread's object for the current-thread pseudo handle,
// null for null, the current-process pseudo handle and unknown handles.
ObjectPtr lookupHandle(HANDLE handle);
// The object behind a handle when it is of type T, else null.
template <class T>
std::shared_ptr<T> lookupHandleAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(lookupHandle(handle));
}
// Removes a handle; returns false for unknown handles.
bool removeHandle(HANDLE handle);

// True for the current-process pseudo handle, (HANDLE)-1.
inline bool isCurrentProcessPseudoHandle(HANDLE h) {
    return h == INVALID_HANDLE_VALUE;
}

// True for the current-thread pseudo handle, (HANDLE)-2, as GetCurrentThread() returns it.
inline bool isCurrentThreadPseudoHandle(HANDLE h) {
    return h == reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));
}

// The thread object of the calling thread (threads.cpp). A thread the layer did not start gets
// one on first use, signalled when that thread ends. lookupHandle() resolves the current-thread
// pseudo handle to it, so waits, DuplicateHandle and the thread functions accept that handle.
ObjectPtr currentThreadObject();

// Waits until one (or, with waitAll, every) object is signalled, then acquires it (them).
// Returns the Windows wait result. Null entries in `objects` are never signalled.
DWORD waitForObjects(const std::vector<ObjectPtr>& objects, bool waitAll, DWORD milliseconds);

// Events by object rather than by handle, for the layer's own completions (an operation keeps
// its event alive until it completes, as Windows does). False when the object is no event.
bool isEventObject(const ObjectPtr& object);
// Setting an event forgets the wait sources attached to it.
bool setEventObject(const ObjectPtr& object);
bool resetEventObject(const ObjectPtr& object);
// Names a pending operation's source as one that will set the event (until the event is set).
// True when threads wait for the event already: the issuer then wakes them with
// wakeEventWaiters() once it holds none of the layer's other locks, so that they watch the new
// operation themselves and do not wake only to wait for the issuer's lock.
bool attachWaitSource(const ObjectPtr& event, const std::weak_ptr<DirectWaitSource>& source);
void wakeEventWaiters(const ObjectPtr& event);

// The parts of forgetThreadAfterFork (threads.h) kept by the wait machinery and the mutexes:
// the calling thread's wake-up descriptor and cached id, and its list of owned mutexes.
void forgetWaitStateAfterFork() noexcept;
void forgetOwnedMutexesAfterFork() noexcept;

namespace testhooks {

// The next `count` calls of SetEvent on the calling thread fail with `error` and leave their
// event as it was; other threads' calls are not touched. 0 ends the failures.
void failSetEventOnThisThread(unsigned count, DWORD error = ERROR_ACCESS_DENIED);

// Process handles opened from now on do without pidfds (false), as on a system that has none or
// whose filter refuses them, or use them again (true, the default).
void usePidfds(bool use);

}  // namespace testhooks

// Sets the calling thread's last error and returns `result` (for one-line failure returns).
template <class R>
R fail(DWORD error, R result) {
    ::SetLastError(error);
    return result;
}

}  // namespace qvplatform
