/*
 * Whole-file locking on a handle opened for overlapped I/O. A request goes to LockFileEx with the
 * object's OVERLAPPED record; when it does not complete at once, waitForLock blocks in
 * GetOverlappedResult on the record's event. Failures other than a pending request, or a lock held
 * elsewhere for the non-waiting form, become qvploma::kOsFault with the Windows error written into
 * the status. Each status-taking operation returns at once when the status already holds an error.
 */
#include "foundation/qvfilo/internal/FileLockImpl.h"

#include "foundation/qvhostq/internalError.h"
#include "foundation/qvploma/Errors.h"

namespace qvfilo {

namespace {

// Every lock covers the whole file.
constexpr DWORD kWholeFileLow = 0xFFFFFFFFu;
// Byte count low and high; the offset comes from the zeroed OVERLAPPED, so locks start at byte 0.
constexpr DWORD kWholeFileHigh = 0xFFFFFFFFu;

void raiseOsFault(qverr::Status& status, DWORD error, const qverr::SourceLocation& location) {
    // The Windows error is written only when raise records the fault.
    if (qverr::raise(status, qvploma::kOsFault, "qvplomaerr_osFault", location)) {
        qvhostq::writeWin32InternalError(status.rootWriter(), error);
    }
}

}  // namespace

FileLockImpl::FileLockImpl(HANDLE file, qverr::Status& status) : file_(file), overlapped_() {
    if (status.isError()) {
        return;
    }
    // Created before any lock call, since GetOverlappedResult waits on this event.
    overlapped_.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (overlapped_.hEvent == nullptr) {
        raiseOsFault(status, GetLastError(), QVERR_SOURCE_LOCATION());
    }
}

FileLockImpl::~FileLockImpl() {
    if (overlapped_.hEvent != nullptr) {
        CloseHandle(overlapped_.hEvent);
    }
}

void FileLockImpl::lockExclusive(qverr::Status& status) {
    lock(LOCKFILE_EXCLUSIVE_LOCK, status);
}

void FileLockImpl::lockShared(qverr::Status& status) {
    lock(0, status);
}

void FileLockImpl::lock(DWORD flags, qverr::Status& status) {
    if (status.isError()) {
        return;
    }
    if (!LockFileEx(file_, flags, 0, kWholeFileLow, kWholeFileHigh, &overlapped_)) {
        // waitForLock reads GetLastError first, so no call may come between it and LockFileEx.
        waitForLock(file_, &overlapped_, status);
    }
}

bool FileLockImpl::tryLockExclusive(qverr::Status& status) {
    return tryLockExclusive(file_, &overlapped_, status);
}

void FileLockImpl::unlock() noexcept {
    unlock(file_, &overlapped_);
}

bool FileLockImpl::tryLockExclusive(HANDLE file, OVERLAPPED* overlapped, qverr::Status& status) {
    if (status.isError()) {
        return false;
    }
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, kWholeFileLow,
                   kWholeFileHigh, overlapped)) {
        return true;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_LOCK_VIOLATION) {  // another holder is no error
        raiseOsFault(status, error, QVERR_SOURCE_LOCATION());
    }
    return false;
}

void FileLockImpl::waitForLock(HANDLE file, OVERLAPPED* overlapped, qverr::Status& status) {
    if (status.isError()) {
        return;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) {
        raiseOsFault(status, error, QVERR_SOURCE_LOCATION());
        return;
    }
    DWORD bytes = 0;
    // TRUE blocks until the request completes, that is until the lock is granted.
    if (!GetOverlappedResult(file, overlapped, &bytes, TRUE)) {
        raiseOsFault(status, GetLastError(), QVERR_SOURCE_LOCATION());
    }
}

void FileLockImpl::unlock(HANDLE file, OVERLAPPED* overlapped) noexcept {
    if (!UnlockFileEx(file, 0, kWholeFileLow, kWholeFileHigh, overlapped)) {
        // A local status keeps a failed release from reaching any caller, as noexcept requires.
        qverr::Status local;  // a pending release completes; its outcome is dropped
        waitForLock(file, overlapped, local);
    }
}

}  // namespace qvfilo
