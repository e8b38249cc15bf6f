/*
 * Implements CqvCS on a heap-allocated Windows critical section, created in the constructor and
 * deleted in the destructor. lock ignores its time-out and always returns true.
 */
#include "foundation/qvploma/Snippetry.h"

#include <memory>

namespace Snippetry {

CqvCS::CqvCS() {
    auto section = std::make_unique<CRITICAL_SECTION>();
    InitializeCriticalSection(section.get());
    section_ = section.release();
}

CqvCS::~CqvCS() {
    DeleteCriticalSection(section_);
    delete section_;
}

bool CqvCS::lock(int /*timeout*/) {
    EnterCriticalSection(section_);
    return true;
}

void CqvCS::unlock() {
    LeaveCriticalSection(section_);
}

}  // namespace Snippetry
