// The descriptors the layer holds, and the layer's part of fork() (see layer/descriptors.h).
#include "platform/win32/layer/descriptors.h"
#include "platform/win32/layer/kernel.h"
#include "platform/win32/layer/threads.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace qvplatform {

namespace {

// One bit per descriptor number; under `lock`.
struct Records {
    std::mutex lock;
    std::vector<uint64_t> bits;
    int count = 0;

    bool has(int fd) const {
        const size_t word = static_cast<size_t>(fd) / 64;
        return word < bits.size() && (bits[word] >> (fd % 64) & 1u) != 0;
    }
};

Records& records() {
    // Never destroyed: descriptors are closed while the process exits.
    static Records* r = new Records;
    return *r;
}

// Set in a child made by fork(): the numbers recorded before the fork were closed there.
std::atomic<bool> g_forkedChild{false};

// Set on the forking thread from the prepare handler to the end of the parent or child handler:
// the records' lock is this thread's meanwhile. Fork handlers that the application registered
// before the layer was loaded run in that window on this thread (their prepare handlers after
// ours, their parent and child handlers before ours).
thread_local bool t_insideForkHandling = false;

// The number of growths of the records still to fail (testhooks::failRecordsGrowth).
std::atomic<unsigned> g_failedGrowths{0};

void closeKeepingErrno(int fd) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

// The records' lock, taken unless the calling thread holds it already for its fork: a call of
// the layer from a fork handler that runs inside the layer's own fork handling goes on without
// waiting for itself.
class RecordsLock {
public:
    RecordsLock() : taken_(!t_insideForkHandling) {
        if (taken_) {
            records().lock.lock();
        }
    }
    ~RecordsLock() {
        if (taken_) {
            records().lock.unlock();
        }
    }
    RecordsLock(const RecordsLock&) = delete;
    RecordsLock& operator=(const RecordsLock&) = delete;

private:
    const bool taken_;
};

// The fork waits until no thread is between making (or closing) a descriptor and its record.
void prepareFork() {
    records().lock.lock();
    t_insideForkHandling = true;
}

void resumeParent() {
    t_insideForkHandling = false;
    records().lock.unlock();
}

// In the child, on the only thread it has: only async-signal-safe calls, no allocation.
void startChild() {
    Records& r = records();
    for (size_t word = 0; word < r.bits.size(); ++word) {
        for (uint64_t bits = r.bits[word]; bits != 0; bits &= bits - 1) {
            ::close(static_cast<int>(word * 64 + static_cast<size_t>(__builtin_ctzll(bits))));
        }
        r.bits[word] = 0;
    }
    r.count = 0;
    g_forkedChild.store(true, std::memory_order_relaxed);
    forgetThreadAfterFork();
    t_insideForkHandling = false;
    r.lock.unlock();
}

[[maybe_unused]] const bool g_forkHandlers = [] {
    records();
    return ::pthread_atfork(prepareFork, resumeParent, startChild) == 0;
}();

}  // namespace

DescriptorBirth::DescriptorBirth() : insideFork_(t_insideForkHandling) {
    if (!insideFork_) {
        records().lock.lock();
    }
}

DescriptorBirth::~DescriptorBirth() {
    if (!insideFork_) {
        records().lock.unlock();
    }
}

int DescriptorBirth::keep(int fd) {
    if (fd < 0) {
        return fd;
    }
    if (insideFork_) {
        // Inside the layer's fork handling no descriptor is made: one made before the fork would
        // be the child's too, and one made in the child before the layer's child handler would be
        // closed by it. The call fails as when the system has no resources for it at the moment.
        ::close(fd);
        errno = EAGAIN;
        return -1;
    }
    const int saved = errno;
    Records& r = records();
    const size_t word = static_cast<size_t>(fd) / 64;
    if (word >= r.bits.size()) {
        try {
            unsigned failing = g_failedGrowths.load();
            while (failing != 0 && !g_failedGrowths.compare_exchange_weak(failing, failing - 1)) {
            }
            if (failing != 0) {
                throw std::bad_alloc();
            }
            r.bits.resize(word + 1, 0);
        } catch (const std::bad_alloc&) {
            // A descriptor that cannot be recorded is not kept: the call fails as when the
            // system has no memory left for it.
            ::close(fd);
            errno = ENOMEM;
            return -1;
        }
    }
    r.bits[word] |= uint64_t{1} << (fd % 64);
    ++r.count;
    errno = saved;
    return fd;
}

void closeDescriptor(int fd) noexcept {
    if (fd < 0) {
        return;
    }
    Records& r = records();
    RecordsLock guard;
    if (r.has(fd)) {
        r.bits[static_cast<size_t>(fd) / 64] &= ~(uint64_t{1} << (fd % 64));
        --r.count;
        closeKeepingErrno(fd);
        return;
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
    RecordsLock guard;
    return records().count;
}

bool insideForkHandling() noexcept {
    return t_insideForkHandling;
}

namespace testhooks {

void failRecordsGrowth(unsigned count) {
    g_failedGrowths.store(count);
}

}  // namespace testhooks

}  // namespace qvplatform
