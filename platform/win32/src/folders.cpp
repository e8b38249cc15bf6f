// Folders, attributes, deletion and file searches.
#include "platform/win32/layer/file.h"
#include "platform/win32/layer/root.h"
#include "platform/win32/layer/utf.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qvplatform;

namespace {

// Maps one lstat result to a single Windows attribute value. A link gives REPARSE_POINT, plus
// DIRECTORY when its target is a folder. A folder gives DIRECTORY. Any other non-regular file
// gives DEVICE. A regular file is READONLY only when no write bit for owner, group or others is
// set: mode 0444 gives READONLY and 0644 gives NORMAL, whatever the caller's own rights are.
DWORD attributesOf(const struct stat& st, bool targetIsDirectory) {
    if (S_ISLNK(st.st_mode)) {
        return FILE_ATTRIBUTE_REPARSE_POINT | (targetIsDirectory ? FILE_ATTRIBUTE_DIRECTORY : 0);
    }
    if (S_ISDIR(st.st_mode)) {
        return FILE_ATTRIBUTE_DIRECTORY;
    }
    if (!S_ISREG(st.st_mode)) {
        return FILE_ATTRIBUTE_DEVICE;  // sockets, FIFOs and devices are no files for Windows callers
    }
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        return FILE_ATTRIBUTE_READONLY;
    }
    return FILE_ATTRIBUTE_NORMAL;
}

// Attributes of a host path without following a final symbolic link; INVALID_FILE_ATTRIBUTES
// with the last error set when it cannot be read.
DWORD attributesOfPath(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return fail(win32ErrorForPath(errno, path), INVALID_FILE_ATTRIBUTES);
    }
    bool targetIsDirectory = false;
    if (S_ISLNK(st.st_mode)) {
        struct stat target {};
        // stat follows the link, so a dangling link or an unreadable target leaves
        // targetIsDirectory false and yields REPARSE_POINT alone.
        targetIsDirectory = ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    }
    return attributesOf(st, targetIsDirectory);
}

// An empty path reports ERROR_PATH_NOT_FOUND before any host call. The 0777 mode is still narrowed
// by the process umask.
BOOL createDirectory(const std::string& windowsPath) {
    if (windowsPath.empty()) {
        return fail(ERROR_PATH_NOT_FOUND, FALSE);
    }
    const std::string path = hostPath(windowsPath);
    if (::mkdir(path.c_str(), 0777) != 0) {
        // EEXIST becomes ERROR_ALREADY_EXISTS whether the existing entry is a folder or a file.
        if (errno == EEXIST) {
            return fail(ERROR_ALREADY_EXISTS, FALSE);
        }
        // ENOENT means a parent folder is missing, which Windows reports as a path error rather
        // than a file error.
        return fail(errno == ENOENT ? static_cast<DWORD>(ERROR_PATH_NOT_FOUND) : win32ErrorForPath(errno, path), FALSE);
    }
    ::SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL removeDirectory(const std::string& windowsPath) {
    if (windowsPath.empty()) {
        return fail(ERROR_PATH_NOT_FOUND, FALSE);
    }
    const std::string path = hostPath(windowsPath);
    if (::rmdir(path.c_str()) != 0) {
        if (errno == ENOTDIR) {
            struct stat st {};
            // The last component is a file (ERROR_DIRECTORY) or a folder on the way is (path error).
            const bool lastIsFile = ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
            // For example, rmdir of "a/file.txt" where file.txt is a regular file gives
            // ERROR_DIRECTORY, while "a/file.txt/b" gives ERROR_PATH_NOT_FOUND.
            return fail(lastIsFile ? static_cast<DWORD>(ERROR_DIRECTORY) : static_cast<DWORD>(ERROR_PATH_NOT_FOUND),
                        FALSE);
        }
        return fail(win32ErrorForPath(errno, path), FALSE);
    }
    return TRUE;
}

// lstat makes a symbolic link itself the thing deleted, never its target. A folder is refused with
// ERROR_ACCESS_DENIED, as DeleteFile does not remove folders.
BOOL deleteFile(const std::string& windowsPath) {
    if (windowsPath.empty()) {
        return fail(ERROR_PATH_NOT_FOUND, FALSE);
    }
    const std::string path = hostPath(windowsPath);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return fail(win32ErrorForPath(errno, path), FALSE);
    }
    if (S_ISDIR(st.st_mode)) {
        return fail(ERROR_ACCESS_DENIED, FALSE);
    }
    // The open-file check uses the device and inode from lstat rather than the path. A refusal
    // becomes ERROR_SHARING_VIOLATION and nothing is unlinked.
    if (!openFilesAllowDelete(st.st_dev, st.st_ino)) {
        return fail(ERROR_SHARING_VIOLATION, FALSE);
    }
    if (::unlink(path.c_str()) != 0) {
        return fail(win32ErrorForPath(errno, path), FALSE);
    }
    return TRUE;
}

// --- File search -----------------------------------------------------------------------------

char16_t foldCase(char16_t c) {
    // Only ASCII letters are folded. Every other UTF-16 unit must match exactly.
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

// Windows wildcard match: '*' any run of characters, '?' one character, letters without regard
// to case. "*.*" matches every name, including names without a dot.
bool wildcardMatch(const std::u16string& pattern, const std::u16string& name) {
    // These two whole patterns match at once. A pattern such as "a*.*" takes the general path and
    // needs a literal dot in the name.
    if (pattern == u"*.*" || pattern == u"*") {
        return true;
    }
    // Greedy match that remembers only the last '*' seen (starP) and the name position it started
    // at (starN), so a mismatch retries from there with the star taking one more character.
    size_t p = 0;
    size_t n = 0;
    size_t starP = std::u16string::npos;
    size_t starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == u'?' || foldCase(pattern[p]) == foldCase(name[n]))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == u'*') {
            starP = p++;
            starN = n;
        } else if (starP != std::u16string::npos) {
            p = starP + 1;
            // Trace "a*c" against "abc": 'a' matches; '*' sets starP=1 and starN=1; 'c' fails on
            // 'b', so the code backtracks to p=2 and n=2; 'c' matches and the result is true.
            n = ++starN;
        } else {
            return false;
        }
    }
    // Stars left at the end of the pattern match the empty rest of the name.
    while (p < pattern.size() && pattern[p] == u'*') {
        ++p;
    }
    return p == pattern.size();
}

// Snapshot of one directory entry taken while listing. Later findNext calls return it unchanged
// even if the file changes.
struct FoundEntry {
    std::string name;  // UTF-8
    DWORD attributes;
    uint64_t size;
    FILETIME accessed;
    FILETIME written;
};

// State behind a find handle. entries is filled once by findFirst, and next is the index of the
// entry the following findNext returns.
class FindObject : public KernelObject {
public:
    const char* kind() const override {
        return "find";
    }
    bool waitable() const override {
        return false;
    }
    std::vector<FoundEntry> entries;
    size_t next = 0;
    // Serialises findNext calls on the same handle so two threads never return the same entry.
    std::mutex lock;
};

// ASCII upper-casing gives a case-insensitive order. Tied keys fall back to byte order, so "B.TXT"
// sorts before "b.txt" and the result is deterministic.
std::string sortKey(const std::string& name) {
    std::string key = name;
    for (char& c : key) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return key;
}

// Lists the matches of a search pattern; the last error tells why there are none.
bool listMatches(const std::string& windowsPattern, std::vector<FoundEntry>& out) {
    // Splits at the last '\\' or '/'. For "C:\\dir\\*.txt", folder is "C:\\dir\\" with its
    // separator kept and pattern is "*.txt".
    const size_t sep = windowsPattern.find_last_of("\\/");
    std::string folder;
    std::string pattern;
    if (sep == std::string::npos) {
        folder = ".";
        pattern = windowsPattern;
    } else {
        folder = windowsPattern.substr(0, sep + 1);
        pattern = windowsPattern.substr(sep + 1);
    }
    // A pattern with no separator lists the host's current directory, with "." passed through
    // unmapped.
    const std::string hostFolder = folder == "." ? folder : hostPath(folder);
    DIR* dir = ::opendir(hostFolder.c_str());
    if (dir == nullptr) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return fail(ERROR_PATH_NOT_FOUND, false);
        }
        return fail(win32ErrorFromErrno(errno), false);
    }
    // Checked after opendir, so a missing folder still reports ERROR_PATH_NOT_FOUND. A trailing
    // separator, which leaves an empty pattern, reports ERROR_FILE_NOT_FOUND.
    if (pattern.empty()) {
        ::closedir(dir);
        return fail(ERROR_FILE_NOT_FOUND, false);
    }
    const std::u16string widePattern = toUtf16(pattern);
    const int dirFd = ::dirfd(dir);
    for (;;) {
        errno = 0;
        struct dirent* e = ::readdir(dir);
        if (e == nullptr) {
            break;
        }
        const std::string name = e->d_name;
        if (!wildcardMatch(widePattern, toUtf16(name))) {
            continue;
        }
        struct stat st {};
        // fstatat relative to the open directory avoids building a host path per entry.
        // AT_SYMLINK_NOFOLLOW describes links themselves.
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;  // removed while listing
        }
        bool targetIsDirectory = false;
        if (S_ISLNK(st.st_mode)) {
            struct stat target {};
            targetIsDirectory = ::fstatat(dirFd, name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode);
        }
        FoundEntry entry;
        entry.name = name;
        entry.attributes = attributesOf(st, targetIsDirectory);
        // Only regular files report a size; folders, links and devices report 0.
        entry.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
        entry.accessed = toFileTime(st.st_atim);
        entry.written = toFileTime(st.st_mtim);
        out.push_back(std::move(entry));
    }
    ::closedir(dir);
    // "." and ".." come first in that order, as readdir returns them too, and every other name
    // follows in key order.
    auto rank = [](const std::string& n) { return n == "." ? 0 : (n == ".." ? 1 : 2); };
    std::sort(out.begin(), out.end(), [&](const FoundEntry& a, const FoundEntry& b) {
        if (rank(a.name) != rank(b.name)) {
            return rank(a.name) < rank(b.name);
        }
        const std::string ka = sortKey(a.name);
        const std::string kb = sortKey(b.name);
        return ka != kb ? ka < kb : a.name < b.name;
    });
    if (out.empty()) {
        return fail(ERROR_FILE_NOT_FOUND, false);
    }
    return true;
}

template <class Char, size_t N>
void copyName(const std::basic_string<Char>& name, Char (&target)[N]) {
    // Copies at most N-1 characters and always terminates. With a 260-element cFileName, a
    // 300-character name keeps its first 259.
    const size_t n = std::min(name.size(), N - 1);
    std::copy(name.begin(), name.begin() + static_cast<long>(n), target);
    target[n] = 0;
}

template <class Data>
void fillCommon(const FoundEntry& e, Data* data) {
    // Zeroing leaves every field not set below, such as the alternate name, empty.
    std::memset(data, 0, sizeof *data);
    data->dwFileAttributes = e.attributes;
    // Creation time is reported as the modification time.
    data->ftCreationTime = e.written;
    data->ftLastAccessTime = e.accessed;
    data->ftLastWriteTime = e.written;
    data->nFileSizeHigh = static_cast<DWORD>(e.size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(e.size);
}

void fill(const FoundEntry& e, LPWIN32_FIND_DATAW data) {
    fillCommon(e, data);
    // The wide form converts the UTF-8 name to UTF-16. The ANSI form copies the UTF-8 bytes
    // unchanged.
    copyName(toUtf16(e.name), data->cFileName);
}

void fill(const FoundEntry& e, LPWIN32_FIND_DATAA data) {
    fillCommon(e, data);
    copyName(e.name, data->cFileName);
}

template <class Data>
HANDLE findFirst(const std::string& pattern, Data* data) {
    // A null buffer is refused before the folder is read.
    if (data == nullptr) {
        return fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    }
    auto find = std::make_shared<FindObject>();
    // listMatches has already set the last error, so it is returned unchanged.
    if (!listMatches(pattern, find->entries)) {
        return INVALID_HANDLE_VALUE;
    }
    // entries is not empty here, because listMatches fails on an empty result.
    fill(find->entries[0], data);
    find->next = 1;
    // The object is filled before insertion, so no other thread can reach it while next is set
    // without the lock.
    HANDLE h = insertHandle(find);
    ::SetLastError(ERROR_SUCCESS);
    return h;
}

template <class Data>
BOOL findNext(HANDLE handle, Data* data) {
    auto find = lookupHandleAs<FindObject>(handle);
    // Any handle that does not resolve to a find object gives ERROR_INVALID_HANDLE.
    if (!find) {
        return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    if (data == nullptr) {
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    std::lock_guard<std::mutex> g(find->lock);
    if (find->next >= find->entries.size()) {
        // Once the entries are used up, every further call keeps failing with ERROR_NO_MORE_FILES.
        return fail(ERROR_NO_MORE_FILES, FALSE);
    }
    fill(find->entries[find->next++], data);
    return TRUE;
}

}  // namespace

BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES) {
    // The security attributes are ignored.
    return createDirectory(toUtf8(pathName));
}

BOOL CreateDirectoryA(LPCSTR pathName, LPSECURITY_ATTRIBUTES) {
    // A null name becomes an empty string, which createDirectory reports as ERROR_PATH_NOT_FOUND.
    return createDirectory(pathName == nullptr ? std::string() : std::string(pathName));
}

BOOL RemoveDirectoryW(LPCWSTR pathName) {
    return removeDirectory(toUtf8(pathName));
}

BOOL RemoveDirectoryA(LPCSTR pathName) {
    return removeDirectory(pathName == nullptr ? std::string() : std::string(pathName));
}

DWORD GetFileAttributesW(LPCWSTR fileName) {
    const std::string name = toUtf8(fileName);
    if (name.empty()) {
        return fail(ERROR_PATH_NOT_FOUND, INVALID_FILE_ATTRIBUTES);
    }
    return attributesOfPath(hostPath(name));
}

DWORD GetFileAttributesA(LPCSTR fileName) {
    if (fileName == nullptr || *fileName == 0) {
        return fail(ERROR_PATH_NOT_FOUND, INVALID_FILE_ATTRIBUTES);
    }
    return attributesOfPath(hostPath(fileName));
}

BOOL DeleteFileW(LPCWSTR fileName) {
    return deleteFile(toUtf8(fileName));
}

BOOL DeleteFileA(LPCSTR fileName) {
    return deleteFile(fileName == nullptr ? std::string() : std::string(fileName));
}

HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData) {
    return findFirst(toUtf8(fileName), findData);
}

HANDLE FindFirstFileA(LPCSTR fileName, LPWIN32_FIND_DATAA findData) {
    return findFirst(fileName == nullptr ? std::string() : std::string(fileName), findData);
}

BOOL FindNextFileW(HANDLE findFile, LPWIN32_FIND_DATAW findData) {
    return findNext(findFile, findData);
}

BOOL FindNextFileA(HANDLE findFile, LPWIN32_FIND_DATAA findData) {
    return findNext(findFile, findData);
}

BOOL FindClose(HANDLE findFile) {
    // The kind is checked first, so passing another kind of handle fails without removing it.
    if (!lookupHandleAs<FindObject>(findFile) || !removeHandle(findFile)) {
        return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    return TRUE;
}
