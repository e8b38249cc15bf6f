// Whole-file locks, exclusive or shared, waiting or not, over a file handle that its owner opened
// for overlapped use. A lock covers the whole file (from byte 0 over 0xFFFFFFFF:0xFFFFFFFF
// bytes) and belongs to the handle: a second handle of the same process conflicts with it exactly
// as another process does.
//
// One overlapped record per object, so one thread at a time uses a lock object (callers
// serialise, the cross-process mutex with a critical section).
#pragma once

#include "foundation/qverr/Status.h"
#include "platform/win32/win32.h"

namespace qvfilo {

class FileLockImpl {
public:
    // Keeps `file` (not owned: its owner closes it) and, when `status` is good, creates the
    // event of the overlapped record (unnamed, auto-reset, not signalled); a failure gives
    // -52008 ("qvplomaerr_osFault") with the Windows error.
    FileLockImpl(HANDLE file, qverr::Status& status);
    // Closes the event; a lock still held stays with the handle until the owner closes it.
    ~FileLockImpl();
    FileLockImpl(const FileLockImpl&) = delete;
    FileLockImpl& operator=(const FileLockImpl&) = delete;

    // Take the lock, waiting until it is granted. -52008 with the Windows error on failure.
    void lockExclusive(qverr::Status& status);
    void lockShared(qverr::Status& status);

    // Takes the exclusive lock only if nobody holds a lock on the file now. False without error
    // when another holder exists; false with -52008 for any other failure.
    bool tryLockExclusive(qverr::Status& status);

    // Releases the lock; a failure is not reported.
    void unlock() noexcept;

    // The same operations on any file handle and overlapped record.
    static bool tryLockExclusive(HANDLE file, OVERLAPPED* overlapped, qverr::Status& status);
    // Finishes a lock request that the system left pending (last error ERROR_IO_PENDING) by
    // waiting for it; any other last error becomes -52008 with that error.
    static void waitForLock(HANDLE file, OVERLAPPED* overlapped, qverr::Status& status);
    static void unlock(HANDLE file, OVERLAPPED* overlapped) noexcept;

private:
    void lock(DWORD flags, qverr::Status& status);

    HANDLE file_;
    OVERLAPPED overlapped_;
};

}  // namespace qvfilo
