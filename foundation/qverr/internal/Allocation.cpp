/*
 * Wraps no-throw operator new with a failure injector for tests. The counters are thread-local, so
 * an injection made on one thread never refuses another thread's allocations.
 */
#include "foundation/qverr/internal/Allocation.h"

#include <new>

namespace qverr::internal {

namespace {

struct InjectedFailure {
    bool active = false;
    std::uint64_t successesLeft = 0;
    std::uint64_t failuresLeft = 0;
    std::uint64_t refused = 0;
};

thread_local InjectedFailure tInjected;

bool refuseThisAllocation() noexcept {
    InjectedFailure& f = tInjected;
    if (!f.active) {
        return false;
    }
    if (f.successesLeft > 0) {
        --f.successesLeft;
        return false;
    }
    // Example: after injectAllocationFailure(2, 1), the first two calls succeed, the third is
    // refused and the fourth ends the injection.
    if (f.failuresLeft == 0) {
        f.active = false;
        return false;
    }
    --f.failuresLeft;
    ++f.refused;
    return true;
}

}  // namespace

void* allocate(std::size_t bytes) noexcept {
    if (refuseThisAllocation()) {
        return nullptr;
    }
    return ::operator new(bytes, std::nothrow);
}

void deallocate(void* block) noexcept {
    ::operator delete(block);
}

void injectAllocationFailure(std::uint64_t successes, std::uint64_t failures) noexcept {
    tInjected.active = true;
    tInjected.successesLeft = successes;
    tInjected.failuresLeft = failures;
    tInjected.refused = 0;
}

// refused is kept, so the count can still be read after a ScopedAllocationFailure ends.
void clearAllocationFailure() noexcept {
    tInjected.active = false;
    tInjected.successesLeft = 0;
    tInjected.failuresLeft = 0;
}

std::uint64_t injectedFailureCount() noexcept {
    return tInjected.refused;
}

}  // namespace qverr::internal
