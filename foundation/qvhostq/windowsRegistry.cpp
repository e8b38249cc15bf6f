/*
 * Opens and closes the read-only registry key that RegistryKey wraps. open_ records whether key_
 * holds a handle to close, so closing twice, or destruction after close, does nothing.
 */
#include "foundation/qvhostq/windowsRegistry.h"

#include "foundation/qvhostq/internalError.h"
#include "foundation/qvploma/Errors.h"

namespace qvhostq {

void RegistryKey::open(HKEY hive, const char16_t* subKey, qverr::Status& status) {
    if (status.isError()) {
        return;
    }
    // Closing first releases a key opened earlier, so reopening keeps no stale handle, and a
    // failed open leaves the object closed.
    close();
    HKEY key = nullptr;
    const LSTATUS result = RegOpenKeyExW(hive, subKey, 0, kRegistryReadAccess, &key);
    if (result == ERROR_SUCCESS) {
        key_ = key;
        open_ = true;
        return;
    }
    if (qverr::raise(status, qvploma::kResourceNotFound, "qvplomaerr_resourceNotFound",
                     QVERR_SOURCE_LOCATION())) {
        writeWin32InternalError(status.rootWriter(), static_cast<DWORD>(result))
            .enterObject("qvhostq_debug")
            .writeString("desc", "RegOpenKeyEx failed")
            .leave();
    }
}

void RegistryKey::close() noexcept {
    if (open_) {
        RegCloseKey(key_);
        open_ = false;
        key_ = nullptr;
    }
}

}  // namespace qvhostq
