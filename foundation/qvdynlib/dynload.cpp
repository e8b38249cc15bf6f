/*
 * Loads libraries and looks up symbols under a qverr::Status. Both calls skip their work when the
 * status already holds an error, so they can be chained under one status. A failure of the Windows
 * call is turned into one error with a debug object naming the path or symbol and the Windows
 * error code.
 */
#include "foundation/qvdynlib/dynload.h"

#include <cstring>

#include "foundation/qvhostq/internalError.h"
#include "foundation/qvploma/Errors.h"
#include "foundation/qvtpl/BasicString.h"
#include "foundation/qvtxu/Utf.h"

namespace {

// -52005 with "qvdynlib_debug" naming what failed (under `key`), then the Windows error.
void raiseFailure(qverr::Status& status, const char* key, const char* value, DWORD error,
                  const qverr::SourceLocation& location) {
    // The debug object is written only when qverr::raise returns true.
    if (qverr::raise(status, qvploma::kInvalidParameter, "qvplomaerr_invalidParameter", location)) {
        qverr::JsonWriter writer = status.rootWriter()
                                       .enterObject("qvdynlib_debug")
                                       .writeString("debug", "failed to qvdynlib_load library")
                                       .writeString(key, value)
                                       .leave();
        qvhostq::writeWin32InternalError(writer, error);
    }
}

}  // namespace

HMODULE qvdynlib_load(const char* path, qverr::Status& status) {
    if (status.isError()) {
        return nullptr;
    }
    qvtpl::WideString widePath;
    // A failed UTF-8 conversion leaves its error in status, which the next check catches.
    qvtxu::appendUtf8AsUtf16(path, path + std::strlen(path), qvtxu::WideTarget{widePath, status});
    if (status.isError()) {
        return nullptr;
    }
    // Flags 0 keep the standard search order.
    HMODULE module = LoadLibraryExW(widePath.c_str(), nullptr, 0);
    if (module == nullptr) {
        // GetLastError is evaluated as an argument, before raiseFailure makes any calls of its
        // own.
        raiseFailure(status, "path", path, GetLastError(), QVERR_SOURCE_LOCATION());
    }
    return module;
}

FARPROC qvdynlib_symbol(HMODULE module, const char* name, qverr::Status& status) {
    if (status.isError()) {
        return nullptr;
    }
    FARPROC address = GetProcAddress(module, name);
    if (address == nullptr) {
        raiseFailure(status, "qvdynlib_symbol", name, GetLastError(), QVERR_SOURCE_LOCATION());
    }
    return address;
}
