// The descriptors the layer holds, and the layer's part of fork() (see layer/descriptors.h).
#include "platform/win32/layer/descriptors.h"
#include "platform/win32/layer/kernel.h"
#include "platform/win32/layer/threads.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#ifndef __GLIBC__
#error "the descriptor records rely on glibc's fork(), which takes the stdio list lock after the prepare handlers"
#endif

// glibc's lock of its list of streams (exported by the C library since version 2.2.5, declared by
// no public header). fork() takes it after running every prepare handler and holds it across the
// fork system call, releasing it in the parent before the parent handlers; in the child it is
// made anew before the child handlers run.
extern "C" void _IO_list_lock(void) noexcept;
extern "C" void _IO_list_unlock(void) noexcept;

namespace qvplatform {

namespace {

// One bit per descriptor number below kRecordedNumbers, in a table that is never allocated: the
// records are written under the stdio list lock, where nothing may allocate (a sanitizer's fork
// holds its allocator's lock from before the prepare handlers to after the fork). A descriptor
// numbered beyond it cannot be recorded (the default hard limit of open descriptors lies below).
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

// Makes a step of making or closing a descriptor and its record one step for fork(): held, the
// stdio list lock keeps the fork system call out (glibc's fork takes it right before that call),
// while the fork handlers, the application's among them, run without it. A thread in such a step
// therefore never waits for a fork whose handlers wait for that thread: it waits at most for the
// fork system call itself. The lock is recursive. Nothing under it allocates or waits for a peer.
class ForkExclusion {
public:
    ForkExclusion() noexcept { _IO_list_lock(); }
    ~ForkExclusion() { _IO_list_unlock(); }
    ForkExclusion(const ForkExclusion&) = delete;
    ForkExclusion& operator=(const ForkExclusion&) = delete;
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

void prepareFork() {
    t_insideForkHandling = true;
}

void resumeParent() {
    t_insideForkHandling = false;
}

// In the child, on the only thread it has: only async-signal-safe calls, no allocation. Every
// record made before the fork system call is in the child's copy of the table, and no descriptor
// made after its record's step began came into the child without its record.
void startChild() {
    const size_t used = g_wordsUsed.load(std::memory_order_relaxed);
    for (size_t word = 0; word < used; ++word) {
        for (uint64_t bits = g_bits[word].exchange(0, std::memory_order_relaxed); bits != 0; bits &= bits - 1) {
            ::close(static_cast<int>(word * 64 + static_cast<size_t>(__builtin_ctzll(bits))));
        }
    }
    g_count.store(0, std::memory_order_relaxed);
    g_forkedChild.store(true, std::memory_order_relaxed);
    forgetThreadAfterFork();
    t_insideForkHandling = false;
}

[[maybe_unused]] const bool g_forkHandlers = ::pthread_atfork(prepareFork, resumeParent, startChild) == 0;

}  // namespace

DescriptorBirth::DescriptorBirth() : insideFork_(t_insideForkHandling) {
    if (!insideFork_) {
        _IO_list_lock();
    }
}

DescriptorBirth::~DescriptorBirth() {
    if (!insideFork_) {
        _IO_list_unlock();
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
        ForkExclusion exclusion;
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
        std::fprintf(stderr, "platform layer: descriptor %d closed without a record\n", fd);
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
