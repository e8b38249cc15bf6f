#include "foundation/qvploma/protons/synchronization/tSemaphore.h"

#include "foundation/qvploma/Errors.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace qvtavrelremote {
namespace nQVPLOMA000 {

namespace {

constexpr LONG kMaximumCount = 0x7FFFFFFF;
constexpr const char* kNamespace = "Global\\";

// The code for a failed creation, from the operating system's error.
std::int32_t creationFailureCode(DWORD error) {
    switch (error) {
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_HANDLE:  // the name belongs to an object of another kind
        case ERROR_INVALID_PARAMETER:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
            return qvploma::kInvalidParameter;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return qvploma::kMemoryFull;
        default:
            return qvploma::kOsFault;
    }
}

}  // namespace

tSemaphore::tSemaphore(const char* name, nQVPLOMAS100::tStatus& status) {
    if (name == nullptr || std::strlen(name) > kMaxNameLength) {
        status.setCode(qvploma::kInvalidParameter, qvploma::kComponent, __FILE__, __LINE__);
        return;
    }
    const std::string fullName = std::string(kNamespace) + name;
    handle_ = CreateSemaphoreA(nullptr, 0, kMaximumCount, fullName.c_str());
    if (handle_ == nullptr) {
        status.setCode(creationFailureCode(GetLastError()), qvploma::kComponent, __FILE__, __LINE__);
    }
}

bool tSemaphore::wait(std::uint32_t milliseconds, nQVPLOMAS100::tStatus& status) {
    if (status.isError()) {
        return false;
    }
    const DWORD result = WaitForSingleObject(handle_, milliseconds);
    if (result == WAIT_OBJECT_0) {
        return true;
    }
    if (result == WAIT_TIMEOUT) {
        status.setCode(qvploma::kWaitTimedOut, qvploma::kComponent, __FILE__, __LINE__);
    } else {
        status.setCode(qvploma::kWaitFailed, qvploma::kComponent, __FILE__, __LINE__);
    }
    return false;
}

namespace {

// Opens the existing semaphore "Global\" + name; null when there is none (or the name is bad).
HANDLE openExisting(const char* name, DWORD access) noexcept {
    if (name == nullptr || std::strlen(name) > tSemaphore::kMaxNameLength) {
        return nullptr;
    }
    char fullName[tSemaphore::kMaxNameLength + 8];
    std::snprintf(fullName, sizeof fullName, "%s%s", kNamespace, name);
    return OpenSemaphoreA(access, FALSE, fullName);
}

}  // namespace

bool tSemaphore::releaseIfHeld(const char* name, std::uint32_t count) noexcept {
    const HANDLE semaphore = openExisting(name, SEMAPHORE_MODIFY_STATE);
    if (semaphore == nullptr) {
        return false;
    }
    ReleaseSemaphore(semaphore, static_cast<LONG>(count == 0 ? 1 : count), nullptr);
    CloseHandle(semaphore);
    return true;
}

bool tSemaphore::letGoIfUnheld(const char* name) noexcept {
    SetLastError(ERROR_SUCCESS);
    const HANDLE semaphore = openExisting(name, SYNCHRONIZE);
    if (semaphore == nullptr) {
        // Only a name that is not there is known to be unheld; an open that failed otherwise (a
        // bad name, no descriptor left) tells nothing, and a holder may live.
        return GetLastError() != ERROR_FILE_NOT_FOUND;
    }
    CloseHandle(semaphore);
    return true;
}

}  // namespace nQVPLOMA000
}  // namespace qvtavrelremote
