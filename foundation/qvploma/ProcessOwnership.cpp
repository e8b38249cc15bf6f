#include "foundation/qvploma/ProcessOwnership.h"

#include "foundation/qvploma/Errors.h"
#include "platform/win32/win32.h"

#include <atomic>

namespace qvploma {

namespace {

// The process the library's state belongs to; 0 while no process has used the library. A forked
// copy inherits the value of the process it was forked from, whose id it does not have.
std::atomic<DWORD> g_owner{0};

}  // namespace

bool claimLibrary() noexcept {
    if (QvLayer_InsideForkHandling()) {
        return false;
    }
    const DWORD self = GetCurrentProcessId();
    DWORD owner = g_owner.load(std::memory_order_acquire);
    // Before anything of the library ran in this process, it becomes the owner; a failed exchange
    // leaves in `owner` the owner another thread of this process has just made itself.
    if (owner == 0 && g_owner.compare_exchange_strong(owner, self, std::memory_order_acq_rel)) {
        return true;
    }
    return owner == self;
}

bool isForkedCopy() noexcept {
    const DWORD owner = g_owner.load(std::memory_order_acquire);
    return owner != 0 && owner != GetCurrentProcessId();
}

bool refusesCalls() noexcept {
    return QvLayer_InsideForkHandling() || isForkedCopy();
}

const char* refusalText() noexcept {
    return QvLayer_InsideForkHandling() ? kForkHandlerText : kForkedCopyText;
}

void raiseForkedCopy(qverr::Status& status) noexcept {
    qverr::raiseWithElaboration(status, kSoftwareFault, "qvplomaerr_softwareFaultPLOMAInternalUseOnly",
                                QVERR_SOURCE_LOCATION(), kForkedCopyText);
}

}  // namespace qvploma
