// Semaphores and mutexes: process-local when unnamed, machine-wide when named.
//
// A semaphore's count is one 32-bit atomic, in the process's memory or in the shared state of a
// named semaphore; waits take it with a compare-exchange, so several processes never take the
// same unit.
//
// A mutex is a robust, error-checking POSIX mutex (process-shared when named) that its owner
// thread keeps locked for as long as it owns the Windows mutex; recursion is counted beside it.
// Abandonment is Windows': a thread that ends still owning mutexes gives them up as abandoned
// in its exit callbacks, before its thread handle is signalled (so whoever saw the handle
// signalled finds them abandoned at once), and the next wait takes them with WAIT_ABANDONED.
// Robustness covers what no callback can: when a process ends in any way (killed included), the
// kernel marks the mutexes its threads owned. Nothing wakes a waiter then, so waits on mutexes
// poll (KernelObject::needsPolling). ReleaseMutex wakes the waiters of its own process at once.
#include "platform/win32/layer/kernel.h"
#include "platform/win32/layer/named_objects.h"
#include "platform/win32/layer/threads.h"
#include "platform/win32/layer/utf.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <new>
#include <algorithm>
#include <string>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace qvplatform {
namespace {

constexpr LONG kMaxSemaphoreCount = 0x7FFFFFFF;

// --- Semaphores ------------------------------------------------------------------------------

struct SemaphoreState {
    std::atomic<int32_t> count;
    int32_t maximum;
};

bool takeUnit(SemaphoreState* s) {
    int32_t c = s->count.load(std::memory_order_acquire);
    while (c > 0) {
        if (s->count.compare_exchange_weak(c, c - 1, std::memory_order_acq_rel)) {
            return true;
        }
    }
    return false;
}

// The behaviour shared by local and named semaphores, over a state that lives elsewhere.
class SemaphoreBase {
public:
    explicit SemaphoreBase(SemaphoreState* s) : state_(s) {}

    // ReleaseSemaphore: adds `count` unless that would exceed the maximum.
    DWORD release(LONG count, LONG* previous) {
        int32_t c = state_->count.load(std::memory_order_acquire);
        for (;;) {
            if (c > state_->maximum - count) {
                return ERROR_TOO_MANY_POSTS;
            }
            if (state_->count.compare_exchange_weak(c, c + count, std::memory_order_acq_rel)) {
                break;
            }
        }
        if (previous != nullptr) {
            *previous = c;
        }
        return ERROR_SUCCESS;
    }

protected:
    SemaphoreState* state_;
};

class LocalSemaphore : public KernelObject, public SemaphoreBase {
public:
    LocalSemaphore(LONG initial, LONG maximum) : SemaphoreBase(&own_) {
        own_.count.store(initial);
        own_.maximum = maximum;
    }
    const char* kind() const override {
        return "semaphore";
    }
    bool isSignalled(DWORD) const override {
        return state_->count.load(std::memory_order_acquire) > 0;
    }
    bool acquire(DWORD) override {
        // Only waits (under the kernel lock) take units of a local semaphore; releases only add.
        state_->count.fetch_sub(1, std::memory_order_acq_rel);
        return false;
    }

private:
    SemaphoreState own_;
};

class NamedSemaphore : public NamedKernelObject, public SemaphoreBase {
public:
    explicit NamedSemaphore(std::unique_ptr<SharedObjectFile> file)
        : SemaphoreBase(static_cast<SemaphoreState*>(file->state())), file_(std::move(file)) {}
    const char* kind() const override {
        return "semaphore";
    }
    NamedKind namedKind() const override {
        return NamedKind::semaphore;
    }
    bool needsPolling() const override {
        return true;
    }
    bool isSignalled(DWORD) const override {
        return state_->count.load(std::memory_order_acquire) > 0;
    }
    bool acquire(DWORD) override {
        return false;  // waits use tryAcquire
    }
    bool tryAcquire(DWORD, bool* abandoned) override {
        *abandoned = false;
        return takeUnit(state_);
    }
    void undoAcquire(DWORD, bool) override {
        // Gives back the unit a failed wait-all took. Another process may have released in the
        // meantime (a release that saw the count at 0): the count never goes above the maximum.
        int32_t c = state_->count.load(std::memory_order_acquire);
        while (c < state_->maximum &&
               !state_->count.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel)) {
        }
    }

private:
    std::unique_ptr<SharedObjectFile> file_;
};

SemaphoreBase* semaphoreOf(const ObjectPtr& o) {
    if (auto* local = dynamic_cast<LocalSemaphore*>(o.get())) {
        return local;
    }
    return dynamic_cast<NamedSemaphore*>(o.get());
}

HANDLE createSemaphore(LONG initial, LONG maximum, const std::string* name, bool create) {
    if (create && (maximum <= 0 || initial < 0 || initial > maximum)) {
        return fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
    }
    if (name == nullptr || (create && name->empty())) {
        HANDLE h = insertHandle(std::make_shared<LocalSemaphore>(initial, maximum));
        ::SetLastError(ERROR_SUCCESS);
        return h;
    }
    return openNamedObject(
        *name, NamedKind::semaphore, create,
        [&](void* state) {
            auto* s = new (state) SemaphoreState;
            s->count.store(initial);
            s->maximum = maximum;
        },
        [](std::unique_ptr<SharedObjectFile> file) -> std::shared_ptr<NamedKernelObject> {
            return std::make_shared<NamedSemaphore>(std::move(file));
        });
}

// --- Mutexes ---------------------------------------------------------------------------------

struct MutexState {
    pthread_mutex_t mutex;
    // Who owns the mutex (0 when free), written by the owner; read to decide whether storage
    // may go away while a thread of this process may still own it.
    std::atomic<uint32_t> ownerProcess;
    std::atomic<uint32_t> ownerThread;
    // Levels of ownership; touched by the owner only.
    int32_t recursion;
    // Set when an abandoned mutex was taken and given back by a wait that could not take all its
    // objects: the next owner still learns that the mutex was abandoned.
    std::atomic<uint32_t> abandonedPending;
};

bool initMutexState(MutexState* s, bool processShared) {
    pthread_mutexattr_t attr;
    if (::pthread_mutexattr_init(&attr) != 0) {
        return false;
    }
    ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    ::pthread_mutexattr_setpshared(&attr, processShared ? PTHREAD_PROCESS_SHARED : PTHREAD_PROCESS_PRIVATE);
    const bool ok = ::pthread_mutex_init(&s->mutex, &attr) == 0;
    ::pthread_mutexattr_destroy(&attr);
    s->ownerProcess.store(0);
    s->ownerThread.store(0);
    s->recursion = 0;
    s->abandonedPending.store(0);
    return ok;
}

// Guards the storage of mutexes against the exit callbacks below: a handle's last close decides
// under it whether the storage may go (see ownedByLiveThreadOfThisProcess), and an ending thread
// gives up the mutexes it still owns under it.
std::mutex& storageLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

// The mutexes the calling thread owns (at any level), given up as abandoned when it ends. A plain
// pointer, so it outlives every thread_local destructor that may still run the exit callbacks.
thread_local std::vector<MutexState*>* t_owned = nullptr;
// Set once the thread's exit callbacks ran (or could not be registered any more): mutexes taken
// from then on are left to the kernel's robust-mutex handling at the thread's end.
thread_local bool t_ownedClosed = false;
thread_local bool t_registering = false;

// The lists of owned mutexes that the threads which forked this process and its forked ancestors
// had: kept reachable in the child, never acted on (the mutexes are the parent's threads').
constexpr int kForkedListSlots = 4;
std::vector<MutexState*>* g_forkedOwned[kForkedListSlots] = {};
int g_forkedOwnedUsed = 0;

void abandonOwnedMutexes() {
    if (t_registering) {
        t_ownedClosed = true;  // run at once: the thread is already past its exit callbacks
        return;
    }
    std::vector<MutexState*>* owned = t_owned;
    t_owned = nullptr;
    t_ownedClosed = true;
    if (owned == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(storageLock());
        const auto self = static_cast<uint32_t>(::GetCurrentThreadId());
        const auto process = static_cast<uint32_t>(::getpid());
        for (MutexState* s : *owned) {
            if (s->ownerThread.load() != self || s->ownerProcess.load() != process) {
                continue;  // not this thread's (a forked child's copy of its parent's list)
            }
            s->recursion = 0;
            s->ownerThread.store(0);
            s->ownerProcess.store(0);
            s->abandonedPending.store(1);
            ::pthread_mutex_unlock(&s->mutex);
        }
    }
    delete owned;
}

void noteOwned(MutexState* s) {
    if (t_owned == nullptr) {
        if (t_ownedClosed) {
            return;
        }
        t_owned = new std::vector<MutexState*>;
        t_registering = true;
        onCurrentThreadExit(abandonOwnedMutexes);
        t_registering = false;
        if (t_ownedClosed) {
            delete t_owned;
            t_owned = nullptr;
            return;
        }
    }
    t_owned->push_back(s);
}

void noteReleased(MutexState* s) {
    if (t_owned != nullptr) {
        auto it = std::find(t_owned->begin(), t_owned->end(), s);
        if (it != t_owned->end()) {
            t_owned->erase(it);
        }
    }
}

void becomeOwner(MutexState* s, DWORD tid) {
    s->ownerProcess.store(static_cast<uint32_t>(::getpid()));
    s->ownerThread.store(tid);
    s->recursion = 1;
    noteOwned(s);
}

// Takes the mutex for the calling thread (`tid`) if it can now. Sets *abandoned when the
// previous owner ended without releasing it.
bool takeMutex(MutexState* s, DWORD tid, bool* abandoned) {
    *abandoned = false;
    switch (::pthread_mutex_trylock(&s->mutex)) {
    case 0:
        becomeOwner(s, tid);
        *abandoned = s->abandonedPending.exchange(0) != 0;
        return true;
    case EDEADLK:  // already ours: one more level
        if (s->recursion == INT32_MAX) {
            return false;
        }
        ++s->recursion;
        return true;
    case EOWNERDEAD:
        ::pthread_mutex_consistent(&s->mutex);
        becomeOwner(s, tid);
        s->abandonedPending.store(0);
        *abandoned = true;
        return true;
    default:  // EBUSY: another thread owns it
        return false;
    }
}

// Gives up one level of ownership taken by takeMutex.
void giveBackMutex(MutexState* s, bool abandoned) {
    if (s->recursion > 1) {
        --s->recursion;
        return;
    }
    noteReleased(s);
    s->recursion = 0;
    s->ownerThread.store(0);
    s->ownerProcess.store(0);
    if (abandoned) {
        s->abandonedPending.store(1);
    }
    ::pthread_mutex_unlock(&s->mutex);
}

// ReleaseMutex for the calling thread; ERROR_NOT_OWNER when it does not own the mutex.
DWORD releaseMutex(MutexState* s) {
    switch (::pthread_mutex_trylock(&s->mutex)) {
    case EDEADLK:  // ours
        giveBackMutex(s, false);
        return ERROR_SUCCESS;
    case 0:  // it was free: undo the test
        ::pthread_mutex_unlock(&s->mutex);
        return ERROR_NOT_OWNER;
    case EOWNERDEAD:  // abandoned by another thread: leave that for the next owner to learn
        ::pthread_mutex_consistent(&s->mutex);
        s->ownerThread.store(0);
        s->ownerProcess.store(0);
        s->abandonedPending.store(1);
        ::pthread_mutex_unlock(&s->mutex);
        return ERROR_NOT_OWNER;
    default:
        return ERROR_NOT_OWNER;
    }
}

// Whether a live thread of this process owns the mutex: then the mutex is on that thread's robust
// list, and its storage must stay until the process ends (glibc and the kernel walk that list).
bool ownedByLiveThreadOfThisProcess(const MutexState* s) {
    const uint32_t tid = s->ownerThread.load();
    if (tid == 0 || s->ownerProcess.load() != static_cast<uint32_t>(::getpid())) {
        return false;
    }
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    return ::access(task.c_str(), F_OK) == 0;
}

// Mutex storage that has to stay, kept reachable (it is not a leak).
void keepForever(MutexState* s) {
    static std::mutex* lock = new std::mutex;
    static std::vector<MutexState*>* kept = new std::vector<MutexState*>;
    std::lock_guard<std::mutex> guard(*lock);
    kept->push_back(s);
}

class MutexObject {
public:
    virtual ~MutexObject() = default;
    virtual MutexState* mutexState() const = 0;
};

// Behaviour shared by local and named mutexes.
template <class Base>
class MutexKernelObject : public Base, public MutexObject {
public:
    const char* kind() const override {
        return "mutex";
    }
    bool needsPolling() const override {
        return true;  // the end of an owner thread wakes nobody
    }
    bool isSignalled(DWORD tid) const override {
        const MutexState* s = mutexState();
        const uint32_t owner = s->ownerThread.load();
        return owner == 0 || (owner == tid && s->ownerProcess.load() == static_cast<uint32_t>(::getpid()));
    }
    bool acquire(DWORD tid) override {
        bool abandoned = false;
        takeMutex(mutexState(), tid, &abandoned);
        return abandoned;
    }
    bool tryAcquire(DWORD tid, bool* abandoned) override {
        return takeMutex(mutexState(), tid, abandoned);
    }
    void undoAcquire(DWORD, bool abandoned) override {
        giveBackMutex(mutexState(), abandoned);
    }
};

class LocalMutex : public MutexKernelObject<KernelObject> {
public:
    LocalMutex() : state_(new MutexState) {}
    bool init() {
        return initMutexState(state_, false);
    }
    ~LocalMutex() override {
        // Closed while a thread still owns it (a few bytes, in that rare case): see
        // ownedByLiveThreadOfThisProcess.
        std::lock_guard<std::mutex> guard(storageLock());
        if (ownedByLiveThreadOfThisProcess(state_)) {
            keepForever(state_);
        } else {
            ::pthread_mutex_destroy(&state_->mutex);
            delete state_;
        }
    }
    MutexState* mutexState() const override {
        return state_;
    }

private:
    MutexState* state_;
};

class NamedMutex : public MutexKernelObject<NamedKernelObject> {
public:
    explicit NamedMutex(std::unique_ptr<SharedObjectFile> file) : file_(std::move(file)) {}
    ~NamedMutex() override {
        // See LocalMutex: an owner thread of this process may still have it on its robust list.
        // The object itself ends here for this process (other holders keep it).
        std::lock_guard<std::mutex> guard(storageLock());
        if (ownedByLiveThreadOfThisProcess(mutexState())) {
            file_->keepMappedForever();
        }
    }
    NamedKind namedKind() const override {
        return NamedKind::mutex;
    }
    MutexState* mutexState() const override {
        return static_cast<MutexState*>(file_->state());
    }

private:
    std::unique_ptr<SharedObjectFile> file_;
};

HANDLE createMutex(bool initialOwner, const std::string* name, bool create) {
    const DWORD tid = ::GetCurrentThreadId();
    if (name == nullptr || (create && name->empty())) {
        auto m = std::make_shared<LocalMutex>();
        if (!m->init()) {
            return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HANDLE>(nullptr));
        }
        if (initialOwner) {
            bool abandoned = false;
            takeMutex(m->mutexState(), tid, &abandoned);
        }
        HANDLE h = insertHandle(m);
        ::SetLastError(ERROR_SUCCESS);
        return h;
    }
    bool initialised = true;
    HANDLE h = openNamedObject(
        *name, NamedKind::mutex, create,
        [&](void* state) {
            auto* s = new (state) MutexState;
            initialised = initMutexState(s, true);
            if (initialised && initialOwner) {
                bool abandoned = false;
                takeMutex(s, tid, &abandoned);
            }
        },
        [](std::unique_ptr<SharedObjectFile> file) -> std::shared_ptr<NamedKernelObject> {
            return std::make_shared<NamedMutex>(std::move(file));
        });
    if (h != nullptr && !initialised) {
        const DWORD e = ERROR_NOT_ENOUGH_MEMORY;
        ::CloseHandle(h);
        return fail(e, static_cast<HANDLE>(nullptr));
    }
    return h;
}

std::string nameOf(LPCWSTR name) {
    return toUtf8(name);
}

}  // namespace

void forgetOwnedMutexesAfterFork() noexcept {
    if (t_owned != nullptr) {
        g_forkedOwned[g_forkedOwnedUsed++ % kForkedListSlots] = t_owned;
        t_owned = nullptr;
    }
    t_ownedClosed = false;
}

}  // namespace qvplatform

using namespace qvplatform;

// --- Semaphores ----------------------------------------------------------------------------------

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCSTR name) {
    if (name == nullptr) {
        return createSemaphore(initialCount, maximumCount, nullptr, true);
    }
    const std::string n(name);
    return createSemaphore(initialCount, maximumCount, &n, true);
}

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCWSTR name) {
    if (name == nullptr) {
        return createSemaphore(initialCount, maximumCount, nullptr, true);
    }
    const std::string n = nameOf(name);
    return createSemaphore(initialCount, maximumCount, &n, true);
}

HANDLE OpenSemaphoreA(DWORD, BOOL, LPCSTR name) {
    if (name == nullptr) {
        return fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
    }
    const std::string n(name);
    return createSemaphore(0, kMaxSemaphoreCount, &n, false);
}

HANDLE OpenSemaphoreW(DWORD, BOOL, LPCWSTR name) {
    if (name == nullptr) {
        return fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
    }
    const std::string n = nameOf(name);
    return createSemaphore(0, kMaxSemaphoreCount, &n, false);
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LPLONG previousCount) {
    ObjectPtr o = lookupHandle(semaphore);
    SemaphoreBase* s = o ? semaphoreOf(o) : nullptr;
    if (s == nullptr) {
        return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    if (releaseCount <= 0) {
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    const DWORD r = s->release(releaseCount, previousCount);
    if (r != ERROR_SUCCESS) {
        return fail(r, FALSE);
    }
    std::lock_guard<std::mutex> k(kernelLock());
    o->wakeWaiters();
    return TRUE;
}

// --- Mutexes -------------------------------------------------------------------------------------

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCSTR name) {
    if (name == nullptr) {
        return createMutex(initialOwner != FALSE, nullptr, true);
    }
    const std::string n(name);
    return createMutex(initialOwner != FALSE, &n, true);
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
    if (name == nullptr) {
        return createMutex(initialOwner != FALSE, nullptr, true);
    }
    const std::string n = nameOf(name);
    return createMutex(initialOwner != FALSE, &n, true);
}

HANDLE OpenMutexA(DWORD, BOOL, LPCSTR name) {
    if (name == nullptr) {
        return fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
    }
    const std::string n(name);
    return createMutex(false, &n, false);
}

HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR name) {
    if (name == nullptr) {
        return fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
    }
    const std::string n = nameOf(name);
    return createMutex(false, &n, false);
}

BOOL ReleaseMutex(HANDLE mutex) {
    ObjectPtr o = lookupHandle(mutex);
    auto* m = dynamic_cast<MutexObject*>(o.get());
    if (m == nullptr) {
        return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    const DWORD r = releaseMutex(m->mutexState());
    if (r != ERROR_SUCCESS) {
        return fail(r, FALSE);
    }
    std::lock_guard<std::mutex> k(kernelLock());
    o->wakeWaiters();
    return TRUE;
}
