// Replaces the global operator new and delete of the test executable (every form that the
// program or the C++ library calls without an alignment; the aligned forms stay the library's
// and are paired among themselves).
#include "tests/transport/server/largest_allocation.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> armed{false};
std::atomic<size_t> refusalSize{0};
std::atomic<size_t> largest{0};

void* allocate(size_t size) {
    if (armed.load(std::memory_order_relaxed)) {
        size_t seen = largest.load(std::memory_order_relaxed);
        while (size > seen && !largest.compare_exchange_weak(seen, size)) {
        }
        if (size > refusalSize.load(std::memory_order_relaxed)) {
            return nullptr;
        }
    }
    return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

namespace qvtest {

void armLargestAllocation(size_t refuseAbove) {
    refusalSize = refuseAbove;
    largest = 0;
    armed = true;
}

void disarmLargestAllocation() { armed = false; }

size_t largestAllocation() { return largest.load(); }

}  // namespace qvtest

void* operator new(size_t size) {
    if (void* p = allocate(size)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
