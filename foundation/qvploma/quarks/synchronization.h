// The platform library's critical section: an operating-system critical section with a flag
// that says whether it was initialised (embedded in the cross-process objects of qvkord).
#pragma once

#include "foundation/qvploma/tStatus.h"
#include "platform/win32/win32.h"

namespace qvploma {

struct CriticalSection {
    CRITICAL_SECTION section;
    bool initialised;
};

// Clears the flag; when the status holds no error, initialises the critical section and sets
// the flag. Exhausted memory during the initialisation gives -52000 and leaves the flag clear.
void initCriticalSection(CriticalSection& record, nQVPLOMAS100::tStatus& status);

// Deletes the critical section and clears the flag when the record exists and is initialised.
void deleteCriticalSection(CriticalSection* record);

}  // namespace qvploma
