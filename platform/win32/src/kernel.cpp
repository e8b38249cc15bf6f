// Kernel objects, the handle table, waits, events and the last-error value.
#include "platform/win32/layer/descriptors.h"
#include "platform/win32/layer/kernel.h"
#include "platform/win32/layer/utf.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <new>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace qvplatform {

std::mutex& kernelLock() {
    // Never destroyed: threads of the layer may still wait while the process exits.
    static std::mutex* lock = new std::mutex;
    return *lock;
}

namespace {

// Whether a short busy-wait can pay off: the process may run on more than two processors, and
// the machine's processors have been idle for at least two processors' worth of time lately, so
// that the thread being waited for runs meanwhile on a processor of its own. On one or two
// processors, or on a busy machine, the spinning thread would take the processor that the
// lock's holder needs (and a sleep is cheap there). Looked at again at most every 100 ms, by
// whichever thread comes first; every thread shares the answer.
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
        cpu_set_t set;
        CPU_ZERO(&set);
        const int processors = ::sched_getaffinity(0, sizeof set, &set) == 0
                                   ? CPU_COUNT(&set)
                                   : static_cast<int>(std::thread::hardware_concurrency());
        if (processors <= 2) {
            return false;
        }
        FILETIME idle{};
        const DWORD callersError = GetLastError();  // a lock must not change the caller's last error
        const bool known = GetSystemTimes(&idle, nullptr, nullptr) != FALSE;
        SetLastError(callersError);
        if (!known) {
            return false;  // nothing known of the machine's load: sleeping is never wrong
        }
        const uint64_t idleUnits = (uint64_t(idle.dwHighDateTime) << 32) | idle.dwLowDateTime;
        bool pays = false;  // the first look has nothing to compare with yet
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

}  // namespace

bool spinningPays() {
    static SpinAdvice* advice = new SpinAdvice;  // never destroyed: threads may ask while the process exits
    return advice->pays();
}

void relockSpinning(std::unique_lock<std::mutex>& lock) {
    if (lock.try_lock()) {
        return;
    }
    // Long enough for what the layer does under its locks (a socket call, setting an event),
    // short against a sleep; only where spinning pays (see SpinAdvice).
    constexpr auto kSpin = std::chrono::microseconds(10);
    if (spinningPays()) {
        const auto until = std::chrono::steady_clock::now() + kSpin;
        do {
            for (int i = 0; i < 16; ++i) {
                cpuRelax();
            }
            if (lock.try_lock()) {
                return;
            }
        } while (std::chrono::steady_clock::now() < until);
    }
    lock.lock();
}

std::unique_lock<std::mutex> lockSpinning(std::mutex& mutex) {
    std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
    relockSpinning(lock);
    return lock;
}

KernelObject::~KernelObject() = default;
bool KernelObject::isSignalled(DWORD) const {
    return false;
}
bool KernelObject::acquire(DWORD) {
    return false;
}
bool KernelObject::waitable() const {
    return true;
}
void KernelObject::lastHandleClosed() {}
bool KernelObject::needsPolling() const {
    return false;
}
bool KernelObject::tryAcquire(DWORD tid, bool* abandoned) {
    if (!isSignalled(tid)) {
        return false;
    }
    *abandoned = acquire(tid);
    return true;
}
void KernelObject::undoAcquire(DWORD, bool) {}

void KernelObject::wakeWaiters() {
    for (Waiter* w : waiters) {
        w->wake();
    }
}

void KernelObject::collectWaitSources(std::vector<std::weak_ptr<DirectWaitSource>>*) const {}

void Waiter::wake() {
    if (wakeFd < 0) {
        cv.notify_one();
        return;
    }
    if (!woken) {
        woken = true;
        const uint64_t one = 1;
        while (::write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
}

namespace {

struct HandleTable {
    std::shared_mutex lock;
    std::unordered_map<uintptr_t, ObjectPtr> entries;
    // Handle values grow by 4 as on Windows and are never reused within a process, so a stale
    // handle fails instead of reaching an unrelated object.
    uintptr_t next = 0x1000;
};

HandleTable& handleTable() {
    static HandleTable* table = new HandleTable;
    return *table;
}

}  // namespace

HANDLE insertHandle(const ObjectPtr& object) {
    HandleTable& t = handleTable();
    std::unique_lock<std::shared_mutex> guard(t.lock);
    uintptr_t value = t.next;
    t.next += 4;
    t.entries.emplace(value, object);
    {
        std::lock_guard<std::mutex> k(kernelLock());
        ++object->handleCount;
    }
    return reinterpret_cast<HANDLE>(value);
}

ObjectPtr lookupHandle(HANDLE handle) {
    if (handle == nullptr || isCurrentProcessPseudoHandle(handle)) {
        return nullptr;
    }
    if (isCurrentThreadPseudoHandle(handle)) {
        return currentThreadObject();
    }
    HandleTable& t = handleTable();
    std::shared_lock<std::shared_mutex> guard(t.lock);
    auto it = t.entries.find(reinterpret_cast<uintptr_t>(handle));
    return it == t.entries.end() ? nullptr : it->second;
}

bool removeHandle(HANDLE handle) {
    ObjectPtr object;
    {
        HandleTable& t = handleTable();
        std::unique_lock<std::shared_mutex> guard(t.lock);
        auto it = t.entries.find(reinterpret_cast<uintptr_t>(handle));
        if (it == t.entries.end()) {
            return false;
        }
        object = std::move(it->second);
        t.entries.erase(it);
    }
    bool last;
    {
        std::lock_guard<std::mutex> k(kernelLock());
        last = --object->handleCount == 0;
    }
    if (last) {
        object->lastHandleClosed();
    }
    return true;
}

namespace {

void unregister(const std::vector<ObjectPtr>& objects, Waiter* w) {
    for (const ObjectPtr& o : objects) {
        if (o) {
            auto& ws = o->waiters;
            ws.erase(std::remove(ws.begin(), ws.end(), w), ws.end());
        }
    }
}

// One attempt to satisfy the wait; returns WAIT_TIMEOUT when it cannot be satisfied now.
DWORD trySatisfy(const std::vector<ObjectPtr>& objects, bool waitAll, DWORD tid) {
    if (!waitAll) {
        for (size_t i = 0; i < objects.size(); ++i) {
            bool abandoned = false;
            if (objects[i] && objects[i]->tryAcquire(tid, &abandoned)) {
                return (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<DWORD>(i);
            }
        }
        return WAIT_TIMEOUT;
    }
    for (const ObjectPtr& o : objects) {
        if (!o || (!o->needsPolling() && !o->isSignalled(tid))) {
            return WAIT_TIMEOUT;
        }
    }
    auto firstIndexOf = [&](size_t i) {
        return static_cast<size_t>(std::find(objects.begin(), objects.end(), objects[i]) - objects.begin());
    };
    // Objects that another process changes are taken first: they may refuse (another process
    // took them since), and then what was taken is given back and nothing is consumed. The
    // others cannot change while the kernel lock is held. The same object named twice is
    // acquired once.
    std::vector<std::pair<size_t, bool>> taken;
    for (size_t i = 0; i < objects.size(); ++i) {
        if (!objects[i]->needsPolling() || firstIndexOf(i) != i) {
            continue;
        }
        bool abandoned = false;
        if (!objects[i]->tryAcquire(tid, &abandoned)) {
            for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
                objects[it->first]->undoAcquire(tid, it->second);
            }
            return WAIT_TIMEOUT;
        }
        taken.emplace_back(i, abandoned);
    }
    size_t firstAbandoned = objects.size();
    for (const auto& t : taken) {
        if (t.second) {
            firstAbandoned = std::min(firstAbandoned, t.first);
        }
    }
    for (size_t i = 0; i < objects.size(); ++i) {
        if (objects[i]->needsPolling() || firstIndexOf(i) != i) {
            continue;
        }
        if (objects[i]->acquire(tid)) {
            firstAbandoned = std::min(firstAbandoned, i);
        }
    }
    return firstAbandoned < objects.size() ? WAIT_ABANDONED_0 + static_cast<DWORD>(firstAbandoned)
                                           : WAIT_OBJECT_0;
}

// The calling thread's wake-up descriptor for sleeps in poll(): made on first use, closed when
// the thread ends; -1 when there is none (the wait then sleeps on its condition variable).
thread_local int t_wakeFd = -2;

struct WakeFdCloser {
    ~WakeFdCloser() {
        closeDescriptor(t_wakeFd);
        t_wakeFd = -1;  // a wait during the thread's remaining exit uses the condition variable
    }
};

int threadWakeFd() {
    if (t_wakeFd == -2) {
        thread_local WakeFdCloser closer;
        t_wakeFd = keepDescriptor([] { return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); });
    }
    return t_wakeFd;
}

// At most this many pending operations are watched by the waiting thread itself; a wait on more
// is left to the threads that complete them (watching many descriptors costs more per sleep than
// the hand-over it saves).
constexpr size_t kMaxDirectWaitSources = 8;

// Sleeps in poll() on the wait sources and the thread's wake-up descriptor until an operation
// can complete, the waiter is woken, or `until` passes (no limit when `forever`). Kernel lock
// held on entry and on return; released meanwhile.
void sleepWatching(std::unique_lock<std::mutex>& lock, Waiter& waiter, int wakeFd,
                   const std::vector<std::weak_ptr<DirectWaitSource>>& sources, bool forever,
                   std::chrono::steady_clock::time_point until) {
    waiter.wakeFd = wakeFd;
    waiter.woken = false;
    lock.unlock();
    pollfd fds[kMaxDirectWaitSources + 1];
    std::shared_ptr<DirectWaitSource> begun[kMaxDirectWaitSources];
    size_t count = 0;
    fds[0] = pollfd{wakeFd, POLLIN, 0};
    for (const auto& weak : sources) {
        auto source = weak.lock();
        if (source && source->beginDirectWait(&fds[count + 1])) {
            fds[count + 1].revents = 0;
            begun[count++] = std::move(source);
        }
    }
    timespec timeout{};
    if (!forever) {
        const auto left = std::max(std::chrono::steady_clock::duration::zero(), until - std::chrono::steady_clock::now());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
        timeout.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    if (::ppoll(fds, count + 1, forever ? nullptr : &timeout, nullptr) < 0) {
        for (size_t i = 0; i <= count; ++i) {
            fds[i].revents = 0;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        begun[i]->endDirectWait(fds[i + 1]);
        begun[i].reset();
    }
    relockSpinning(lock);
    if (waiter.woken) {
        uint64_t value;
        while (::read(wakeFd, &value, sizeof value) < 0 && errno == EINTR) {
        }
    }
    waiter.wakeFd = -1;
    waiter.woken = false;
}

}  // namespace

DWORD waitForObjects(const std::vector<ObjectPtr>& objects, bool waitAll, DWORD milliseconds) {
    const DWORD tid = ::GetCurrentThreadId();
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    Waiter waiter;
    bool registered = false;
    bool polling = false;
    for (const ObjectPtr& o : objects) {
        polling = polling || (o && o->needsPolling());
    }
    const auto pollInterval = std::chrono::milliseconds(KernelObject::pollIntervalMs());
    std::vector<std::weak_ptr<DirectWaitSource>> sources;
    std::unique_lock<std::mutex> lock = lockSpinning(kernelLock());
    for (;;) {
        DWORD r = trySatisfy(objects, waitAll, tid);
        if (r != WAIT_TIMEOUT) {
            if (registered) {
                unregister(objects, &waiter);
            }
            return r;
        }
        if (milliseconds == 0) {
            break;
        }
        if (!registered) {
            for (const ObjectPtr& o : objects) {
                if (o) {
                    o->waiters.push_back(&waiter);
                }
            }
            registered = true;
        }
        sources.clear();
        for (const ObjectPtr& o : objects) {
            if (o) {
                o->collectWaitSources(&sources);
            }
        }
        int wakeFd = -1;
        if (!sources.empty() && sources.size() <= kMaxDirectWaitSources && (wakeFd = threadWakeFd()) >= 0) {
            // Watch the pending operations directly. Registered as a waiter, this thread is
            // woken through wakeFd by every other change of the objects meanwhile.
            const auto now = Clock::now();
            if (milliseconds != INFINITE && now >= deadline) {
                r = trySatisfy(objects, waitAll, tid);
                unregister(objects, &waiter);
                return r;
            }
            auto until = deadline;
            bool forever = milliseconds == INFINITE;
            if (polling && (forever || now + pollInterval < until)) {
                until = now + pollInterval;
                forever = false;
            }
            sleepWatching(lock, waiter, wakeFd, sources, forever, until);
            continue;
        }
        if (polling) {
            const auto now = Clock::now();
            if (milliseconds != INFINITE && now >= deadline) {
                r = trySatisfy(objects, waitAll, tid);
                unregister(objects, &waiter);
                return r;
            }
            auto until = now + pollInterval;
            if (milliseconds != INFINITE && deadline < until) {
                until = deadline;
            }
            waiter.cv.wait_until(lock, until);
        } else if (milliseconds == INFINITE) {
            waiter.cv.wait(lock);
        } else if (waiter.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
            r = trySatisfy(objects, waitAll, tid);
            unregister(objects, &waiter);
            return r;
        }
    }
    if (registered) {
        unregister(objects, &waiter);
    }
    return WAIT_TIMEOUT;
}

// --- Events ----------------------------------------------------------------------------------

namespace {

class Event : public KernelObject {
public:
    Event(bool manualReset, bool initialState) : manualReset_(manualReset), state_(initialState) {}
    const char* kind() const override {
        return "event";
    }
    bool isSignalled(DWORD) const override {
        return state_;
    }
    bool acquire(DWORD) override {
        if (!manualReset_) {
            state_ = false;
        }
        return false;
    }
    void set() {
        std::vector<std::weak_ptr<DirectWaitSource>> forgotten;
        auto k = lockSpinning(kernelLock());
        state_ = true;
        forgotten.swap(sources_);  // released after the kernel lock
        wakeWaiters();
    }
    void reset() {
        auto k = lockSpinning(kernelLock());
        state_ = false;
    }
    // Names `source` as one that will set the event. True when threads wait for the event now:
    // they began before the operation was issued, and should look at its sources again.
    bool attach(const std::weak_ptr<DirectWaitSource>& source) {
        auto k = lockSpinning(kernelLock());
        for (const auto& s : sources_) {
            if (!s.owner_before(source) && !source.owner_before(s)) {
                return false;
            }
        }
        sources_.push_back(source);
        return !state_ && !waiters.empty();
    }
    void wakeAll() {
        auto k = lockSpinning(kernelLock());
        wakeWaiters();
    }
    void collectWaitSources(std::vector<std::weak_ptr<DirectWaitSource>>* sources) const override {
        sources->insert(sources->end(), sources_.begin(), sources_.end());
    }

private:
    const bool manualReset_;
    bool state_;
    std::vector<std::weak_ptr<DirectWaitSource>> sources_;  // kernel lock held
};

// Named events are process-local: the system names none that another process opens.
std::mutex& eventNamesLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::map<std::string, std::weak_ptr<Event>>& eventNames() {
    static auto* names = new std::map<std::string, std::weak_ptr<Event>>;
    return *names;
}

HANDLE createEvent(bool manualReset, bool initialState, const std::string* name) {
    if (name == nullptr) {
        HANDLE h = insertHandle(std::make_shared<Event>(manualReset, initialState));
        ::SetLastError(ERROR_SUCCESS);
        return h;
    }
    std::lock_guard<std::mutex> g(eventNamesLock());
    auto& names = eventNames();
    if (auto existing = names[*name].lock()) {
        HANDLE h = insertHandle(existing);
        ::SetLastError(ERROR_ALREADY_EXISTS);
        return h;
    }
    auto event = std::make_shared<Event>(manualReset, initialState);
    names[*name] = event;
    HANDLE h = insertHandle(event);
    ::SetLastError(ERROR_SUCCESS);
    return h;
}

}  // namespace

bool isEventObject(const ObjectPtr& object) {
    return dynamic_cast<Event*>(object.get()) != nullptr;
}

bool setEventObject(const ObjectPtr& object) {
    auto* e = dynamic_cast<Event*>(object.get());
    if (e == nullptr) {
        return false;
    }
    e->set();
    return true;
}

bool attachWaitSource(const ObjectPtr& event, const std::weak_ptr<DirectWaitSource>& source) {
    auto* e = dynamic_cast<Event*>(event.get());
    return e != nullptr && e->attach(source);
}

void wakeEventWaiters(const ObjectPtr& event) {
    if (auto* e = dynamic_cast<Event*>(event.get())) {
        e->wakeAll();
    }
}

bool resetEventObject(const ObjectPtr& object) {
    auto* e = dynamic_cast<Event*>(object.get());
    if (e == nullptr) {
        return false;
    }
    e->reset();
    return true;
}

namespace {
// SetEvent calls of this thread that are still to fail, and the error they fail with.
thread_local unsigned t_failingSetEvents = 0;
thread_local DWORD t_setEventError = 0;
}  // namespace

namespace testhooks {
void failSetEventOnThisThread(unsigned count, DWORD error) {
    t_failingSetEvents = count;
    t_setEventError = error;
}
}  // namespace testhooks

}  // namespace qvplatform

using namespace qvplatform;

namespace {
thread_local DWORD t_lastError = 0;
}

DWORD GetLastError() {
    return t_lastError;
}

void SetLastError(DWORD code) {
    t_lastError = code;
}

HANDLE GetCurrentProcess() {
    return INVALID_HANDLE_VALUE;
}

BOOL GetProcessAffinityMask(HANDLE process, PDWORD_PTR processAffinityMask, PDWORD_PTR systemAffinityMask) {
    if (process != GetCurrentProcess() || processAffinityMask == nullptr || systemAffinityMask == nullptr) {
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) {
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    constexpr int kBits = static_cast<int>(sizeof(DWORD_PTR) * 8);
    DWORD_PTR mine = 0;
    DWORD_PTR all = 0;
    for (int cpu = 0; cpu < kBits; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            mine |= DWORD_PTR(1) << cpu;
        }
        if (cpu < online) {
            all |= DWORD_PTR(1) << cpu;
        }
    }
    *processAffinityMask = mine;
    *systemAffinityMask = all | mine;
    ::SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL GetSystemTimes(PFILETIME idleTime, PFILETIME kernelTime, PFILETIME userTime) {
    // The machine's line of /proc/stat: user nice system idle iowait irq softirq steal ..., in
    // clock ticks.
    char text[512];
    const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd < 0 ? -1 : ::read(fd, text, sizeof text - 1);
    if (fd >= 0) {
        ::close(fd);
    }
    unsigned long long v[8] = {};
    if (n <= 0) {
        return fail(ERROR_NOT_SUPPORTED, FALSE);
    }
    text[n] = '\0';
    if (std::sscanf(text, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                    &v[6], &v[7]) < 4) {
        return fail(ERROR_NOT_SUPPORTED, FALSE);
    }
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    const unsigned long long unitsPerTick = ticksPerSecond > 0 ? 10000000ull / ticksPerSecond : 100000ull;
    const unsigned long long idle = (v[3] + v[4]) * unitsPerTick;
    const unsigned long long system = (v[2] + v[5] + v[6] + v[7]) * unitsPerTick + idle;
    const unsigned long long user = (v[0] + v[1]) * unitsPerTick;
    auto store = [](PFILETIME out, unsigned long long value) {
        if (out != nullptr) {
            out->dwLowDateTime = static_cast<DWORD>(value);
            out->dwHighDateTime = static_cast<DWORD>(value >> 32);
        }
    };
    store(idleTime, idle);
    store(kernelTime, system);
    store(userTime, user);
    ::SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace {

// The process's id, once asked for, on a page of its own that the system clears in every child
// (MADV_WIPEONFORK), whether the child was made through fork() with its handlers or by a bare
// system call: a child finds 0 there and asks once for its own id. Every export compares the id
// with that of the process the library's state belongs to, so asking the system each time would
// cost each of them a system call. Null before the page is set up at load time, and where the
// system cannot clear a page in a child: then every call asks the system.
std::atomic<DWORD>* g_processIdPage = nullptr;

[[maybe_unused]] const bool g_processIdPageReady = [] {
    const long size = ::sysconf(_SC_PAGESIZE);
    const size_t length = size > 0 ? static_cast<size_t>(size) : 4096;
    void* page = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        return false;
    }
    if (::madvise(page, length, MADV_WIPEONFORK) != 0) {
        ::munmap(page, length);
        return false;
    }
    g_processIdPage = new (page) std::atomic<DWORD>(0);
    return true;
}();

}  // namespace

DWORD GetCurrentProcessId() {
    std::atomic<DWORD>* cached = g_processIdPage;
    if (cached == nullptr) {
        return static_cast<DWORD>(::getpid());
    }
    DWORD id = cached->load(std::memory_order_relaxed);
    if (id == 0) {
        id = static_cast<DWORD>(::getpid());
        cached->store(id, std::memory_order_relaxed);
    }
    return id;
}

BOOL QvLayer_InsideForkHandling() {
    return qvplatform::insideForkHandling() ? TRUE : FALSE;
}

namespace {
// The calling thread's id once asked for; 0 before (and in a forked child, whose only thread has
// an id of its own).
thread_local DWORD t_threadId = 0;
}  // namespace

DWORD GetCurrentThreadId() {
    // The kernel's thread id: unique on the machine while the thread runs, like a Windows one.
    if (t_threadId == 0) {
        t_threadId = static_cast<DWORD>(::syscall(SYS_gettid));
    }
    return t_threadId;
}

void qvplatform::forgetWaitStateAfterFork() noexcept {
    t_threadId = 0;
    // The descriptor was recorded: the fork closed the child's copy.
    if (t_wakeFd >= 0) {
        t_wakeFd = -2;
    }
}

BOOL CloseHandle(HANDLE handle) {
    if (!removeHandle(handle)) {
        return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    return TRUE;
}

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, LPHANDLE target,
                     DWORD /*desiredAccess*/, BOOL /*inheritHandle*/, DWORD options) {
    if (!isCurrentProcessPseudoHandle(sourceProcess) || !isCurrentProcessPseudoHandle(targetProcess) ||
        target == nullptr) {
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    ObjectPtr object = lookupHandle(source);
    if (!object) {
        return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    *target = insertHandle(object);
    if (options & DUPLICATE_CLOSE_SOURCE) {
        removeHandle(source);
    }
    return TRUE;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        return fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
    }
    std::vector<ObjectPtr> objects(count);
    for (DWORD i = 0; i < count; ++i) {
        if (isCurrentProcessPseudoHandle(handles[i])) {
            continue;  // the running process: accepted, never signalled
        }
        objects[i] = lookupHandle(handles[i]);
        if (!objects[i] || !objects[i]->waitable()) {
            return fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
        }
    }
    return waitForObjects(objects, waitAll != FALSE, milliseconds);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

void Sleep(DWORD milliseconds) {
    if (milliseconds == INFINITE) {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(24));
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

ULONGLONG GetTickCount64() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<ULONGLONG>(ts.tv_sec) * 1000u + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000u;
}

DWORD GetTickCount() {
    return static_cast<DWORD>(GetTickCount64());
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
    if (name == nullptr) {
        return createEvent(manualReset != FALSE, initialState != FALSE, nullptr);
    }
    std::string n(name);
    return createEvent(manualReset != FALSE, initialState != FALSE, &n);
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    if (name == nullptr) {
        return createEvent(manualReset != FALSE, initialState != FALSE, nullptr);
    }
    std::string n = toUtf8(name);
    return createEvent(manualReset != FALSE, initialState != FALSE, &n);
}

BOOL SetEvent(HANDLE event) {
    if (t_failingSetEvents > 0) {
        --t_failingSetEvents;
        return fail(t_setEventError, FALSE);
    }
    auto e = lookupHandleAs<Event>(event);
    if (!e) {
        return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    e->set();
    return TRUE;
}

BOOL ResetEvent(HANDLE event) {
    auto e = lookupHandleAs<Event>(event);
    if (!e) {
        return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    e->reset();
    return TRUE;
}
