// A machine-wide counting semaphore of the platform library, found by name.
#pragma once

#include "foundation/qvploma/tStatus.h"
#include "platform/win32/win32.h"

#include <cstdint>

namespace qvtavrelremote {
namespace nQVPLOMA000 {

class tSemaphore {
public:
    // The longest name: "Global\" and the name fill a buffer of 260 characters with its NUL.
    static constexpr std::uint32_t kMaxNameLength = 252;

    // Creates, or opens when it exists, the semaphore named "Global\" + name (default security,
    // initial count 0, maximum 0x7FFFFFFF). Runs whatever the status holds; on failure the handle
    // is null and the status receives (merge rule) -52005 for a bad name (also one longer than
    // kMaxNameLength, or null), -52000 for exhausted memory, -52008 for any other failure.
    tSemaphore(const char* name, nQVPLOMAS100::tStatus& status);

    // Releasing the semaphore and closing its handle are its owner's.
    tSemaphore(const tSemaphore&) = delete;
    tSemaphore& operator=(const tSemaphore&) = delete;

    // Takes one count within `milliseconds` (INFINITE: no limit). False at once when the status
    // holds an error; on a time-out -52007, on any other failure -52015.
    bool wait(std::uint32_t milliseconds, nQVPLOMAS100::tStatus& status);

    HANDLE handle() const noexcept { return handle_; }

    // Adds `count` (at least 1) to the count of the semaphore named "Global\" + name when it
    // exists (somebody holds a handle to it); makes none. Whether it existed.
    static bool releaseIfHeld(const char* name, std::uint32_t count = 1) noexcept;
    // Opens the semaphore named "Global\" + name when it exists and closes it again at once;
    // makes none and changes nothing of a semaphore that somebody holds. A name whose holders all
    // ended without closing it (they were killed) keeps what the platform keeps of it on disk
    // until the name is opened again: this lets that go. Whether somebody may hold it: false only
    // when the name is not there (its holders have all closed it or were killed).
    static bool letGoIfUnheld(const char* name) noexcept;

private:
    HANDLE handle_ = nullptr;
};

}  // namespace nQVPLOMA000
}  // namespace qvtavrelremote
