// Cross-process primitives between real processes: shared memory zeroed by its first user only,
// mutexes that exclude threads and processes and are freed by a killed holder, semaphores, the
// process check, and the folders they make.
#include "qvkord/utilities/CrossProcessSemaphore.h"
#include "qvkord/utilities/MutexCrossProcess.h"
#include "qvkord/utilities/PlatformStatusScope.h"
#include "qvkord/utilities/ProcessChecker.h"
#include "qvkord/utilities/kordFolder.h"
#include "qvkord/utilities/sharedMem.h"
#include "tests/support/guard.h"
#include "tests/support/qvjson.h"
#include "tests/support/qvprocess.h"
#include "tests/support/qvtest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <sys/wait.h>

namespace {

constexpr const char* kKord = "\\ProgramData\\Quorvane\\Shared Memory\\kord";

bool isFolder(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool isFile(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Locks `mutex` on a thread of its own and releases it again; `locked` tells when it got it.
class LockingThread {
public:
    explicit LockingThread(qvkord::LockableInterface& mutex)
        : thread_([this, &mutex] {
              mutex.lock(status_);
              locked_ = true;
              if (!status_.isError()) {
                  mutex.unlock();
              }
          }) {}
    ~LockingThread() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool locked() const {
        return locked_;
    }
    // Waits for the thread and hands the status of its lock.
    const qverr::Status& join() {
        thread_.join();
        return status_;
    }

private:
    qverr::Status status_;
    std::atomic<bool> locked_{false};
    std::thread thread_;
};

// Gives the thread time to take the mutex if nothing held it back.
void letItTry() {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

TEST(SharedMemory, FirstUserGetsZerosAndLaterUsersSeeTheContentUntilAllHaveGone) {
    qvtest::HelperProcess first("qvtest_kord_helper", {});
    ASSERT_EQ("first 1 zeros 1 0", first.ask("open Table 4096"));
    ASSERT_EQ("ok", first.ask("write 10 hello"));

    qverr::Status status;
    {
        qvkord::SharedMemory second("Table", 4096, status);
        ASSERT_EQ(0, status.code()) << status.text();
        ASSERT_EQ(4096u, second.size());
        qvkord::ScopedLock guard(second, status);
        EXPECT_EQ(0, std::memcmp(static_cast<char*>(second.data()) + 10, "hello", 5));
        std::memcpy(second.data(), "mine", 4);
    }
    qvtest::HelperProcess third("qvtest_kord_helper", {});
    EXPECT_EQ("first 0 zeros 0 0", third.ask("open Table 4096"));

    // Every user gone (one exited, one killed): the old bytes stay in the file, yet the next
    // user starts from zeros.
    EXPECT_EQ(0, first.wait());
    third.kill();
    third.wait();
    qvkord::SharedMemoryMapping record;
    qvkord::MutexCrossProcess mutex("TableMutex", status);
    qvkord::ScopedLock guard(mutex, status);
    EXPECT_TRUE(qvkord::openSharedMemoryMapping(4096, "TableSharedMemory", record, status));
    ASSERT_EQ(0, status.code()) << status.text();
    const std::string zeros(4096, '\0');
    EXPECT_EQ(0, std::memcmp(record.view, zeros.data(), zeros.size()));
    qvkord::closeSharedMemoryMapping(record, status);
    EXPECT_EQ(0, status.code());
    EXPECT_EQ(nullptr, record.view);
}

TEST(SharedMemory, MissingFoldersAreMadeAndTheFilesStay) {
    ASSERT_FALSE(isFolder(std::string(kKord)));
    qverr::Status status;
    { qvkord::SharedMemory memory("Made", 64, status); }
    ASSERT_EQ(0, status.code()) << status.text();
    EXPECT_TRUE(isFile(std::string(kKord) + "\\shm\\MadeSharedMemory"));
    EXPECT_TRUE(isFile(std::string(kKord) + "\\lock\\MadeMutex"));

    qvtpl::BasicString path;
    qvkord::getKordFolder("", path, status);
    EXPECT_EQ(std::string(kKord), path.c_str());
}

TEST(SharedMemory, FoldersThatCannotBeMadeShowWhenAFileIsOpened) {
    // A file where the "lock" folder belongs.
    qverr::Status made;
    qvtpl::BasicString kord;
    qvkord::getKordFolder("", kord, made);
    ASSERT_TRUE(isFolder(kord.c_str()));
    HANDLE blocker = CreateFileA((std::string(kKord) + "\\lock").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                                 nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, blocker);
    CloseHandle(blocker);

    qverr::Status status;
    qvkord::MutexCrossProcess mutex("Blocked", status);
    EXPECT_EQ(-52006, status.code());
    EXPECT_EQ("qvplomaerr_resourceNotFound", qvtest::jsonMember(status.text(), "error_constant"));
    const std::string data = "translator_info.ordered_data.";
    EXPECT_EQ("kVeskInvalidFileHandle", qvtest::jsonMember(status.text(), data + "0.usage"));
    EXPECT_EQ(std::string(kKord) + "\\lock\\Blocked", qvtest::jsonMember(status.text(), data + "1.value"));
    EXPECT_EQ("kVeskUsageTypeErrno", qvtest::jsonMember(status.text(), data + "2.usage"));

    // Such a mutex refuses to lock.
    qverr::Status lockStatus;
    mutex.lock(lockStatus);
    EXPECT_TRUE(lockStatus.isError());
}

TEST(MutexCrossProcess, TwoObjectsOfOneNameExcludeEachOtherAndRecursionCounts) {
    qverr::Status status;
    qvkord::MutexCrossProcess first("Gate", status);
    qvkord::MutexCrossProcess second("Gate", status);
    ASSERT_EQ(0, status.code()) << status.text();

    for (int i = 0; i < 3; ++i) {
        first.lock(status);
    }
    ASSERT_EQ(0, status.code());
    {
        LockingThread other(second);
        first.unlock();
        first.unlock();
        letItTry();
        EXPECT_FALSE(other.locked());  // still held one level
        first.unlock();
        EXPECT_EQ(0, other.join().code());
    }

    // A surplus unlock changes nothing: the next lock is a real one again.
    first.unlock();
    first.lock(status);
    {
        LockingThread other(second);
        letItTry();
        EXPECT_FALSE(other.locked());
        first.unlock();
        EXPECT_EQ(0, other.join().code());
    }
}

TEST(MutexCrossProcess, ExcludesOtherProcessesAndAKilledHolderFreesIt) {
    qverr::Status status;
    qvkord::MutexCrossProcess mutex("Shared", status);
    ASSERT_EQ(0, status.code());

    qvtest::HelperProcess holder("qvtest_kord_helper", {});
    ASSERT_EQ("locked 0", holder.ask("lock Shared"));
    {
        LockingThread waiter(mutex);
        letItTry();
        EXPECT_FALSE(waiter.locked());
        ASSERT_EQ("unlocked", holder.ask("unlock Shared"));
        EXPECT_EQ(0, waiter.join().code());
    }
    // The helper now waits for us, then holds the mutex until it is killed.
    mutex.lock(status);
    holder.send("lock Shared");
    EXPECT_EQ("<timeout>", holder.readLine(150));
    mutex.unlock();
    ASSERT_EQ("locked 0", holder.readLine());
    {
        LockingThread waiter(mutex);
        letItTry();
        EXPECT_FALSE(waiter.locked());
        holder.kill();
        EXPECT_EQ(0, waiter.join().code());
    }
}

TEST(CrossProcessSemaphore, WaitTimesOutOrTakesWhatAnotherProcessReleased) {
    qverr::Status status;
    qvkord::CrossProcessSemaphore semaphore("Signal", status);
    ASSERT_EQ(0, status.code());

    EXPECT_FALSE(semaphore.waitFor(50, status));
    EXPECT_EQ(-52007, status.code());
    EXPECT_TRUE(qvtest::jsonMember(status.text(), "file").has_value());
    EXPECT_TRUE(qvtest::jsonMember(status.text(), "line").has_value());

    // An error already in the status: nothing is waited for and the error stays.
    EXPECT_FALSE(semaphore.waitFor(3000, status));
    EXPECT_EQ(-52007, status.code());

    qverr::Status fresh;
    qvtest::HelperProcess other("qvtest_kord_helper", {});
    ASSERT_EQ("released 0", other.ask("release Signal"));
    EXPECT_TRUE(semaphore.waitFor(qvtest::kGuardMs, fresh));
    semaphore.release();
    semaphore.wait(fresh);
    EXPECT_EQ(0, fresh.code());

    // Names the platform refuses.
    qverr::Status bad;
    qvkord::CrossProcessSemaphore refused("a\\b", bad);
    EXPECT_EQ(-52005, bad.code());
}

TEST(ProcessChecker, AnswersForItselfExitedKilledAndUnknownProcesses) {
    qvkord::ProcessChecker checker;
    qverr::Status status;
    EXPECT_EQ(static_cast<std::int32_t>(GetCurrentProcessId()), checker.currentProcessId());
    EXPECT_TRUE(checker.isProcessAlive(checker.currentProcessId(), status));

    qvtest::HelperProcess running("qvtest_kord_helper", {});
    EXPECT_TRUE(checker.isProcessAlive(running.pid(), status));

    qvtest::HelperProcess exited("qvtest_kord_helper", {});
    const pid_t exitedPid = exited.pid();
    EXPECT_EQ(0, exited.wait());
    EXPECT_FALSE(checker.isProcessAlive(exitedPid, status));

    // Killed and not reaped yet: it still has an id, but it has ended.
    running.kill();
    siginfo_t info{};
    ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(running.pid()), &info, WEXITED | WNOWAIT));
    EXPECT_FALSE(checker.isProcessAlive(running.pid(), status));

    EXPECT_FALSE(checker.isProcessAlive(0x7FFFFFF0, status));
    EXPECT_FALSE(checker.isProcessAlive(-5, status));
    EXPECT_EQ(0, status.code());

    // A status that already holds an error answers "alive" without asking.
    qverr::Status failed;
    failed.setCode(-1);
    EXPECT_TRUE(checker.isProcessAlive(exitedPid, failed));
}

TEST(PlatformStatusScope, CarriesCodesBothWays) {
    // Into the platform status: the code with where it was raised.
    qverr::Status status;
    qverr::raise(status, -52005, "x", qverr::SourceLocation{"dir/file.cpp", 42, "component-long"});
    {
        qvkord::PlatformStatusScope scope(status);
        EXPECT_EQ(-52005, scope.platform().code);
        EXPECT_STREQ("dir/file.cpp", scope.platform().file);
        EXPECT_EQ(42, scope.platform().line);
        EXPECT_STREQ("component", scope.platform().component);  // 9 characters
    }
    // Back: an error replaces a warning and the elaboration says where the platform raised it.
    qverr::Status warned;
    warned.setCode(5);
    {
        qvkord::PlatformStatusScope scope(warned);
        scope.platform().setCode(-52016, "qvploma", "thread.cpp", 7);
    }
    EXPECT_EQ(-52016, warned.code());
    EXPECT_EQ("thread.cpp", qvtest::jsonMember(warned.text(), "file"));
    EXPECT_EQ("7", qvtest::jsonMember(warned.text(), "line"));
    EXPECT_EQ("qvploma", qvtest::jsonMember(warned.text(), "component"));
    // An error already there stays.
    {
        qvkord::PlatformStatusScope scope(status);
        scope.platform().code = -52008;
    }
    EXPECT_EQ(-52005, status.code());
}

}  // namespace
