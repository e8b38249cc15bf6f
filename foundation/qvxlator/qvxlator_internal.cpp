/*
 * Lists a folder through the Win32 find functions and searches its explanation files for a code's
 * description. DirectoryReader wraps FindFirstFileW and FindNextFileW: open turns the UTF-8 path
 * into a UTF-16 "\*" pattern, read turns the current find record back into a UTF-8 entry, and next
 * advances. searchFolder drives that loop, handing each regular .txt or .err file to
 * parseExplanationFile until a description or an error appears. Reader failures arrive as errno
 * values, which searchFolder turns into statuses.
 */
#include "foundation/qvxlator/qvxlator_internal.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "foundation/qvhostq/internalError.h"
#include "foundation/qvploma/Errors.h"
#include "foundation/qvtxu/Utf.h"

namespace qvxlator {

namespace {

// The path, a backslash, an asterisk and the terminator fit this.
constexpr std::size_t kLongestPath = 4096;
constexpr std::size_t kLongestName = 256;
// Attributes of things that are not plain files.
constexpr DWORD kNotRegularMask = 0x2D150;

}  // namespace

int DirectoryReader::open(const char* path) {
    // Closing first lets a reader be reopened without leaking the earlier search handle or keeping
    // the old path.
    close();
    const std::size_t length = path != nullptr ? std::strlen(path) : 0;
    if (length == 0) {
        errno = EINVAL;
        return -1;
    }
    // Three bytes stay free for the backslash, asterisk and terminator: a 4093-byte path passes, a
    // 4094-byte one is refused.
    if (length > kLongestPath - 3) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // One local status gathers the allocation failures of all three steps and is checked once
    // after them.
    qverr::Status status;
    path_.assign(path, length, status);
    qvtpl::WideString pattern;
    qvtxu::appendUtf8AsUtf16(path, path + length, qvtxu::WideTarget{pattern, status});
    pattern.append(u"\\*", status);
    if (status.isError()) {
        path_.clear();
        errno = ENOMEM;
        return -1;
    }
    // FindFirstFileW already stores the first entry in data_, so an entry is current without a
    // call to next.
    search_ = FindFirstFileW(pattern.c_str(), &data_);
    if (search_ == INVALID_HANDLE_VALUE) {
        path_.clear();
        errno = ENOENT;
        return -1;
    }
    hasEntry_ = true;
    return 0;
}

int DirectoryReader::read(DirectoryEntry& entry) {
    if (!hasEntry_) {
        errno = EINVAL;
        return -1;
    }
    qverr::Status status;
    const char16_t* wideName = data_.cFileName;
    const char16_t* wideEnd = wideName;
    // The scan stops at MAX_PATH even without a terminator, so it never reads past the name field.
    while (wideEnd < data_.cFileName + MAX_PATH && *wideEnd != u'\0') {
        ++wideEnd;
    }
    entry.name.clear();
    qvtxu::appendUtf16AsUtf8(wideName, wideEnd, qvtxu::StringTarget{entry.name, status});
    if (status.isError()) {
        errno = ENOMEM;
        return -1;
    }
    // For example, a 4000-byte folder path and a 95-byte name give 4000 + 1 + 95 = 4096 and are
    // refused.
    if (entry.name.size() >= kLongestName || path_.size() + 1 + entry.name.size() >= kLongestPath) {
        errno = ENAMETOOLONG;
        return -1;
    }
    entry.fullPath.assign(path_.c_str(), path_.size(), status);
    entry.fullPath.pushBack('\\', status);
    entry.fullPath.append(entry.name.c_str(), status);
    if (status.isError()) {
        errno = ENOMEM;
        return -1;
    }
    const char* dot = std::strrchr(entry.name.c_str(), '.');
    // "notes.old.txt" gives "txt"; a name without a dot gives its terminator, an empty extension.
    // The pointer is valid only while entry.name is unchanged.
    entry.extension = dot != nullptr ? dot + 1 : entry.name.c_str() + entry.name.size();
    const DWORD attributes = data_.dwFileAttributes;
    entry.isDirectory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entry.isRegularFile = (attributes & FILE_ATTRIBUTE_NORMAL) != 0 || (attributes & kNotRegularMask) == 0;
    return 0;
}

int DirectoryReader::next() {
    if (!hasEntry_) {
        return 0;
    }
    // On success the new record replaces data_, ready for read.
    if (FindNextFileW(search_, &data_)) {
        return 0;
    }
    const DWORD error = GetLastError();
    hasEntry_ = false;
    // Reaching the end is not a failure; hasEntry_ is already false, so the caller's loop stops.
    if (error == ERROR_NO_MORE_FILES || error == ERROR_SUCCESS) {
        return 0;
    }
    close();
    errno = EIO;
    return -1;
}

void DirectoryReader::close() noexcept {
    path_.clear();
    hasEntry_ = false;
    // The check keeps a second close, or a close before any open, from passing an invalid handle
    // to FindClose.
    if (search_ != INVALID_HANDLE_VALUE) {
        FindClose(search_);
        search_ = INVALID_HANDLE_VALUE;
    }
}

void searchFolder(const char* folder, std::int32_t code, qvtpl::BasicString& out, qverr::Status& status) {
    if (status.isError()) {
        return;
    }
    // Allocated rather than on the stack, as the listing carries a find record of some size.
    DirectoryReader* reader = new (std::nothrow) DirectoryReader;
    DirectoryEntry* entry = new (std::nothrow) DirectoryEntry;
    // Both objects are freed on every return, even when only one allocation succeeded.
    struct Release {
        DirectoryReader* reader;
        DirectoryEntry* entry;
        ~Release() {
            delete reader;
            delete entry;
        }
    } release{reader, entry};
    if (reader == nullptr || entry == nullptr) {
        if (qverr::raise(status, qvploma::kMemoryFull, "qvplomaerr_memoryFull", QVERR_SOURCE_LOCATION())) {
            status.rootWriter().enterObject("qvxlator_debug").writeString("qvxlator", "failed to allocate memory");
        }
        return;
    }
    if (reader->open(folder) != 0) {
        // errno is saved at once, before the status calls below can change it.
        const int error = errno;
        if (qverr::raise(status, qvploma::kResourceNotFound, "qvplomaerr_resourceNotFound",
                         QVERR_SOURCE_LOCATION())) {
            qvhostq::writeErrnoInternalError(status.rootWriter(), error)
                .enterObject("qvxlator_debug")
                .writeString("debug", "open dir failed")
                .writeString("path", folder);
        }
        return;
    }
    while (reader->hasEntry()) {
        if (reader->read(*entry) != 0) {
            const int error = errno;
            if (qverr::raise(status, qvploma::kResourceNotFound, "qvplomaerr_resourceNotFound",
                             QVERR_SOURCE_LOCATION())) {
                qvhostq::writeErrnoInternalError(status.rootWriter(), error)
                    .enterObject("qvxlator_debug")
                    .writeString("qvxlator", "get file info failed")
                    .writeString("path", folder);
            }
            return;
        }
        if (entry->isRegularFile &&
            (std::strcmp(entry->extension, "txt") == 0 || std::strcmp(entry->extension, "err") == 0)) {
            parseExplanationFile(entry->fullPath.c_str(), code, out, status);
            // A non-empty out means the first file holding a description wins, and later files are
            // not read.
            if (status.isError() || !out.empty()) {
                return;
            }
        }
        // After a failed next the reader is closed; the search ends with the status untouched and
        // out empty.
        if (reader->next() != 0) {
            return;  // a listing that cannot go on ends quietly
        }
    }
}

}  // namespace qvxlator
