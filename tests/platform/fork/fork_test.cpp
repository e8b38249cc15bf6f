// A child made by fork() keeps nothing of its parent's alive: once the parent has ended, however it
// ended, its file locks, named objects, pipe names and pipe connections are gone for every other
// process, also while the child lives on without ever calling the layer. A child forked while other
// threads make and close descriptors and mappings holds no descriptor of theirs, and no mapping of
// theirs unless its fork let their steps go on (a mapping made at that moment holds no lock); it
// tells the layer's copies by their mark, waits for a step still in flight, and closes nothing of
// the application's. Fork handlers that run inside the layer's own fork handling wait for nothing,
// and a child made without fork handlers has its own process id.
#include "platform/win32/layer/descriptors.h"
#include "platform/win32/layer/root.h"
#include "platform/win32/win32.h"
#include "tests/platform/pipes/pipe_test_support.h"
#include "tests/support/eventually.h"
#include "tests/support/forked_child.h"
#include "tests/support/qvprocess.h"
#include "tests/support/qvtest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <sys/file.h>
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

// Waits, at most kFreedWithin, until the named semaphore `name` is gone for this process.
void expectSemaphoreGone(const std::string& name) {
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
}

TEST(ForkedChild, KeepsNoNamedObjectOfItsEndedParentAlive) {
    const std::string name = qvtest::uniqueName("forksem");
    ForkedHolder holder({"semaphore", name});
    ASSERT_TRUE(holder.ready());
    HANDLE held = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, name.c_str());
    ASSERT_NE(nullptr, held) << GetLastError();
    CloseHandle(held);
    holder.killParent();
    expectSemaphoreGone(name);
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

// A child made by a bare fork system call, which runs no fork handlers, keeps a copy of every
// descriptor: the copies that a fork can give a child without their records are of that kind (see
// the pre-forking application of the client tests). Such a copy shares the open file description
// and the socket, not what the layer releases on them: once the parent has closed its handle, the
// lock is free, the named object gone and the connection ended for everyone, while the copy lives.
class BareCopy : public ::testing::Test {
protected:
    // Forks the copy: it sleeps 60 s, far beyond kFreedWithin, unless it is ended first.
    void forkCopy() {
        copy_ = static_cast<pid_t>(::syscall(SYS_fork));
        if (copy_ == 0) {
            const timespec sleep{60, 0};
            ::syscall(SYS_nanosleep, &sleep, nullptr);
            ::syscall(SYS_exit_group, 0);
        }
        ASSERT_GT(copy_, 0);
    }
    // Ends the copy, which must still have been there for the checks.
    void endCopy() {
        if (copy_ > 0) {
            EXPECT_EQ(0, ::waitpid(copy_, nullptr, WNOHANG)) << "the copy ended before the check";
            ::kill(copy_, SIGKILL);
            ::waitpid(copy_, nullptr, 0);
            copy_ = -1;
        }
    }
    void TearDown() override { endCopy(); }

private:
    pid_t copy_ = -1;
};

TEST_F(BareCopy, OfALockedFileHoldsNoLockOnceTheHandleIsClosed) {
    const std::string path = "\\" + qvtest::uniqueName("bare") + ".lock";
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    HANDLE held = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, held) << GetLastError();
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), tryExclusiveLock(held));
    forkCopy();
    CloseHandle(held);
    Handle other(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(other.valid()) << GetLastError();
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), tryExclusiveLock(other.h));
}

// Another process holds the object too when the handle is closed, so the object lives on until
// that process is gone, and then goes.
TEST_F(BareCopy, OfANamedObjectKeepsItNotAliveOnceTheHandleIsClosed) {
    const std::string name = qvtest::uniqueName("baresem");
    HANDLE held = CreateSemaphoreA(nullptr, 0, 1, name.c_str());
    ASSERT_NE(nullptr, held) << GetLastError();
    forkCopy();
    ForkedHolder other({"semaphore", name});
    ASSERT_TRUE(other.ready());
    CloseHandle(held);
    other.killParent();
    // The other holder's own child lets go of its copy in its fork handler, which may not have run
    // yet: waited for.
    expectSemaphoreGone(name);
}

// Either end of a connection: the other sees the pipe broken once the handle is closed.
TEST_F(BareCopy, OfAPipeEndKeepsNoConnectionOnceTheHandleIsClosed) {
    for (const bool serverCloses : {false, true}) {
        SCOPED_TRACE(serverCloses ? "the server's end" : "the client's end");
        Connected pipe;
        ASSERT_TRUE(pipe.client.valid()) << GetLastError();
        HANDLE staying = serverCloses ? pipe.client.h : pipe.server.h;
        Overlapped pending;
        char byte = 0;
        ASSERT_FALSE(readFile(staying, &byte, 1, nullptr, &pending.ov));
        ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
        forkCopy();
        (serverCloses ? pipe.server : pipe.client).reset();
        ASSERT_TRUE(pending.signalled(static_cast<DWORD>(kFreedWithin.count())));
        DWORD n = 0;
        EXPECT_FALSE(GetOverlappedResult(staying, &pending.ov, &n, FALSE));
        EXPECT_EQ(static_cast<DWORD>(ERROR_BROKEN_PIPE), GetLastError());
        endCopy();
    }
}

// Where the late events of a fork cannot be settled, the child finds the layer's copies that came
// without their records by what they are: every socket of the root's pipes (a connection's two
// ends, a listening name) and every file of the layer's own folders below the root, locked or not
// (a lock file and another file of the library's lock-file folder in the common application-data
// folder, a named object's file). It closes them and leaves the application's own descriptors
// alone: a locked file elsewhere, a file of its own below the root, where a program may keep its
// data, and a file of its own in the common application-data folder, which every program is given.
TEST(ForkedChild, ClosesTheCopiesOfTheLayerThatCameWithoutTheirRecords) {
    ASSERT_TRUE(qvplatform::makeDirectories(qvplatform::commonAppDataDir() + "/Shared Memory/kord"));
    ASSERT_TRUE(qvplatform::makeDirectories(qvplatform::commonAppDataDir() + "/SweepApp"));
    const std::string folder = "\\ProgramData\\Shared Memory\\kord\\";
    Handle locked(CreateFileA((folder + qvtest::uniqueName("sweep") + ".lock").c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                              nullptr, OPEN_ALWAYS, 0, nullptr));
    ASSERT_TRUE(locked.valid()) << GetLastError();
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), tryExclusiveLock(locked.h));
    Handle unlocked(CreateFileA((folder + qvtest::uniqueName("sweep") + ".mem").c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr));
    ASSERT_TRUE(unlocked.valid()) << GetLastError();
    Handle semaphore(CreateSemaphoreA(nullptr, 0, 1, qvtest::uniqueName("sweepsem").c_str()));
    ASSERT_TRUE(semaphore.valid()) << GetLastError();
    Connected pipe;
    ASSERT_TRUE(pipe.client.valid()) << GetLastError();
    Handle listening(createServer(pipeName("sweeplisten")));
    ASSERT_TRUE(listening.valid()) << GetLastError();
    char own[] = "/tmp/qvsweepown.XXXXXX";
    const int ownFd = ::mkostemp(own, O_CLOEXEC);
    ASSERT_GE(ownFd, 0);
    ::unlink(own);
    ASSERT_EQ(0, ::flock(ownFd, LOCK_EX));
    char root[PATH_MAX];
    ASSERT_NE(nullptr, ::realpath(qvplatform::rootDir().c_str(), root));
    const std::string rootPrefix = std::string(root) + "/";
    qvtest::OwnFile journal;
    ASSERT_TRUE(journal.open((rootPrefix + "app-journal.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND));
    qvtest::OwnFile data;
    ASSERT_TRUE(data.open((rootPrefix + "ProgramData/SweepApp/data.db").c_str(), O_RDWR | O_CREAT));

    qvplatform::testhooks::sweepWithoutRecordsInNextChild();
    const pid_t child = ::fork();
    if (child == 0) {
        const int held = qvtest::firstLibraryDescriptor(rootPrefix.c_str(), rootPrefix.size());
        ::_exit(held != 0                                                             ? held
                : !(::fcntl(ownFd, F_GETFD) >= 0 && qvtest::holdsLock(ownFd)) ? 253
                : !journal.still() || !data.still()                                   ? 252
                                                                                      : 0);
    }
    ASSERT_GT(child, 0);
    // A guard against a hung child, not a verdict.
    EXPECT_EQ(0, qvtest::endOfChild(child, std::chrono::seconds(30)))
        << "the first socket or file of the layer's folders that the child held, 253 when it had lost the "
           "application's own locked file, 252 when it had lost one of the application's files below the root";
    ::close(ownFd);
    ::close(journal.fd);
    ::close(data.fd);
}

// A child that closes a handle it inherited never gives up what its parent holds through the same
// open file description: here the child keeps a copy of a locked file's descriptor (as where its
// fork's late steps could not be settled and the file lies outside the layer's folders) and closes
// the handle. The parent's lock stays.
TEST(ForkedChild, ClosingAnInheritedHandleReleasesNothingOfTheParents) {
    const std::string path = "\\" + qvtest::uniqueName("childclose") + ".lock";
    Handle locked(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, 0, nullptr));
    ASSERT_TRUE(locked.valid()) << GetLastError();
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), tryExclusiveLock(locked.h));

    qvplatform::testhooks::sweepWithoutRecordsInNextChild();
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(CloseHandle(locked.h) != FALSE ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    // A guard against a hung child, not a verdict.
    EXPECT_EQ(0, qvtest::endOfChild(child, std::chrono::seconds(30)));
    Handle other(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(other.valid()) << GetLastError();
    EXPECT_EQ(static_cast<DWORD>(ERROR_LOCK_VIOLATION), tryExclusiveLock(other.h))
        << "the parent's lock was given up by its child's close";
}

// A fork made on a thread inside a step of the layer, where the step has changed the gate's count
// and not yet its thread's own, as from a signal handler that interrupted it there: the prepare
// handler does not wait for that step (which cannot end before the fork; it would wait its full
// bound of 10 s), and since it cannot tell whether the gate counts the step, the child looks for
// copies that came without their records.
std::atomic<int> g_windowToForkIn{-1};  // 1: as a step begins, 0: as it ends, -1: none
std::atomic<pid_t> g_windowChild{0};
std::atomic<long long> g_windowForkMs{-1};  // how long that fork() took

void forkInGateWindow(bool entering) {
    int window = entering ? 1 : 0;
    if (!g_windowToForkIn.compare_exchange_strong(window, -1)) {
        return;
    }
    const auto begun = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child != 0) {
        g_windowForkMs.store(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count());
    }
    if (child == 0) {
        ::_exit(qvplatform::testhooks::childLookedForCopies() ? 0 : 1);
    }
    g_windowChild.store(child);
}

TEST(ForkedChild, MadeWhereAStepHasChangedTheGateButNotItsThreadsCount) {
    for (const bool entering : {true, false}) {
        SCOPED_TRACE(entering ? "as the step begins" : "as the step ends");
        g_windowChild.store(0);
        g_windowToForkIn.store(entering ? 1 : 0);
        qvplatform::testhooks::setGateWindowHook(forkInGateWindow);
        Handle file(CreateFileA(("\\" + qvtest::uniqueName("window")).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                nullptr, OPEN_ALWAYS, 0, nullptr));
        EXPECT_TRUE(file.valid()) << GetLastError();
        file.reset();
        qvplatform::testhooks::setGateWindowHook(nullptr);
        ASSERT_GT(g_windowChild.load(), 0) << "no step of the layer forked";
        // A fork takes milliseconds (about a second under ThreadSanitizer); one that waited for
        // its own step would wait for the prepare handler's bound of 10 s, and one 30 s slower
        // fails here too.
        EXPECT_LT(g_windowForkMs.load(), 9000);
        // A guard against a hung child, not a verdict.
        EXPECT_EQ(0, qvtest::endOfChild(g_windowChild.load(), std::chrono::seconds(30)))
            << "1: the child did not look for copies without their records";
    }
    EXPECT_EQ(0u, qvplatform::testhooks::forksThatStoppedWaiting());
}

// What the helper says of `count` children it forked with `command`: their statuses, ','. With
// `rounds`, also what it says of its threads' rounds of work, each of which must have done some.
std::string childrenOf(const std::string& command, int count, const std::vector<std::string>& more = {},
                       bool rounds = false) {
    std::vector<std::string> args{command, std::to_string(count)};
    args.insert(args.end(), more.begin(), more.end());
    qvtest::HelperProcess helper("qvtest_fork_helper", args);
    // A guard on the helper's work, not a verdict: a child that hangs is killed after the helper's
    // guard, and under ThreadSanitizer a fork and an exit take about a second each.
    const std::string line = helper.readLine(300000);
    if (line == "<timeout>") {
        helper.kill();
    } else if (rounds) {
        const std::string done = helper.readLine(60000);
        EXPECT_EQ(0u, done.rfind("rounds ", 0)) << done;
        std::istringstream each(done.substr(std::min<size_t>(done.size(), 7)));
        int threads = 0;
        for (std::string count; std::getline(each, count, ',');) {
            ++threads;
            EXPECT_GT(std::atol(count.c_str()), 0) << "a thread of the churn completed no round of its work: " << done;
        }
        EXPECT_EQ(5, threads) << done;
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
    EXPECT_EQ(allZero(40), childrenOf("churn", 40, {}, true))
        << "a child's status names the first descriptor it held, is 255 for a mapping of the root's files, 254 "
           "when it had lost one of its parent's own pipes, 253 one of the application's files, 249 when it looked "
           "for the layer's copies by their kind";
}

// The usual pattern of an application's fork handlers, registered before the layer's: the
// prepare handler locks the application's mutexes, which its threads hold while they call the
// layer, and the parent and child handlers unlock them. The prepare handler runs after the
// layer's and waits for threads inside the layer: those that wait for the fork go on once the
// forking thread sleeps in that handler, so every fork() returns, and each child settles what
// those threads made and closed during its fork: it holds none of it.
TEST(ForkedChild, ForksWhoseHandlersWaitForThreadsInsideTheLayerReturnAndLeaveTheChildClean) {
    EXPECT_EQ(allZero(40), childrenOf("churn", 40, {"held"}, true))
        << "<timeout>: a fork() that did not return; else as for the churn without held mutexes";
}

// Forks held by a prepare handler registered before the layer's that sleeps 15, 50 or 300 ms, as
// one that waits for something else does, while the layer's threads make and close thousands of
// descriptors meanwhile: every child settles its fork by the steps in flight and the layer's marks,
// however long the fork is held, keeps the application's files and holds nothing of the layer's.
class HeldFork : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(HeldFork, EveryChildSettlesItsForkAndHoldsNothingOfTheLayers) {
    const int ms = GetParam().first;
    const int forks = GetParam().second;
    EXPECT_EQ(allZero(forks), childrenOf("churn", forks, {"sleep", std::to_string(ms)}, true))
        << "249: a child that looked for the layer's copies by their kind; else as for the churn";
}

INSTANTIATE_TEST_SUITE_P(ForMilliseconds, HeldFork,
                         ::testing::Values(std::make_pair(15, 30), std::make_pair(50, 16), std::make_pair(300, 6)),
                         [](const ::testing::TestParamInfo<std::pair<int, int>>& info) {
                             return std::to_string(info.param.first);
                         });

// The line the fork helper says for `args`, and a check that it ends well.
std::string lineOfTheHelper(const std::vector<std::string>& args) {
    qvtest::HelperProcess helper("qvtest_fork_helper", args);
    // A guard against a hang, not a verdict.
    const std::string line = helper.readLine(120000);
    if (line == "<timeout>") {
        helper.kill();
    }
    EXPECT_EQ(0, helper.wait()) << line;
    return line;
}

// A step that a fork let go on is still in flight when that fork ends, and ends only then; the
// layer gives its descriptor's number back and makes, at that number, a listening pipe, a pipe's
// connection or a locked file of the library's. The child of the next fork closes it by its
// record: the earlier fork's event is nothing to it.
TEST(ForkedChild, ClosesWhatTheLayerMadeAtANumberThatAnEarlierForksStepHadUsed) {
    for (const char* kind : {"listen", "connect", "lock"}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ("stale 0", lineOfTheHelper({"stale", kind}))
            << "1: the child kept the descriptor; notreused: the layer did not reuse the number";
    }
}

// During a held fork a thread closes a file of the library's, opens a file of its own, which takes
// the number given back, and serves a pipe whose socket reaches the child before the layer has
// marked or recorded it (its step is stretched across the fork system call, and says which
// descriptor it made only after the fork). The child waits for that step, closes its copy of the
// socket, and keeps the application's file at the number the library used before.
TEST(ForkedChild, WaitsForTheStepInFlightAndClosesOnlyTheLayersCopies) {
    EXPECT_EQ("inflight 0", lineOfTheHelper({"inflight"}))
        << "1: the child looked for copies by their kind, 2: it lost the application's file, 3: it kept the socket, 4: "
           "it settled no event";
}

// A late step whose word never comes in time (its thread stopped between its system call and its
// word, as a parent stopped or killed there): the child waits for it at most the layer's bound of
// 2 s, then looks for the layer's copies by their kind, and comes to its first line. A wait 30 s
// longer fails here.
TEST(ForkedChild, WaitsForALateEventsWordAtMostTheLayersBound) {
    const std::string line = lineOfTheHelper({"unsettled"});
    std::istringstream words(line);
    std::string word;
    long long ms = -1;
    int looked = -1, status = -1;
    words >> word >> ms >> looked >> status;
    EXPECT_EQ("unsettled", word) << line;
    EXPECT_GE(ms, 0) << line;
    EXPECT_LT(ms, 20000) << line;
    EXPECT_EQ(1, looked) << line;
    EXPECT_EQ(0, status) << line;
}

// A prepare handler registered before the layer's waits for a call that another thread begins
// only while the fork is under way: the call comes to the layer's gate, closed for the fork, and
// goes on without waiting for the fork's end, whether the handler sleeps (seen at once) or spins
// (after the layer's bound of 2 s). The fork returns, the call succeeds and the child ends.
// `arguments` follow "slow"; the result is the helper's line, after a skip where the system lets
// the helper make no PID namespace.
std::string slowFork(const std::vector<std::string>& arguments, std::string& how) {
    std::vector<std::string> all{"slow"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    qvtest::HelperProcess helper("qvtest_fork_helper", all);
    // A guard against a fork() that never returns, not a verdict.
    const std::string line = helper.readLine(60000);
    if (line == "<timeout>" || line.rfind("err ", 0) == 0) {
        helper.kill();
        return line;
    }
    std::istringstream words(line);
    std::string word, result;
    long forkMs = -1;
    int child = -1;
    words >> word >> forkMs >> result >> child >> how;
    EXPECT_EQ("slow", word) << line;
    EXPECT_EQ("ok", result) << line;
    EXPECT_EQ(0, child) << line;
    // The call waits for the fork at most 2 s; a wait 30 s longer fails here.
    EXPECT_LT(forkMs, 20000) << line;
    EXPECT_EQ(0, helper.wait());
    return line;
}

class SlowForkHandler : public ::testing::TestWithParam<const char*> {};

TEST_P(SlowForkHandler, WaitingForACallOfTheLayerHoldsTheForkUpOnlySoLong) {
    std::string how;
    const std::string line = slowFork({GetParam()}, how);
    ASSERT_NE("<timeout>", line) << "fork() did not return within 60 s";
    if (std::string(GetParam()) == "sleep") {
        EXPECT_EQ("asleep", how) << "the held call should go on once the forking thread is seen asleep: " << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Handler, SlowForkHandler, ::testing::Values("sleep", "spin"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// The same in a PID namespace that has no /proc of its own (unshare --pid --fork without
// --mount-proc): the forking thread's id there names nothing in the /proc that is mounted, and
// the layer still finds its state, so the held call goes on once it is seen asleep, not after 2 s.
TEST(ForkedChild, InAPidNamespaceWithoutItsOwnProcAHeldCallGoesOnOnceTheForkingThreadIsSeenAsleep) {
    std::string how;
    const std::string line = slowFork({"sleep", "pidnamespace"}, how);
    if (line.rfind("err ", 0) == 0) {
        GTEST_SKIP() << "the system lets this test make no PID namespace: " << line.substr(4);
    }
    ASSERT_NE("<timeout>", line) << "fork() did not return within 60 s";
    EXPECT_EQ("asleep", how) << line;
}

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
