// An open key of the registry's 32-bit view, read-only, closed at scope end.
#pragma once

#include "foundation/qverr/Status.h"
#include "platform/win32/win32.h"

namespace qvhostq {

// KEY_READ with the 32-bit registry view, whatever the bitness of the process.
inline constexpr REGSAM kRegistryReadAccess = KEY_READ | KEY_WOW64_32KEY;  // 0x20219

class RegistryKey {
public:
    RegistryKey() noexcept = default;
    ~RegistryKey() { close(); }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    // Opens `subKey` below `hive` for reading. Does nothing when `status` holds an error. A
    // failure sets -52006 ("qvplomaerr_resourceNotFound") with the open's Windows error and
    // "qvhostq_debug":{"desc":"RegOpenKeyEx failed"}.
    void open(HKEY hive, const char16_t* subKey, qverr::Status& status);

    // Closes the key when it is open.
    void close() noexcept;

    HKEY handle() const noexcept { return key_; }
    bool isOpen() const noexcept { return open_; }

private:
    HKEY key_ = nullptr;
    bool open_ = false;
};

}  // namespace qvhostq
