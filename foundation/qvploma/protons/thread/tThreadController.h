// Starts a worker thread and keeps what its owner needs to join it.
#pragma once

#include "foundation/qvploma/quarks/thread.h"

namespace qvtavrelremote {
namespace nQVPLOMA000 {

class tThreadController {
public:
    tThreadController() = default;
    // Closes the thread's handle when a thread was started (without waiting for it: the owner
    // joins first).
    virtual ~tThreadController();

    tThreadController(const tThreadController&) = delete;
    tThreadController& operator=(const tThreadController&) = delete;

    // Starts a thread running `body` (see qvploma::startThread). While the controller's thread
    // is marked running the status receives -52016 and nothing else happens; otherwise the
    // handle of an earlier, joined thread is closed first.
    void start(iThread* body, nQVPLOMAS100::tStatus& status);

    // When a thread was started, waits for it to end without time-out; then marks it not
    // running, so the controller can start again.
    void join();

    bool isStarted() const noexcept { return block_.started; }
    bool isRunning() const noexcept { return block_.running; }
    HANDLE threadHandle() const noexcept { return block_.handle; }
    std::uint32_t threadId() const noexcept { return block_.threadId; }

private:
    void closeHandle();

    tThreadControlBlock block_;
};

}  // namespace nQVPLOMA000
}  // namespace qvtavrelremote
