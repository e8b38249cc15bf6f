// The lock interface of the machine-wide objects (the cross-process mutex, the shared memory,
// the session-table manager) and the scope guard through which every one of their locks is
// taken.
#pragma once

#include "foundation/qverr/Status.h"

namespace qvkord {

class LockableInterface {
public:
    virtual ~LockableInterface() = default;
    // Takes the lock (re-entrant for the holding thread); does nothing when the status already
    // holds an error, reports a failure into it.
    virtual void lock(qverr::Status& status) = 0;
    // Releases one level of the lock.
    virtual void unlock() = 0;
};

class ScopedLock;
// The end of a ScopedLock's scope: unlocks when the guard holds the lock.
void unlockIfLocked(ScopedLock& guard) noexcept;

// Locks a lockable for the guard's scope. A failed lock is reported only through the caller's
// status (the guard then holds nothing); a status that already holds an error takes no lock.
class ScopedLock {
public:
    ScopedLock(LockableInterface& lockable, qverr::Status& status) : lockable_(&lockable) {
        lockable.lock(status);
        locked_ = !status.isError();
    }
    ~ScopedLock() { unlockIfLocked(*this); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

    bool isLocked() const noexcept { return locked_; }

    // Lets go of the guard's level of the lock for a while, as around a wait for another process
    // that needs the lock; retake() takes it again (a failure shows in the status, and the guard
    // then holds nothing, so its end releases nothing it does not hold).
    void release() noexcept { unlockIfLocked(*this); }
    void retake(qverr::Status& status) {
        if (!locked_) {
            lockable_->lock(status);
            locked_ = !status.isError();
        }
    }

private:
    friend void unlockIfLocked(ScopedLock& guard) noexcept;

    LockableInterface* lockable_;
    bool locked_ = false;
};

inline void unlockIfLocked(ScopedLock& guard) noexcept {
    if (guard.locked_) {
        guard.locked_ = false;
        guard.lockable_->unlock();
    }
}

}  // namespace qvkord
