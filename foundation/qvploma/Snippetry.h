// Process-local locks behind a small interface: the critical-section object of the
// system-configuration framework manager and the dynamic property bags.
#pragma once

#include "platform/win32/win32.h"

namespace Snippetry {

class CqvSyncObject {
public:
    CqvSyncObject() noexcept = default;
    virtual ~CqvSyncObject() = default;

    CqvSyncObject(const CqvSyncObject&) = delete;
    CqvSyncObject& operator=(const CqvSyncObject&) = delete;

    virtual void setAttribute(int value) { attribute_ = value; }
    // Takes the lock within `timeout` milliseconds; true when it is held.
    virtual bool lock(int timeout) = 0;
    virtual void unlock() = 0;

    int attribute() const noexcept { return attribute_; }

private:
    int attribute_ = 0;
};

// A critical section that the owning thread may take again (as often as it releases it).
class CqvCS : public CqvSyncObject {
public:
    // Allocates and initialises the critical section; throws std::bad_alloc when memory is
    // exhausted.
    CqvCS();
    // Deletes and frees the critical section.
    ~CqvCS() override;

    // Enters the critical section, waiting as long as it takes (the time-out is ignored).
    bool lock(int timeout) override;
    void unlock() override;

    CRITICAL_SECTION* section() noexcept { return section_; }

private:
    CRITICAL_SECTION* section_;
};

// Holds a lock object for a scope, taken without time-out and released when the scope ends.
class CqvLockHold {
public:
    explicit CqvLockHold(CqvSyncObject& lock) noexcept : lock_(lock) { lock_.lock(-1); }
    ~CqvLockHold() { lock_.unlock(); }
    CqvLockHold(const CqvLockHold&) = delete;
    CqvLockHold& operator=(const CqvLockHold&) = delete;

private:
    CqvSyncObject& lock_;
};

}  // namespace Snippetry
