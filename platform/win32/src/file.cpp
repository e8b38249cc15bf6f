// Files: CreateFile, reads and writes, file pointer and size, sharing modes and locks.
//
// Locks are open-file-description locks (F_OFD_SETLK / F_OFD_SETLKW): they belong to the
// descriptor a handle owns, so two handles of one process conflict like two processes do, and
// closing the last handle of a file releases them. Each handle keeps the list of ranges it holds,
// which gives the Windows rules that the kernel's locks do not have on their own: unlocking needs
// the exact range of a held lock, and a shared lock taken over a range the handle holds exclusively
// stays when the exclusive one is released.
#include "platform/win32/layer/descriptors.h"
#include "platform/win32/layer/file.h"
#include "platform/win32/layer/root.h"
#include "platform/win32/layer/utf.h"
#include "platform/win32/win32_pipe.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <map>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qvplatform {

// --- Errors ----------------------------------------------------------------------------------

DWORD win32ErrorFromErrno(int error) {
    // Any errno not listed here becomes ERROR_INVALID_FUNCTION, and 0 becomes ERROR_SUCCESS.
    // Several errnos fold into one code: EISDIR and ELOOP both give ERROR_ACCESS_DENIED, so a
    // symbolic link refused by openWithoutLinks reports access denied rather than a missing file.
    switch (error) {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ELOOP:
    case ETXTBSY:
        return ERROR_ACCESS_DENIED;
    case EROFS:
        return ERROR_WRITE_PROTECT;
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
    case ENOLCK:
        return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case EFBIG:
        return ERROR_FILE_TOO_LARGE;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    // A non-waiting F_OFD_SETLK that meets a conflicting lock fails with EAGAIN, which is why it
    // maps to a lock violation.
    case EAGAIN:
        return ERROR_LOCK_VIOLATION;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case ENOSYS:
    case EOPNOTSUPP:
        return ERROR_NOT_SUPPORTED;
    case EPIPE:
        return ERROR_BROKEN_PIPE;
    default:
        return ERROR_INVALID_FUNCTION;
    }
}

DWORD win32ErrorForPath(int error, const std::string& hostPath) {
    // Only ENOENT is refined: Windows tells a missing file apart from a missing folder on the way
    // to it.
    if (error != ENOENT) {
        return win32ErrorFromErrno(error);
    }
    std::string path = hostPath;
    // Trailing slashes are stripped first, so "/a/b/" looks for the parent "/a" and not "/a/b". A
    // lone "/" is kept.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ERROR_FILE_NOT_FOUND;  // relative name in the current folder, which exists
    }
    // "/x" gives the parent "/", and "/a/b/c" gives "/a/b".
    const std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
    struct stat st {};
    // The parent is checked with stat, which follows links. A parent that is missing or is not a
    // folder gives ERROR_PATH_NOT_FOUND.
    if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return ERROR_PATH_NOT_FOUND;
    }
    return ERROR_FILE_NOT_FOUND;
}

// Converts a Unix time to FILETIME ticks of 100 ns. A time of 0 s and 0 ns gives exactly
// kEpochDifference, and times before 1601 clamp to 0.
FILETIME toFileTime(const struct timespec& time) {
    // 100 ns intervals between 1601-01-01 and 1970-01-01.
    constexpr int64_t kEpochDifference = 116444736000000000LL;
    // Nanoseconds below 100 are dropped: 1 s and 250 ns give 10000002 ticks plus the epoch
    // difference.
    const int64_t ticks = static_cast<int64_t>(time.tv_sec) * 10000000LL + time.tv_nsec / 100 + kEpochDifference;
    const uint64_t value = ticks < 0 ? 0 : static_cast<uint64_t>(ticks);
    FILETIME ft;
    // FILETIME stores the 64-bit tick count as two 32-bit halves, low half first.
    ft.dwLowDateTime = static_cast<DWORD>(value);
    ft.dwHighDateTime = static_cast<DWORD>(value >> 32);
    return ft;
}

bool isPipeName(const std::string& name) {
    // Nine characters is the length of the prefix itself, so a bare prefix with no pipe name after
    // it still counts as a pipe name.
    if (name.size() < 9) {
        return false;
    }
    // Either slash is accepted at each separator, and "pipe" matches in any letter case.
    auto sep = [](char c) { return c == '\\' || c == '/'; };
    auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
    return sep(name[0]) && sep(name[1]) && name[2] == '.' && sep(name[3]) && lower(name[4]) == 'p' &&
           lower(name[5]) == 'i' && lower(name[6]) == 'p' && lower(name[7]) == 'e' && sep(name[8]);
}

// A weak definition: a strong openPipeClient linked elsewhere replaces it. Without one, every pipe
// name fails with ERROR_FILE_NOT_FOUND.
__attribute__((weak)) HANDLE openPipeClient(const std::string&, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD,
                                            DWORD) {
    return fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
}

// Base defaults: an IoObject is not waitable.
bool IoObject::waitable() const {
    return false;
}

// Flushing succeeds doing nothing unless a subclass overrides it, as FileObject does below.
BOOL IoObject::flushFileBuffers() {
    return TRUE;
}

// --- Sharing modes ---------------------------------------------------------------------------

struct FileObject::ShareEntry {
    // Device and inode form the table key. access holds the layer bits (kRead, kWrite, kDelete),
    // and share holds the caller's FILE_SHARE_* mode.
    dev_t device;
    ino_t inode;
    DWORD access;
    DWORD share;
};

namespace {

// Allocated and never destroyed, so the lock stays usable however late a FileObject is destroyed,
// even during static destruction.
std::mutex& shareLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}

using ShareKey = std::pair<dev_t, ino_t>;
// Keyed by device and inode, so all open handles to one file share one group of entries, whatever
// path opened them. Each entry points into the ShareEntry its FileObject owns.
std::multimap<ShareKey, FileObject::ShareEntry*>& shareTable() {
    static auto* table = new std::multimap<ShareKey, FileObject::ShareEntry*>;
    return *table;
}

// Checks both ways: a conflict exists when either side wants a right that the other side's share
// mode leaves out. For example, an existing handle with kRead and share FILE_SHARE_READ refuses a
// new kWrite open, because the existing share mode lacks FILE_SHARE_WRITE.
bool conflicts(DWORD access, DWORD share, const FileObject::ShareEntry& other) {
    auto missing = [](DWORD rights, DWORD right, DWORD shareMode, DWORD shareBit) {
        return (rights & right) != 0 && (shareMode & shareBit) == 0;
    };
    return missing(access, FileObject::kRead, other.share, FILE_SHARE_READ) ||
           missing(access, FileObject::kWrite, other.share, FILE_SHARE_WRITE) ||
           missing(access, FileObject::kDelete, other.share, FILE_SHARE_DELETE) ||
           missing(other.access, FileObject::kRead, share, FILE_SHARE_READ) ||
           missing(other.access, FileObject::kWrite, share, FILE_SHARE_WRITE) ||
           missing(other.access, FileObject::kDelete, share, FILE_SHARE_DELETE);
}

// GENERIC_EXECUTE counts as read and FILE_APPEND_DATA counts as write. A mask with none of the
// listed bits, such as attribute rights alone, gives 0, and openFile then opens the file
// read-only.
DWORD layerAccess(DWORD desired) {
    DWORD access = 0;
    if (desired & (GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE | FILE_READ_DATA)) {
        access |= FileObject::kRead;
    }
    if (desired & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) {
        access |= FileObject::kWrite;
    }
    if (desired & (DELETE | GENERIC_ALL)) {
        access |= FileObject::kDelete;
    }
    return access;
}

// Lets a failure path close the descriptor and return -1 in one statement.
int closeKeepingErrno(int fd) {
    closeDescriptor(fd);
    return -1;
}

// open() that follows no symbolic link anywhere in the path: a link planted in place of a folder
// on the way is refused (ELOOP) like one in place of the file. Where the kernel lacks openat2,
// only a link in the last component is refused.
int openWithoutLinks(const std::string& path, int flags, mode_t mode) {
#ifdef SYS_openat2
    // Once set, every later call skips openat2 and goes straight to open(). Relaxed ordering is
    // enough because the flag is only a hint: a race just lets more than one thread try openat2.
    static std::atomic<bool> unsupported{false};
    if (!unsupported.load(std::memory_order_relaxed)) {
        struct open_how how {};
        how.flags = static_cast<uint64_t>(flags);
        // openat2 rejects a nonzero mode unless O_CREAT is given, so the mode is passed only with
        // O_CREAT.
        how.mode = (flags & O_CREAT) != 0 ? mode : 0;
        how.resolve = RESOLVE_NO_SYMLINKS;
        const int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
        // Success, or a real error such as ELOOP for a link on the path, is returned unchanged.
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) {
            return fd;
        }
        // ENOSYS: an older kernel. EPERM: a system-call filter that refuses openat2 (which itself
        // gives EPERM only where open does too), seen when the plain open succeeds.
        const bool filtered = errno == EPERM;
        const int plain = ::open(path.c_str(), flags, mode);
        // If openat2 gave EPERM and the plain open also fails, the EPERM may be genuine, so the
        // flag stays unset and openat2 is tried again next time. If the plain open succeeds, the
        // EPERM came from a filter.
        if (!filtered || plain >= 0) {
            unsupported.store(true, std::memory_order_relaxed);
        }
        return plain;
    }
#endif
    return ::open(path.c_str(), flags, mode);
}

// Opens without following a symbolic link and without blocking on a FIFO someone planted; the
// descriptor is blocking afterwards.
int openNoFollow(const std::string& path, int flags, bool& isDirectory) {
    // EINTR is retried. O_NONBLOCK keeps the open from waiting for a writer on a FIFO. O_NOFOLLOW
    // still refuses a link in the last component where openat2 is unavailable.
    const int fd = keepDescriptor([&] {
        int opened;
        do {
            opened = openWithoutLinks(path, flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
        } while (opened < 0 && errno == EINTR);
        return opened;
    });
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return closeKeepingErrno(fd);
    }
    // Only regular files and folders are allowed through: FIFOs, devices and sockets are closed
    // and reported as EACCES, which maps to ERROR_ACCESS_DENIED.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        closeDescriptor(fd);
        errno = EACCES;
        return -1;
    }
    isDirectory = S_ISDIR(st.st_mode);
    // If F_GETFL fails, the descriptor is left non-blocking.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) {
        ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
    return fd;
}

}  // namespace

// Returns true only if every open handle on the file includes FILE_SHARE_DELETE. A file with no
// open handle gives true.
bool openFilesAllowDelete(dev_t device, ino_t inode) {
    std::lock_guard<std::mutex> g(shareLock());
    auto range = shareTable().equal_range(ShareKey(device, inode));
    for (auto it = range.first; it != range.second; ++it) {
        if ((it->second->share & FILE_SHARE_DELETE) == 0) {
            return false;
        }
    }
    return true;
}

std::shared_ptr<FileObject> openFile(const OpenRequest& request, DWORD& error, bool& existed) {
    existed = false;
    // createFile passes an empty host path for an empty name, which ends here as
    // ERROR_PATH_NOT_FOUND.
    if (request.hostPath.empty()) {
        error = ERROR_PATH_NOT_FOUND;
        return nullptr;
    }
    const DWORD access = layerAccess(request.desiredAccess);
    // A handle with neither read nor write rights is still opened O_RDONLY, so it has a descriptor
    // for fstat and sharing.
    int accessFlags = O_RDONLY;
    bool readWriteFallback = false;
    if ((access & FileObject::kWrite) && (access & FileObject::kRead)) {
        accessFlags = O_RDWR;
    } else if (access & FileObject::kWrite) {
        // Opened for reading too when allowed, so that shared (read) locks work on write handles.
        accessFlags = O_RDWR;
        // Records that a write-only request was widened, so the open can be retried write-only if
        // read permission is missing.
        readWriteFallback = true;
    }
    if (request.append) {
        accessFlags |= O_APPEND;
    }
    // create is never passed to open as O_CREAT by itself. The loop adds O_CREAT only together
    // with O_EXCL, so a successful open tells exactly whether this call created the file.
    bool create = false;
    bool exclusive = false;
    bool truncate = false;
    // CREATE_NEW creates exclusively. CREATE_ALWAYS creates or truncates. OPEN_ALWAYS creates when
    // the file is missing. TRUNCATE_EXISTING needs write access.
    switch (request.creationDisposition) {
    case CREATE_NEW:
        create = exclusive = true;
        break;
    case CREATE_ALWAYS:
        create = truncate = true;
        break;
    case OPEN_EXISTING:
        break;
    case OPEN_ALWAYS:
        create = true;
        break;
    case TRUNCATE_EXISTING:
        if ((access & FileObject::kWrite) == 0) {
            error = ERROR_INVALID_PARAMETER;
            return nullptr;
        }
        truncate = true;
        break;
    default:
        error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }

    int fd = -1;
    bool isDirectory = false;
    // The loop settles races with other processes creating or removing the file. For OPEN_ALWAYS
    // on a missing file: attempt 0 gets ENOENT and switches to O_EXCL. Attempt 1 creates the file,
    // or gets EEXIST if someone else created it first, in which case attempt 2 opens the existing
    // file.
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        const int flags = accessFlags | (exclusive ? O_CREAT | O_EXCL : 0);
        fd = openNoFollow(request.hostPath, flags, isDirectory);
        // After the read-write open is refused, the write-only retry uses the same creation flags,
        // and readWriteFallback is cleared so the retry happens at most once.
        if (fd < 0 && readWriteFallback && (errno == EACCES || errno == EROFS)) {
            readWriteFallback = false;
            accessFlags = (accessFlags & ~O_RDWR) | O_WRONLY;
            fd = openNoFollow(request.hostPath, accessFlags | (exclusive ? O_CREAT | O_EXCL : 0), isDirectory);
        }
        if (fd >= 0) {
            // With O_EXCL set, success means this call made the file, so existed is false.
            existed = !exclusive;
            break;
        }
        // For CREATE_NEW every failure is final, and an existing file reports ERROR_FILE_EXISTS
        // rather than ERROR_ALREADY_EXISTS.
        if (request.creationDisposition == CREATE_NEW) {
            error = errno == EEXIST ? ERROR_FILE_EXISTS : win32ErrorForPath(errno, request.hostPath);
            return nullptr;
        }
        if (errno == ENOENT && create && !exclusive) {
            exclusive = true;  // create it now; a racing creator makes us open the existing one
            continue;
        }
        if (errno == EEXIST && exclusive && request.creationDisposition != CREATE_NEW) {
            exclusive = false;
            continue;
        }
        error = win32ErrorForPath(errno, request.hostPath);
        return nullptr;
    }
    // Reached only when 100 attempts all lost a race.
    if (fd < 0) {
        error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    // A folder opens only with FILE_FLAG_BACKUP_SEMANTICS and never with write access.
    if (isDirectory && ((request.flags & FILE_FLAG_BACKUP_SEMANTICS) == 0 || (access & FileObject::kWrite))) {
        closeDescriptor(fd);
        error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    // Device and inode from this descriptor key the sharing table, so the check applies to the
    // file actually opened.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = win32ErrorFromErrno(errno);
        closeDescriptor(fd);
        return nullptr;
    }
    std::shared_ptr<FileObject> file;
    {
        // The check and the registration happen under one lock, so two opens cannot both pass.
        std::lock_guard<std::mutex> g(shareLock());
        auto range = shareTable().equal_range(ShareKey(st.st_dev, st.st_ino));
        for (auto it = range.first; it != range.second; ++it) {
            if (conflicts(access, request.shareMode, *it->second)) {
                closeDescriptor(fd);
                error = ERROR_SHARING_VIOLATION;
                return nullptr;
            }
        }
        // The constructor registers the new entry in shareTable under this same lock.
        file = std::make_shared<FileObject>(fd, access, request.shareMode, request.flags, request.hostPath,
                                            st.st_dev, st.st_ino);
    }
    // Truncation comes after the sharing check, so a refused open never empties the file, and a
    // file just created is already empty. If ftruncate fails, dropping `file` runs the destructor,
    // which closes the descriptor and unregisters the entry.
    if (truncate && existed && ::ftruncate(fd, 0) != 0) {
        error = win32ErrorFromErrno(errno);
        return nullptr;
    }
    error = ERROR_SUCCESS;
    return file;
}

// --- File objects ----------------------------------------------------------------------------

FileObject::FileObject(int fd, DWORD access, DWORD shareMode, DWORD flags, std::string hostPath, dev_t device,
                       ino_t inode)
    : fd_(fd), access_(access), flags_(flags), hostPath_(std::move(hostPath)), share_(new ShareEntry) {
    // The entry copies the handle's layer access and share mode, which conflicts() and
    // openFilesAllowDelete() read while holding the share lock.
    share_->device = device;
    share_->inode = inode;
    share_->access = access;
    share_->share = shareMode;
    // Objects are made only by openFile, which holds the share lock here (so that its sharing check
    // and this registration are one step).
    shareTable().emplace(ShareKey(device, inode), share_);
}

// Unregisters by pointer, not by key, because several handles on one file share a key.
FileObject::~FileObject() {
    {
        std::lock_guard<std::mutex> g(shareLock());
        auto range = shareTable().equal_range(ShareKey(share_->device, share_->inode));
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == share_) {
                shareTable().erase(it);
                break;
            }
        }
    }
    delete share_;
    // Unlinks the path the handle was opened by, before the descriptor is closed.
    if (flags_ & FILE_FLAG_DELETE_ON_CLOSE) {
        ::unlink(hostPath_.c_str());
    }
    // The locks belong to the open file description, which a copy of the descriptor in a child
    // forked at the moment it was made or closed shares: released with the close, no such copy
    // keeps them.
    closeDescriptor(fd_, locks_.empty() ? Release::nothing : Release::recordLocks);
}

const char* FileObject::kind() const {
    return "file";
}

DWORD FileObject::fileType() const {
    return FILE_TYPE_DISK;
}

namespace {

// Joins the two 32-bit halves of the OVERLAPPED offset into one 64-bit offset.
uint64_t overlappedOffset(const OVERLAPPED* ov) {
    return (static_cast<uint64_t>(ov->OffsetHigh) << 32) | ov->Offset;
}

// Internal 0 is a success status and InternalHigh carries the byte count. The last error is saved
// and restored so that signalling the event cannot change what the caller sees.
void completeOverlapped(LPOVERLAPPED ov, DWORD bytes) {
    ov->Internal = 0;
    ov->InternalHigh = bytes;
    if (ov->hEvent != nullptr) {
        const DWORD saved = ::GetLastError();
        ::SetEvent(ov->hEvent);
        ::SetLastError(saved);
    }
}

}  // namespace

// Loops until the buffer is full or end of file, so a short read is retried. With an OVERLAPPED it
// uses pread at the given offset; without one it reads at the file pointer.
BOOL FileObject::readFile(LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED ov) {
    if (bytesRead != nullptr) {
        *bytesRead = 0;
    }
    if ((access_ & kRead) == 0) {
        return fail(ERROR_ACCESS_DENIED, FALSE);
    }
    // A null buffer is refused only when bytes are asked for; a zero-byte read with a null buffer
    // succeeds.
    if (buffer == nullptr && bytesToRead > 0) {
        return fail(ERROR_NOACCESS, FALSE);
    }
    // A handle for which isOverlapped() is true must be given an OVERLAPPED.
    if (ov == nullptr && isOverlapped()) {
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    char* out = static_cast<char*>(buffer);
    size_t done = 0;
    const uint64_t start = ov != nullptr ? overlappedOffset(ov) : 0;
    while (done < bytesToRead) {
        ssize_t n = ov != nullptr ? ::pread(fd_, out + done, bytesToRead - done, static_cast<off_t>(start + done))
                                  : ::read(fd_, out + done, bytesToRead - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // Reading a folder handle gives EISDIR, which reports ERROR_INVALID_FUNCTION here
            // instead of the access denied the table would give.
            return fail(errno == EISDIR ? ERROR_INVALID_FUNCTION : win32ErrorFromErrno(errno), FALSE);
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (bytesRead != nullptr) {
        *bytesRead = static_cast<DWORD>(done);
    }
    if (ov != nullptr) {
        // Only a read with an offset fails at end of file. For a 10-byte file, 4 bytes at offset
        // 10 gives ERROR_HANDLE_EOF in both Internal and the last error, while 4 bytes at offset 8
        // succeeds with 2. Without an OVERLAPPED, a read at end of file succeeds with 0 bytes.
        if (done == 0 && bytesToRead > 0) {
            ov->Internal = ERROR_HANDLE_EOF;
            ov->InternalHigh = 0;
            return fail(ERROR_HANDLE_EOF, FALSE);
        }
        // For a handle where isOverlapped() is false, a positioned read also leaves the file
        // pointer just past the bytes read.
        if (!isOverlapped()) {
            ::lseek(fd_, static_cast<off_t>(start + done), SEEK_SET);
        }
        completeOverlapped(ov, static_cast<DWORD>(done));
    }
    return TRUE;
}

// Mirrors readFile: pwrite at the OVERLAPPED offset or write at the file pointer, looping until
// every byte is written.
BOOL FileObject::writeFile(LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED ov) {
    if (bytesWritten != nullptr) {
        *bytesWritten = 0;
    }
    if ((access_ & kWrite) == 0) {
        return fail(ERROR_ACCESS_DENIED, FALSE);
    }
    if (buffer == nullptr && bytesToWrite > 0) {
        return fail(ERROR_NOACCESS, FALSE);
    }
    if (ov == nullptr && isOverlapped()) {
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    const char* in = static_cast<const char*>(buffer);
    size_t done = 0;
    uint64_t start = 0;
    if (ov != nullptr) {
        start = overlappedOffset(ov);
        if (ov->Offset == 0xFFFFFFFFu && ov->OffsetHigh == 0xFFFFFFFFu) {
            struct stat st {};  // "write at the end of the file"
            if (::fstat(fd_, &st) != 0) {
                return fail(win32ErrorFromErrno(errno), FALSE);
            }
            start = static_cast<uint64_t>(st.st_size);
        }
        // off_t cannot hold offsets above LLONG_MAX, so those are refused before any write.
        if (start > static_cast<uint64_t>(LLONG_MAX)) {
            return fail(ERROR_INVALID_PARAMETER, FALSE);
        }
    }
    while (done < bytesToWrite) {
        ssize_t n = ov != nullptr ? ::pwrite(fd_, in + done, bytesToWrite - done, static_cast<off_t>(start + done))
                                  : ::write(fd_, in + done, bytesToWrite - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // On a failure, the bytes written so far are still reported.
            if (bytesWritten != nullptr) {
                *bytesWritten = static_cast<DWORD>(done);
            }
            return fail(win32ErrorFromErrno(errno), FALSE);
        }
        done += static_cast<size_t>(n);
    }
    if (bytesWritten != nullptr) {
        *bytesWritten = static_cast<DWORD>(done);
    }
    if (ov != nullptr) {
        // For a handle where isOverlapped() is false, a positioned write moves the file pointer
        // past the written bytes.
        if (!isOverlapped()) {
            ::lseek(fd_, static_cast<off_t>(start + done), SEEK_SET);
        }
        completeOverlapped(ov, static_cast<DWORD>(done));
    }
    return TRUE;
}

// Needs write access. An fsync refused with EINVAL (an object that does not support it) or EROFS
// counts as success.
BOOL FileObject::flushFileBuffers() {
    if ((access_ & kWrite) == 0) {
        return fail(ERROR_ACCESS_DENIED, FALSE);
    }
    if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) {
        return fail(win32ErrorFromErrno(errno), FALSE);
    }
    return TRUE;
}

// --- Locks -----------------------------------------------------------------------------------

namespace {

// Ranges are half-open: [0,10) and [10,20) do not overlap.
bool overlaps(const LockRange& r, uint64_t start, uint64_t end) {
    return r.start < end && start < r.end;
}

// The kernel's byte range for [start, end): offsets beyond the largest off_t are clamped, and a
// range reaching past it runs to the end of every file (length 0).
void toKernelRange(uint64_t start, uint64_t end, struct flock& fl) {
    constexpr uint64_t kMax = static_cast<uint64_t>(LLONG_MAX);
    const uint64_t s = std::min(start, kMax);
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(s);
    // Start 5 and end 15 give l_start 5 and l_len 10. An end of UINT64_MAX gives l_len 0, which
    // locks to the end however large the file grows.
    fl.l_len = end >= kMax ? 0 : static_cast<off_t>(end - s);
}

}  // namespace

// An empty range asks nothing of the kernel and returns 0. Otherwise it returns 0 or the errno of
// the fcntl call.
int FileObject::applyLock(uint64_t start, uint64_t end, short type, bool wait) {
    if (start >= end) {
        return 0;
    }
    struct flock fl {};
    fl.l_type = type;
    // Open-file-description locks require l_pid to be 0.
    fl.l_pid = 0;
    toKernelRange(start, end, fl);
    int r;
    // EINTR is retried, so a signal never cuts short a lock that is waiting.
    do {
        r = ::fcntl(fd_, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
    } while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : errno;
}

// Brings the kernel's lock state over [start, end) in line with the granted locks of this handle:
// exclusive where an exclusive lock covers a byte, shared where only shared ones do, none elsewhere.
// Lock mutex held. Never waits: the handle only gives up or downgrades what it holds.
void FileObject::restoreRegion(uint64_t start, uint64_t end) {
    // Cuts the region at every boundary of a granted lock inside it, then gives each piece its
    // strongest lock. For region [0,100) with a shared lock [0,50) and an exclusive one [20,30),
    // the cuts are 0,20,30,50,100, giving read [0,20), write [20,30), read [30,50) and unlocked
    // [50,100).
    std::vector<uint64_t> cuts{start, end};
    for (const LockRange& r : locks_) {
        if (r.granted && overlaps(r, start, end)) {
            if (r.start > start) {
                cuts.push_back(r.start);
            }
            if (r.end < end) {
                cuts.push_back(r.end);
            }
        }
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        short type = F_UNLCK;
        for (const LockRange& r : locks_) {
            if (r.granted && overlaps(r, cuts[i], cuts[i + 1])) {
                // An exclusive lock wins on a piece no matter which entry comes first in locks_.
                type = r.exclusive ? F_WRLCK : (type == F_WRLCK ? F_WRLCK : F_RDLCK);
            }
        }
        // Errors are ignored: the handle only lowers or keeps what it already holds, which does
        // not meet other holders.
        applyLock(cuts[i], cuts[i + 1], type, false);
    }
}

BOOL FileObject::lock(uint64_t offset, uint64_t length, bool exclusive, bool failImmediately) {
    // The end saturates instead of wrapping: offset 10 with length UINT64_MAX gives end
    // UINT64_MAX. Length 0 gives an empty range, which the kernel is never asked about but which
    // is still recorded and must be unlocked with the same offset and length.
    const uint64_t end = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
    // The pieces the kernel must lock: the whole range for an exclusive lock; for a shared one the
    // parts this handle does not already hold exclusively (a shared lock there must not downgrade).
    std::vector<std::pair<uint64_t, uint64_t>> pieces;
    {
        std::lock_guard<std::mutex> g(lockMutex_);
        for (const LockRange& r : locks_) {
            // Refused without asking the kernel when an exclusive request overlaps anything this
            // handle holds or is waiting for, or when any request overlaps a pending entry of this
            // handle. Shared locks may stack on held shared or exclusive ranges.
            if (overlaps(r, offset, end) && (exclusive || !r.granted)) {
                return fail(ERROR_LOCK_VIOLATION, FALSE);
            }
        }
        if (exclusive) {
            pieces.emplace_back(offset, end);
        } else {
            // Example: a shared request for [0,100) while holding exclusive [20,30) and [25,60).
            // The sorted pieces held are [20,30) and [25,60), so `at` goes 0, 30, 60, and the
            // kernel is asked for [0,20) and [60,100) only.
            std::vector<std::pair<uint64_t, uint64_t>> held;
            for (const LockRange& r : locks_) {
                if (r.exclusive && overlaps(r, offset, end)) {
                    held.emplace_back(std::max(r.start, offset), std::min(r.end, end));
                }
            }
            std::sort(held.begin(), held.end());
            uint64_t at = offset;
            for (const auto& h : held) {
                if (h.first > at) {
                    pieces.emplace_back(at, h.first);
                }
                at = std::max(at, h.second);
            }
            if (at < end) {
                pieces.emplace_back(at, end);
            }
        }
        // The pending entry, granted false, makes overlapping calls from other threads on this
        // handle fail at once instead of racing this one.
        locks_.push_back(LockRange{offset, end, exclusive, false});
    }
    // Waiting happens without the handle's mutex, so other threads can release what they hold.
    int error = 0;
    size_t applied = 0;
    // On failure, `applied` counts the pieces already locked, which are the only ones to undo.
    for (; applied < pieces.size(); ++applied) {
        error = applyLock(pieces[applied].first, pieces[applied].second, exclusive ? F_WRLCK : F_RDLCK,
                          !failImmediately);
        if (error != 0) {
            break;
        }
    }
    std::lock_guard<std::mutex> g(lockMutex_);
    // Entries are only appended or erased under the mutex; find ours again.
    auto it = std::find_if(locks_.begin(), locks_.end(), [&](const LockRange& r) {
        return !r.granted && r.start == offset && r.end == end && r.exclusive == exclusive;
    });
    if (error == 0) {
        it->granted = true;
        return TRUE;
    }
    // The entry is erased before restoreRegion runs, so the rebuilt state reflects only the locks
    // still held and drops whatever this attempt took.
    locks_.erase(it);
    if (applied > 0) {
        restoreRegion(pieces.front().first, pieces[applied - 1].second);
    }
    // EAGAIN and EACCES mean another open file description holds a conflicting lock.
    if (error == EAGAIN || error == EACCES) {
        return fail(ERROR_LOCK_VIOLATION, FALSE);
    }
    if (error == EBADF) {
        // A shared lock needs a readable descriptor, an exclusive one a writable descriptor.
        return fail(ERROR_ACCESS_DENIED, FALSE);
    }
    return fail(win32ErrorFromErrno(error), FALSE);
}

// Needs a granted lock with exactly this range: after locking [0,100), unlocking [0,50) gives
// ERROR_NOT_LOCKED. Pending entries never match.
BOOL FileObject::unlock(uint64_t offset, uint64_t length) {
    const uint64_t end = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
    std::lock_guard<std::mutex> g(lockMutex_);
    // An exclusive and a shared lock over one range are released exclusive first.
    auto match = locks_.end();
    for (auto it = locks_.begin(); it != locks_.end(); ++it) {
        // Picks an exclusive match whenever one exists, and otherwise the first shared match.
        if (it->granted && it->start == offset && it->end == end && (match == locks_.end() || it->exclusive)) {
            match = it;
        }
    }
    if (match == locks_.end()) {
        return fail(ERROR_NOT_LOCKED, FALSE);
    }
    locks_.erase(match);
    // Rebuilding the region lets a remaining shared lock over the same bytes turn the kernel lock
    // into a read lock instead of dropping it.
    restoreRegion(offset, end);
    return TRUE;
}

std::shared_ptr<FileObject> lookupFile(HANDLE handle) {
    return lookupHandleAs<FileObject>(handle);
}

}  // namespace qvplatform

using namespace qvplatform;

namespace {

HANDLE createFile(const std::string& name, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                  DWORD creationDisposition, DWORD flagsAndAttributes) {
    // Pipe names skip the path mapping and openFile altogether.
    if (isPipeName(name)) {
        return openPipeClient(name, desiredAccess, shareMode, attributes, creationDisposition, flagsAndAttributes);
    }
    OpenRequest request;
    // An empty name skips hostPath and is left empty, which openFile reports as
    // ERROR_PATH_NOT_FOUND.
    request.hostPath = name.empty() ? std::string() : hostPath(name);
    request.desiredAccess = desiredAccess;
    request.shareMode = shareMode;
    request.creationDisposition = creationDisposition;
    // Only the high bits are kept. openFile and FileObject test FILE_FLAG_BACKUP_SEMANTICS and
    // FILE_FLAG_DELETE_ON_CLOSE on this field.
    request.flags = flagsAndAttributes & 0xFFF00000u;
    // Append mode applies only when FILE_APPEND_DATA comes without a broader write right:
    // GENERIC_WRITE with FILE_APPEND_DATA gives an ordinary write handle.
    request.append = (desiredAccess & FILE_APPEND_DATA) != 0 &&
                     (desiredAccess & (FILE_WRITE_DATA | GENERIC_WRITE | GENERIC_ALL)) == 0;
    DWORD error = 0;
    bool existed = false;
    auto file = openFile(request, error, existed);
    if (!file) {
        return fail(error, INVALID_HANDLE_VALUE);
    }
    HANDLE h = insertHandle(file);
    // On success the last error is ERROR_ALREADY_EXISTS when CREATE_ALWAYS or OPEN_ALWAYS found
    // the file already there, and ERROR_SUCCESS otherwise. It is set after insertHandle so nothing
    // later overwrites it.
    const bool reportExisting =
        existed && (creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS);
    ::SetLastError(reportExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

std::shared_ptr<IoObject> lookupIo(HANDLE handle) {
    return lookupHandleAs<IoObject>(handle);
}

}  // namespace

// The name is converted to UTF-8 and the template handle is ignored.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE /*templateFile*/) {
    if (fileName == nullptr) {
        return fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
    }
    return createFile(toUtf8(fileName), desiredAccess, shareMode, attributes, creationDisposition,
                      flagsAndAttributes);
}

// The narrow name is passed on byte for byte, with no conversion.
HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE /*templateFile*/) {
    if (fileName == nullptr) {
        return fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
    }
    return createFile(fileName, desiredAccess, shareMode, attributes, creationDisposition, flagsAndAttributes);
}

// Both set the caller's byte count to 0 and the record's Internal to STATUS_PENDING before
// anything else, as Windows does: a call that fails (an invalid handle included) reports no bytes
// and leaves the record showing an operation under way, with InternalHigh as the caller had it.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped) {
    if (bytesRead != nullptr) {
        *bytesRead = 0;
    }
    if (overlapped != nullptr) {
        overlapped->Internal = STATUS_PENDING;
    }
    // Any IoObject handle is accepted here, and the read goes to that object's own readFile.
    auto io = lookupIo(file);
    if (!io) {
        return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    return io->readFile(buffer, bytesToRead, bytesRead, overlapped);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped) {
    if (bytesWritten != nullptr) {
        *bytesWritten = 0;
    }
    if (overlapped != nullptr) {
        overlapped->Internal = STATUS_PENDING;
    }
    auto io = lookupIo(file);
    if (!io) {
        return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    return io->writeFile(buffer, bytesToWrite, bytesWritten, overlapped);
}

BOOL FlushFileBuffers(HANDLE file) {
    auto io = lookupIo(file);
    if (!io) {
        return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    // Objects that do not override flushFileBuffers succeed without doing anything.
    return io->flushFileBuffers();
}

DWORD GetFileType(HANDLE file) {
    auto io = lookupIo(file);
    if (!io) {
        return fail(ERROR_INVALID_HANDLE, static_cast<DWORD>(FILE_TYPE_UNKNOWN));
    }
    ::SetLastError(ERROR_SUCCESS);
    return io->fileType();
}

namespace {

// Only FileObject handles can seek. An lseek that would reach a negative position fails with
// EINVAL, reported as ERROR_NEGATIVE_SEEK: for example FILE_BEGIN with -5.
bool seekFile(HANDLE handle, int64_t distance, DWORD moveMethod, int64_t& newPosition) {
    auto file = lookupFile(handle);
    if (!file) {
        return fail(ERROR_INVALID_HANDLE, false);
    }
    int whence;
    switch (moveMethod) {
    case FILE_BEGIN:
        whence = SEEK_SET;
        break;
    case FILE_CURRENT:
        whence = SEEK_CUR;
        break;
    case FILE_END:
        whence = SEEK_END;
        break;
    default:
        return fail(ERROR_INVALID_PARAMETER, false);
    }
    const off_t r = ::lseek(file->fd(), static_cast<off_t>(distance), whence);
    if (r < 0) {
        return fail(errno == EINVAL ? ERROR_NEGATIVE_SEEK : win32ErrorFromErrno(errno), false);
    }
    newPosition = r;
    return true;
}

}  // namespace

DWORD SetFilePointer(HANDLE file, LONG distanceToMove, PLONG distanceToMoveHigh, DWORD moveMethod) {
    // Without the high half, the LONG is sign-extended so that negative moves work. With it, the
    // two halves form one signed 64-bit distance: high -1 and low 0xFFFFFFF0 give -16.
    int64_t distance = distanceToMove;
    if (distanceToMoveHigh != nullptr) {
        distance = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distanceToMoveHigh)) << 32) |
                                        static_cast<uint32_t>(distanceToMove));
    }
    if (distanceToMoveHigh == nullptr) {
        // Without the high half the new position must fit 32 bits; check before moving.
        auto f = lookupFile(file);
        if (f) {
            off_t base = 0;
            if (moveMethod == FILE_CURRENT) {
                base = ::lseek(f->fd(), 0, SEEK_CUR);
            } else if (moveMethod == FILE_END) {
                struct stat st {};
                base = ::fstat(f->fd(), &st) == 0 ? st.st_size : 0;
            }
            const int64_t target = static_cast<int64_t>(base) + distance;
            // A position of 0xFFFFFFFF would equal INVALID_SET_FILE_POINTER, so 0xFFFFFFFE is the
            // highest allowed. For an invalid handle the check is skipped, and seekFile reports
            // the handle.
            if (target > static_cast<int64_t>(0xFFFFFFFEu)) {
                return fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
            }
        }
    }
    int64_t position = 0;
    if (!seekFile(file, distance, moveMethod, position)) {
        return INVALID_SET_FILE_POINTER;
    }
    // The high half goes back through the pointer, and the low half is the return value.
    if (distanceToMoveHigh != nullptr) {
        *distanceToMoveHigh = static_cast<LONG>(static_cast<uint64_t>(position) >> 32);
    }
    ::SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(position);
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distanceToMove, PLARGE_INTEGER newFilePointer, DWORD moveMethod) {
    int64_t position = 0;
    if (!seekFile(file, distanceToMove.QuadPart, moveMethod, position)) {
        return FALSE;
    }
    // The new position is written only if the caller passed a pointer for it.
    if (newFilePointer != nullptr) {
        newFilePointer->QuadPart = position;
    }
    return TRUE;
}

// Needs write access. Cuts the file at the current pointer, or extends it there.
BOOL SetEndOfFile(HANDLE file) {
    auto f = lookupFile(file);
    if (!f) {
        return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    if ((f->access() & FileObject::kWrite) == 0) {
        return fail(ERROR_ACCESS_DENIED, FALSE);
    }
    const off_t position = ::lseek(f->fd(), 0, SEEK_CUR);
    if (position < 0 || ::ftruncate(f->fd(), position) != 0) {
        return fail(win32ErrorFromErrno(errno), FALSE);
    }
    return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER fileSize) {
    auto f = lookupFile(file);
    if (!f) {
        return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    if (fileSize == nullptr) {
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    struct stat st {};
    if (::fstat(f->fd(), &st) != 0) {
        return fail(win32ErrorFromErrno(errno), FALSE);
    }
    // A folder handle reports size 0.
    fileSize->QuadPart = S_ISDIR(st.st_mode) ? 0 : static_cast<LONGLONG>(st.st_size);
    return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD fileSizeHigh) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) {
        return INVALID_FILE_SIZE;
    }
    if (fileSizeHigh != nullptr) {
        *fileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(size.QuadPart) >> 32);
    }
    ::SetLastError(ERROR_SUCCESS);
    // Without fileSizeHigh, a size of 4 GiB or more loses its high half here.
    return static_cast<DWORD>(size.QuadPart);
}

namespace {

// lock() finishes before returning, having waited if it had to, so the OVERLAPPED is completed at
// once with 0 bytes.
BOOL lockRange(HANDLE file, uint64_t offset, uint64_t length, bool exclusive, bool failImmediately,
               LPOVERLAPPED ov) {
    auto f = lookupFile(file);
    if (!f) {
        return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    if (!f->lock(offset, length, exclusive, failImmediately)) {
        return FALSE;
    }
    if (ov != nullptr) {
        completeOverlapped(ov, 0);
    }
    ::SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL unlockRange(HANDLE file, uint64_t offset, uint64_t length, LPOVERLAPPED ov) {
    auto f = lookupFile(file);
    if (!f) {
        return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    if (!f->unlock(offset, length)) {
        return FALSE;
    }
    if (ov != nullptr) {
        completeOverlapped(ov, 0);
    }
    return TRUE;
}

// Joins a low and a high DWORD into one 64-bit value.
uint64_t join(DWORD low, DWORD high) {
    return (static_cast<uint64_t>(high) << 32) | low;
}

}  // namespace

BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD bytesToLockLow, DWORD bytesToLockHigh,
                LPOVERLAPPED overlapped) {
    // An OVERLAPPED is required because it carries the offset. reserved must be 0, and any flag
    // other than the two known ones is refused.
    if (overlapped == nullptr || reserved != 0 ||
        (flags & ~(LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK)) != 0) {
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    return lockRange(file, overlappedOffset(overlapped), join(bytesToLockLow, bytesToLockHigh),
                     (flags & LOCKFILE_EXCLUSIVE_LOCK) != 0, (flags & LOCKFILE_FAIL_IMMEDIATELY) != 0, overlapped);
}

BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD bytesToUnlockLow, DWORD bytesToUnlockHigh,
                  LPOVERLAPPED overlapped) {
    if (overlapped == nullptr || reserved != 0) {
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    return unlockRange(file, overlappedOffset(overlapped), join(bytesToUnlockLow, bytesToUnlockHigh), overlapped);
}

// LockFile is always exclusive and never waits.
BOOL LockFile(HANDLE file, DWORD offsetLow, DWORD offsetHigh, DWORD bytesToLockLow, DWORD bytesToLockHigh) {
    return lockRange(file, join(offsetLow, offsetHigh), join(bytesToLockLow, bytesToLockHigh), true, true, nullptr);
}

// Unlocking needs exactly the offset and length that were locked.
BOOL UnlockFile(HANDLE file, DWORD offsetLow, DWORD offsetHigh, DWORD bytesToUnlockLow, DWORD bytesToUnlockHigh) {
    return unlockRange(file, join(offsetLow, offsetHigh), join(bytesToUnlockLow, bytesToUnlockHigh), nullptr);
}
