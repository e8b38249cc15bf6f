/*
 * Path helpers: trimPath strips padding from a converted path, and createDirectory makes one
 * folder. createDirectory maps the Windows error of a failed creation onto a library status code,
 * with the internal_error elaboration attached.
 */
#include "foundation/qvhostq/internalError.h"
#include "foundation/qvhostq/stdpath.h"
#include "foundation/qvploma/Errors.h"
#include "platform/win32/win32.h"

namespace qvhostq {

namespace {

// The white space of the C locale.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

void trimPath(qvtpl::BasicString& text) noexcept {
    if (text.empty()) {
        return;
    }
    qvtpl::BasicString::size_type end = text.size();
    // The trailing pass erases before the leading pass runs, so the leading scan works on the
    // shortened string. For example, "  C:\Data\" followed by two NULs becomes "  C:\Data", then
    // "C:\Data". A string holding only white space is emptied here.
    while (end > 0 && (isSpace(text[end - 1]) || text[end - 1] == '\0' || text[end - 1] == '\\')) {
        --end;
    }
    text.erase(end, text.size() - end);
    qvtpl::BasicString::size_type start = 0;
    while (start < text.size() && isSpace(text[start])) {
        ++start;
    }
    text.erase(0, start);
}

void createDirectory(const char* path, qverr::Status& status, bool* existed) {
    if (status.isError()) {
        return;
    }
    qvtpl::WideString widePath;
    const char* end = path;
    // Finds the terminator by hand, so path must be non-null and NUL-terminated.
    while (*end != '\0') {
        ++end;
    }
    // A conversion failure lands in the caller's status, and nothing is created then.
    qvtxu::appendUtf8AsUtf16(path, end, qvtxu::WideTarget{widePath, status});
    if (status.isError()) {
        return;
    }
    if (CreateDirectoryW(widePath.c_str(), nullptr)) {
        if (existed != nullptr) {
            *existed = false;
        }
        return;
    }
    const DWORD error = GetLastError();
    // The name exists already: only a folder counts as success, and existed is then set to true.
    if (error == ERROR_ALREADY_EXISTS) {
        // INVALID_FILE_ATTRIBUTES has every bit set and so counts as a folder too: a name that
        // exists but cannot be examined is taken as the folder asked for.
        if ((GetFileAttributesW(widePath.c_str()) & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            if (existed != nullptr) {
                *existed = true;
            }
            return;
        }
        if (qverr::raise(status, qvploma::kObjectNameCollision, "qvplomaerr_objectNameCollision",
                         QVERR_SOURCE_LOCATION())) {
            writeWin32InternalError(status.rootWriter(), error)
                .enterObject("qvhostq_debug")
                .writeString("desc", "path exist but not a dir")
                .writeString("path", path)
                .leave();
        }
        return;
    }
    // A missing parent gets its own code, so callers can tell it apart from other failures.
    if (error == ERROR_PATH_NOT_FOUND) {
        if (qverr::raise(status, qvploma::kResourceNotFound, "qvplomaerr_resourceNotFound",
                         QVERR_SOURCE_LOCATION())) {
            writeWin32InternalError(status.rootWriter(), error)
                .enterObject("qvhostq_debug")
                .writeString("desc", "parent not found")
                .leave();
        }
        return;
    }
    // Every other error, access denied among them, becomes -52008 with the Windows error.
    if (qverr::raise(status, qvploma::kOsFault, "qvplomaerr_osFault", QVERR_SOURCE_LOCATION())) {
        writeWin32InternalError(status.rootWriter(), error)
            .enterObject("qvhostq_debug")
            .writeString("desc", "CreateDirectoryW failed")
            .leave();
    }
}

}  // namespace qvhostq
