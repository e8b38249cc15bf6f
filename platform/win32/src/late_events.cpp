// The late events of steps that a fork let go on (see layer/descriptors.h and fork_internal.h).
//
// A step that passed the gate while a fork was under way may make or close a descriptor at the
// moment of the fork system call. The child finds the layer's copies by their mark
// (forked_child.cpp), wherever the kernel copied the descriptor table; but a descriptor made by the
// system call of a step still in flight when the kernel copied the child's memory may not carry the
// mark yet, and its number may lie beyond those the layer ever used before. So each descriptor
// event of a late step takes a slot of g_slots before its system call, for as long as it is in
// flight, and says which descriptor it made (once the descriptor is made and marked) or closes: in
// its slot, which the child finds in its copy of the memory, and in g_outcomes, a mapping shared
// with the children, for a child whose copy was taken before the event said it. The child waits
// for those (at most kSettleMs: the parent's thread says it right after its system call and waits
// for nothing before that). An event that has ended has made its mark or closed its descriptor, so
// its slot is free at once. Only where an event found no slot (more events in flight at once than
// the table holds) or did not say its descriptor within kSettleMs (a parent stopped or killed
// between its system call and its word) is the fork not settled by its events: the child then also
// looks for the layer's copies by what they are.
#include "platform/win32/src/fork_internal.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include <sys/mman.h>

namespace qvplatform {
namespace forkinternal {

namespace {

// Events in flight at once: a few a thread.
constexpr size_t kLateSlots = 4096;
constexpr size_t kOutcomes = 4096;
constexpr long kSettleMs = 2000;

// A slot: the event's serial (0: free) and, once it has said it, the descriptor it made or closes,
// `known` holding the serial it is of. The descriptor is written before `known` by the event's own
// thread: a child that finds `known` in its copy finds the descriptor.
struct LateSlot {
    std::atomic<uint64_t> serial;
    std::atomic<uint64_t> known;
    std::atomic<int> fd;
};

LateSlot g_slots[kLateSlots];
std::atomic<size_t> g_nextSlot{0};
std::atomic<uint64_t> g_lateSerial{0};
std::atomic<unsigned> g_lateUnslotted{0};
thread_local unsigned t_lateUnslotted = 0;  // this thread's part of g_lateUnslotted

// An event's outcome in the mapping shared with the children: written as a sequence lock,
// `serial` 0 while it is written.
struct Outcome {
    std::atomic<uint64_t> serial;
    std::atomic<int> fd;  // -1: the event made no descriptor
};
constexpr size_t kOutcomesBytes = sizeof(Outcome) * kOutcomes;
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "outcomes are shared with other processes");

Outcome* newOutcomes(void* at) {
    void* memory = ::mmap(at, kOutcomesBytes, PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS | (at != nullptr ? MAP_FIXED : 0), -1, 0);
    return memory == MAP_FAILED ? nullptr : static_cast<Outcome*>(memory);
}

// Made at load time, before any step; nullptr when it could not be made (an event that had not
// said its descriptor at the fork then leaves the child unsettled).
std::atomic<Outcome*> g_outcomes{newOutcomes(nullptr)};

// In the child: the descriptors of the events in flight at its fork, and how many events it
// settled (testhooks).
int g_inFlightNumbers[kLateSlots];
unsigned g_childSettled = 0;

enum class Read { published, pending, lost };

Read readOutcome(const Outcome& o, uint64_t serial, int* fd) {
    const uint64_t first = o.serial.load(std::memory_order_acquire);
    if (first != serial) {
        return first > serial ? Read::lost : Read::pending;
    }
    *fd = o.fd.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    const uint64_t again = o.serial.load(std::memory_order_relaxed);
    return again == serial ? Read::published : again > serial || again == 0 ? Read::lost : Read::pending;
}

}  // namespace

std::atomic<void (*)(int)> g_lateEventHook{nullptr};

void lateDescriptorMade(const LateState& late, int fd) noexcept {
    if (late.serial == 0) {
        return;
    }
    if (auto hook = g_lateEventHook.load(std::memory_order_relaxed)) {
        const int saved = errno;
        hook(fd);
        errno = saved;
    }
}

void beginLate(LateState& late) noexcept {
    if (!t_late) {
        return;
    }
    late.serial = g_lateSerial.fetch_add(1, std::memory_order_relaxed) + 1;
    const size_t start = g_nextSlot.fetch_add(1, std::memory_order_relaxed);
    for (size_t i = 0; i < kLateSlots; ++i) {
        const size_t index = (start + i) % kLateSlots;
        std::atomic<uint64_t>& serial = g_slots[index].serial;
        uint64_t free = 0;
        // Sequentially consistent: the slot is seen by any child that gets the descriptor.
        if (serial.load(std::memory_order_relaxed) == 0 &&
            serial.compare_exchange_strong(free, late.serial, std::memory_order_seq_cst)) {
            late.slot = static_cast<int>(index);
            return;
        }
    }
    ++t_lateUnslotted;
    g_lateUnslotted.fetch_add(1, std::memory_order_seq_cst);
}

void publishLate(LateState& late, int fd) noexcept {
    if (late.serial == 0 || late.published) {
        return;
    }
    late.published = true;
    if (late.slot >= 0) {
        LateSlot& slot = g_slots[late.slot];
        slot.fd.store(fd, std::memory_order_relaxed);
        slot.known.store(late.serial, std::memory_order_release);
    }
    Outcome* outcomes = g_outcomes.load(std::memory_order_relaxed);
    if (outcomes == nullptr) {
        return;
    }
    Outcome& o = outcomes[late.serial % kOutcomes];
    o.serial.store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    o.fd.store(fd, std::memory_order_relaxed);
    o.serial.store(late.serial, std::memory_order_release);
}

void endLate(LateState& late) noexcept {
    if (late.serial == 0) {
        return;
    }
    publishLate(late, -1);
    if (late.slot >= 0) {
        g_slots[late.slot].serial.store(0, std::memory_order_seq_cst);
    } else {
        --t_lateUnslotted;
        g_lateUnslotted.fetch_sub(1, std::memory_order_seq_cst);
    }
    late = LateState{};
}

bool readEventsInFlight(const int** numbers, size_t* count) noexcept {
    Outcome* outcomes = g_outcomes.load(std::memory_order_relaxed);
    // An event that found no slot may have made a descriptor that has no mark yet.
    bool settled = g_lateUnslotted.load(std::memory_order_seq_cst) == t_lateUnslotted;
    size_t found = 0;
    int64_t deadline = 0;
    for (LateSlot& slot : g_slots) {
        // Read before it is written: the child copies only the pages of the slots in use.
        const uint64_t serial = slot.serial.load(std::memory_order_relaxed);
        if (serial == 0) {
            continue;
        }
        slot.serial.store(0, std::memory_order_relaxed);
        int fd = -1;
        if (slot.known.load(std::memory_order_acquire) == serial) {
            fd = slot.fd.load(std::memory_order_relaxed);
        } else {
            // The event had not said which descriptor it made or closes when the memory was
            // copied: the parent's thread says it right after its system call.
            if (outcomes == nullptr) {
                settled = false;
                continue;
            }
            if (deadline == 0) {
                deadline = monotonicMs() + kSettleMs;
            }
            Read read;
            while ((read = readOutcome(outcomes[serial % kOutcomes], serial, &fd)) == Read::pending &&
                   monotonicMs() < deadline) {
                timespec pause{0, 200000};
                ::nanosleep(&pause, nullptr);
            }
            if (read != Read::published) {
                settled = false;
                continue;
            }
        }
        ++g_childSettled;
        if (fd >= 0) {
            g_inFlightNumbers[found++] = fd;
        }
    }
    *numbers = g_inFlightNumbers;
    *count = found;
    return settled;
}

void startChildsOwnEvents() noexcept {
    // The child's own events are published where its own children look, not where its parent's
    // are; the other threads' events are not the child's.
    if (Outcome* outcomes = g_outcomes.load(std::memory_order_relaxed)) {
        g_outcomes.store(newOutcomes(outcomes), std::memory_order_relaxed);
    }
    g_lateUnslotted.store(t_lateUnslotted, std::memory_order_relaxed);
}

}  // namespace forkinternal

namespace testhooks {

void setLateEventHook(void (*hook)(int fd)) {
    forkinternal::g_lateEventHook.store(hook);
}

unsigned lateEventsSettledByChild() {
    return forkinternal::g_childSettled;
}

}  // namespace testhooks

}  // namespace qvplatform
