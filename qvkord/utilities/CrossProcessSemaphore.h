// Named counting semaphores in the machine-wide namespace ("Global\" + name; initial count 0,
// maximum 0x7FFFFFFF).
#pragma once

#include "foundation/qverr/Status.h"
#include "platform/win32/win32.h"

#include <cstdint>

namespace qvkord {

class SemaphoreInterface {
public:
    virtual ~SemaphoreInterface() = default;
    // True when one count was taken within the time; on a time-out false with -52007, on any
    // other failure false with -52015.
    virtual bool waitFor(std::uint32_t milliseconds, qverr::Status& status) = 0;
    // Takes one count, waiting without limit, unless the status holds an error. Reports nothing.
    virtual void wait(qverr::Status& status) = 0;
    // Adds one to the count. Reports nothing.
    virtual void release() = 0;
    // Waits without limit until one count is taken or the event `stop` (an object of this
    // process) is set, unless the status holds an error. A set event is seen first and takes no
    // count. True when a count was taken; false when the event was set or the wait failed.
    virtual bool waitUnlessSet(HANDLE stop, qverr::Status& status) = 0;
};

class CrossProcessSemaphore : public SemaphoreInterface {
public:
    // Creates or opens the semaphore `name`: -52005 for a bad name, -52000 for lack of memory,
    // -52008 otherwise.
    CrossProcessSemaphore(const char* name, qverr::Status& status);
    ~CrossProcessSemaphore() override;
    CrossProcessSemaphore(const CrossProcessSemaphore&) = delete;
    CrossProcessSemaphore& operator=(const CrossProcessSemaphore&) = delete;

    bool waitFor(std::uint32_t milliseconds, qverr::Status& status) override;
    void wait(qverr::Status& status) override;
    void release() override;
    bool waitUnlessSet(HANDLE stop, qverr::Status& status) override;

    // Adds `count` to the count of the semaphore `name` when somebody holds it; makes none.
    // Whether it existed.
    static bool releaseIfHeld(const char* name, std::uint32_t count = 1) noexcept;
    // Lets go of what is left of the semaphore `name` when nobody holds it any more (its holders
    // were killed): opens it when it exists and closes it again. Makes none, and changes nothing
    // of a semaphore that somebody holds. False only when nobody holds it (none is
    // there any more, or what was left of it went now).
    static bool letGoIfUnheld(const char* name) noexcept;

private:
    HANDLE handle_ = nullptr;
};

}  // namespace qvkord
