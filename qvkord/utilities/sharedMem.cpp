/*
 * Maps a file from the kord folder's "shm" folder into memory so that processes opening the same
 * name share it, guarded by a MutexCrossProcess named name + "Mutex". Whole-file locks on the
 * mapped file count its users: each holder keeps a shared lock, so an exclusive lock granted at
 * once means nobody else holds it. openSharedMemoryMapping relies on this to zero fresh memory or
 * to refuse an existingOnly join, and removeSharedMemoryIfUnused relies on it to delete the files.
 * SharedMemory creates the mutex first and opens and closes the mapping only while holding it.
 */
#include "qvkord/utilities/sharedMem.h"

#include "foundation/qvhostq/internalError.h"
#include "foundation/qvploma/Errors.h"
#include "krivi/iviwrapper/ivi.h"
#include "foundation/qvtxu/Utf.h"
#include "qvkord/utilities/kordFolder.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace qvkord {

namespace {

void raiseOsFault(qverr::Status& status, DWORD error, const qverr::SourceLocation& location) {
    // The Windows error is written only when the status took this code.
    if (qverr::raise(status, qvploma::kOsFault, "qvplomaerr_osFault", location)) {
        qvhostq::writeWin32InternalError(status.rootWriter(), error);
    }
}

void raiseOutOfMemory(qverr::Status& status, const qverr::SourceLocation& location) {
    qverr::raise(status, ivierrors::ERR_OUT_OF_MEMORY, "ivierrors::ERR_OUT_OF_MEMORY", location);
}

// A memory joined with OpenMode::existingOnly whose file is missing or unused.
void raiseNotInUse(qverr::Status& status, const char* path, const qverr::SourceLocation& location) {
    qverr::raiseWithOrderedData(status, qvploma::kResourceNotFound, "qvplomaerr_resourceNotFound", location)
        .appendElaboration("The shared memory is not in use.")
        .appendStringUsage({qverr::kUsageTypeFilePath, path});
}

constexpr const char* kMutexSuffix = "Mutex";
constexpr const char* kFileSuffix = "SharedMemory";

// `name` + `suffix`.
void suffixed(const char* name, const char* suffix, qvtpl::BasicString& out, qverr::Status& status) {
    // Failures of either call end in `status`; callers check it once afterwards.
    out.assign(name, status);
    out.append(suffix, status);
}

// The path of the file `name` + `suffix` in the kord folder's `folder`, as UTF-16 (null on
// failure; the caller frees it).
char16_t* kordFile(const char* folder, const char* name, const char* suffix) {
    // A local status: any failure while building the path ends in a null return, and no details
    // are kept.
    qverr::Status status;
    qvtpl::BasicString fileName;
    qvtpl::BasicString path;
    suffixed(name, suffix, fileName, status);
    getKordFilePath(folder, fileName.c_str(), path, status);
    return status.isError() ? nullptr : qvtxu::utf8ToWide(path.c_str());
}

bool isMissing(DWORD error) {
    // A missing file and a missing folder on its path both count as missing.
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Holds what an open has opened so far and closes it unless the open succeeds.
struct OpenInProgress {
    SharedMemoryMapping parts;
    bool sharedLockHeld = false;
    // Releases in the reverse order of opening: the view before its mapping, the lock before the
    // object that holds it, and the file handle last, since the lock works on it.
    ~OpenInProgress() {
        if (parts.view != nullptr) {
            UnmapViewOfFile(parts.view);
        }
        if (parts.mapping != nullptr) {
            CloseHandle(parts.mapping);
        }
        if (sharedLockHeld) {
            parts.fileLock->unlock();
        }
        delete parts.fileLock;
        if (parts.file != INVALID_HANDLE_VALUE) {
            CloseHandle(parts.file);
        }
    }
};

}  // namespace

bool openSharedMemoryMapping(std::uint64_t size, const char* fileName, SharedMemoryMapping& record,
                             qverr::Status& status) {
    return openSharedMemoryMapping(size, fileName, OpenMode::createMissing, record, status);
}

bool openSharedMemoryMapping(std::uint64_t size, const char* fileName, OpenMode mode, SharedMemoryMapping& record,
                             qverr::Status& status) {
    if (status.isError()) {
        return false;
    }
    qvtpl::BasicString path;
    getKordFilePath(kSharedMemoryFolder, fileName, path, status);
    if (status.isError()) {
        return false;
    }
    char16_t* widePath = qvtxu::utf8ToWide(path.c_str());
    if (widePath == nullptr) {
        raiseOsFault(status, ERROR_NOT_ENOUGH_MEMORY, QVERR_SOURCE_LOCATION());
        return false;
    }
    OpenInProgress open;
    const bool existingOnly = mode == OpenMode::existingOnly;
    open.parts.file = CreateFileW(widePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  existingOnly ? OPEN_EXISTING : OPEN_ALWAYS,
                                  FILE_FLAG_RANDOM_ACCESS | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN, nullptr);
    // Saved before std::free, which may change the thread's last error.
    const DWORD openError = GetLastError();
    std::free(widePath);
    if (open.parts.file == INVALID_HANDLE_VALUE) {
        // Only in existingOnly mode does a missing file mean the memory is not in use; in every
        // other case a failure is an OS fault.
        if (existingOnly && isMissing(openError)) {
            raiseNotInUse(status, path.c_str(), QVERR_SOURCE_LOCATION());
        } else {
            raiseOsFault(status, openError, QVERR_SOURCE_LOCATION());
        }
        return false;
    }
    open.parts.fileLock = new (std::nothrow) qvfilo::FileLockImpl(open.parts.file, status);
    if (open.parts.fileLock == nullptr) {
        raiseOsFault(status, ERROR_NOT_ENOUGH_MEMORY, QVERR_SOURCE_LOCATION());
        return false;
    }
    // Nobody else holds the file open when the exclusive lock is granted at once.
    const bool firstUser = open.parts.fileLock->tryLockExclusive(status);
    if (firstUser) {
        // The exclusive lock is dropped before the shared one is taken. Within SharedMemory the
        // named mutex is held across both steps, so no other SharedMemory opener of this name runs
        // in between.
        open.parts.fileLock->unlock();
        // An existingOnly opener that finds itself the first user has joined memory that nobody
        // uses, so it refuses.
        if (existingOnly) {
            raiseNotInUse(status, path.c_str(), QVERR_SOURCE_LOCATION());
            return false;
        }
    }
    // Held while the mapping is open: it refuses the next opener's exclusive try.
    open.parts.fileLock->lockShared(status);
    if (status.isError()) {
        return false;
    }
    open.sharedLockHeld = true;
    // The 64-bit size is split into its high and low halves: for example, 0x100000010 gives 1 and
    // 0x10. Backed by a file, a mapping larger than the file makes Windows grow the file to that
    // size.
    open.parts.mapping = CreateFileMappingW(open.parts.file, nullptr, PAGE_READWRITE, static_cast<DWORD>(size >> 32),
                                            static_cast<DWORD>(size), nullptr);
    if (open.parts.mapping == nullptr) {
        raiseOsFault(status, GetLastError(), QVERR_SOURCE_LOCATION());
        return false;
    }
    // Offset 0 and length 0 map the whole mapping.
    open.parts.view = MapViewOfFile(open.parts.mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    if (open.parts.view == nullptr) {
        raiseOsFault(status, GetLastError(), QVERR_SOURCE_LOCATION());
        return false;
    }
    // Only the first user clears the memory; later users see what is already there.
    if (firstUser) {
        std::memset(open.parts.view, 0, static_cast<std::size_t>(size));
    }
    open.parts.length = size;
    // The record takes over every handle and the held shared lock. Emptying `parts` and clearing
    // the flag stops the destructor from closing them.
    record = open.parts;
    open.parts = SharedMemoryMapping{};
    open.sharedLockHeld = false;
    // True only for the first user of the memory.
    return firstUser;
}

void closeSharedMemoryMapping(SharedMemoryMapping& record, qverr::Status& status) {
    if (record.fileLock != nullptr) {
        record.fileLock->unlock();  // a failed release is not reported; closing the file ends it
    }
    // Each failing step offers its error to `status`, and the later steps still run, so everything
    // that can be closed is closed.
    if (record.view != nullptr && !UnmapViewOfFile(record.view)) {
        raiseOsFault(status, GetLastError(), QVERR_SOURCE_LOCATION());
    }
    if (record.file != INVALID_HANDLE_VALUE && !CloseHandle(record.file)) {
        raiseOsFault(status, GetLastError(), QVERR_SOURCE_LOCATION());
    }
    if (record.mapping != nullptr && !CloseHandle(record.mapping)) {
        raiseOsFault(status, GetLastError(), QVERR_SOURCE_LOCATION());
    }
    delete record.fileLock;
    // Reset to a default record after everything in it has been released.
    record = SharedMemoryMapping{};
}

// Returns missing when the memory file does not exist and removed when it was deleted here. In
// every other case it returns inUse, including when a path could not be built or the file could
// not be opened for another reason.
SharedMemoryRemoval removeSharedMemoryIfUnused(const char* name) noexcept {
    char16_t* memoryPath = kordFile(kSharedMemoryFolder, name, kFileSuffix);
    char16_t* lockPath = kordFile(kLockFolder, name, kMutexSuffix);
    SharedMemoryRemoval found = SharedMemoryRemoval::inUse;
    if (memoryPath != nullptr && lockPath != nullptr) {
        // Shared for deletion, so that it can go while this holds it.
        const HANDLE file = CreateFileW(memoryPath, GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            if (isMissing(GetLastError())) {
                found = SharedMemoryRemoval::missing;
            }
        } else {
            qverr::Status status;
            qvfilo::FileLockImpl fileLock(file, status);
            // Every user holds a shared lock on the file while it has the memory open.
            if (fileLock.tryLockExclusive(status)) {
                // The handle shares deletion, so the file can be deleted while it is still open
                // here; Windows removes it once the last handle closes.
                if (DeleteFileW(memoryPath) != FALSE) {
                    found = SharedMemoryRemoval::removed;
                }
                fileLock.unlock();
            }
            CloseHandle(file);
        }
    }
    if (found != SharedMemoryRemoval::inUse) {
        // Nobody has the memory open, so nobody has its mutex open either: every party opens the
        // mutex just before the memory, under the caller's lock.
        DeleteFileW(lockPath);
    }
    std::free(memoryPath);
    std::free(lockPath);
    return found;
}

SharedMemory::SharedMemory(const char* name, std::uint64_t size, qverr::Status& status)
    : SharedMemory(name, size, OpenMode::createMissing, status) {}

SharedMemory::SharedMemory(const char* name, std::uint64_t size, OpenMode mode, qverr::Status& status) {
    if (status.isError()) {
        return;
    }
    qvtpl::BasicString mutexName;
    qvtpl::BasicString fileName;
    suffixed(name, kMutexSuffix, mutexName, status);
    suffixed(name, kFileSuffix, fileName, status);
    if (status.isError()) {
        return;
    }
    // The mutex is kept even when its construction reported an error. With that error in the
    // status, the lock taken next is refused, so the open below does not run.
    mutex_ = new (std::nothrow) MutexCrossProcess(mutexName.c_str(), mode, status);
    if (mutex_ == nullptr) {
        raiseOutOfMemory(status, QVERR_SOURCE_LOCATION());
        return;
    }
    // The mapping is opened under the named mutex, so that the first-user test and the zeroing are
    // not interleaved with another SharedMemory of the same name.
    ScopedLock guard(*mutex_, status);
    if (!guard.isLocked()) {
        return;
    }
    SharedMemoryMapping* mapping = new (std::nothrow) SharedMemoryMapping;
    if (mapping == nullptr) {
        raiseOutOfMemory(status, QVERR_SOURCE_LOCATION());
        return;
    }
    // The record is kept even when the open failed, because the open writes it only on success.
    // Whether this was the first user is not used.
    openSharedMemoryMapping(size, fileName.c_str(), mode, *mapping, status);
    mapping_ = mapping;
}

SharedMemory::~SharedMemory() {
    if (mutex_ == nullptr) {
        return;
    }
    {
        // Errors while closing are dropped, since a destructor has no status to report them in.
        qverr::Status scratch;
        ScopedLock guard(*mutex_, scratch);
        if (mapping_ != nullptr) {
            closeSharedMemoryMapping(*mapping_, scratch);
        }
    }
    // The mutex is deleted only after the guard's scope has ended, so the guard's unlock never
    // reaches a deleted mutex.
    delete mapping_;
    delete mutex_;
}

void SharedMemory::lock(qverr::Status& status) {
    if (mutex_ == nullptr) {
        // Only a memory whose mutex could not even be allocated has none.
        raiseOutOfMemory(status, QVERR_SOURCE_LOCATION());
        return;
    }
    // A mutex whose construction failed refuses here and reports the failure into `status`.
    mutex_->lock(status);
}

void SharedMemory::unlock() {
    if (mutex_ != nullptr) {
        mutex_->unlock();
    }
}

void* SharedMemory::data() {
    // Null, and 0 for size(), when no record was made, that is, when the lock or the allocation
    // failed.
    return mapping_ != nullptr ? mapping_->view : nullptr;
}

std::uint64_t SharedMemory::size() {
    return mapping_ != nullptr ? mapping_->length : 0;
}

}  // namespace qvkord
