#include "qvKRRemoteCommon/thrifting/errorHandling/SessionLock.h"

namespace nQVKRRemote100 {

SessionLock::~SessionLock() {
    if (wrapper_ != nullptr && locked_ != VI_FALSE) {
        try {
            wrapper_->unlockSession(&locked_);
        } catch (...) {
            // A destructor throws nothing; the engine keeps its own record of the failure.
        }
    }
}

ViStatus SessionLock::lock(krivi::IviWrapperInterface* wrapper) {
    wrapper_ = wrapper;
    if (wrapper_ == nullptr) {
        return 0;
    }
    return wrapper_->lockSession(&locked_);
}

}  // namespace nQVKRRemote100
