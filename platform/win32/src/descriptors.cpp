// The descriptors the layer holds, and the layer's part of fork() (see layer/descriptors.h).
#include "platform/win32/layer/descriptors.h"
#include "platform/win32/layer/kernel.h"
#include "platform/win32/layer/proc_state.h"
#include "platform/win32/layer/threads.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qvplatform {

namespace {

// One bit per descriptor number below kRecordedNumbers, in a table that is never allocated: the
// records are written while a fork may be under way, and a sanitizer's fork holds its allocator's
// lock from before the prepare handlers to after the fork. A descriptor numbered beyond it cannot
// be recorded (the default hard limit of open descriptors lies below).
constexpr size_t kRecordedNumbers = size_t{1} << 20;
constexpr size_t kWords = kRecordedNumbers / 64;

std::atomic<uint64_t> g_bits[kWords];
// One past the highest word that ever held a bit: the child looks no further.
std::atomic<size_t> g_wordsUsed{0};
std::atomic<int> g_count{0};

// Set in a child made by fork(): the numbers recorded before the fork were closed there.
std::atomic<bool> g_forkedChild{false};

// Set on the forking thread from the prepare handler to the end of the parent or child handler.
// Fork handlers that the application registered before the layer was loaded run in that window on
// this thread (their prepare handlers after ours, their parent and child handlers before ours).
thread_local bool t_insideForkHandling = false;

// The number of records still to fail (testhooks::failRecords).
std::atomic<unsigned> g_failedRecords{0};

void closeKeepingErrno(int fd) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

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
// thread has been seen asleep twice, kLookMs apart, outside the layer's own wait (in a handler
// that waits, or in glibc's wait for the list lock), and in any case after kForkWaitMs (a handler
// that spins). Once a step stopped waiting for a fork, every step passes until that fork has
// ended, and a descriptor made or closed by such a step at the moment of the fork system call can
// reach the child without its record (see descriptors.h). A forking thread that runs, or waits
// for a processor, holds the steps back for the whole fork, up to kForkWaitMs: a fork of a busy
// process or on a loaded machine is slow, and no child gets a descriptor without its record.
//
// The gate is one word: the forks under way (in units of kForkUnit: several threads may fork at
// once) and the steps in flight. Threads sleep on it with futex waits; the layer takes no lock for
// it and holds nothing of the application's.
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

// The last fork begun (counted by the prepare handler), the last one that no longer holds steps
// back, the thread that forks it, and whether that thread waits in the layer's prepare handler.
std::atomic<uint32_t> g_forkNumber{0};
std::atomic<uint32_t> g_lateFork{0};
std::atomic<pid_t> g_forkingThread{0};
std::atomic<bool> g_prepareWaits{false};

// The steps of this thread in flight: a step inside a step passes at once, and the prepare
// handler of a fork made inside a step (from a signal handler) does not wait for its own thread.
thread_local uint32_t t_steps = 0;

int64_t monotonicMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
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

// Whether the forking thread sleeps outside the layer's own wait for the steps in flight; false
// when that cannot be told. The descriptor of its state file is open only for the moment of the
// read, and holds nothing.
bool forkingThreadSleeps() {
    const pid_t thread = g_forkingThread.load(std::memory_order_acquire);
    if (thread == 0 || g_prepareWaits.load(std::memory_order_acquire)) {
        return false;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(thread));
    const int saved = errno;
    const bool sleeps = procState(path) == 'S';
    errno = saved;
    return sleeps;
}

// Waits at the gate while a fork is under way (see above), then counts the step in.
void enterStep() {
    if (t_steps++ != 0) {
        g_gate.fetch_add(1, std::memory_order_acq_rel);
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
            g_lateFork.store(fork, std::memory_order_release);
        }
        if (g_gate.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
            break;
        }
    }
}

void leaveStep() {
    --t_steps;
    if (g_gate.fetch_sub(1, std::memory_order_acq_rel) >= kForkUnit) {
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

bool isRecorded(int fd) {
    const size_t word = static_cast<size_t>(fd) / 64;
    return word < kWords && (g_bits[word].load(std::memory_order_relaxed) >> (fd % 64) & 1u) != 0;
}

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
    g_prepareWaits.store(true, std::memory_order_release);
    g_forkingThread.store(static_cast<pid_t>(::syscall(SYS_gettid)), std::memory_order_release);
    g_forkNumber.fetch_add(1, std::memory_order_acq_rel);
    uint32_t seen = g_gate.fetch_add(kForkUnit, std::memory_order_acq_rel) + kForkUnit;
    const int64_t deadline = monotonicMs() + kStepsWaitMs;
    while ((seen & kStepsMask) > t_steps) {
        const int64_t now = monotonicMs();
        if (now >= deadline) {
            break;  // a step that hangs in the system: the fork goes on without it
        }
        futexWait(seen, static_cast<long>(deadline - now));
        seen = g_gate.load(std::memory_order_acquire);
    }
    g_prepareWaits.store(false, std::memory_order_release);
}

void resumeParent() {
    t_insideForkHandling = false;
    g_gate.fetch_sub(kForkUnit, std::memory_order_acq_rel);
    futexWakeAll();
}

// In the child, on the only thread it has: only async-signal-safe calls, no allocation. Every
// record made before the fork system call is in the child's copy of the table, and unless a step
// passed the gate late (see above), no descriptor came into the child without its record.
void startChild() {
    const size_t used = g_wordsUsed.load(std::memory_order_relaxed);
    for (size_t word = 0; word < used; ++word) {
        for (uint64_t bits = g_bits[word].exchange(0, std::memory_order_relaxed); bits != 0; bits &= bits - 1) {
            ::close(static_cast<int>(word * 64 + static_cast<size_t>(__builtin_ctzll(bits))));
        }
    }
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
    }
}

DescriptorBirth::~DescriptorBirth() {
    if (!insideFork_) {
        leaveStep();
    }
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

void closeDescriptor(int fd) noexcept {
    if (fd < 0) {
        return;
    }
    {
        Step step(t_insideForkHandling);
        if (isRecorded(fd)) {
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
    // Inside the layer's fork handling the mapping is made all the same: no child inherits it.
    DescriptorBirth birth;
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

}  // namespace testhooks

}  // namespace qvplatform
