// Worker threads of the platform library: the body a thread runs, the control block a thread
// controller keeps, and the start of a thread.
#pragma once

#include "foundation/qvploma/tStatus.h"
#include "platform/win32/win32.h"

#include <cstdint>

namespace qvtavrelremote {
namespace nQVPLOMA000 {

// The body of a worker thread. The new thread calls run() and ends; its result is ignored. The
// body must outlive the thread: its owner joins the thread before freeing it.
class iThread {
public:
    virtual ~iThread() = default;
    virtual int run() = 0;
};

// What a thread controller knows of its thread. The flags are plain fields, read and written
// by the controller's owner only.
struct tThreadControlBlock {
    std::uint32_t threadId = 0;
    iThread* body = nullptr;
    unsigned (*entry)(void*) = nullptr;  // calls the body's run()
    HANDLE handle = nullptr;
    bool running = false;
    bool started = false;  // a thread was created: its handle must be waited for and closed
};

}  // namespace nQVPLOMA000
}  // namespace qvtavrelremote

namespace qvploma {

// Starts a thread that runs `body`, with default stack, not suspended. Clears both flags first
// and does nothing more when the status holds an error. A failed creation gives -52008 and
// leaves the flags clear. Once the thread exists it is marked started and running: setting its
// priority to normal (when it is not, or cannot be read) is attempted, but a failure there
// neither fails the start nor is reported, since the thread runs and must be joined. The thread
// is named "qvtavrelRemote" for debuggers.
void startThread(qvtavrelremote::nQVPLOMA000::tThreadControlBlock& block,
                 qvtavrelremote::nQVPLOMA000::iThread* body, nQVPLOMAS100::tStatus& status);

}  // namespace qvploma
