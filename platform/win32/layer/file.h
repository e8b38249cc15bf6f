// Platform layer internals: handles that ReadFile and WriteFile accept, open files, and the
// mapping of C library errors onto Windows error numbers.
//
// ReadFile, WriteFile, FlushFileBuffers and GetFileType dispatch on the handle's object through
// IoObject, so every kind of handle that carries bytes (files here, pipe ends in the pipe part of
// the layer) implements its own forms of these calls, overlapped ones included.
#pragma once

#include "platform/win32/layer/kernel.h"
#include "platform/win32/win32_file.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>
#include <time.h>

namespace qvplatform {

// A handle's object that carries bytes. Not waitable unless a kind says otherwise.
class IoObject : public KernelObject {
public:
    bool waitable() const override;
    // The Windows forms of the calls; each sets the last error on failure. `overlapped` may be null.
    virtual BOOL readFile(LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped) = 0;
    virtual BOOL writeFile(LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped) = 0;
    // Default: nothing to flush, TRUE.
    virtual BOOL flushFileBuffers();
    virtual DWORD fileType() const = 0;
};

// Whether `name` (UTF-8) is a local pipe name "\\.\pipe\..." (letters of "pipe" in any case).
bool isPipeName(const std::string& name);

// Opens the client end of the named pipe `name` (the full "\\.\pipe\..." text, UTF-8) for
// CreateFileA and CreateFileW. The pipe part of the layer provides it; the weak default here
// answers that no such pipe exists (ERROR_FILE_NOT_FOUND).
HANDLE openPipeClient(const std::string& name, DWORD desiredAccess, DWORD shareMode,
                      LPSECURITY_ATTRIBUTES attributes, DWORD creationDisposition, DWORD flagsAndAttributes);

// One byte range locked through a handle; `end` saturates at 2^64 - 1.
struct LockRange {
    uint64_t start;
    uint64_t end;
    bool exclusive;
    bool granted;  // false while a request waits
};

// An open file or folder (CreateFile, the C run-time's stream opens). The object owns its
// descriptor and closes it when the last reference goes, which releases the handle's locks.
class FileObject : public IoObject {
public:
    // Access rights as the layer tracks them for sharing checks.
    static constexpr DWORD kRead = 1;
    static constexpr DWORD kWrite = 2;
    static constexpr DWORD kDelete = 4;

    FileObject(int fd, DWORD access, DWORD shareMode, DWORD flags, std::string hostPath, dev_t device,
               ino_t inode);
    ~FileObject() override;
    FileObject(const FileObject&) = delete;
    FileObject& operator=(const FileObject&) = delete;

    const char* kind() const override;
    BOOL readFile(LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped) override;
    BOOL writeFile(LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped) override;
    BOOL flushFileBuffers() override;
    DWORD fileType() const override;

    // The descriptor (valid while the object lives) and what it was opened for (kRead | kWrite ...).
    int fd() const {
        return fd_;
    }
    DWORD access() const {
        return access_;
    }
    bool isOverlapped() const {
        return (flags_ & FILE_FLAG_OVERLAPPED) != 0;
    }
    const std::string& hostPath() const {
        return hostPath_;
    }

    // This handle's entry in the process's table of sharing modes.
    struct ShareEntry;

    // LockFileEx / UnlockFileEx over [offset, offset + length). Set the last error on failure.
    BOOL lock(uint64_t offset, uint64_t length, bool exclusive, bool failImmediately);
    BOOL unlock(uint64_t offset, uint64_t length);

private:
    int applyLock(uint64_t start, uint64_t end, short type, bool wait);
    void restoreRegion(uint64_t start, uint64_t end);

    const int fd_;
    const DWORD access_;
    const DWORD flags_;
    const std::string hostPath_;
    std::mutex lockMutex_;
    std::vector<LockRange> locks_;
    ShareEntry* share_;
};

// The file behind a handle, or null when the handle is not an open file.
std::shared_ptr<FileObject> lookupFile(HANDLE handle);

// What CreateFile and the stream opens ask for.
struct OpenRequest {
    std::string hostPath;
    DWORD desiredAccess = 0;  // GENERIC_... and FILE_... rights
    DWORD shareMode = 0;
    DWORD creationDisposition = OPEN_EXISTING;
    DWORD flags = 0;     // FILE_FLAG_...
    bool append = false;  // writes go to the end of the file
};

// Opens a file (never following a symbolic link in the last component); on failure returns null
// with `error` set to the Windows error. `existed` tells whether the file was there before.
std::shared_ptr<FileObject> openFile(const OpenRequest& request, DWORD& error, bool& existed);

// Whether the handles this process has open on (device, inode) all allow deletion.
bool openFilesAllowDelete(dev_t device, ino_t inode);

// The Windows error for a C library errno value.
DWORD win32ErrorFromErrno(int error);
// The same for a failed operation on `hostPath`: ENOENT becomes ERROR_PATH_NOT_FOUND when the
// folder that should hold the last component is missing, ERROR_FILE_NOT_FOUND otherwise.
DWORD win32ErrorForPath(int error, const std::string& hostPath);

// Windows file time (100 ns since 1601) of a POSIX time.
FILETIME toFileTime(const struct timespec& time);

}  // namespace qvplatform
