#include "foundation/qvploma/quarks/thread.h"

#include "foundation/qvploma/Errors.h"

#include <type_traits>

namespace qvploma {

namespace {

using qvtavrelremote::nQVPLOMA000::iThread;

static_assert(std::is_same<std::uint32_t, unsigned>::value, "the run-time stores the thread id as unsigned");

// The new thread receives its body directly rather than the control block: the block belongs to
// the controller, which is not needed once the thread runs, while the body must outlive the
// thread anyway.
unsigned runBody(void* body) {
    static_cast<iThread*>(body)->run();
    return 0;
}

}  // namespace

void startThread(qvtavrelremote::nQVPLOMA000::tThreadControlBlock& block, iThread* body,
                 nQVPLOMAS100::tStatus& status) {
    block.running = false;
    block.started = false;
    if (status.isError()) {
        return;
    }
    block.body = body;
    block.entry = &runBody;
    const uintptr_t thread = _beginthreadex(nullptr, 0, block.entry, body, 0, &block.threadId);
    if (thread == 0) {
        status.setCode(kOsFault, kComponent, __FILE__, __LINE__);
        return;
    }
    block.handle = reinterpret_cast<HANDLE>(thread);
    block.started = true;

    if (GetThreadPriority(block.handle) != THREAD_PRIORITY_NORMAL) {
        // A thread left at another priority still does its work: nothing to report.
        SetThreadPriority(block.handle, THREAD_PRIORITY_NORMAL);
    }
    SetThreadDescription(block.handle, u"qvtavrelRemote");
    block.running = true;
}

}  // namespace qvploma
