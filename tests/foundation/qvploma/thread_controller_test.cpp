// Worker threads started through a thread controller and joined by their owner.
#include "foundation/qvploma/protons/thread/tThreadController.h"
#include "platform/win32/layer/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>

namespace {

using nQVPLOMAS100::tStatus;
using qvtavrelremote::nQVPLOMA000::iThread;
using qvtavrelremote::nQVPLOMA000::tThreadController;

// A body that waits until released, then records its run.
class Body : public iThread {
public:
    // Both events are manual-reset and start unsignalled, so once set they stay set.
    // startedRunning still returns after the body has passed the signal, and a later run of the
    // same Body finds release_ already set and does not block.
    Body() : release_(CreateEventA(nullptr, TRUE, FALSE, nullptr)), started_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~Body() override {
        CloseHandle(release_);
        CloseHandle(started_);
    }

    // The thread id is stored before started_ is set, so a test that returns from startedRunning
    // always sees it. The name is read only after the release.
    int run() override {
        threadId = GetCurrentThreadId();
        SetEvent(started_);
        WaitForSingleObject(release_, INFINITE);
        // On Linux this procfs file holds the calling thread's name and a newline, which getline
        // drops, so threadName compares equal to the bare name.
        std::ifstream comm("/proc/thread-self/comm");
        std::getline(comm, threadName);
        // runs is incremented last, so a test that reads 1 here after join also knows threadName
        // was already written.
        ++runs;
        return 7;
    }

    void release() { SetEvent(release_); }
    // Blocks with no timeout until the body has entered run; it returns false only if the wait
    // itself fails.
    bool startedRunning() { return WaitForSingleObject(started_, INFINITE) == WAIT_OBJECT_0; }

    // The body's thread writes these while the test thread reads them. threadName is a plain
    // string and is read only after join.
    std::atomic<int> runs{0};
    std::atomic<DWORD> threadId{0};
    std::string threadName;

private:
    HANDLE release_;
    HANDLE started_;
};

TEST(ThreadController, RunsTheBodyOnANamedThreadAndJoinsIt) {
    Body body;
    tStatus status;
    tThreadController controller;
    controller.start(&body, status);
    ASSERT_EQ(0, status.code);
    EXPECT_TRUE(controller.isStarted());
    EXPECT_TRUE(controller.isRunning());
    ASSERT_NE(nullptr, controller.threadHandle());
    // Waiting for started_ before the ids are compared guarantees the body has stored its id;
    // without it the load could still see 0.
    ASSERT_TRUE(body.startedRunning());
    EXPECT_EQ(controller.threadId(), body.threadId.load());
    // Shows run executed on a new thread rather than inline on the caller.
    EXPECT_NE(GetCurrentThreadId(), controller.threadId());

    // The body blocks on release_ until now, so without this call join would wait forever.
    body.release();
    controller.join();
    EXPECT_EQ(1, body.runs.load());  // the join waited for the body to finish
    EXPECT_FALSE(controller.isRunning());
    // The controller names the thread it creates, and the body read that name from inside the
    // thread.
    EXPECT_EQ("qvtavrelRemote", body.threadName);
}

TEST(ThreadController, StartingWhileRunningIsRefusedAndAJoinedControllerStartsAgain) {
    Body body;
    tStatus status;
    tThreadController controller;
    controller.start(&body, status);
    const HANDLE first = controller.threadHandle();

    tStatus again;
    // A second start while the first thread is still blocked inside run must fail and leave the
    // controller bound to the first thread.
    controller.start(&body, again);
    EXPECT_EQ(-52016, again.code);
    // The refusal records the component and the controller's own source file as the place it was
    // raised.
    EXPECT_STREQ("qvtavrelR", again.component);
    EXPECT_NE(nullptr, std::strstr(again.file, "qvploma/protons/thread/tThreadController"));
    EXPECT_EQ(first, controller.threadHandle());  // the running thread is untouched

    body.release();
    controller.join();
    EXPECT_EQ(1, body.runs.load());

    tStatus restart;
    // After join the same controller and Body can start again. release_ is still set from the
    // first run, so this run finishes without another release.
    controller.start(&body, restart);
    ASSERT_EQ(0, restart.code);
    EXPECT_NE(first, controller.threadHandle());
    // GetThreadId gives 0 for a closed handle and sets the last error, which the next line checks.
    EXPECT_EQ(0u, GetThreadId(first));  // the earlier thread's handle was closed first
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    controller.join();
    EXPECT_EQ(2, body.runs.load());
}

TEST(ThreadController, AThreadWhosePriorityCouldNotBeSetStillRunsAndIsJoined) {
    Body body;
    tStatus status;
    tThreadController controller;
    // The new thread's priority cannot be read, and setting it fails too.
    qvplatform::testhooks::failNextGetThreadPriority();
    qvplatform::testhooks::failNextSetThreadPriority();
    // Both the read and the write of the new thread's priority fail once here, yet start must
    // still report success.
    controller.start(&body, status);

    EXPECT_EQ(0, status.code);  // the start succeeded: the thread runs
    EXPECT_TRUE(controller.isStarted());
    EXPECT_TRUE(controller.isRunning());
    // Setting the priority was attempted (the injected failure is used up).
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL));

    ASSERT_TRUE(body.startedRunning());
    body.release();
    controller.join();
    EXPECT_EQ(1, body.runs.load());
    EXPECT_FALSE(controller.isRunning());
}

TEST(ThreadController, NothingStartsWhenTheStatusHoldsAnErrorOrTheThreadCannotBeCreated) {
    Body body;
    // Released up front so that any thread that did start would finish rather than block; runs
    // staying 0 shows none started.
    body.release();
    tThreadController controller;

    tStatus failed;
    failed.setCode(-3, "c", "f", 1);
    // A status that already holds an error makes start do nothing: the code stays -3 and no thread
    // is created.
    controller.start(&body, failed);
    EXPECT_EQ(-3, failed.code);
    EXPECT_FALSE(controller.isStarted());
    EXPECT_FALSE(controller.isRunning());

    tStatus status;
    qvplatform::testhooks::failNextThreadCreation();
    controller.start(&body, status);
    // A creation failure is reported from the lower thread layer's file, not from the
    // controller's.
    EXPECT_EQ(-52008, status.code);
    EXPECT_NE(nullptr, std::strstr(status.file, "qvploma/quarks/thread"));
    EXPECT_FALSE(controller.isStarted());
    EXPECT_FALSE(controller.isRunning());
    // join on a controller that never started returns at once.
    controller.join();  // nothing to wait for
    EXPECT_EQ(0, body.runs.load());
}

TEST(ThreadController, DestroyingAJoinedControllerClosesItsHandle) {
    Body body;
    // Released before start so the body runs straight through and join returns.
    body.release();
    HANDLE handle = nullptr;
    {
        tStatus status;
        tThreadController controller;
        controller.start(&body, status);
        handle = controller.threadHandle();
        controller.join();
        // join waits for the thread but keeps its handle open; only the controller's destruction
        // closes it, as the check after the block shows.
        EXPECT_NE(0u, GetThreadId(handle));
    }
    EXPECT_EQ(0u, GetThreadId(handle));
    EXPECT_EQ(1, body.runs.load());
}

}  // namespace
