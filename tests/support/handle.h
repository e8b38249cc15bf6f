// A handle of the platform layer closed when the guard ends. Null and INVALID_HANDLE_VALUE (what
// failed opens return) both count as "no handle".
#pragma once

#include "platform/win32/win32.h"

namespace qvtest {

struct Handle {
    HANDLE h = nullptr;

    Handle() = default;
    explicit Handle(HANDLE handle) : h(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        close();
    }

    bool valid() const {
        return h != nullptr && h != INVALID_HANDLE_VALUE;
    }
    void close() {
        if (valid()) {
            CloseHandle(h);
        }
        h = nullptr;
    }
};

}  // namespace qvtest
