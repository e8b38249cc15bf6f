// Mutexes: per-thread recursive ownership, release by the owner only, and abandonment when the
// owner thread ends, in this process or another one (killed included).
#include "platform/win32/win32.h"
#include "tests/support/guard.h"
#include "tests/support/handle.h"
#include "tests/support/qvprocess.h"
#include "tests/support/qvtest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

namespace {

using ChildProcess = qvtest::HelperProcess;

using Handle = qvtest::Handle;

// Reads the thread's last error right after the call under test.
DWORD error() {
    return GetLastError();
}

// Runs `f` on another thread and waits for it.
template <class F>
void onOtherThread(F f) {
    // Joining means all of f's checks have run and the thread has ended before the caller goes on.
    // A thread that ends while owning a mutex abandons it.
    std::thread t(f);
    t.join();
}

// The kinds of mutex the tests run over: local, and named (machine-wide).
class MutexKinds : public ::testing::TestWithParam<bool> {
protected:
    // false gives an unnamed mutex. true gives a unique machine-wide name, kept in name_ so a test
    // can reopen that name after the handles are closed.
    HANDLE create(BOOL initialOwner) {
        if (!GetParam()) {
            return CreateMutexA(nullptr, initialOwner, nullptr);
        }
        name_ = "Global\\" + qvtest::uniqueName("mutex");
        return CreateMutexA(nullptr, initialOwner, name_.c_str());
    }
    std::string name_;
};

TEST_P(MutexKinds, OwnershipIsPerThreadAndRecursive) {
    Handle m(create(TRUE));
    ASSERT_NE(nullptr, m.h);
    // The creator already owns the mutex, so this wait only raises ownership to level two. Each
    // level needs its own ReleaseMutex.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m.h, 0));  // second level
    onOtherThread([&] {
        EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(m.h, 0));
        SetLastError(0);
        EXPECT_FALSE(ReleaseMutex(m.h));
        EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_OWNER), error());
    });
    // One level remains after this release, so the other thread below still cannot take the mutex.
    EXPECT_TRUE(ReleaseMutex(m.h));
    onOtherThread([&] { EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(m.h, 0)); });
    EXPECT_TRUE(ReleaseMutex(m.h));
    SetLastError(0);
    // At level zero, any further release fails with ERROR_NOT_OWNER.
    EXPECT_FALSE(ReleaseMutex(m.h));  // not owned any more
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_OWNER), error());
    onOtherThread([&] {
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m.h, 0));
        EXPECT_TRUE(ReleaseMutex(m.h));
    });
}

TEST_P(MutexKinds, ReleaseWakesAWaiter) {
    Handle m(create(TRUE));
    ASSERT_NE(nullptr, m.h);
    // The waiter sets this event before it waits, so the main thread releases only after the
    // waiter has started. The mutex is then free for the waiter whether or not it has begun
    // waiting yet.
    Handle started(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    DWORD result = WAIT_FAILED;
    std::thread waiter([&] {
        SetEvent(started.h);
        result = WaitForSingleObject(m.h, qvtest::kGuardMs);
        ReleaseMutex(m.h);
    });
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(started.h, qvtest::kGuardMs));
    EXPECT_TRUE(ReleaseMutex(m.h));
    waiter.join();
    EXPECT_EQ(WAIT_OBJECT_0, result);
}

TEST_P(MutexKinds, AnOwnerThreadThatEndsAbandonsTheMutex) {
    // Created unowned so that the other thread can take it twice and end still holding two levels.
    Handle m(create(FALSE));
    ASSERT_NE(nullptr, m.h);
    onOtherThread([&] {
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m.h, 0));
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m.h, 0));
    });
    // The first wait after the abandonment returns WAIT_ABANDONED and gives ownership at one
    // level, not the two that the ended thread held. That is why a single release frees it.
    EXPECT_EQ(WAIT_ABANDONED, WaitForSingleObject(m.h, qvtest::kGuardMs));
    // Now owned normally, once.
    EXPECT_TRUE(ReleaseMutex(m.h));
    EXPECT_FALSE(ReleaseMutex(m.h));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m.h, 0));
    EXPECT_TRUE(ReleaseMutex(m.h));
}

TEST_P(MutexKinds, AWaiterIsWokenWhenTheOwnerThreadEnds) {
    Handle m(create(FALSE));
    Handle owned(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    Handle finish(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    std::thread owner([&] {
        // The owner takes the mutex, signals that it did, and then keeps it until finish is set or
        // kGuardMs passes.
        WaitForSingleObject(m.h, 0);
        SetEvent(owned.h);
        WaitForSingleObject(finish.h, qvtest::kGuardMs);
    });
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(owned.h, qvtest::kGuardMs));
    DWORD result = WAIT_FAILED;
    // The waiter blocks until the owner thread ends holding the mutex. It then gets WAIT_ABANDONED
    // and owns the mutex, so it releases it.
    std::thread waiter([&] {
        result = WaitForSingleObject(m.h, qvtest::kGuardMs);
        if (result == WAIT_ABANDONED) {
            ReleaseMutex(m.h);
        }
    });
    SetEvent(finish.h);
    owner.join();
    waiter.join();
    EXPECT_EQ(WAIT_ABANDONED, result);
}

// Body for both kinds of thread below. It takes the mutex twice without waiting and ends still
// owning it. It returns 0 only when both takes succeeded, which the exit-code check reads.
unsigned takeTwiceAndEnd(void* mutex) {
    const HANDLE m = static_cast<HANDLE>(mutex);
    const bool owned = WaitForSingleObject(m, 0) == WAIT_OBJECT_0 && WaitForSingleObject(m, 0) == WAIT_OBJECT_0;
    return owned ? 0u : 1u;
}

// As on Windows, a thread's mutexes are abandoned before its handle is signalled: whoever saw
// the handle signalled finds the mutex abandoned at once, also without waiting for it. That
// holds for threads of _beginthreadex and for any other thread's handle.
TEST_P(MutexKinds, AThreadHandleIsSignalledOnlyAfterItsMutexesAreAbandoned) {
    // A wrong order would show only as a race, so the check repeats over 20 rounds, each with a
    // fresh mutex.
    for (int round = 0; round < 20; ++round) {
        Handle m(create(FALSE));
        ASSERT_NE(nullptr, m.h);
        // _beginthreadex returns the thread handle as an integer, hence the cast. Handle closes it
        // at the end of the round.
        Handle layerThread(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, takeTwiceAndEnd, m.h, 0, nullptr)));
        ASSERT_NE(nullptr, layerThread.h);
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(layerThread.h, qvtest::kGuardMs));
        DWORD exitCode = STILL_ACTIVE;
        ASSERT_TRUE(GetExitCodeThread(layerThread.h, &exitCode));
        ASSERT_EQ(0u, exitCode);
        // The timeout is zero, so the abandonment must already be recorded by the time the thread
        // handle is seen signalled.
        ASSERT_EQ(WAIT_ABANDONED, WaitForSingleObject(m.h, 0)) << "round " << round;
        EXPECT_TRUE(ReleaseMutex(m.h));
        EXPECT_FALSE(ReleaseMutex(m.h));

        // A std::thread has no handle of its own to wait on. The thread duplicates its
        // pseudo-handle into a real one and publishes it through an atomic.
        std::atomic<HANDLE> published{nullptr};
        std::thread other([&] {
            HANDLE self = nullptr;
            DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                            DUPLICATE_SAME_ACCESS);
            published = self;
            takeTwiceAndEnd(m.h);
        });
        // Waits for the thread's handle, not for the system thread (no join before the check).
        while (published.load() == nullptr) {
            std::this_thread::yield();
        }
        Handle otherThread(published.load());
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(otherThread.h, qvtest::kGuardMs));
        // Read before other.join(), so only the signalled thread handle orders this wait after the
        // abandonment.
        const DWORD result = WaitForSingleObject(m.h, 0);
        other.join();
        ASSERT_EQ(WAIT_ABANDONED, result) << "round " << round;
        EXPECT_TRUE(ReleaseMutex(m.h));
    }
}

TEST_P(MutexKinds, WaitForAllKeepsAnAbandonmentItCouldNotTake) {
    Handle m(create(FALSE));
    // The other thread ends owning the mutex, which leaves it abandoned.
    onOtherThread([&] { ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m.h, 0)); });
    // With an empty named semaphore the wait for all cannot be satisfied: the mutex it took
    // first is given back, still abandoned.
    Handle empty(CreateSemaphoreA(nullptr, 0, 1, ("Global\\" + qvtest::uniqueName("empty")).c_str()));
    HANDLE both[] = {m.h, empty.h};
    // The semaphore has count 0, so the wait for all fails at once.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(2, both, TRUE, 0));
    onOtherThread([&] {
        // Another thread still sees the abandonment, so the failed wait for all did not consume
        // it. That thread now owns the mutex and releases it.
        EXPECT_EQ(WAIT_ABANDONED, WaitForSingleObject(m.h, 0));
        EXPECT_TRUE(ReleaseMutex(m.h));
    });
    // With one unit in the semaphore both objects can be taken together. The main thread then owns
    // the mutex and releases it below.
    EXPECT_TRUE(ReleaseSemaphore(empty.h, 1, nullptr));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, both, TRUE, 0));
    EXPECT_TRUE(ReleaseMutex(m.h));
}

TEST_P(MutexKinds, ClosingAnOwnedMutexIsSafeForItsOwnerThread) {
    std::thread owner([&] {
        // The thread holds the mutex at level two when it closes its only handle to it.
        HANDLE m = create(TRUE);
        ASSERT_NE(nullptr, m);
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m, 0));
        EXPECT_TRUE(CloseHandle(m));
        // The thread goes on using other mutexes, and ends, with the closed one still owned.
        for (int i = 0; i < 3; ++i) {
            // Each mutex is created owned and released at once.
            Handle other(CreateMutexA(nullptr, TRUE, nullptr));
            EXPECT_TRUE(ReleaseMutex(other.h));
        }
    });
    owner.join();
    // For the unnamed kind the test checks only that the thread runs and ends.
    if (GetParam()) {
        // Its last handle closed, the named mutex is gone; a new one of that name starts free.
        SetLastError(0);
        // The owner's handle was the only one, so the name no longer opens.
        EXPECT_EQ(nullptr, OpenMutexA(SYNCHRONIZE, FALSE, name_.c_str()));
        EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), error());
        Handle fresh(CreateMutexA(nullptr, FALSE, name_.c_str()));
        // ERROR_SUCCESS rather than ERROR_ALREADY_EXISTS shows that a new object was created.
        EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), error());
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(fresh.h, 0));
        EXPECT_TRUE(ReleaseMutex(fresh.h));
    }
}

// Runs each MutexKinds test with false and with true, listed as Local and Named.
INSTANTIATE_TEST_SUITE_P(LocalAndNamed, MutexKinds, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Named") : std::string("Local");
                         });

TEST(NamedMutexes, CreateOpensAnExistingNameAndOpenNeedsOne) {
    const std::string name = qvtest::uniqueName("Quorvane Cravix IVI Engine Library");
    SetLastError(0);
    // Before any create the name opens nothing and sets ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(nullptr, OpenMutexA(SYNCHRONIZE, FALSE, name.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), error());
    Handle a(CreateMutexA(nullptr, FALSE, name.c_str()));
    ASSERT_NE(nullptr, a.h);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), error());
    // Initial ownership asked of an existing mutex is not given.
    Handle b(CreateMutexA(nullptr, TRUE, name.c_str()));
    ASSERT_NE(nullptr, b.h);
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), error());
    // b refers to the same mutex as a, which no one owns, so releasing through b fails.
    EXPECT_FALSE(ReleaseMutex(b.h));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_OWNER), error());
    // All handles are one mutex.
    const std::u16string wide(name.begin(), name.end());
    Handle c(OpenMutexW(SYNCHRONIZE, FALSE, wide.c_str()));
    ASSERT_NE(nullptr, c.h);
    // Taking the mutex through a makes it owned for c as well. Releasing through c works because
    // ownership belongs to the thread, not the handle.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(a.h, 0));
    onOtherThread([&] { EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(c.h, 0)); });
    EXPECT_TRUE(ReleaseMutex(c.h));
}

TEST(NamedMutexes, OwnershipCrossesProcesses) {
    const std::string name = "Global\\" + qvtest::uniqueName("cross");
    Handle m(CreateMutexA(nullptr, TRUE, name.c_str()));
    ASSERT_NE(nullptr, m.h);
    // The helper opens the name and prints "waiting" just before it blocks, for at most
    // kHelperGuardMs.
    ChildProcess waiter("qvtest_named_helper", {"mutex-wait", name, std::to_string(qvtest::kHelperGuardMs)});
    ASSERT_EQ("waiting", waiter.readLine());
    EXPECT_TRUE(ReleaseMutex(m.h));
    // "wait 0" is WAIT_OBJECT_0: the helper got the mutex after the release and released it before
    // exiting with 0.
    EXPECT_EQ("wait 0", waiter.readLine());
    EXPECT_EQ(0, waiter.wait());
    // Released by the helper: free again.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m.h, qvtest::kGuardMs));
    EXPECT_TRUE(ReleaseMutex(m.h));
}

TEST(NamedMutexes, AKilledOwnerProcessAbandonsTheMutex) {
    const std::string name = "Global\\" + qvtest::uniqueName("killed");
    // The helper creates the name fresh, so its Create leaves last error 0. It owns the mutex and
    // waits to be killed.
    ChildProcess owner("qvtest_named_helper", {"mutex-own", name});
    ASSERT_EQ("owned 0", owner.readLine());
    Handle m(OpenMutexA(SYNCHRONIZE, FALSE, name.c_str()));
    ASSERT_NE(nullptr, m.h);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(m.h, 0));
    // This process does not own the mutex, so the release fails.
    EXPECT_FALSE(ReleaseMutex(m.h));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_OWNER), error());
    owner.kill();
    // A process ended by signal 9 reports 128 + 9.
    EXPECT_EQ(128 + 9, owner.wait());
    // The kill abandons the mutex. The first wait gets WAIT_ABANDONED and ownership, and the next
    // wait adds a second level, so two releases are needed.
    EXPECT_EQ(WAIT_ABANDONED, WaitForSingleObject(m.h, qvtest::kGuardMs));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m.h, 0));
    EXPECT_TRUE(ReleaseMutex(m.h));
    EXPECT_TRUE(ReleaseMutex(m.h));
    EXPECT_FALSE(ReleaseMutex(m.h));
}

TEST(NamedMutexes, AWaiterInAnotherProcessSeesTheAbandonment) {
    const std::string name = "Global\\" + qvtest::uniqueName("exited");
    Handle m(CreateMutexA(nullptr, FALSE, name.c_str()));
    ASSERT_NE(nullptr, m.h);
    {
        // Ends normally, still owning the mutex.
        ChildProcess owner("qvtest_named_helper", {"mutex-own-and-exit", name});
        // This process created the name first, so the helper's Create reports the already-exists
        // error (183). The helper then takes the mutex by waiting, and exits 0 still owning it.
        ASSERT_EQ("owned 183", owner.readLine());
        EXPECT_EQ(0, owner.wait());
    }
    ChildProcess waiter("qvtest_named_helper", {"mutex-wait", name, std::to_string(qvtest::kHelperGuardMs)});
    EXPECT_EQ("waiting", waiter.readLine());
    // "wait 128" is WAIT_ABANDONED: the first helper's exit abandoned the mutex. The waiting
    // helper releases it after taking it.
    EXPECT_EQ("wait 128", waiter.readLine());
    EXPECT_EQ(0, waiter.wait());
    // Free again, because the second helper released it.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m.h, 0));
    EXPECT_TRUE(ReleaseMutex(m.h));
}

TEST(NamedMutexes, AMutexVanishesWithItsLastHandle) {
    const std::string name = "Global\\" + qvtest::uniqueName("gone");
    {
        ChildProcess owner("qvtest_named_helper", {"mutex-own", name});
        ASSERT_EQ("owned 0", owner.readLine());
    }  // killed
    SetLastError(0);
    // The killed helper held the only handle, so the mutex and its name are gone.
    EXPECT_EQ(nullptr, OpenMutexA(SYNCHRONIZE, FALSE, name.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), error());
    // A new mutex of that name starts free, not abandoned.
    Handle m(CreateMutexA(nullptr, FALSE, name.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), error());
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m.h, 0));
    EXPECT_TRUE(ReleaseMutex(m.h));
}

TEST(NamedMutexes, ExcludeThreadsOfSeveralProcesses) {
    const std::string name = "Global\\" + qvtest::uniqueName("counter");
    // The counter lives in a file so that two helper processes and a local thread share one
    // read-modify-write target.
    const std::string file = qvtest::root() + "/counter.txt";
    qvtest::writeFile(file, "0\n");
    Handle m(CreateMutexA(nullptr, FALSE, name.c_str()));
    ASSERT_NE(nullptr, m.h);
    // Three workers add 150 each, so the file must read 450. Any increment lost to a missing
    // exclusion would leave it lower.
    const long perWorker = 150;
    ChildProcess a("qvtest_named_helper", {"mutex-count", name, std::to_string(perWorker), file});
    ChildProcess b("qvtest_named_helper", {"mutex-count", name, std::to_string(perWorker), file});
    std::thread local([&] {
        for (long n = 0; n < perWorker; ++n) {
            ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m.h, qvtest::kGuardMs));
            const long value = std::stol(qvtest::readFile(file));
            qvtest::writeFile(file, std::to_string(value + 1) + "\n");
            ASSERT_TRUE(ReleaseMutex(m.h));
        }
    });
    local.join();
    EXPECT_EQ("done", a.readLine());
    EXPECT_EQ("done", b.readLine());
    EXPECT_EQ(0, a.wait());
    EXPECT_EQ(0, b.wait());
    EXPECT_EQ(std::to_string(3 * perWorker) + "\n", qvtest::readFile(file));
}

}  // namespace
