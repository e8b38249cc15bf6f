// The allocator of the status-aware containers: it reports exhausted memory into a
// qverr::Status as -52000 ("qvplomaerr_memoryFull") instead of throwing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/qverr/Status.h"

namespace qvtpl::err {

class Allocator {
public:
    // Null at once when `status` holds an error. Otherwise allocates max(size, 1) bytes with the
    // no-throw operator new; on failure reports -52000 into `status` and returns null.
    static void* allocate(std::size_t size, qverr::Status& status);

    // Releases what allocate() returned; null is ignored.
    static void deallocate(void* block) noexcept;

    // When `status` holds no error: sets -52000 (replacing 0 or a warning) with the elaboration
    // "error_constant":"qvplomaerr_memoryFull", "file", "line" and "component" (no translator
    // items). Also used for lengths and capacities whose arithmetic would overflow.
    static void reportMemoryFull(qverr::Status& status);
};

}  // namespace qvtpl::err

namespace qvtpl {

// Allocates `units` 16-bit units (at least 1) through the allocator; a negative count, a byte
// size that overflows or a failed allocation reports -52000 and gives null.
char16_t* allocateWide(std::int64_t units, qverr::Status& status);

// Releases what allocateWide() returned.
void freeWide(char16_t* block) noexcept;

}  // namespace qvtpl
