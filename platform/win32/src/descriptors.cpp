// The descriptors the layer holds, and the layer's part of fork() (see layer/descriptors.h).
#include "platform/win32/layer/descriptors.h"
#include "platform/win32/layer/kernel.h"
#include "platform/win32/layer/proc_state.h"
#include "platform/win32/layer/root.h"
#include "platform/win32/layer/threads.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>

#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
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

// The number of records still to fail (testhooks::failRecords), and whether the next fork's child
// is to find its copies as if none had its record (testhooks::sweepWithoutRecordsInNextChild).
std::atomic<unsigned> g_failedRecords{0};
std::atomic<bool> g_sweepWithoutRecords{false};
// Called where a step has changed the gate and not yet its thread's count (testhooks), the forks
// whose prepare handler stopped waiting for the steps in flight, and whether this process is a
// child that looked for copies without their records.
std::atomic<void (*)(bool)> g_gateWindowHook{nullptr};
std::atomic<unsigned> g_forksThatStoppedWaiting{0};
bool g_childLookedForCopies = false;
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
// ended, and a descriptor made or closed by such a step at the moment of the fork system call can
// reach the child without its record; that child closes exactly those copies by what the steps
// published (see "Late events" below). A forking thread that runs, or waits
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

// The steps of this thread counted in the gate: a step inside a step passes at once, and the
// prepare handler of a fork made inside a step (from a signal handler) does not wait for its own
// thread. The count and the gate change one after the other; a signal handler that forks between
// the two finds t_entering or t_leaving set (see prepareFork()).
thread_local uint32_t t_steps = 0;
thread_local bool t_entering = false;
thread_local bool t_leaving = false;

// Steps that passed the gate while a fork was under way (each counted before its system calls),
// and on the forking thread, their number when its prepare handler began and whether its child
// must look for copies that came without their records all the same (see sweepStrays()).
std::atomic<uint32_t> g_stepsDuringFork{0};
thread_local uint32_t t_stepsDuringForkBefore = 0;
thread_local bool t_sweepChild = false;

// This thread's id as /proc names it, once known: in a PID namespace whose /proc is the parent
// namespace's, gettid() names another thread or none there.
thread_local pid_t t_procTid = 0;

// Whether the outermost step in flight on this thread passed the gate while a fork was under way:
// its descriptor events are late events (below).
thread_local bool t_late = false;

// --- Late events ------------------------------------------------------------------------------
//
// A step that passed the gate while a fork was under way may make or close a descriptor at the
// moment of the fork system call, so that the child gets a copy without its record (made before
// the descriptor table was copied and recorded after the memory was, or forgotten before and
// closed after). Each such descriptor event of a late step has a serial number, held in a slot of
// g_lateInFlight from before its system call until no fork is under way after its end, and the
// event publishes which descriptor it made or closes (its number and the identity of its file) in
// g_outcomes, a mapping shared with the children. The kernel copies the descriptor table before
// the memory, and a step's memory writes reach the child in their order: a child that got a
// descriptor of such an event finds the event's slot in its memory, waits for the event's outcome,
// and closes its copy when number and identity match. Only a regular file's or a socket's identity
// names that file or socket alone; the copies of other kinds (an eventfd, an epoll instance or a
// pidfd share their identity with the application's of that kind) hold no lock or connection and
// are left alone, also by the closing of the records. So the child closes exactly the layer's
// copies and never a descriptor of the application, whatever holds the fork up, unless the
// application itself holds one of the layer's own files at that very number.
//
// Where that cannot be settled (more late events in flight than slots, an outcome that did not come
// within kSettleMs or was overwritten meanwhile, a step that the prepare handler stopped waiting
// for, a fork made inside a step on the forking thread), the child looks for the copies by what
// they are instead (sweepStrays()).
constexpr size_t kLateSlots = 512;
constexpr size_t kOutcomes = 4096;
constexpr long kSettleMs = 2000;

std::atomic<uint64_t> g_lateInFlight[kLateSlots];  // a late event's serial, 0: free
constexpr uint64_t kEnded = uint64_t{1} << 63;  // in a slot: the event has ended
std::atomic<uint64_t> g_lateSerial{0};
std::atomic<unsigned> g_lateUnslotted{0};
// Set when an event found no slot, until no fork is under way and no such event in flight.
std::atomic<bool> g_lateOverflowed{false};
thread_local unsigned t_lateUnslotted = 0;  // this thread's part of g_lateUnslotted

// An event's outcome: written as a sequence lock, `serial` 0 while it is written.
struct Outcome {
    std::atomic<uint64_t> serial;
    std::atomic<int> fd;  // -1: the event made no descriptor
    std::atomic<bool> identifies;  // a regular file or a socket: the identity names it alone
    std::atomic<uint64_t> device;
    std::atomic<uint64_t> inode;
};
constexpr size_t kOutcomesBytes = sizeof(Outcome) * kOutcomes;
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "outcomes are shared with other processes");

Outcome* newOutcomes(void* at) {
    void* memory = ::mmap(at, kOutcomesBytes, PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS | (at != nullptr ? MAP_FIXED : 0), -1, 0);
    return memory == MAP_FAILED ? nullptr : static_cast<Outcome*>(memory);
}

// Made at load time, before any step; nullptr when it could not be made (every event is then
// unsettled in a child).
std::atomic<Outcome*> g_outcomes{newOutcomes(nullptr)};

using LateState = DescriptorBirth::Late;

// Begins an event of the calling thread's step: a late one when that step is late.
void beginLate(LateState& late) noexcept {
    if (!t_late) {
        return;
    }
    late.serial = g_lateSerial.fetch_add(1, std::memory_order_relaxed) + 1;
    for (size_t i = 0; i < kLateSlots; ++i) {
        const size_t slot = (i + static_cast<size_t>(late.serial)) % kLateSlots;
        uint64_t free = 0;
        // Sequentially consistent: the slot is seen by any child that gets the descriptor.
        if (g_lateInFlight[slot].compare_exchange_strong(free, late.serial, std::memory_order_seq_cst)) {
            late.slot = static_cast<int>(slot);
            return;
        }
    }
    ++t_lateUnslotted;
    g_lateUnslotted.fetch_add(1, std::memory_order_seq_cst);
    g_lateOverflowed.store(true, std::memory_order_seq_cst);
}

// Says which descriptor the event made or closes (-1: none); once.
void publishLate(LateState& late, int fd) noexcept {
    if (late.serial == 0 || late.published) {
        return;
    }
    late.published = true;
    Outcome* outcomes = g_outcomes.load(std::memory_order_relaxed);
    if (outcomes == nullptr) {
        return;
    }
    struct stat st {};
    const int saved = errno;
    const bool known = fd >= 0 && ::fstat(fd, &st) == 0;
    errno = saved;
    Outcome& o = outcomes[late.serial % kOutcomes];
    o.serial.store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    o.fd.store(known ? fd : -1, std::memory_order_relaxed);
    o.identifies.store(known && (S_ISREG(st.st_mode) || S_ISSOCK(st.st_mode)), std::memory_order_relaxed);
    o.device.store(static_cast<uint64_t>(st.st_dev), std::memory_order_relaxed);
    o.inode.store(static_cast<uint64_t>(st.st_ino), std::memory_order_relaxed);
    o.serial.store(late.serial, std::memory_order_release);
}

// Ends the event, once its record is made or its descriptor closed.
void endLate(LateState& late) noexcept {
    if (late.serial == 0) {
        return;
    }
    publishLate(late, -1);
    if (late.slot >= 0) {
        // The slot stays taken until no fork is under way (reclaimEndedEvents()): a fork whose
        // descriptor table was copied before this event's system call may copy the memory after
        // its end, and its child must still find the event.
        g_lateInFlight[late.slot].store(late.serial | kEnded, std::memory_order_seq_cst);
    } else {
        --t_lateUnslotted;
        g_lateUnslotted.fetch_sub(1, std::memory_order_seq_cst);
    }
    late = LateState{};
}

// An event within a step that is already under way.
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
// when that cannot be told. The descriptor of its state file is open only for the moment of the
// read, and holds nothing.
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

// Frees the slots of ended late events once no fork is under way: every fork that could have
// copied a descriptor of theirs has copied the memory too. A fork begun after this look began
// after those events ended, and its child gets their descriptors with their records, or none.
void reclaimEndedEvents() {
    if (g_lateOverflowed.load(std::memory_order_relaxed) && g_lateUnslotted.load(std::memory_order_seq_cst) == 0) {
        g_lateOverflowed.store(false, std::memory_order_seq_cst);
    }
    for (auto& slot : g_lateInFlight) {
        uint64_t serial = slot.load(std::memory_order_relaxed);
        if ((serial & kEnded) != 0) {
            slot.compare_exchange_strong(serial, 0, std::memory_order_seq_cst);
        }
    }
}

void resumeParent() {
    t_insideForkHandling = false;
    t_sweepChild = false;
    g_sweepWithoutRecords.store(false);
    if (g_gate.fetch_sub(kForkUnit, std::memory_order_acq_rel) - kForkUnit < kForkUnit) {
        reclaimEndedEvents();
    }
    futexWakeAll();
}

// --- Copies without their records -------------------------------------------------------------
//
// In the child, after its recorded copies were closed. The late events in flight at the fork
// (see "Late events") are settled by their outcomes: each copy whose number and file identity an
// event published is closed. Only where that cannot be done does the child look for the layer's
// copies by what they are (sweepStrays()). Nothing of the parent's is released (no unlock, no
// shutdown): the open file descriptions are the parent's too.

unsigned g_childSettled = 0;  // late events the child settled by their outcomes (testhooks)
bool g_childForkHadLateSteps = false;

// The descriptors that the late events found in the child's slots published: the child closes its
// copies of them by number and identity, and no other descriptor by their numbers.
struct LateDescriptor {
    int fd;
    bool identifies;
    uint64_t device;
    uint64_t inode;
};

enum class Read { published, pending, lost };

Read readOutcome(const Outcome& o, uint64_t serial, LateDescriptor* found) {
    const uint64_t first = o.serial.load(std::memory_order_acquire);
    if (first != serial) {
        return first > serial ? Read::lost : Read::pending;
    }
    found->fd = o.fd.load(std::memory_order_relaxed);
    found->identifies = o.identifies.load(std::memory_order_relaxed);
    found->device = o.device.load(std::memory_order_relaxed);
    found->inode = o.inode.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    const uint64_t again = o.serial.load(std::memory_order_relaxed);
    return again == serial ? Read::published : again > serial || again == 0 ? Read::lost : Read::pending;
}

LateDescriptor g_lateDescriptors[kLateSlots];
size_t g_lateDescriptorCount = 0;

// Reads the outcomes of the late events in the child's slots, waiting at most kSettleMs for those
// that had not ended; false when one could not be read.
bool readLateEvents() {
    Outcome* outcomes = g_outcomes.load(std::memory_order_relaxed);
    bool settled = !g_lateOverflowed.load(std::memory_order_seq_cst);
    g_lateDescriptorCount = 0;
    int64_t deadline = 0;
    for (auto& slot : g_lateInFlight) {
        const uint64_t serial = slot.exchange(0, std::memory_order_relaxed) & ~kEnded;
        if (serial == 0) {
            continue;
        }
        if (outcomes == nullptr) {
            settled = false;
            continue;
        }
        if (deadline == 0) {
            deadline = monotonicMs() + kSettleMs;
        }
        LateDescriptor found{-1, false, 0, 0};
        Read read;
        // The parent's step publishes right after its system call; this waits for nothing else.
        while ((read = readOutcome(outcomes[serial % kOutcomes], serial, &found)) == Read::pending &&
               monotonicMs() < deadline) {
            timespec pause{0, 200000};
            ::nanosleep(&pause, nullptr);
        }
        if (read != Read::published) {
            settled = false;
            continue;
        }
        ++g_childSettled;
        if (found.fd >= 0) {
            g_lateDescriptors[g_lateDescriptorCount++] = found;
        }
    }
    // The other threads' events are not the child's.
    g_lateUnslotted.store(t_lateUnslotted, std::memory_order_relaxed);
    g_lateOverflowed.store(t_lateUnslotted != 0, std::memory_order_relaxed);
    return settled;
}

bool isLateDescriptor(int fd) {
    for (size_t i = 0; i < g_lateDescriptorCount; ++i) {
        if (g_lateDescriptors[i].fd == fd) {
            return true;
        }
    }
    return false;
}

void closeLateDescriptors() {
    for (size_t i = 0; i < g_lateDescriptorCount; ++i) {
        const LateDescriptor& late = g_lateDescriptors[i];
        struct stat st {};
        if (late.identifies && ::fstat(late.fd, &st) == 0 && static_cast<uint64_t>(st.st_dev) == late.device &&
            static_cast<uint64_t>(st.st_ino) == late.inode) {
            ::close(late.fd);
        }
    }
    g_lateDescriptorCount = 0;
}

// Whether `fd` is a socket bound to, or connected to, a name of the root's pipe namespace.
bool isRootSocket(int fd, const char* space, size_t spaceLength) {
    for (auto name : {&::getsockname, &::getpeername}) {
        sockaddr_un address{};
        socklen_t length = sizeof address;
        if (name(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            continue;
        }
        const size_t pathLength = length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
        if (address.sun_family == AF_UNIX && pathLength > spaceLength && address.sun_path[0] == '\0' &&
            std::memcmp(address.sun_path + 1, space, spaceLength) == 0) {
            return true;
        }
    }
    return false;
}

// The folders below the root whose files the layer keeps open with locks: the named objects'
// folder (their state files and the gate) and the common application-data folder (the lock files,
// shared memory and tables of the system above the layer).
constexpr const char* kLayerFolders[] = {"/.objects/", "/ProgramData/"};

// Whether `fd` is a regular file in one of those folders of `root` (a real path without '/' at
// its end). Needs /proc.
bool isLayerFile(int fd, const char* root, size_t rootLength) {
    char link[40];
    char target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = ::readlink(link, target, sizeof target);
    if (length <= static_cast<ssize_t>(rootLength) || std::memcmp(target, root, rootLength) != 0) {
        return false;
    }
    for (const char* folder : kLayerFolders) {
        const size_t folderLength = std::strlen(folder);
        if (static_cast<size_t>(length) > rootLength + folderLength &&
            std::memcmp(target + rootLength, folder, folderLength) == 0) {
            return true;
        }
    }
    return false;
}

void sweepOne(int fd, const char* root, const char* space, bool withProc) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return;
    }
    const bool layers = (S_ISSOCK(st.st_mode) && space != nullptr && isRootSocket(fd, space, std::strlen(space))) ||
                        (S_ISREG(st.st_mode) && withProc && root != nullptr && isLayerFile(fd, root, std::strlen(root)));
    if (layers) {
        ::close(fd);
    }
}

// Closes the layer's copies that came without their records by what they are: sockets of the
// root's pipe namespace and files of the layer's folders. Lists the descriptors in /proc/self/fd;
// without /proc, looks at every number below the limit of open descriptors (and below the records'
// 2^20), and knows sockets only.
void sweepStrays() {
    const char* root = knownRootDir();
    const char* space = knownObjectNamespace();
    if (root == nullptr && space == nullptr) {
        return;  // the layer never made a file or a socket of its root
    }
    const int list = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list < 0) {
        rlimit limit{};
        const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? std::min<rlim_t>(limit.rlim_cur, kRecordedNumbers)
                                                                    : 1024;
        for (rlim_t fd = 0; fd < last; ++fd) {
            sweepOne(static_cast<int>(fd), root, space, false);
        }
        return;
    }
    alignas(dirent64) char entries[4096];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, list, entries, sizeof entries);
        if (got <= 0) {
            break;
        }
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
            at += entry->d_reclen;
            int fd = 0;
            bool number = entry->d_name[0] != '\0';
            for (const char* c = entry->d_name; *c != '\0' && number; ++c) {
                number = *c >= '0' && *c <= '9' && fd < INT_MAX / 10;
                fd = fd * 10 + (*c - '0');
            }
            if (number && fd != list) {
                sweepOne(fd, root, space, true);
            }
        }
    }
    ::close(list);
}

// In the child, on the only thread it has: only async-signal-safe calls, no allocation. Every
// record made before the fork system call is in the child's copy of the table, and every late
// event that may have crossed the fork system call is in its copy of the slots.
void startChild() {
    const bool withoutRecords = g_sweepWithoutRecords.exchange(false);
    g_childForkHadLateSteps = g_stepsDuringFork.load(std::memory_order_seq_cst) != t_stepsDuringForkBefore;
    const bool settled = readLateEvents();
    // A number recorded by a late event may have been made after the descriptor table was copied
    // (the child's descriptor of that number, if any, is another): it is closed by its identity.
    const size_t used = g_wordsUsed.load(std::memory_order_relaxed);
    for (size_t word = 0; word < used; ++word) {
        for (uint64_t bits = g_bits[word].exchange(0, std::memory_order_relaxed); bits != 0 && !withoutRecords;
             bits &= bits - 1) {
            const int fd = static_cast<int>(word * 64 + static_cast<size_t>(__builtin_ctzll(bits)));
            if (!isLateDescriptor(fd)) {
                ::close(fd);
            }
        }
    }
    closeLateDescriptors();
    // The child's own events are published where its own children look, not where its parent's are.
    if (Outcome* outcomes = g_outcomes.load(std::memory_order_relaxed)) {
        g_outcomes.store(newOutcomes(outcomes), std::memory_order_relaxed);
    }
    if (withoutRecords || t_sweepChild || !settled) {
        sweepStrays();
        g_childLookedForCopies = true;
    }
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

void sweepWithoutRecordsInNextChild() {
    g_sweepWithoutRecords.store(true);
}

void setGateWindowHook(void (*hook)(bool entering)) {
    g_gateWindowHook.store(hook);
}

unsigned forksThatStoppedWaiting() {
    return g_forksThatStoppedWaiting.load();
}

bool childLookedForCopies() {
    return g_childLookedForCopies;
}

unsigned lateEventsSettledByChild() {
    return g_childSettled;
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
