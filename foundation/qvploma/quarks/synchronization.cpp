/*
 * Pairs the operating-system critical section with an initialised flag, so it is deleted only when
 * it was really set up. A failed or skipped initialisation leaves the flag clear.
 */
#include "foundation/qvploma/quarks/synchronization.h"

#include "foundation/qvploma/Errors.h"

#include <new>

namespace qvploma {

void initCriticalSection(CriticalSection& record, nQVPLOMAS100::tStatus& status) {
    // The flag is cleared first, so any early return leaves a record that deleteCriticalSection
    // skips.
    record.initialised = false;
    if (status.isError()) {
        return;
    }
    try {
        // Initialisation raises the system's out-of-memory exception when memory is exhausted.
        InitializeCriticalSection(&record.section);
    } catch (const std::bad_alloc&) {
        status.setCode(kMemoryFull, kComponent, __FILE__, __LINE__);
        return;
    }
    record.initialised = true;
}

void deleteCriticalSection(CriticalSection* record) {
    if (record != nullptr && record->initialised) {
        DeleteCriticalSection(&record->section);
        record->initialised = false;
    }
}

}  // namespace qvploma
