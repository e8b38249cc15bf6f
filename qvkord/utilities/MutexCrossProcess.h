// A recursive mutex found by name that excludes the other threads of this process and every
// other process: a critical section orders the threads that use one object, an exclusive
// whole-file lock on the lock file of that name orders everything else (other processes, and
// other objects of the same name in this process, which have their own file handle).
#pragma once

#include "foundation/qvfilo/internal/FileLockImpl.h"
#include "foundation/qvploma/quarks/synchronization.h"
#include "qvkord/LockableInterface.h"
#include "qvkord/utilities/kordFolder.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace qvkord {

class MutexCrossProcess : public LockableInterface {
public:
    // Opens the lock file `name` in the kord folder and prepares the critical section. Failures
    // (-52006 for the lock file, -52000 for the critical section, -52008 for the file lock's
    // event) go into the status; such an object refuses every lock.
    MutexCrossProcess(const char* name, qverr::Status& status);
    // The same; with OpenMode::existingOnly a missing lock file is not made (-52006).
    MutexCrossProcess(const char* name, OpenMode mode, qverr::Status& status);
    // The lock file stays on disk.
    ~MutexCrossProcess() override;
    MutexCrossProcess(const MutexCrossProcess&) = delete;
    MutexCrossProcess& operator=(const MutexCrossProcess&) = delete;

    // Takes the mutex, waiting as long as it takes; re-entrant for the holding thread. A failed
    // file lock gives -52008 with the Windows error and holds nothing.
    void lock(qverr::Status& status) override;
    // Releases one level; a surplus unlock does nothing. Does not look at the calling thread.
    void unlock() override;

private:
    std::FILE* file_ = nullptr;
    qvploma::CriticalSection section_{};
    // Written by the holding thread only; read by every locking thread (hence atomic).
    std::atomic<std::uint32_t> owner_{0};
    std::atomic<bool> owned_{false};
    std::int32_t count_ = 0;
    std::unique_ptr<qvfilo::FileLockImpl> fileLock_;
};

}  // namespace qvkord
