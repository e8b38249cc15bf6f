// Raw allocation used by the status buffer and the status-aware containers.
//
// Every allocation of the foundation libraries that reports exhausted memory as a status (the
// elaboration buffer of qverr::Status, qvtpl::err::Allocator and what is built on it) goes
// through allocate() below. It never throws. Tests can make it fail on purpose to show that a
// failed growth leaves the caller's data unchanged and is reported as -52000.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qverr::internal {

// Allocates `bytes` bytes with the no-throw operator new; null on failure (or on an injected
// failure, see below). `bytes` 0 is passed on as it is.
void* allocate(std::size_t bytes) noexcept;

// Releases what allocate() returned; null is ignored.
void deallocate(void* block) noexcept;

// Test hook: on the calling thread, the next `successes` calls of allocate() behave normally and
// the `failures` calls after them return null. Other threads are not affected.
void injectAllocationFailure(std::uint64_t successes, std::uint64_t failures = UINT64_MAX) noexcept;

// Test hook: ends an injected failure on the calling thread.
void clearAllocationFailure() noexcept;

// Test hook: how many allocations allocate() refused on purpose on the calling thread since the
// last injectAllocationFailure().
std::uint64_t injectedFailureCount() noexcept;

// Test hook as a scope: injects on construction, clears on destruction.
class ScopedAllocationFailure {
public:
    explicit ScopedAllocationFailure(std::uint64_t successes,
                                     std::uint64_t failures = UINT64_MAX) noexcept {
        injectAllocationFailure(successes, failures);
    }
    ~ScopedAllocationFailure() { clearAllocationFailure(); }
    ScopedAllocationFailure(const ScopedAllocationFailure&) = delete;
    ScopedAllocationFailure& operator=(const ScopedAllocationFailure&) = delete;
};

}  // namespace qverr::internal
