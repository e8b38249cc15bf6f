/*
 * Runs one worker thread at a time over the controller's control block. start() refuses while the
 * thread is marked running, and join() waits and then clears that mark. The next start() then
 * closes the old handle.
 */
#include "foundation/qvploma/protons/thread/tThreadController.h"

#include "foundation/qvploma/Errors.h"

namespace qvtavrelremote {
namespace nQVPLOMA000 {

tThreadController::~tThreadController() {
    closeHandle();
}

void tThreadController::start(iThread* body, nQVPLOMAS100::tStatus& status) {
    if (block_.running) {
        status.setCode(qvploma::kThreadRunning, qvploma::kComponent, __FILE__, __LINE__);
        return;
    }
    // Frees the handle of a joined or never-started thread before startThread overwrites the
    // block.
    closeHandle();
    qvploma::startThread(block_, body, status);
}

void tThreadController::join() {
    if (block_.started) {
        WaitForSingleObject(block_.handle, INFINITE);
    }
    block_.running = false;
}

void tThreadController::closeHandle() {
    if (block_.started) {
        CloseHandle(block_.handle);
    }
    block_.threadId = 0;
    block_.handle = nullptr;
    block_.started = false;
}

}  // namespace nQVPLOMA000
}  // namespace qvtavrelremote
