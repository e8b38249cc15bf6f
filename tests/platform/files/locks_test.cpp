// Whole-file locks belong to the handle: two handles of one process conflict like two processes.
#include "platform/win32/win32.h"
#include "tests/support/qvprocess.h"
#include "tests/support/qvtest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

constexpr DWORD kAll = 0xFFFFFFFFu;

class FileLocks : public ::testing::Test {
protected:
    void SetUp() override {
        CreateDirectoryW(u"\\locks", nullptr);
    }
    void TearDown() override {
        for (HANDLE h : opened_) {
            CloseHandle(h);
        }
    }
    HANDLE open(const char16_t* path = u"\\locks\\a.lock") {
        HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_ALWAYS, FILE_FLAG_OVERLAPPED, nullptr);
        EXPECT_NE(INVALID_HANDLE_VALUE, h) << GetLastError();
        opened_.push_back(h);
        return h;
    }
    void forget(HANDLE h) {
        opened_.erase(std::remove(opened_.begin(), opened_.end(), h), opened_.end());
    }
    // The whole-file lock as the system takes it: offset 0 in the overlapped record, all bytes.
    static DWORD tryLock(HANDLE h, bool exclusive) {
        OVERLAPPED ov{};
        const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
        return LockFileEx(h, flags, 0, kAll, kAll, &ov) ? ERROR_SUCCESS : GetLastError();
    }
    static DWORD unlock(HANDLE h) {
        OVERLAPPED ov{};
        return UnlockFileEx(h, 0, kAll, kAll, &ov) ? ERROR_SUCCESS : GetLastError();
    }
    std::vector<HANDLE> opened_;
};

TEST_F(FileLocks, SecondHandleOfTheSameProcessIsRefusedAtOnce) {
    HANDLE first = open();
    HANDLE second = open();
    ASSERT_EQ(ERROR_SUCCESS, tryLock(first, true));
    EXPECT_EQ(ERROR_LOCK_VIOLATION, tryLock(second, true));
    EXPECT_EQ(ERROR_LOCK_VIOLATION, tryLock(second, false));
    ASSERT_EQ(ERROR_SUCCESS, unlock(first));
    EXPECT_EQ(ERROR_SUCCESS, tryLock(second, true));
    EXPECT_EQ(ERROR_LOCK_VIOLATION, tryLock(first, false));
}

TEST_F(FileLocks, SharedLocksCoexistAndKeepAnExclusiveOut) {
    HANDLE a = open();
    HANDLE b = open();
    HANDLE c = open();
    ASSERT_EQ(ERROR_SUCCESS, tryLock(a, false));
    ASSERT_EQ(ERROR_SUCCESS, tryLock(b, false));
    EXPECT_EQ(ERROR_LOCK_VIOLATION, tryLock(c, true));
    ASSERT_EQ(ERROR_SUCCESS, unlock(a));
    EXPECT_EQ(ERROR_LOCK_VIOLATION, tryLock(c, true));
    ASSERT_EQ(ERROR_SUCCESS, unlock(b));
    EXPECT_EQ(ERROR_SUCCESS, tryLock(c, true));
}

TEST_F(FileLocks, BlockingRequestWaitsUntilTheHolderReleases) {
    HANDLE holder = open();
    HANDLE waiter = open();
    ASSERT_EQ(ERROR_SUCCESS, tryLock(holder, true));
    std::atomic<bool> requesting{false};  // the waiter is about to ask
    std::atomic<bool> released{false};    // the holder is about to let go
    std::atomic<bool> returned{false};    // the waiter's request returned
    bool grantedAfterRelease = false;
    BOOL result = FALSE;
    std::thread t([&] {
        OVERLAPPED ov{};
        ov.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        requesting = true;
        result = LockFileEx(waiter, LOCKFILE_EXCLUSIVE_LOCK, 0, kAll, kAll, &ov);
        grantedAfterRelease = released.load();
        returned = true;
        // A granted request signals the record's event like a completed overlapped operation.
        if (result && WaitForSingleObject(ov.hEvent, 0) != WAIT_OBJECT_0) {
            result = FALSE;
        }
        CloseHandle(ov.hEvent);
    });
    while (!requesting.load()) {
        std::this_thread::yield();
    }
    // Time for a request that does not wait to come back; one that waits stays.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load()) << "the request returned while the other handle held the lock";
    released = true;
    ASSERT_EQ(ERROR_SUCCESS, unlock(holder));
    t.join();
    EXPECT_TRUE(result);
    EXPECT_TRUE(grantedAfterRelease) << "the lock was granted while the other handle held it";
    EXPECT_EQ(ERROR_LOCK_VIOLATION, tryLock(holder, false));
}

TEST_F(FileLocks, ClosingTheLastHandleReleasesItsLocks) {
    HANDLE holder = open();
    HANDLE other = open();
    HANDLE duplicate = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, tryLock(holder, true));
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), holder, GetCurrentProcess(), &duplicate, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    forget(holder);
    ASSERT_TRUE(CloseHandle(holder));
    // The duplicate shares the open file and its lock.
    EXPECT_EQ(ERROR_LOCK_VIOLATION, tryLock(other, false));
    ASSERT_TRUE(CloseHandle(duplicate));
    EXPECT_EQ(ERROR_SUCCESS, tryLock(other, true));
}

TEST_F(FileLocks, HandleRulesForItsOwnLocks) {
    HANDLE a = open();
    HANDLE b = open();
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_LOCKED), unlock(a));
    // A shared lock taken over the handle's own exclusive one outlives the exclusive one.
    ASSERT_EQ(ERROR_SUCCESS, tryLock(a, true));
    ASSERT_EQ(ERROR_SUCCESS, tryLock(a, false));
    EXPECT_EQ(ERROR_LOCK_VIOLATION, tryLock(a, true));
    ASSERT_EQ(ERROR_SUCCESS, unlock(a));
    EXPECT_EQ(ERROR_LOCK_VIOLATION, tryLock(b, true));
    EXPECT_EQ(ERROR_SUCCESS, tryLock(b, false));
    ASSERT_EQ(ERROR_SUCCESS, unlock(a));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_LOCKED), unlock(a));
    EXPECT_EQ(ERROR_SUCCESS, unlock(b));
    EXPECT_EQ(ERROR_SUCCESS, tryLock(b, true));
}

TEST_F(FileLocks, RangesConflictOnlyWhereTheyOverlap) {
    HANDLE a = open();
    HANDLE b = open();
    ASSERT_TRUE(LockFile(a, 0, 0, 10, 0));
    EXPECT_TRUE(LockFile(b, 10, 0, 10, 0));
    EXPECT_FALSE(LockFile(b, 9, 0, 1, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_LOCK_VIOLATION), GetLastError());
    // Unlocking needs the exact range.
    EXPECT_FALSE(UnlockFile(a, 0, 0, 5, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_LOCKED), GetLastError());
    EXPECT_TRUE(UnlockFile(a, 0, 0, 10, 0));
    EXPECT_TRUE(LockFile(b, 9, 0, 1, 0));
}

TEST_F(FileLocks, BadArgumentsAndHandles) {
    HANDLE a = open();
    EXPECT_FALSE(LockFileEx(a, LOCKFILE_EXCLUSIVE_LOCK, 0, kAll, kAll, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    OVERLAPPED ov{};
    EXPECT_FALSE(LockFileEx(reinterpret_cast<HANDLE>(0x7FFF0000), LOCKFILE_EXCLUSIVE_LOCK, 0, kAll, kAll, &ov));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    EXPECT_FALSE(LockFileEx(event, LOCKFILE_EXCLUSIVE_LOCK, 0, kAll, kAll, &ov));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    CloseHandle(event);
}

// The lock file of a cross-process mutex: a C stream opened "wb" with deny-none sharing, locked
// through the operating-system handle behind its descriptor.
TEST_F(FileLocks, LockFileStreamsLockThroughTheirHandles) {
    FILE* first = _wfsopen(u"\\locks\\mutex", u"wb", _SH_DENYNO);
    FILE* second = _wfsopen(u"\\locks\\mutex", u"wb", _SH_DENYNO);
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    HANDLE h1 = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(first)));
    HANDLE h2 = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(second)));
    ASSERT_NE(INVALID_HANDLE_VALUE, h1);
    ASSERT_NE(INVALID_HANDLE_VALUE, h2);
    ASSERT_NE(h1, h2);
    ASSERT_EQ(ERROR_SUCCESS, tryLock(h1, true));
    EXPECT_EQ(ERROR_LOCK_VIOLATION, tryLock(h2, true));
    const int fd = _fileno(first);
    ASSERT_EQ(0, fclose(first));
    EXPECT_EQ(INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
    EXPECT_EQ(ERROR_SUCCESS, tryLock(h2, true));
    ASSERT_EQ(0, fclose(second));
}

// Other processes see the same locks, and a killed holder's locks go with it.
TEST_F(FileLocks, AnotherProcessHoldsAndLosesTheLockWhenKilled) {
    qvtest::HelperProcess holder("qvtest_lock_helper", {"hold", "\\locks\\a.lock", "exclusive"});
    ASSERT_EQ("locked", holder.readLine());
    HANDLE mine = open();
    EXPECT_EQ(ERROR_LOCK_VIOLATION, tryLock(mine, false));
    holder.kill();
    EXPECT_EQ(128 + 9, holder.wait());
    EXPECT_EQ(ERROR_SUCCESS, tryLock(mine, false));
    // Now this process holds it shared: the other process's exclusive attempt fails at once.
    qvtest::HelperProcess trier("qvtest_lock_helper", {"try", "\\locks\\a.lock"});
    EXPECT_EQ("lock 33", trier.readLine());
    EXPECT_EQ(0, trier.wait());
}

}  // namespace
