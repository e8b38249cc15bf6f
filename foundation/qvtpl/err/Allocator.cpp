/*
 * Routes raw and 16-bit allocations to qverr::internal and turns exhaustion into -52000 in a
 * qverr::Status. Each entry returns at once when the status already holds an error, so a chain of
 * calls stops at the first failure.
 */
#include "foundation/qvtpl/err/Allocator.h"

#include <limits>

#include "foundation/qverr/internal/Allocation.h"

namespace qvtpl::err {

void* Allocator::allocate(std::size_t size, qverr::Status& status) {
    if (status.isError()) {
        return nullptr;
    }
    // Zero bytes becomes one, so null here can only mean the allocation failed.
    void* block = qverr::internal::allocate(size == 0 ? 1 : size);
    if (block == nullptr) {
        reportMemoryFull(status);
    }
    return block;
}

void Allocator::deallocate(void* block) noexcept {
    qverr::internal::deallocate(block);
}

void Allocator::reportMemoryFull(qverr::Status& status) {
    if (status.isError()) {
        return;
    }
    qverr::raise(status, qverr::kMemoryFull, "qvplomaerr_memoryFull", QVERR_SOURCE_LOCATION());
}

}  // namespace qvtpl::err

namespace qvtpl {

char16_t* allocateWide(std::int64_t units, qverr::Status& status) {
    if (status.isError()) {
        return nullptr;
    }
    const std::uint64_t count = units < 1 ? 1 : static_cast<std::uint64_t>(units);
    // Negative counts are refused before the cast reaches the multiplication, and the division
    // bound keeps count * 2 within size_t.
    if (units < 0 || count > std::numeric_limits<std::size_t>::max() / sizeof(char16_t)) {
        err::Allocator::reportMemoryFull(status);
        return nullptr;
    }
    return static_cast<char16_t*>(
        err::Allocator::allocate(static_cast<std::size_t>(count) * sizeof(char16_t), status));
}

void freeWide(char16_t* block) noexcept {
    err::Allocator::deallocate(block);
}

}  // namespace qvtpl
