// A child made by fork() keeps nothing of its parent's alive: once the parent has ended, however it
// ended, its file locks, named objects, pipe names and pipe connections are gone for every other
// process, also while the child lives on without ever calling the layer. And a child forked while
// other threads make and close descriptors and mappings holds none of them. Fork handlers that run
// inside the layer's own fork handling wait for nothing, and a child made without fork handlers
// has its own process id.
#include "platform/win32/win32.h"
#include "tests/platform/pipes/pipe_test_support.h"
#include "tests/support/eventually.h"
#include "tests/support/forked_child.h"
#include "tests/support/qvprocess.h"
#include "tests/support/qvtest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using namespace pipetest;

// How long a test waits for what a killed parent held to be free: far beyond the time that takes,
// and far below the life of the sleeping child (60 s), which would keep it held were it kept.
constexpr std::chrono::milliseconds kFreedWithin = 20s;

// A helper that holds something and has forked a child that sleeps; the child is this process's
// to reap once its parent is gone.
class ForkedHolder {
public:
    explicit ForkedHolder(const std::vector<std::string>& args) : helper_("qvtest_fork_helper", args) {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    ~ForkedHolder() {
        helper_.kill();
        helper_.wait();
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
    }
    ForkedHolder(const ForkedHolder&) = delete;
    ForkedHolder& operator=(const ForkedHolder&) = delete;

    std::string readLine() { return helper_.readLine(); }
    // Reads "ready <child>" and keeps the child's id; false when something else came.
    bool ready() {
        const std::string line = helper_.readLine();
        EXPECT_EQ(0u, line.rfind("ready ", 0)) << line;
        if (line.rfind("ready ", 0) != 0) {
            return false;
        }
        child_ = static_cast<pid_t>(std::stol(line.substr(6)));
        return child_ > 0;
    }
    // Kills the helper and reaps it: it ends however the test wants, here at once.
    void killParent() {
        helper_.kill();
        EXPECT_EQ(128 + SIGKILL, helper_.wait());
    }
    // Whether the forked child still runs (it is this process's once its parent has ended).
    bool childRuns() const { return ::waitpid(child_, nullptr, WNOHANG) == 0; }

private:
    qvtest::HelperProcess helper_;
    pid_t child_ = -1;
};

DWORD tryExclusiveLock(HANDLE file) {
    OVERLAPPED ov{};
    return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, &ov)
               ? ERROR_SUCCESS
               : GetLastError();
}

TEST(ForkedChild, KeepsNoFileLockOfItsEndedParent) {
    // The child gets its copy before the lock is taken (through the description they share) or
    // while it is held.
    for (const char* when : {"before", "after"}) {
        SCOPED_TRACE(std::string("fork ") + when + " the lock");
        const std::string path = "\\" + qvtest::uniqueName("fork") + ".lock";
        ForkedHolder holder({"lock", path, when});
        ASSERT_TRUE(holder.ready());
        HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, file) << GetLastError();
        EXPECT_EQ(static_cast<DWORD>(ERROR_LOCK_VIOLATION), tryExclusiveLock(file));
        holder.killParent();
        EXPECT_TRUE(qvtest::eventually([&] { return tryExclusiveLock(file) == ERROR_SUCCESS; }, kFreedWithin));
        EXPECT_TRUE(holder.childRuns());
        CloseHandle(file);
    }
}

TEST(ForkedChild, KeepsNoNamedObjectOfItsEndedParentAlive) {
    const std::string name = qvtest::uniqueName("forksem");
    ForkedHolder holder({"semaphore", name});
    ASSERT_TRUE(holder.ready());
    HANDLE held = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, name.c_str());
    ASSERT_NE(nullptr, held) << GetLastError();
    CloseHandle(held);
    holder.killParent();
    DWORD error = ERROR_SUCCESS;
    EXPECT_TRUE(qvtest::eventually(
        [&] {
            HANDLE h = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, name.c_str());
            error = h != nullptr ? ERROR_SUCCESS : GetLastError();
            if (h != nullptr) {
                CloseHandle(h);
            }
            return error == ERROR_FILE_NOT_FOUND;
        },
        kFreedWithin)) << error;
    EXPECT_TRUE(holder.childRuns());
}

TEST(ForkedChild, KeepsNoPipeOfItsEndedParentOpen) {
    const std::string name = pipeName("forkpipe");
    ForkedHolder holder({"pipe", name});
    ASSERT_EQ("serving", holder.readLine());
    Handle client(openClient(name));
    ASSERT_TRUE(client.valid()) << GetLastError();
    ASSERT_TRUE(holder.ready());
    Overlapped pending;
    char byte = 0;
    ASSERT_FALSE(readFile(client.h, &byte, 1, nullptr, &pending.ov));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    holder.killParent();
    // The connection ends with its server's process, and the name is free for a new server.
    ASSERT_TRUE(pending.signalled(static_cast<DWORD>(kFreedWithin.count())));
    DWORD n = 0;
    EXPECT_FALSE(GetOverlappedResult(client.h, &pending.ov, &n, FALSE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_BROKEN_PIPE), GetLastError());
    HANDLE server = INVALID_HANDLE_VALUE;
    EXPECT_TRUE(qvtest::eventually(
        [&] {
            server = createServer(name, 1, nullptr, FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE);
            return server != INVALID_HANDLE_VALUE;
        },
        kFreedWithin));
    EXPECT_TRUE(holder.childRuns());
    if (server != INVALID_HANDLE_VALUE) {
        CloseHandle(server);
    }
}

// What the helper says of `count` children it forked with `command`: their statuses, ','.
std::string childrenOf(const std::string& command, int count, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{command, std::to_string(count)};
    args.insert(args.end(), more.begin(), more.end());
    qvtest::HelperProcess helper("qvtest_fork_helper", args);
    // A guard on the helper's work, not a verdict: a child that hangs is killed after the helper's
    // guard, and under ThreadSanitizer a fork and an exit take about a second each.
    const std::string line = helper.readLine(300000);
    if (line == "<timeout>") {
        helper.kill();
    }
    EXPECT_EQ(0, helper.wait());
    return line;
}

std::string allZero(int count) {
    std::string statuses = "children 0";
    for (int i = 1; i < count; ++i) {
        statuses += ",0";
    }
    return statuses;
}

TEST(ForkedChild, HoldsNoDescriptorThatOtherThreadsMadeAndClosedAroundTheFork) {
    EXPECT_EQ(allZero(40), childrenOf("churn", 40))
        << "a child's status names the first descriptor it held, is 255 for a mapping of the root's files, or 254 "
           "when it had lost one of its parent's own pipes";
}

// The usual pattern of an application's fork handlers, registered before the layer's: the
// prepare handler locks the application's mutexes, which its threads hold while they call the
// layer, and the parent and child handlers unlock them. The prepare handler runs after the
// layer's and waits for threads inside the layer: those that wait for the fork go on once the
// forking thread sleeps in that handler, so every fork() returns; and since the handler then
// holds every mutex, no thread is inside the layer at the fork system call, so still no child
// holds what those threads made and closed.
TEST(ForkedChild, ForksWhoseHandlersWaitForThreadsInsideTheLayerReturnAndLeaveTheChildClean) {
    EXPECT_EQ(allZero(40), childrenOf("churn", 40, {"held"}))
        << "<timeout>: a fork() that did not return; else as for the churn without held mutexes";
}

// A prepare handler registered before the layer's waits for a call that another thread begins
// only while the fork is under way: the call comes to the layer's gate, closed for the fork, and
// goes on without waiting for the fork's end, whether the handler sleeps (seen at once) or spins
// (after the layer's bound of 2 s). The fork returns, the call succeeds and the child ends.
class SlowForkHandler : public ::testing::TestWithParam<const char*> {};

TEST_P(SlowForkHandler, WaitingForACallOfTheLayerHoldsTheForkUpOnlySoLong) {
    qvtest::HelperProcess helper("qvtest_fork_helper", {"slow", GetParam()});
    // A guard against a fork() that never returns, not a verdict.
    const std::string line = helper.readLine(60000);
    if (line == "<timeout>") {
        helper.kill();
        FAIL() << "fork() did not return within 60 s";
    }
    std::istringstream words(line);
    std::string word, result;
    long forkMs = -1;
    int child = -1;
    words >> word >> forkMs >> result >> child;
    ASSERT_EQ("slow", word) << line;
    EXPECT_EQ("ok", result) << line;
    EXPECT_EQ(0, child) << line;
    // The call waits for the fork at most 2 s; a wait 30 s longer fails here.
    EXPECT_LT(forkMs, 20000) << line;
    EXPECT_EQ(0, helper.wait());
}

INSTANTIATE_TEST_SUITE_P(Handler, SlowForkHandler, ::testing::Values("sleep", "spin"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// Fork handlers registered before the layer's run inside its fork handling: a close goes through,
// an open fails (in a child the layer's handler would close its descriptor at once), fork()
// returns and the child ends.
TEST(ForkedChild, HandlersInsideTheLayersForkHandlingWaitForNothing) {
    qvtest::HelperProcess helper("qvtest_fork_helper", {"handlers"});
    // A guard against a fork() that never returns, not a verdict.
    const std::string line = helper.readLine(60000);
    if (line == "<timeout>") {
        helper.kill();
        FAIL() << "fork() did not return within 60 s";
    }
    EXPECT_EQ("handlers closed,refused closed,refused 0", line);
    EXPECT_EQ(0, helper.wait());
}

// A child made by a bare fork system call, which runs no fork handlers, still has its own process
// id, although its parent had asked for its id (which the layer keeps) before the fork.
TEST(ForkedChild, MadeWithoutForkHandlersHasItsOwnProcessId) {
    const DWORD parent = GetCurrentProcessId();
    ASSERT_EQ(static_cast<DWORD>(::getpid()), parent);
    const pid_t child = static_cast<pid_t>(::syscall(SYS_fork));
    if (child == 0) {
        const auto self = static_cast<DWORD>(::syscall(SYS_getpid));
        ::_exit(GetCurrentProcessId() == self && static_cast<DWORD>(_getpid()) == self ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    // A guard against a hung child, not a verdict.
    EXPECT_EQ(0, qvtest::endOfChild(child, std::chrono::seconds(30)));
    EXPECT_EQ(parent, GetCurrentProcessId());
}

// The forking thread owned a mutex and had its thread object; other threads took the layer's
// locks all the time. What the layer knew of the thread is its parent's: the child's exit runs
// none of it, and so never waits for a lock that a thread of the parent held at the fork.
TEST(ForkedChild, EndsThroughExitWhateverTheParentsThreadsHeld) {
    EXPECT_EQ(allZero(60), childrenOf("exits", 60)) << "128 + 9: a child that did not end within the helper's guard";
}

}  // namespace
