// The scope lock of a driver session that every request handler of the session server holds from
// before it saves the session's pending error until after it has restored it, so the requests of
// one driver session are served one at a time.
#pragma once

#include "krivi/iviwrapper/IviWrapperInterface.h"

namespace nQVKRRemote100 {

class SessionLock {
public:
    SessionLock() noexcept = default;
    // Unlocks (unlockSession with the same caller-has-lock flag) when the engine reported the
    // lock taken; an unlock failure is dropped.
    ~SessionLock();
    SessionLock(const SessionLock&) = delete;
    SessionLock& operator=(const SessionLock&) = delete;

    // Remembers `wrapper` (not owned; may be null) and, when it is not null, takes the engine's
    // session lock with the checked lockSession: an engine error throws qverr::Exception and
    // leaves nothing to unlock. Returns the engine's status (0 or a warning) for the caller to
    // merge into its status.
    ViStatus lock(krivi::IviWrapperInterface* wrapper);

private:
    krivi::IviWrapperInterface* wrapper_ = nullptr;
    ViBoolean locked_ = VI_FALSE;  // set by the engine
};

}  // namespace nQVKRRemote100
