#include "foundation/qvdynlib/dynload.h"

#include <cstring>

#include "foundation/qvhostq/internalError.h"
#include "foundation/qvploma/Errors.h"
#include "foundation/qvtpl/BasicString.h"
#include "foundation/qvtxu/Utf.h"

HMODULE qvdynlib_load(const char* path, qverr::Status& status) {
    if (status.isError()) {
        return nullptr;
    }
    qvtpl::WideString widePath;
    qvtxu::appendUtf8AsUtf16(path, path + std::strlen(path), qvtxu::WideTarget{widePath, status});
    if (status.isError()) {
        return nullptr;
    }
    HMODULE module = LoadLibraryExW(widePath.c_str(), nullptr, 0);
    if (module == nullptr) {
        const DWORD error = GetLastError();
        if (qverr::raise(status, qvploma::kInvalidParameter, "qvplomaerr_invalidParameter",
                         QVERR_SOURCE_LOCATION())) {
            qverr::JsonWriter writer = status.rootWriter()
                                           .enterObject("qvdynlib_debug")
                                           .writeString("debug", "failed to qvdynlib_load library")
                                           .writeString("path", path)
                                           .leave();
            qvhostq::writeWin32InternalError(writer, error);
        }
    }
    return module;
}

FARPROC qvdynlib_symbol(HMODULE module, const char* name, qverr::Status& status) {
    if (status.isError()) {
        return nullptr;
    }
    FARPROC address = GetProcAddress(module, name);
    if (address == nullptr) {
        const DWORD error = GetLastError();
        if (qverr::raise(status, qvploma::kInvalidParameter, "qvplomaerr_invalidParameter",
                         QVERR_SOURCE_LOCATION())) {
            qverr::JsonWriter writer = status.rootWriter()
                                           .enterObject("qvdynlib_debug")
                                           .writeString("debug", "failed to qvdynlib_load library")
                                           .writeString("qvdynlib_symbol", name)
                                           .leave();
            qvhostq::writeWin32InternalError(writer, error);
        }
    }
    return address;
}
