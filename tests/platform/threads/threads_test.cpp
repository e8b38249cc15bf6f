// Threads of the platform layer: waitable thread handles, exit codes, suspension, thread ids,
// the current-thread pseudo handle, priorities and thread-exit callbacks.
#include "platform/win32/layer/threads.h"
#include "platform/win32/win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <sched.h>
#include <vector>

namespace {

using Handle = std::unique_ptr<void, BOOL (*)(HANDLE)>;

// Closes the handle with CloseHandle when it leaves scope. A null handle from a failed start is
// never passed to it.
Handle owned(HANDLE h) {
    return Handle(h, CloseHandle);
}

// A thread that waits for its `go` event, then records its id and returns `exitCode`.
struct Gated {
    // A manual-reset event: once set, it releases the thread however late the thread reaches its
    // wait.
    Handle go = owned(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    unsigned exitCode = 0;
    // Atomics, because the thread writes them while the test reads them.
    std::atomic<DWORD> seenId{0};
    std::atomic<bool> ran{false};

    static unsigned run(void* p) {
        auto* self = static_cast<Gated*>(p);
        // Set before the wait, so a test can tell a thread that has started from one still
        // suspended.
        self->ran = true;
        WaitForSingleObject(self->go.get(), INFINITE);
        self->seenId = GetCurrentThreadId();
        return self->exitCode;
    }

    // Starts run on this object. The object must outlive the thread, since run reads its fields
    // until it returns.
    Handle start(unsigned flags = 0, unsigned* id = nullptr) {
        // _beginthreadex returns the handle as an integer, 0 on failure, which becomes a null
        // Handle.
        return owned(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &Gated::run, this, flags, id)));
    }
};

// The start argument becomes the exit code; for example, argument 5 gives exit code 5.
unsigned returnArgument(void* p) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

TEST(Threads, HandleIsSignalledWhenTheThreadEndsAndKeepsItsExitCode) {
    Gated body;
    body.exitCode = 42;
    Handle thread = body.start();
    ASSERT_NE(nullptr, thread.get());

    // A zero timeout only polls. The thread is parked on go, so its handle is not yet signalled
    // and the exit code reads STILL_ACTIVE.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(thread.get(), 0));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread.get(), &code));
    EXPECT_EQ(static_cast<DWORD>(STILL_ACTIVE), code);

    SetEvent(body.go.get());
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread.get(), INFINITE));
    // An ended thread stays signalled.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread.get(), 0));
    ASSERT_TRUE(GetExitCodeThread(thread.get(), &code));
    EXPECT_EQ(42u, code);
}

TEST(Threads, WaitForMultipleReturnsTheEndedThreadAndWaitAllWaitsForEvery) {
    Gated blocked;
    Handle running = blocked.start();
    Handle ended = owned(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, returnArgument, nullptr, 0, nullptr)));
    HANDLE both[] = {running.get(), ended.get()};

    // The second thread returns at once, so waiting for any gives index 1 while the first stays
    // blocked. Waiting for all with no timeout then times out.
    EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(2, both, FALSE, INFINITE));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(2, both, TRUE, 0));
    SetEvent(blocked.go.get());
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, both, TRUE, INFINITE));
    // Lowest signalled index once both ended.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, both, FALSE, 0));
}

TEST(Threads, ThreadIdIsTheSameFromEveryView) {
    Gated body;
    unsigned id = 0;
    Handle thread = body.start(0, &id);
    ASSERT_NE(0u, id);
    EXPECT_NE(GetCurrentThreadId(), id);
    // The id written by _beginthreadex, GetThreadId on the handle and GetCurrentThreadId inside
    // the thread must all agree.
    EXPECT_EQ(id, GetThreadId(thread.get()));
    SetEvent(body.go.get());
    WaitForSingleObject(thread.get(), INFINITE);
    EXPECT_EQ(id, body.seenId.load());
    // Still known after the thread ended.
    EXPECT_EQ(id, GetThreadId(thread.get()));
}

TEST(Threads, SuspendedThreadRunsOnlyAfterResume) {
    Gated body;
    // go is set before the start so that only the suspension can hold the thread back.
    SetEvent(body.go.get());
    unsigned id = 0;
    Handle thread = body.start(CREATE_SUSPENDED, &id);
    ASSERT_NE(nullptr, thread.get());
    EXPECT_NE(0u, id);  // a suspended thread has its id already
    // 50 ms is long enough for an unsuspended thread to have ended.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(thread.get(), 50));
    EXPECT_FALSE(body.ran.load());

    // ResumeThread returns the previous suspend count: 1 for a thread created suspended, 0 once it
    // runs or has ended.
    EXPECT_EQ(1u, ResumeThread(thread.get()));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread.get(), INFINITE));
    EXPECT_TRUE(body.ran.load());
    EXPECT_EQ(0u, ResumeThread(thread.get()));
}

TEST(Threads, ClosingTheHandleLeavesTheThreadRunning) {
    Gated body;
    Handle done = owned(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    // The context lives on the test's stack. It outlives the thread because the test waits for
    // done before returning.
    struct Context {
        Gated* body;
        HANDLE done;
    } context{&body, done.get()};
    uintptr_t raw = _beginthreadex(
        nullptr, 0,
        [](void* p) -> unsigned {
            auto* c = static_cast<Context*>(p);
            Gated::run(c->body);
            SetEvent(c->done);
            return 0;
        },
        &context, 0, nullptr);
    ASSERT_NE(0u, raw);
    // The only handle is closed before go is set. done still arrives, so closing the handle did
    // not end the thread.
    ASSERT_TRUE(CloseHandle(reinterpret_cast<HANDLE>(raw)));
    SetEvent(body.go.get());
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(done.get(), INFINITE));
}

TEST(Threads, StartFailuresReturnZeroWithErrno) {
    errno = 0;
    // A null start routine returns 0 and sets errno to EINVAL.
    EXPECT_EQ(0u, _beginthreadex(nullptr, 0, nullptr, nullptr, 0, nullptr));
    EXPECT_EQ(EINVAL, errno);

    // The hook fails only the next creation: errno becomes EAGAIN and the id out-parameter keeps
    // its 77.
    qvplatform::testhooks::failNextThreadCreation();
    errno = 0;
    unsigned id = 77;
    EXPECT_EQ(0u, _beginthreadex(nullptr, 0, returnArgument, nullptr, 0, &id));
    EXPECT_EQ(EAGAIN, errno);
    EXPECT_EQ(77u, id);

    // Only the next start fails.
    Handle thread = owned(reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 1 << 20, returnArgument, reinterpret_cast<void*>(uintptr_t{5}), 0, nullptr)));
    // An explicit 1 MiB stack size is accepted.
    ASSERT_NE(nullptr, thread.get());
    WaitForSingleObject(thread.get(), INFINITE);
    DWORD code = 0;
    GetExitCodeThread(thread.get(), &code);
    EXPECT_EQ(5u, code);
}

TEST(Threads, CurrentThreadPseudoHandleNamesTheCallingThread) {
    const HANDLE self = GetCurrentThread();
    // The pseudo handle is the constant -2, as on Windows, not a handle of its own.
    EXPECT_EQ(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)), self);
    EXPECT_EQ(GetCurrentThreadId(), GetThreadId(self));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(self, &code));
    EXPECT_EQ(static_cast<DWORD>(STILL_ACTIVE), code);
    // A running thread waiting for itself is never satisfied.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(self, 10));

    // In each thread the pseudo handle names that thread.
    DWORD seen = 0;
    DWORD actual = 0;
    // seen and actual are plain DWORDs written on the other thread. The join orders those writes
    // before the check reads them.
    std::thread other([&] {
        seen = GetThreadId(GetCurrentThread());
        actual = GetCurrentThreadId();
    });
    other.join();
    EXPECT_EQ(actual, seen);
}

TEST(Threads, DuplicatedPseudoHandleOfAForeignThreadIsSignalledWhenItEnds) {
    HANDLE duplicate = nullptr;
    Handle go = owned(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    Handle duplicated = owned(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    std::thread foreign([&] {
        // DuplicateHandle turns the pseudo handle into a real handle for a thread that std::thread
        // started, not _beginthreadex.
        EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &duplicate, 0,
                                    FALSE, DUPLICATE_SAME_ACCESS));
        SetEvent(duplicated.get());
        WaitForSingleObject(go.get(), INFINITE);
    });
    // duplicate is read only after duplicated is signalled, which orders the write before the
    // read.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(duplicated.get(), INFINITE));
    Handle thread = owned(duplicate);
    // On a failed duplicate the thread is released and joined before FAIL returns. Otherwise a
    // joinable std::thread would be destroyed, which terminates the process.
    if (duplicate == nullptr) {
        SetEvent(go.get());
        foreign.join();
        FAIL() << "no handle for the foreign thread";
    }
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(thread.get(), 0));
    SetEvent(go.get());
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread.get(), INFINITE));
    DWORD code = 1;
    ASSERT_TRUE(GetExitCodeThread(thread.get(), &code));
    // The thread's function returned normally, and its exit code reads 0.
    EXPECT_EQ(0u, code);
    foreign.join();
}

// The exit callbacks of a thread run on it, last registered first, before its handle is
// signalled, so whoever waits for the handle sees their effects.
struct ExitRecord {
    std::vector<int> order;
    std::atomic<DWORD> callbackThread{0};
};

// Callbacks run last registered first, so 2 runs before 1. Callback 2 adds 3 while the callbacks
// run, and 3 also runs before 1, giving 2, 3, 1.
unsigned registerExitCallbacks(void* p) {
    auto* record = static_cast<ExitRecord*>(p);
    qvplatform::onCurrentThreadExit([record] { record->order.push_back(1); });
    qvplatform::onCurrentThreadExit([record] {
        record->order.push_back(2);
        record->callbackThread = GetCurrentThreadId();
        // Registered while the callbacks run: runs too.
        qvplatform::onCurrentThreadExit([record] { record->order.push_back(3); });
    });
    return 0;
}

TEST(Threads, ExitCallbacksRunOnTheEndingThreadBeforeItsHandleIsSignalled) {
    ExitRecord record;
    unsigned id = 0;
    Handle thread = owned(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, registerExitCallbacks, &record, 0, &id)));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread.get(), INFINITE));
    // order is a plain vector. Reading it right after the wait is safe only because the callbacks
    // finish before the handle is signalled.
    EXPECT_EQ((std::vector<int>{2, 3, 1}), record.order);
    EXPECT_EQ(id, record.callbackThread.load());
}

TEST(Threads, ExitCallbacksOfAForeignThreadRunBeforeItsHandleIsSignalled) {
    ExitRecord record;
    HANDLE duplicate = nullptr;
    std::thread foreign([&] {
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &duplicate, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
        registerExitCallbacks(&record);
    });
    foreign.join();
    Handle thread = owned(duplicate);
    // After the join the thread has ended, so a zero-timeout wait must already find its handle
    // signalled.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread.get(), 0));
    EXPECT_EQ((std::vector<int>{2, 3, 1}), record.order);
}

TEST(Threads, PrioritiesAcceptTheWindowsValuesOnly) {
    Gated body;
    Handle thread = body.start();
    EXPECT_EQ(THREAD_PRIORITY_NORMAL, GetThreadPriority(thread.get()));
    for (int priority : {THREAD_PRIORITY_IDLE, THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_BELOW_NORMAL,
                         THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
                         THREAD_PRIORITY_TIME_CRITICAL}) {
        EXPECT_TRUE(SetThreadPriority(thread.get(), priority)) << priority;
        EXPECT_EQ(priority, GetThreadPriority(thread.get()));
    }
    // ABOVE_NORMAL is a known value, so each refused call below can be seen to leave it unchanged.
    SetThreadPriority(thread.get(), THREAD_PRIORITY_ABOVE_NORMAL);
    // Values between the accepted ones (-3, 3), beyond them (-16, 16) and
    // THREAD_PRIORITY_ERROR_RETURN itself are all refused with ERROR_INVALID_PARAMETER.
    for (int priority : {-16, -3, 3, 14, 16, THREAD_PRIORITY_ERROR_RETURN}) {
        SetLastError(0);
        EXPECT_FALSE(SetThreadPriority(thread.get(), priority)) << priority;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
        EXPECT_EQ(THREAD_PRIORITY_ABOVE_NORMAL, GetThreadPriority(thread.get()));
    }
    // The current-thread pseudo handle reaches the calling thread's priority.
    ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL));
    EXPECT_EQ(THREAD_PRIORITY_BELOW_NORMAL, GetThreadPriority(GetCurrentThread()));
    // Setting the calling thread's priority leaves the other thread's untouched.
    EXPECT_EQ(THREAD_PRIORITY_ABOVE_NORMAL, GetThreadPriority(thread.get()));
    SetEvent(body.go.get());
    WaitForSingleObject(thread.get(), INFINITE);
}

TEST(Threads, InjectedPriorityFailuresHitOnlyTheNextCall) {
    Gated body;
    Handle thread = body.start();

    // The hook fails only the next set, with ERROR_ACCESS_DENIED, and leaves the priority at
    // NORMAL. The retry succeeds.
    qvplatform::testhooks::failNextSetThreadPriority();
    SetLastError(0);
    EXPECT_FALSE(SetThreadPriority(thread.get(), THREAD_PRIORITY_HIGHEST));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    EXPECT_EQ(THREAD_PRIORITY_NORMAL, GetThreadPriority(thread.get()));
    EXPECT_TRUE(SetThreadPriority(thread.get(), THREAD_PRIORITY_HIGHEST));

    // This hook takes the error to report. The next get returns THREAD_PRIORITY_ERROR_RETURN, and
    // the one after it the real HIGHEST.
    qvplatform::testhooks::failNextGetThreadPriority(ERROR_INVALID_PARAMETER);
    EXPECT_EQ(THREAD_PRIORITY_ERROR_RETURN, GetThreadPriority(thread.get()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_EQ(THREAD_PRIORITY_HIGHEST, GetThreadPriority(thread.get()));

    // The thread is untouched by the failures: it still runs and ends.
    SetEvent(body.go.get());
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread.get(), INFINITE));
}

// Looks the id up as a task of this process under /proc. The result is empty when the file cannot
// be read, for example once the thread has ended.
std::string systemThreadName(DWORD id) {
    std::ifstream comm("/proc/self/task/" + std::to_string(id) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

TEST(Threads, DescriptionNamesTheThreadForDebuggers) {
    Gated body;
    unsigned id = 0;
    Handle thread = body.start(0, &id);
    EXPECT_EQ(S_OK, SetThreadDescription(thread.get(), u"qvtavrelRemote"));
    EXPECT_EQ("qvtavrelRemote", systemThreadName(id));
    // The system keeps 15 bytes, never half a character.
    EXPECT_EQ(S_OK, SetThreadDescription(thread.get(), u"worker--\u00e9\u00e9\u00e9\u00e9"));
    EXPECT_EQ("worker--\xC3\xA9\xC3\xA9\xC3\xA9", systemThreadName(id));
    // A null description is refused with E_INVALIDARG.
    EXPECT_EQ(E_INVALIDARG, SetThreadDescription(thread.get(), nullptr));
    SetEvent(body.go.get());
    WaitForSingleObject(thread.get(), INFINITE);
    // An ended thread keeps no system name to change.
    EXPECT_EQ(S_OK, SetThreadDescription(thread.get(), u"late"));
    // A null handle gives ERROR_INVALID_HANDLE wrapped as an HRESULT.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE), SetThreadDescription(nullptr, u"x"));
}

TEST(Threads, ThreadFunctionsRefuseHandlesThatAreNoThread) {
    Handle event = owned(CreateEventA(nullptr, TRUE, TRUE, nullptr));
    // Each thread call must refuse a null handle, a value never made, an event and the process
    // pseudo handle.
    for (HANDLE h : {static_cast<HANDLE>(nullptr), reinterpret_cast<HANDLE>(0x7770), event.get(),
                     GetCurrentProcess()}) {
        DWORD code = 0;
        SetLastError(0);
        EXPECT_FALSE(GetExitCodeThread(h, &code));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
        SetLastError(0);
        EXPECT_EQ(0u, GetThreadId(h));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
        // ResumeThread signals failure with (DWORD)-1, not with zero.
        EXPECT_EQ(static_cast<DWORD>(-1), ResumeThread(h));
        EXPECT_FALSE(SetThreadPriority(h, THREAD_PRIORITY_NORMAL));
        EXPECT_EQ(THREAD_PRIORITY_ERROR_RETURN, GetThreadPriority(h));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    }
}

}  // namespace

namespace {

// The processors of the process as Windows reports them follow the calling thread's processors,
// also when they change while the process runs.
TEST(Threads, ProcessAffinityMaskFollowsTheThreadsProcessors) {
    DWORD_PTR mine = 0;
    DWORD_PTR machine = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &mine, &machine));
    EXPECT_NE(0u, mine);
    // The process mask must be a subset of the machine's mask.
    EXPECT_EQ(mine, mine & machine);

    cpu_set_t saved;
    // The thread's processors are saved so they can be restored after pinning.
    ASSERT_EQ(0, sched_getaffinity(0, sizeof saved, &saved));
    int first = 0;
    // Finds the lowest processor in the saved set.
    while (!CPU_ISSET(first, &saved)) {
        ++first;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(0, sched_setaffinity(0, sizeof one, &one));
    // The result is kept and the affinity restored before anything is asserted, so a failed
    // assertion does not leave the thread pinned.
    const BOOL pinned = GetProcessAffinityMask(GetCurrentProcess(), &mine, &machine);
    sched_setaffinity(0, sizeof saved, &saved);
    ASSERT_TRUE(pinned);
    // Pinned to one processor, the mask has just that bit set; for example, processor 0 gives 1.
    EXPECT_EQ(DWORD_PTR(1) << first, mine);

    // A null out-pointer for the process mask is refused with ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(GetProcessAffinityMask(GetCurrentProcess(), nullptr, &machine));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

// The machine's processor times only grow, the system time holds the idle time, and a busy
// thread adds user time.
TEST(Threads, SystemTimesGrowAndTheSystemTimeHoldsTheIdleTime) {
    // Joins the two 32-bit halves of a FILETIME into one count of 100-ns units.
    auto value = [](const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    FILETIME idle{}, system{}, user{};
    ASSERT_TRUE(GetSystemTimes(&idle, &system, &user));
    // The system time includes the idle time, so idle can never exceed it.
    EXPECT_LE(value(idle), value(system));
    EXPECT_GT(value(system) + value(user), 0u);
    volatile uint64_t sink = 0;
    FILETIME idle2{}, system2{}, user2{};
    do {  // busy until the user time has moved on (one clock tick or more)
        for (int i = 0; i < 1000000; ++i) {
            sink = sink + i;
        }
        ASSERT_TRUE(GetSystemTimes(&idle2, &system2, &user2));
    } while (value(user2) == value(user));
    EXPECT_GE(value(idle2), value(idle));
    EXPECT_GE(value(system2), value(system));
    // Every out-pointer may be null, and the call still succeeds.
    EXPECT_TRUE(GetSystemTimes(nullptr, nullptr, nullptr));
}

}  // namespace
