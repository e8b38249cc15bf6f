/*
 * Reads the shared folder's name from the registry and standard folders from the shell, and builds
 * the system's folder below common application data. getSharedDir opens the key through
 * RegistryKey and queries the value into a buffer that grows as needed. getFolderPath fills a
 * MAX_PATH buffer, and getCommonAppDataDir converts that buffer to UTF-8, trims it and appends the
 * folder name. Each failure is raised as -52006 with the Windows error or the HRESULT, and outputs
 * are swapped in only on success.
 */
#include "foundation/qvhostq/stdpath.h"

#include "foundation/qvhostq/internalError.h"
#include "foundation/qvhostq/windowsRegistry.h"
#include "foundation/qvploma/Errors.h"
#include "platform/win32/win32.h"

namespace qvhostq {

namespace {

// The first buffer size of the registry query; longer values are read through ERROR_MORE_DATA.
constexpr DWORD kFirstQuerySize = 512;
constexpr qvtpl::Vector<char16_t>::size_type kMaxPathUnits = MAX_PATH;
constexpr qvtpl::BasicString::size_type kAppDataReserve = 256;
constexpr const char* kSystemFolderName = "\\Quorvane";

}  // namespace

void getSharedDir(WideBuffer& out, qverr::Status& status) {
    if (status.isError()) {
        return;
    }
    RegistryKey key;  // closed on every path
    key.open(HKEY_LOCAL_MACHINE, kSharedDirKey, status);
    if (status.isError()) {
        return;
    }
    WideBuffer value;
    DWORD size = kFirstQuerySize;
    LSTATUS result = ERROR_SUCCESS;
    // On ERROR_MORE_DATA the query has put the needed byte count into size, so the next pass
    // resizes to it. For example, 512 bytes (256 units) come first, then a reported 700 bytes
    // gives 350 units.
    for (;;) {
        // Rounded up: a value of odd length must fit the buffer whose size the query is told.
        value.resize((size + 1) / 2, status);
        if (status.isError()) {
            return;
        }
        result = RegQueryValueExW(key.handle(), kSharedDirValue, nullptr, nullptr,
                                  reinterpret_cast<LPBYTE>(value.data()), &size);
        if (result != ERROR_MORE_DATA) {
            break;
        }
    }
    if (result != ERROR_SUCCESS) {
        if (qverr::raise(status, qvploma::kResourceNotFound, "qvplomaerr_resourceNotFound",
                         QVERR_SOURCE_LOCATION())) {
            writeWin32InternalError(status.rootWriter(), static_cast<DWORD>(result))
                .enterObject("qvhostq_debug")
                .writeString("desc", "RegQueryValue failed")
                .leave();
        }
        return;
    }
    // After success, size holds the bytes actually written, so the buffer is cut to that many
    // units. For example, 12 bytes leave 6 units, the stored terminator included.
    value.resize(size / 2, status);
    if (!status.isError()) {
        out.swap(value);
    }
}

void getFolderPath(int folderId, WideBuffer& out, qverr::Status& status) {
    if (status.isError()) {
        return;
    }
    WideBuffer path;
    path.resize(kMaxPathUnits, status);
    if (status.isError()) {
        return;
    }
    const HRESULT result = SHGetFolderPathW(nullptr, folderId, nullptr, SHGFP_TYPE_CURRENT, path.data());
    if (result != S_OK) {
        if (qverr::raise(status, qvploma::kResourceNotFound, "qvplomaerr_resourceNotFound",
                         QVERR_SOURCE_LOCATION())) {
            writeHResultInternalError(status.rootWriter(), result)
                .enterObject("qvhostq_debug")
                .writeString("desc", "SHGetFolderPathW failed")
                .leave();
        }
        return;
    }
    out.swap(path);
}

void getCommonAppDataDir(qvtxu::StringTarget target, qverr::Status& status) {
    if (status.isError()) {
        return;
    }
    WideBuffer folder;
    getFolderPath(kFolderCommonAppData, folder, status);
    // Cleared after the lookup but before its status is checked, so a failed lookup leaves the
    // target empty. An error already present at entry returns earlier and leaves the target
    // untouched.
    target.string.clear();
    if (status.isError()) {
        return;
    }
    target.string.reserve(kAppDataReserve, target.status);
    qvtxu::appendUtf16AsUtf8(folder.begin(), folder.end(), target);
    // The shell's buffer ends in zeros that the conversion carries over as NUL characters, and
    // trimming drops them with any trailing backslash. For example, "C:\ProgramData" followed by
    // zeros becomes "C:\ProgramData\Quorvane" after the append.
    trimPath(target.string);
    target.string.append(kSystemFolderName, target.status);
}

}  // namespace qvhostq
