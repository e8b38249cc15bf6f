// Scope guards over an engine session: DisposeGuard closes it on every way out of a scope,
// SessionLock holds the engine's session lock for the life of the object. Neither lets an
// exception out of its end.
#pragma once

#include <memory>

#include "krivi/iviwrapper/IviWrapperInterface.h"

namespace krivi {

// Disposes of the session of whatever wrapper the caller's pointer holds when the guard ends
// (dispose with no-throw set); the result is ignored. A null pointer is left alone.
class DisposeGuard {
public:
    explicit DisposeGuard(std::unique_ptr<IviWrapperInterface>& wrapper) noexcept : owned_(&wrapper) {}
    explicit DisposeGuard(IviWrapperInterface*& wrapper) noexcept : raw_(&wrapper) {}
    ~DisposeGuard();
    DisposeGuard(const DisposeGuard&) = delete;
    DisposeGuard& operator=(const DisposeGuard&) = delete;

private:
    std::unique_ptr<IviWrapperInterface>* owned_ = nullptr;
    IviWrapperInterface** raw_ = nullptr;
};

// Takes the engine's session lock (lockSession, checked: a refused lock throws and no lock
// object exists) and releases it when destroyed (unlockSession, checked; a failure is dropped).
// `lockHeld` is handed to both calls; null in every present use.
class SessionLock {
public:
    explicit SessionLock(IviWrapperInterface& wrapper, ViBoolean* lockHeld = nullptr);
    ~SessionLock();
    SessionLock(const SessionLock&) = delete;
    SessionLock& operator=(const SessionLock&) = delete;

private:
    IviWrapperInterface* wrapper_;
    ViBoolean* lockHeld_;
};

}  // namespace krivi
