// The descriptors the layer holds and the layer's part of fork(): the records and the fork gate
// (see layer/descriptors.h). The late events of steps that a fork let go on are in
// late_events.cpp, the child's clean-up in forked_child.cpp.
#include "platform/win32/layer/descriptors.h"
#include "platform/win32/layer/kernel.h"
#include "platform/win32/layer/proc_state.h"
#include "platform/win32/layer/threads.h"
#include "platform/win32/src/fork_internal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>

#include <linux/futex.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qvplatform {

namespace forkinternal {

// --- Records and marks -------------------------------------------------------------------------

std::atomic<uint64_t> g_bits[kWords];
std::atomic<size_t> g_wordsUsed{0};
std::atomic<int> g_count{0};
std::atomic<int> g_numbersUsed{0};

bool isRecorded(int fd) noexcept {
    const size_t word = static_cast<size_t>(fd) / 64;
    return word < kWords && (g_bits[word].load(std::memory_order_relaxed) >> (fd % 64) & 1u) != 0;
}

bool markAsTheLayers(int fd) noexcept {
    const int saved = errno;
    if (::fcntl(fd, F_SETSIG, kLayersMark) != 0) {
        return false;
    }
    errno = saved;
    return true;
}

bool markedAsTheLayers(int fd) noexcept {
    const int saved = errno;
    const bool marked = ::fcntl(fd, F_GETSIG) == kLayersMark;
    errno = saved;
    return marked;
}

namespace {

// Counts `fd` among the numbers that the child looks at for marks.
void usedNumber(int fd) {
    int used = g_numbersUsed.load(std::memory_order_relaxed);
    while (used <= fd && !g_numbersUsed.compare_exchange_weak(used, fd + 1, std::memory_order_relaxed)) {
    }
}

}  // namespace

// --- The fork gate ----------------------------------------------------------------------------
//
// A step (making a descriptor and recording it, forgetting one and closing it, making a mapping
// and marking it as one no child inherits) passes the gate while it runs; the layer's prepare
// handler closes the gate, waits for the steps in flight and keeps it closed until its parent or
// child handler, so that no step runs across the fork system call.
//
// Who takes the gate, and for how long:
//  - every step, on whatever thread, across its system calls and its record: it waits for nothing
//    there (no peer, no lock, no allocation), so a step in flight always ends soon;
//  - the layer's prepare handler, on the forking thread: it waits only for the steps in flight
//    (at most kStepsWaitMs, a guard against a step that hangs in the system); while it keeps the
//    gate closed it waits for nothing of its own.
// Between the layer's prepare handler and its parent handler run the fork handlers that the
// application registered before the layer was loaded, glibc's own part of fork() (which waits for
// the stdio list lock, held by any fflush(NULL) in progress) and the fork system call. A step
// that comes to the closed gate waits for the fork to end, but not for ever: a fork handler may
// wait for a lock that the step's thread holds (the usual pattern: the prepare handler locks a
// mutex that threads hold while they call the layer). So the step stops waiting once the forking
// thread has been seen asleep twice, kLookMs apart, outside the layer's own wait (anywhere up to
// its parent or child handler: in a handler that waits, in glibc's wait for the list lock or for
// another of its locks; the layer cannot tell which), and in any case after kForkWaitMs (a handler
// that spins). Once a step stopped waiting for a fork, every step passes until that fork has
// ended. A descriptor made or closed by a step that went on can reach the child without its
// record at the moment of the fork system call; that child closes exactly those copies by what the
// steps said (late_events.cpp). A forking thread that
// runs, or waits for a processor, holds the steps back for the whole fork, up to kForkWaitMs: a
// fork of a busy process or on a loaded machine is slow, and no child gets a descriptor without
// its record.
//
// The gate is one word: the forks under way (in units of kForkUnit: several threads may fork at
// once) and the steps in flight. Threads sleep on it with futex waits; the layer takes no lock for
// it and holds nothing of the application's.
thread_local bool t_late = false;

int64_t monotonicMs() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace forkinternal

using namespace forkinternal;

namespace {

constexpr uint32_t kForkUnit = 1u << 24;
constexpr uint32_t kStepsMask = kForkUnit - 1;
std::atomic<uint32_t> g_gate{0};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the gate is a futex word");

// How long a step waits at most for a fork under way, how often it looks whether the forking
// thread sleeps, and how long the prepare handler waits at most for the steps in flight.
constexpr long kForkWaitMs = 2000;
constexpr long kLookMs = 5;
constexpr long kStepsWaitMs = 10000;

// Set in a child made by fork(): the numbers recorded before the fork were closed there.
std::atomic<bool> g_forkedChild{false};

// Set on the forking thread from the prepare handler to the end of the parent or child handler.
// Fork handlers that the application registered before the layer was loaded run in that window on
// this thread (their prepare handlers after ours, their parent and child handlers before ours).
thread_local bool t_insideForkHandling = false;

// The number of records still to fail (testhooks::failRecords), and whether the next fork's child
// is to find its copies as if none had its record (testhooks::sweepWithoutRecordsInNextChild).
std::atomic<unsigned> g_failedRecords{0};
std::atomic<bool> g_sweepWithoutRecords{false};
// Called where a step has changed the gate and not yet its thread's count (testhooks), and the
// forks whose prepare handler stopped waiting for the steps in flight.
std::atomic<void (*)(bool)> g_gateWindowHook{nullptr};
std::atomic<unsigned> g_forksThatStoppedWaiting{0};
// Steps held at the gate that went on because the forking thread was seen asleep, and those that
// went on only at their bound.
std::atomic<unsigned> g_heldStepsSeenTheForkAsleep{0};
std::atomic<unsigned> g_heldStepsAtTheirBound{0};

inline void gateWindow(bool entering) {
    if (auto hook = g_gateWindowHook.load(std::memory_order_relaxed)) {
        hook(entering);
    }
}

void closeKeepingErrno(int fd) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

// The last fork begun (counted by the prepare handler), the last one that no longer holds steps
// back, the thread that forks it (its id as /proc names it), and whether that thread waits in the
// layer's prepare handler.
std::atomic<uint32_t> g_forkNumber{0};
std::atomic<uint32_t> g_lateFork{0};
std::atomic<pid_t> g_forkingThread{0};
std::atomic<bool> g_prepareWaits{false};

// The steps of this thread counted in the gate: a step inside a step passes at once, and the
// prepare handler of a fork made inside a step (from a signal handler) does not wait for its own
// thread. The count and the gate change one after the other; a signal handler that forks between
// the two finds t_entering or t_leaving set (see prepareFork()).
thread_local uint32_t t_steps = 0;
thread_local bool t_entering = false;
thread_local bool t_leaving = false;

// Steps that passed the gate while a fork was under way (each counted before its system calls),
// and on the forking thread, their number when its prepare handler began and whether its child
// cannot settle the fork by its late events (see forked_child.cpp).
std::atomic<uint32_t> g_stepsDuringFork{0};
thread_local uint32_t t_stepsDuringForkBefore = 0;
thread_local bool t_sweepChild = false;

// This thread's id as /proc names it, once known: in a PID namespace whose /proc is the parent
// namespace's, gettid() names another thread or none there.
thread_local pid_t t_procTid = 0;

// A descriptor event within a step that is already under way: a late one within a late step.
class LateEvent {
public:
    LateEvent() noexcept { beginLate(state_); }
    ~LateEvent() { endLate(state_); }
    LateEvent(const LateEvent&) = delete;
    LateEvent& operator=(const LateEvent&) = delete;
    void publish(int fd) noexcept { publishLate(state_, fd); }

private:
    LateState state_;
};

// Keeps the compiler from moving the thread's own bookkeeping across its gate changes, as a
// signal handler on this thread would see them.
inline void signalFence() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Sleeps while the gate still reads `seen`, at most `ms` milliseconds.
void futexWait(uint32_t seen, long ms) {
    timespec limit{ms / 1000, (ms % 1000) * 1000000};
    const int saved = errno;
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_gate), FUTEX_WAIT_PRIVATE, seen, &limit, nullptr, 0);
    errno = saved;
}

void futexWakeAll() {
    const int saved = errno;
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_gate), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    errno = saved;
}

// The calling thread's id as /proc names it: read from /proc/thread-self ("<pid>/task/<tid>"),
// which names the thread in the namespace of the /proc that is mounted, also in a PID namespace
// that has none of its own; gettid() where that cannot be read.
pid_t procThreadId() {
    if (t_procTid != 0) {
        return t_procTid;
    }
    const int saved = errno;
    char link[64];
    const ssize_t length = ::readlink("/proc/thread-self", link, sizeof link - 1);
    errno = saved;
    if (length > 0) {
        link[length] = '\0';
        const char* task = std::strstr(link, "/task/");
        if (task != nullptr && task[6] >= '1' && task[6] <= '9') {
            long id = 0;
            for (const char* c = task + 6; *c >= '0' && *c <= '9' && id < INT_MAX / 10; ++c) {
                id = id * 10 + (*c - '0');
            }
            t_procTid = static_cast<pid_t>(id);
            return t_procTid;
        }
    }
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Whether the forking thread sleeps outside the layer's own wait for the steps in flight; false
// when that cannot be told (without /proc). The descriptor of its state file is open only for the
// moment of the read, and holds nothing.
bool forkingThreadSleeps() {
    const pid_t thread = g_forkingThread.load(std::memory_order_acquire);
    if (thread == 0 || g_prepareWaits.load(std::memory_order_acquire)) {
        return false;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(thread));  // see procThreadId()
    const int saved = errno;
    const bool sleeps = procState(path) == 'S';
    errno = saved;
    return sleeps;
}

// Counts a step in that passed the gate when it saw `before`.
void countedIn(uint32_t before) {
    if (before >= kForkUnit) {
        g_stepsDuringFork.fetch_add(1, std::memory_order_seq_cst);
    }
    ++t_steps;
    signalFence();
    t_entering = false;
}

// Waits at the gate while a fork is under way (see above), then counts the step in.
void enterStep() {
    if (t_steps != 0) {
        t_entering = true;
        signalFence();
        const uint32_t before = g_gate.fetch_add(1, std::memory_order_acq_rel);
        gateWindow(true);
        countedIn(before);
        return;
    }
    int64_t deadline = 0;
    int sleepsSeen = 0;
    uint32_t waitedFor = 0;
    uint32_t seen = g_gate.load(std::memory_order_acquire);
    for (;;) {
        const uint32_t fork = g_forkNumber.load(std::memory_order_acquire);
        if (seen >= kForkUnit && g_lateFork.load(std::memory_order_acquire) != fork) {
            const int64_t now = monotonicMs();
            if (deadline == 0 || waitedFor != fork) {
                deadline = now + kForkWaitMs;
                sleepsSeen = 0;
                waitedFor = fork;
            } else {
                sleepsSeen = forkingThreadSleeps() ? sleepsSeen + 1 : 0;
            }
            if (now < deadline && sleepsSeen < 2) {
                futexWait(seen, std::min<long>(kLookMs, static_cast<long>(deadline - now)));
                seen = g_gate.load(std::memory_order_acquire);
                continue;
            }
            // The fork may wait for this thread: it no longer holds any step back.
            (sleepsSeen >= 2 ? g_heldStepsSeenTheForkAsleep : g_heldStepsAtTheirBound).fetch_add(1);
            g_lateFork.store(fork, std::memory_order_release);
        }
        t_entering = true;
        signalFence();
        const uint32_t before = seen;
        if (g_gate.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
            gateWindow(true);
            countedIn(before);
            t_late = before >= kForkUnit;
            return;
        }
        signalFence();
        t_entering = false;
    }
}

void leaveStep() {
    t_leaving = true;
    signalFence();
    const uint32_t before = g_gate.fetch_sub(1, std::memory_order_acq_rel);
    gateWindow(false);
    if (--t_steps == 0) {
        t_late = false;
    }
    signalFence();
    t_leaving = false;
    if (before >= kForkUnit) {
        futexWakeAll();  // the prepare handler waits for the steps in flight
    }
}

// Passes the gate for one step, unless the calling thread runs inside the layer's own fork
// handling: there the forking thread holds the gate closed itself, and nothing of the step can
// come across the fork system call, which only this thread makes.
class Step {
public:
    explicit Step(bool insideFork) noexcept : passed_(!insideFork) {
        if (passed_) {
            enterStep();
        }
    }
    ~Step() {
        if (passed_) {
            leaveStep();
        }
    }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

private:
    const bool passed_;
};

// Records `fd` (under the exclusion); false when it cannot be recorded.
bool record(int fd) {
    unsigned failing = g_failedRecords.load();
    while (failing != 0 && !g_failedRecords.compare_exchange_weak(failing, failing - 1)) {
    }
    const size_t word = static_cast<size_t>(fd) / 64;
    if (failing != 0 || word >= kWords) {
        return false;
    }
    g_bits[word].fetch_or(uint64_t{1} << (fd % 64), std::memory_order_relaxed);
    size_t used = g_wordsUsed.load(std::memory_order_relaxed);
    while (used <= word && !g_wordsUsed.compare_exchange_weak(used, word + 1, std::memory_order_relaxed)) {
    }
    g_count.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Closes the gate for the fork and waits for the steps in flight on other threads.
void prepareFork() {
    t_insideForkHandling = true;
    // A fork made from a signal handler that interrupted a step of this thread: the step cannot
    // end before the fork, so it is not waited for, and its descriptor may reach the child without
    // its record. Between a change of the gate and of t_steps, the gate may count this thread's
    // step or not: it is taken as counted, so that the wait never waits for its own thread, and
    // the child looks for copies in case that was one step too few.
    const uint32_t mine = t_steps + (t_entering ? 1u : 0u);
    t_sweepChild = mine != 0 || t_leaving;
    t_stepsDuringForkBefore = g_stepsDuringFork.load(std::memory_order_seq_cst);
    g_prepareWaits.store(true, std::memory_order_release);
    g_forkingThread.store(procThreadId(), std::memory_order_release);
    g_forkNumber.fetch_add(1, std::memory_order_acq_rel);
    uint32_t seen = g_gate.fetch_add(kForkUnit, std::memory_order_acq_rel) + kForkUnit;
    const int64_t deadline = monotonicMs() + kStepsWaitMs;
    while ((seen & kStepsMask) > mine) {
        const int64_t now = monotonicMs();
        if (now >= deadline) {
            g_forksThatStoppedWaiting.fetch_add(1);
            t_sweepChild = true;
            break;  // a step that hangs in the system: the fork goes on without it
        }
        futexWait(seen, static_cast<long>(deadline - now));
        seen = g_gate.load(std::memory_order_acquire);
    }
    g_prepareWaits.store(false, std::memory_order_release);
}

void resumeParent() {
    t_insideForkHandling = false;
    t_sweepChild = false;
    g_sweepWithoutRecords.store(false);
    g_gate.fetch_sub(kForkUnit, std::memory_order_acq_rel);
    futexWakeAll();
}

bool g_childForkHadLateSteps = false;

// In the child, on the only thread it has: only async-signal-safe calls, no allocation. Every
// record made before the fork system call is in the child's copy of the table, and every late
// event that may have crossed the fork system call is in its copy of the slots.
void startChild() {
    const bool withoutRecords = g_sweepWithoutRecords.exchange(false);
    g_childForkHadLateSteps = g_stepsDuringFork.load(std::memory_order_seq_cst) != t_stepsDuringForkBefore;
    closeParentsDescriptors(g_childForkHadLateSteps, t_sweepChild, withoutRecords);
    startChildsOwnEvents();
    t_sweepChild = false;
    t_procTid = 0;  // the child's thread has an id of its own
    g_count.store(0, std::memory_order_relaxed);
    g_forkedChild.store(true, std::memory_order_relaxed);
    // The other threads' steps and forks in flight are not the child's.
    g_gate.store(t_steps, std::memory_order_release);
    g_forkingThread.store(0, std::memory_order_relaxed);
    g_prepareWaits.store(false, std::memory_order_relaxed);
    forgetThreadAfterFork();
    t_insideForkHandling = false;
}

[[maybe_unused]] const bool g_forkHandlers = ::pthread_atfork(prepareFork, resumeParent, startChild) == 0;

}  // namespace

DescriptorBirth::DescriptorBirth() : insideFork_(t_insideForkHandling) {
    if (!insideFork_) {
        enterStep();
        beginLate(late_);
    }
}

DescriptorBirth::~DescriptorBirth() {
    if (!insideFork_) {
        endLate(late_);
        leaveStep();
    }
}

void DescriptorBirth::discard(int fd) {
    if (fd < 0) {
        return;
    }
    LateEvent event;  // a late one only within a late step, which fork handling never is
    usedNumber(fd);
    event.publish(fd);
    closeKeepingErrno(fd);
}

int DescriptorBirth::keep(int fd) {
    if (fd < 0) {
        return fd;
    }
    if (insideFork_) {
        // Inside the layer's fork handling no descriptor is made: in a child, the layer's child
        // handler would close it right after the application's handler made it. The call fails
        // as when the system has no resources for it at the moment.
        ::close(fd);
        errno = EAGAIN;
        return -1;
    }
    const int saved = errno;
    usedNumber(fd);
    lateDescriptorMade(late_, fd);
    if (!markAsTheLayers(fd)) {
        // A descriptor that a forked child could not tell from the application's is not kept.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    publishLate(late_, fd);
    if (!record(fd)) {
        // A descriptor that cannot be recorded is not kept: the call fails as when the process
        // has too many descriptors open.
        ::close(fd);
        errno = EMFILE;
        return -1;
    }
    errno = saved;
    return fd;
}

// Gives up what the open file description of `fd` holds, as `what` says.
void release(int fd, Release what) {
    const int saved = errno;
    switch (what) {
    case Release::nothing:
        break;
    case Release::fileLock: {
        int rc;
        do {
            rc = ::flock(fd, LOCK_UN);
        } while (rc != 0 && errno == EINTR);
        break;
    }
    case Release::recordLocks: {
        struct flock whole {};
        whole.l_type = F_UNLCK;
        whole.l_whence = SEEK_SET;  // from 0 to the end of any file
        int rc;
        do {
            rc = ::fcntl(fd, F_OFD_SETLK, &whole);
        } while (rc != 0 && errno == EINTR);
        break;
    }
    case Release::connection:
        ::shutdown(fd, SHUT_RDWR);
        break;
    }
    errno = saved;
}

void closeDescriptor(int fd, Release what) noexcept {
    if (fd < 0) {
        return;
    }
    {
        Step step(t_insideForkHandling);
        if (isRecorded(fd)) {
            LateEvent event;
            event.publish(fd);
            // Only the process that recorded the descriptor gives up what it holds: in a forked
            // child the number is a copy (or another descriptor since), and the open file
            // description is the parent's.
            release(fd, what);
            g_bits[static_cast<size_t>(fd) / 64].fetch_and(~(uint64_t{1} << (fd % 64)), std::memory_order_relaxed);
            g_count.fetch_sub(1, std::memory_order_relaxed);
            closeKeepingErrno(fd);
            return;
        }
    }
    if (!g_forkedChild.load(std::memory_order_relaxed)) {
        // A descriptor made without its record: a fault of the layer, which a forked child would
        // have kept open. Closed all the same where that cannot matter any more.
#ifndef NDEBUG
        // Written without stdio, whose locks the application may hold.
        char line[96];
        const int length = std::snprintf(line, sizeof line, "platform layer: descriptor %d closed without a record\n", fd);
        if (length > 0 && ::write(STDERR_FILENO, line, static_cast<size_t>(length)) < 0) {
            // nothing more to tell
        }
        std::abort();
#else
        closeKeepingErrno(fd);
#endif
    }
}

void* mapWithoutInheritance(size_t length, int protection, int fd, long long offset) {
    // Inside the layer's fork handling the mapping is made all the same: no child inherits it. The
    // step makes no descriptor, so it is no descriptor event for a fork that lets it go on: a
    // mapping that reaches a child holds no lock (see mapping.cpp).
    Step step(t_insideForkHandling);
    void* base = ::mmap(nullptr, length, protection, MAP_SHARED, fd, static_cast<off_t>(offset));
    if (base != MAP_FAILED && ::madvise(base, length, MADV_DONTFORK) != 0) {
        const int error = errno;
        ::munmap(base, length);
        errno = error;
        return MAP_FAILED;
    }
    return base;
}

int recordedDescriptors() noexcept {
    return g_count.load(std::memory_order_relaxed);
}

bool insideForkHandling() noexcept {
    return t_insideForkHandling;
}

namespace testhooks {

void failRecords(unsigned count) {
    g_failedRecords.store(count);
}

void sweepWithoutRecordsInNextChild() {
    g_sweepWithoutRecords.store(true);
}

void setGateWindowHook(void (*hook)(bool entering)) {
    g_gateWindowHook.store(hook);
}

unsigned forksThatStoppedWaiting() {
    return g_forksThatStoppedWaiting.load();
}

bool childForkLetStepsGoOn() {
    return g_childForkHadLateSteps;
}

unsigned heldStepsThatSawTheForkAsleep() {
    return g_heldStepsSeenTheForkAsleep.load();
}

unsigned heldStepsThatWentOnAtTheirBound() {
    return g_heldStepsAtTheirBound.load();
}

}  // namespace testhooks

}  // namespace qvplatform
