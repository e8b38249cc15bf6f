#include "qvkord/utilities/MutexCrossProcess.h"

#include "foundation/qvploma/Errors.h"
#include "qvkord/utilities/PlatformStatusScope.h"
#include "qvkord/utilities/kordFolder.h"

#include <new>

namespace qvkord {

namespace {

// The operating-system handle behind the lock file's stream; invalid without a stream.
HANDLE osHandle(std::FILE* file) {
    return file != nullptr ? reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))) : INVALID_HANDLE_VALUE;
}

}  // namespace

MutexCrossProcess::MutexCrossProcess(const char* name, qverr::Status& status)
    : MutexCrossProcess(name, OpenMode::createMissing, status) {}

MutexCrossProcess::MutexCrossProcess(const char* name, OpenMode mode, qverr::Status& status) {
    file_ = openLockFile(name, mode, status);
    {
        PlatformStatusScope scope(status);
        qvploma::initCriticalSection(section_, scope.platform());
    }
    fileLock_.reset(new (std::nothrow) qvfilo::FileLockImpl(status.isError() ? INVALID_HANDLE_VALUE : osHandle(file_),
                                                            status));
    if (!fileLock_) {
        qverr::raise(status, qvploma::kMemoryFull, "qvplomaerr_memoryFull", QVERR_SOURCE_LOCATION());
    }
}

MutexCrossProcess::~MutexCrossProcess() {
    fileLock_.reset();
    qvploma::deleteCriticalSection(&section_);
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

void MutexCrossProcess::lock(qverr::Status& status) {
    if (status.isError()) {
        return;
    }
    if (!section_.initialised || !fileLock_) {
        // Construction failed: there is nothing to order the threads with. (Without a lock file
        // the file lock below fails with -52008.)
        qverr::raise(status, qvploma::kSoftwareFault, "qvplomaerr_softwareFaultPLOMAInternalUseOnly",
                     QVERR_SOURCE_LOCATION());
        return;
    }
    const std::uint32_t self = GetCurrentThreadId();
    // Only the holding thread can find its own id here; the others go on to wait.
    if (owned_.load(std::memory_order_relaxed) && owner_.load(std::memory_order_relaxed) == self) {
        ++count_;
        return;
    }
    EnterCriticalSection(&section_.section);
    fileLock_->lockExclusive(status);
    if (status.isError()) {
        LeaveCriticalSection(&section_.section);
        return;
    }
    owner_.store(self, std::memory_order_relaxed);
    owned_.store(true, std::memory_order_relaxed);
    ++count_;
}

void MutexCrossProcess::unlock() {
    if (count_ > 1) {
        --count_;
        return;
    }
    if (count_ != 1) {
        return;
    }
    count_ = 0;
    owner_.store(0, std::memory_order_relaxed);
    owned_.store(false, std::memory_order_relaxed);
    fileLock_->unlock();
    LeaveCriticalSection(&section_.section);
}

}  // namespace qvkord
