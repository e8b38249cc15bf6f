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
    if (qverr::raise(status, qvploma::kOsFault, "qvplomaerr_osFault", location)) {
        qvhostq::writeWin32InternalError(status.rootWriter(), error);
    }
}

void raiseOutOfMemory(qverr::Status& status, const qverr::SourceLocation& location) {
    qverr::raise(status, ivierrors::ERR_OUT_OF_MEMORY, "ivierrors::ERR_OUT_OF_MEMORY", location);
}

// Holds what an open has opened so far and closes it unless the open succeeds.
struct OpenInProgress {
    SharedMemoryMapping parts;
    bool sharedLockHeld = false;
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
    if (status.isError()) {
        return false;
    }
    qvtpl::BasicString path;
    getKordFolder(kSharedMemoryFolder, path, status);
    path.append("\\", status);
    path.append(fileName, status);
    if (status.isError()) {
        return false;
    }
    char16_t* widePath = qvtxu::utf8ToWide(path.c_str());
    if (widePath == nullptr) {
        raiseOsFault(status, ERROR_NOT_ENOUGH_MEMORY, QVERR_SOURCE_LOCATION());
        return false;
    }
    OpenInProgress open;
    open.parts.file = CreateFileW(widePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_ALWAYS,
                                  FILE_FLAG_RANDOM_ACCESS | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN, nullptr);
    const DWORD openError = GetLastError();
    std::free(widePath);
    if (open.parts.file == INVALID_HANDLE_VALUE) {
        raiseOsFault(status, openError, QVERR_SOURCE_LOCATION());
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
        open.parts.fileLock->unlock();
    }
    // Held while the mapping is open: it refuses the next opener's exclusive try.
    open.parts.fileLock->lockShared(status);
    if (status.isError()) {
        return false;
    }
    open.sharedLockHeld = true;
    open.parts.mapping = CreateFileMappingW(open.parts.file, nullptr, PAGE_READWRITE, static_cast<DWORD>(size >> 32),
                                            static_cast<DWORD>(size), nullptr);
    if (open.parts.mapping == nullptr) {
        raiseOsFault(status, GetLastError(), QVERR_SOURCE_LOCATION());
        return false;
    }
    open.parts.view = MapViewOfFile(open.parts.mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    if (open.parts.view == nullptr) {
        raiseOsFault(status, GetLastError(), QVERR_SOURCE_LOCATION());
        return false;
    }
    if (firstUser) {
        std::memset(open.parts.view, 0, static_cast<std::size_t>(size));
    }
    open.parts.length = size;
    record = open.parts;
    open.parts = SharedMemoryMapping{};
    open.sharedLockHeld = false;
    return firstUser;
}

void closeSharedMemoryMapping(SharedMemoryMapping& record, qverr::Status& status) {
    if (record.fileLock != nullptr) {
        record.fileLock->unlock();  // a failed release is not reported; closing the file ends it
    }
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
    record = SharedMemoryMapping{};
}

SharedMemory::SharedMemory(const char* name, std::uint64_t size, qverr::Status& status) {
    if (status.isError()) {
        return;
    }
    qvtpl::BasicString mutexName;
    qvtpl::BasicString fileName;
    mutexName.assign(name, status);
    mutexName.append("Mutex", status);
    fileName.assign(name, status);
    fileName.append("SharedMemory", status);
    if (status.isError()) {
        return;
    }
    mutex_ = new (std::nothrow) MutexCrossProcess(mutexName.c_str(), status);
    if (mutex_ == nullptr) {
        raiseOutOfMemory(status, QVERR_SOURCE_LOCATION());
        return;
    }
    ScopedLock guard(*mutex_, status);
    if (!guard.isLocked()) {
        return;
    }
    SharedMemoryMapping* mapping = new (std::nothrow) SharedMemoryMapping;
    if (mapping == nullptr) {
        raiseOutOfMemory(status, QVERR_SOURCE_LOCATION());
        return;
    }
    openSharedMemoryMapping(size, fileName.c_str(), *mapping, status);
    mapping_ = mapping;
}

SharedMemory::~SharedMemory() {
    if (mutex_ == nullptr) {
        return;
    }
    {
        qverr::Status scratch;
        ScopedLock guard(*mutex_, scratch);
        if (mapping_ != nullptr) {
            closeSharedMemoryMapping(*mapping_, scratch);
        }
    }
    delete mapping_;
    delete mutex_;
}

void SharedMemory::lock(qverr::Status& status) {
    if (mutex_ == nullptr) {
        // Only a memory whose mutex could not even be allocated has none.
        raiseOutOfMemory(status, QVERR_SOURCE_LOCATION());
        return;
    }
    mutex_->lock(status);
}

void SharedMemory::unlock() {
    if (mutex_ != nullptr) {
        mutex_->unlock();
    }
}

void* SharedMemory::data() {
    return mapping_ != nullptr ? mapping_->view : nullptr;
}

std::uint64_t SharedMemory::size() {
    return mapping_ != nullptr ? mapping_->length : 0;
}

}  // namespace qvkord
