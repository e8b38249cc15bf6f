// Whole-file locks that belong to the handle: two handles of one process conflict as two
// processes would.
#include "foundation/qvfilo/internal/FileLockImpl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/win32/win32.h"
#include "tests/support/qvjson.h"

namespace {

// Fixture that opens the same lock file twice, so each test gets two independent handles onto one
// file within one process.
class FileLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The result is ignored because the folder may already exist from an earlier run; any real
        // failure surfaces when CreateFileW runs in open().
        CreateDirectoryW(u"\\locks", nullptr);
        first_ = open();
        second_ = open();
        ASSERT_NE(INVALID_HANDLE_VALUE, first_);
        ASSERT_NE(INVALID_HANDLE_VALUE, second_);
    }
    void TearDown() override {
        CloseHandle(first_);
        CloseHandle(second_);
    }
    // OPEN_ALWAYS creates the file on first use and reuses it afterwards. Shared read and write
    // access lets the second open succeed while the first handle is still open.
    static HANDLE open() {
        return CreateFileW(u"\\locks\\a.lock", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_FLAG_OVERLAPPED, nullptr);
    }

    HANDLE first_ = INVALID_HANDLE_VALUE;
    HANDLE second_ = INVALID_HANDLE_VALUE;
};

TEST_F(FileLockTest, ExclusiveAndSharedLocksConflictAcrossHandlesOfOneProcess) {
    qverr::Status status;
    // Both constructors write into the same status, so the one check after them covers both.
    qvfilo::FileLockImpl a(first_, status);
    qvfilo::FileLockImpl b(second_, status);
    ASSERT_EQ(0, status.code());

    a.lockExclusive(status);
    ASSERT_EQ(0, status.code()) << status.text();
    // A try against a lock held by the other handle returns false and leaves the status at zero,
    // because contention is an expected outcome and not a fault.
    EXPECT_FALSE(b.tryLockExclusive(status));
    EXPECT_EQ(0, status.code()) << "another holder is no error";
    a.unlock();

    a.lockShared(status);
    b.lockShared(status);  // shared locks coexist
    ASSERT_EQ(0, status.code()) << status.text();
    // Two shared holders refuse an exclusive try just as one exclusive holder does.
    EXPECT_FALSE(b.tryLockExclusive(status));
    EXPECT_EQ(0, status.code());
    a.unlock();
    b.unlock();

    // Once both have released, whichever handle asks first wins and the other is refused. Both
    // calls run on one thread, so the lock follows the handle and not the thread.
    EXPECT_TRUE(b.tryLockExclusive(status));
    EXPECT_EQ(0, status.code());
    EXPECT_FALSE(a.tryLockExclusive(status));
    b.unlock();
    EXPECT_TRUE(a.tryLockExclusive(status));
    a.unlock();
    // This check also covers the tries made since the previous check, because none of them resets
    // status.
    EXPECT_EQ(0, status.code());
}

TEST_F(FileLockTest, WaitingLockIsGrantedWhenTheOtherHandleReleases) {
    qverr::Status status;
    qvfilo::FileLockImpl holder(first_, status);
    holder.lockExclusive(status);
    ASSERT_EQ(0, status.code());

    // Each flag is set before the step it names. So sawReleased can be true only if the waiter's
    // lock returned after the holder had decided to let go.
    std::atomic<bool> requesting{false};  // the waiter is about to ask
    std::atomic<bool> released{false};    // the holder is about to let go
    std::atomic<bool> returned{false};    // the waiter's request returned
    std::atomic<bool> sawReleased{false};
    qverr::Status waiterStatus;
    // The waiter builds its own lock on the second handle and is expected to block in
    // lockExclusive until the holder unlocks.
    std::thread waiter([&] {
        qvfilo::FileLockImpl lock(second_, waiterStatus);
        requesting = true;
        lock.lockExclusive(waiterStatus);
        sawReleased = released.load();
        returned = true;
        lock.unlock();
    });
    while (!requesting.load()) {
        std::this_thread::yield();
    }
    // Time for a request that does not wait to come back; one that waits stays.
    Sleep(50);
    EXPECT_FALSE(returned.load()) << "the request returned while the other handle held the lock";
    // released is set before unlock, so a waiter that is granted the lock by this unlock is bound
    // to see it as true.
    released = true;
    holder.unlock();
    waiter.join();
    EXPECT_EQ(0, waiterStatus.code()) << waiterStatus.text();
    EXPECT_TRUE(sawReleased) << "the lock was granted while the other handle held it";
}

TEST_F(FileLockTest, UnlockWithoutALockReportsNothing) {
    qverr::Status status;
    qvfilo::FileLockImpl a(first_, status);
    status.setCode(3);  // a warning the caller holds stays as it is
    a.unlock();
    EXPECT_EQ(3, status.code());
    EXPECT_STREQ("{}", status.text());
}

// The constructor accepts a value that is no open handle without error. The failure appears only
// when locking, where it is reported as an OS fault with win32 details in the status text.
TEST(FileLock, FailuresOnABadHandleAreOsFaults) {
    qverr::Status status;
    qvfilo::FileLockImpl lock(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7654)), status);
    ASSERT_EQ(0, status.code());
    EXPECT_FALSE(lock.tryLockExclusive(status));
    EXPECT_EQ(-52008, status.code());
    EXPECT_EQ("qvplomaerr_osFault", qvtest::jsonMember(status.text(), "error_constant"));
    EXPECT_EQ("6", qvtest::jsonMember(status.text(), "internal_error.code"));

    // A fresh status for the blocking call, so the error it reports is its own and not one
    // inherited from the try above.
    qverr::Status waiting;
    lock.lockShared(waiting);
    EXPECT_EQ(-52008, waiting.code());
    EXPECT_EQ("win32", qvtest::jsonMember(waiting.text(), "internal_error.api"));
}

// When a negative code is passed in, the constructor creates no event, and each later call returns
// without locking or overwriting that code.
TEST(FileLock, AnErrorGivenInCreatesNoEventAndLocksNothing) {
    qverr::Status status;
    status.setCode(-7);
    qvfilo::FileLockImpl lock(INVALID_HANDLE_VALUE, status);
    lock.lockExclusive(status);
    EXPECT_FALSE(lock.tryLockExclusive(status));
    EXPECT_EQ(-7, status.code());
}

}  // namespace
