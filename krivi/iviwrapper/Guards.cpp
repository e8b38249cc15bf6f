#include "krivi/iviwrapper/Guards.h"

#include <exception>

#include "foundation/qverr/Exception.h"

namespace krivi {

DisposeGuard::~DisposeGuard() {
    IviWrapperInterface* wrapper = owned_ != nullptr ? owned_->get() : *raw_;
    if (wrapper == nullptr) {
        return;
    }
    try {
        wrapper->dispose(1);
    } catch (...) {
        // dispose with no-throw set reports by status only; nothing may leave a guard.
    }
}

SessionLock::SessionLock(IviWrapperInterface& wrapper, ViBoolean* lockHeld) : wrapper_(&wrapper), lockHeld_(lockHeld) {
    wrapper_->lockSession(lockHeld_, 0);
}

SessionLock::~SessionLock() {
    try {
        wrapper_->unlockSession(lockHeld_, 0);
    } catch (const qverr::ExceptionBase&) {
    } catch (const std::exception&) {
    } catch (...) {
    }
}

}  // namespace krivi
