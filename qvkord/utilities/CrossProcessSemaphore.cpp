/*
 * Wraps a named cross-process semaphore handle opened through tSemaphore and closed by the
 * destructor. Each wait does nothing once the caller's status already holds an error. Timed waits
 * report a timeout or a failure into that status. The name-based helpers act on a semaphore by
 * name without keeping a handle.
 */
#include "qvkord/utilities/CrossProcessSemaphore.h"

#include "foundation/qvploma/Errors.h"
#include "foundation/qvploma/protons/synchronization/tSemaphore.h"
#include "qvkord/utilities/PlatformStatusScope.h"

namespace qvkord {

// With an error already set, nothing is opened and the handle keeps its initial value.
CrossProcessSemaphore::CrossProcessSemaphore(const char* name, qverr::Status& status) {
    if (status.isError()) {
        return;
    }
    PlatformStatusScope scope(status);
    qvtavrelremote::nQVPLOMA000::tSemaphore semaphore(name, scope.platform());
    handle_ = semaphore.handle();
}

CrossProcessSemaphore::~CrossProcessSemaphore() {
    if (handle_ != nullptr) {
        CloseHandle(handle_);
    }
}

bool CrossProcessSemaphore::waitFor(std::uint32_t milliseconds, qverr::Status& status) {
    if (status.isError()) {
        return false;
    }
    PlatformStatusScope scope(status);
    const DWORD result = WaitForSingleObject(handle_, milliseconds);
    if (result == WAIT_OBJECT_0) {
        return true;
    }
    // Any result other than WAIT_OBJECT_0 is an error: a timeout becomes kWaitTimedOut, and
    // anything else becomes kWaitFailed.
    scope.platform().setCode(result == WAIT_TIMEOUT ? qvploma::kWaitTimedOut : qvploma::kWaitFailed, qvploma::kComponent,
                             __FILE__, __LINE__);
    return false;
}

void CrossProcessSemaphore::wait(qverr::Status& status) {
    if (!status.isError()) {
        // Waits without a timeout and records no error, whatever the wait returns.
        WaitForSingleObject(handle_, INFINITE);
    }
}

void CrossProcessSemaphore::release() {
    ReleaseSemaphore(handle_, 1, nullptr);
}

bool CrossProcessSemaphore::releaseIfHeld(const char* name, std::uint32_t count) noexcept {
    return qvtavrelremote::nQVPLOMA000::tSemaphore::releaseIfHeld(name, count);
}

bool CrossProcessSemaphore::letGoIfUnheld(const char* name) noexcept {
    return qvtavrelremote::nQVPLOMA000::tSemaphore::letGoIfUnheld(name);
}

bool CrossProcessSemaphore::waitUnlessSet(HANDLE stop, qverr::Status& status) {
    if (status.isError()) {
        return false;
    }
    // A wait for any of several objects is satisfied by the lowest signalled one and takes only
    // that one: the event first.
    const HANDLE handles[2] = {stop, handle_};
    // True only when the semaphore at index 1 was taken. A set stop event or a failed wait gives
    // false and leaves the status untouched.
    return WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0 + 1;
}

}  // namespace qvkord
