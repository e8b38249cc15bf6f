// Sessions of a device that the session manager opens out of process: the session-manager
// stand-in starts a host process that serves the driver session; close releases it.
#include "include/qvtavrelRemote.h"

#include "platform/standins/qvKRSessionMgrAPI/host_lifetime.h"
#include "platform/standins/qvKRSessionMgrAPI/qvsim_qvKRSessionMgrAPI.h"
#include "platform/win32/layer/root.h"
#include "platform/win32/win32.h"
#include "qvKRRemoteCommon/thrifting/client/ClientManager.h"
#include "qvkord/LockableInterface.h"
#include "qvkord/SessionInformation.h"
#include "qvkord/utilities/sharedMem.h"
#include "tests/krivi/engine_control.h"
#include "tests/qvtavrelRemote/driver_control.h"
#include "tests/qvtavrelRemote/outofprocess_device.h"
#include "tests/support/errorfiles.h"
#include "tests/support/eventually.h"
#include "tests/support/forked_child.h"
#include "tests/support/qvprocess.h"
#include "tests/support/qvtest.h"
#include "tests/support/sysconfig.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

class ConcurrentOpens;
class SessionTableView;

class OutOfProcessSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        qvtest::installOutOfProcessDevice();
        module = LoadLibraryA("qvKRSessionMgrAPI.dll");
        ASSERT_NE(nullptr, module);
    }
    void TearDown() override {
        qvTavrelRemote_SetCloseFunctionPointer(nullptr);
        // The tests of a process share its root: the next one finds no script, log or mark of a
        // scripted host (the scripted helper run as a host reads the script of the root it finds),
        // and SetUp puts the session manager's own host back in place.
        std::filesystem::remove(qvtest::root() + "/scripted_host.txt");
        removeScriptedHostMarks();
        // A SetUp that failed before loading the stand-in leaves nothing to reset.
        if (module == nullptr) {
            return;
        }
        // The stand-in stays loaded for the life of the process (the library keeps it): its
        // settings and record go back to their defaults for the next test.
        control<decltype(&qvsim_resetControls)>("qvsim_resetControls")();
        FreeLibrary(module);
    }
    // A control function of the loaded stand-in; a test whose SetUp did not load it never runs.
    template <class F>
    F control(const char* name) {
        return reinterpret_cast<F>(GetProcAddress(module, name));
    }
    int32_t runningHosts() { return control<decltype(&qvsim_runningHosts)>("qvsim_runningHosts")(); }
    std::string lastArguments() {
        char buffer[1024] = {};
        control<decltype(&qvsim_lastInitializeArguments)>("qvsim_lastInitializeArguments")(buffer, sizeof buffer);
        return buffer;
    }
    // Puts the scripted helper in the host's place: it serves the session with a scripted handler,
    // runs `script` (commands of the helper, one per line) first and logs the calls it serves.
    void useScriptedHost(const std::string& script) {
        qvtest::installFile(qvtest::helperPath("scripted_owner"), qvplatform::systemDir() + "/qvKRSessionHost");
        std::ofstream(qvtest::root() + "/scripted_host.txt") << script;
    }
    // Removes what a scripted host and the tests that watch it leave in the root besides its
    // script: its process id, its log, and the file a host waits for.
    static void removeScriptedHostMarks() {
        for (const char* file : {"scripted_host.pid", "scripted_host.log", "starter_gone"}) {
            std::filesystem::remove(qvtest::root() + "/" + file);
        }
    }
    // What the scripted host served, written when it ended; empty while it has not.
    static std::string scriptedHostLog() {
        std::ifstream in(qvtest::root() + "/scripted_host.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // How the hosts that the stand-in ended finished, one line each ("exit <status>" or
    // "signal <number>").
    std::string endedHosts() {
        char buffer[1024] = {};
        control<decltype(&qvsim_endedHosts)>("qvsim_endedHosts")(buffer, sizeof buffer);
        return buffer;
    }
    // The pipe name of OopDev's host is free: a session of its channels in this process starts a
    // host of its own, which serves it and ends in order at the close.
    void expectTheDeviceToOpenHere() {
        ViSession vi = 0;
        ASSERT_EQ(0, qvTavrelRemote_InitializeWithChannels("OopDev", "0,1", 0, "Simulate=1", &vi));
        ViReal64 measured = -1;
        EXPECT_EQ(0, qvTavrelRemote_Measure(vi, "1", 1, &measured));
        EXPECT_EQ(0, qvTavrelRemote_close(vi));
        EXPECT_EQ("exit 0\n", endedHosts());
    }
    // Starts the first of `opens` with a host that starts `firstDelayMs` late, then `others` more
    // once the first session is in the table, so that they meet it while its host starts. The
    // later hosts start without delay.
    void startOpens(ConcurrentOpens& opens, SessionTableView& table, int others, int32_t firstDelayMs);
    HMODULE module = nullptr;
};

// Whether the process has ended: gone, or a zombie its parent has not reaped yet.
bool hasEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    const size_t name = line.rfind(')');
    return name != std::string::npos && line.size() > name + 2 && line[name + 2] == 'Z';
}

// Whether the process has ended, waiting at most `limit` for it.
bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
    return qvtest::eventually([pid] { return hasEnded(pid); }, limit);
}

// Whether the process ends within the guard: a host left behind would never end.
bool ends(pid_t pid) {
    return endsWithin(pid, qvtest::kGuard);
}

TEST_F(OutOfProcessSessionTest, OpeningStartsAHostThatServesTheCallsAndCloseReleasesIt) {
    ViSession vi = 0;
    ASSERT_EQ(0, qvTavrelRemote_InitializeWithChannels("OopDev", "0,1", 0, "Simulate=1", &vi));
    EXPECT_EQ(1, runningHosts());
    EXPECT_NE(std::string::npos, lastArguments().find(" qvtavrel_32 OopDev 11 [Simulate=1,DriverSetup=Language:en;] [0,1] 10000"))
        << lastArguments();
    EXPECT_EQ(0, qvTavrelRemote_ConfigureVoltageLevel(vi, "1", 2.5));
    ViReal64 measured = 0;
    EXPECT_EQ(0, qvTavrelRemote_Measure(vi, "1", 1, &measured));
    EXPECT_DOUBLE_EQ(2.5, measured);
    EXPECT_EQ(0, qvTavrelRemote_close(vi));
    EXPECT_EQ(0, runningHosts());
}

TEST_F(OutOfProcessSessionTest, AFailedStartFailsTheOpenAndLeavesNoHost) {
    control<decltype(&qvsim_forceInitializeFailure)>("qvsim_forceInitializeFailure")(-1074118653);
    ViSession vi = 9;
    EXPECT_EQ(-1074118653, qvTavrelRemote_InitializeWithChannels("OopDev", "0,1", 0, "Simulate=1", &vi));
    EXPECT_EQ(0u, vi);
    EXPECT_EQ(0, runningHosts());
}

TEST_F(OutOfProcessSessionTest, AHostNotReadyInTimeIsEnded) {
    control<decltype(&qvsim_setReadyTimeout)>("qvsim_setReadyTimeout")(0);
    ViSession vi = 9;
    EXPECT_NE(0, qvTavrelRemote_InitializeWithChannels("OopDev", "0,1", 0, "Simulate=1", &vi));
    EXPECT_EQ(0u, vi);
    EXPECT_EQ(0, runningHosts());
    // Ended in order, not left to die part-way through its start: it finished starting, saw its
    // input end, freed its server, closed its session and exited normally.
    EXPECT_EQ("exit 0\n", endedHosts());
}

// This test process keeps the session-manager library loaded (the fixture's controls); an
// ordinary client process does not, so the library itself must keep it between open and close.
// Opens an OopDev session in the scripted client process: its handle and its host's process id.
void openInClientProcess(qvtest::HelperProcess& client, std::string& session, pid_t& host) {
    const std::string opened = client.ask("open OopDev 0,1 Simulate=1");
    ASSERT_EQ(0u, opened.rfind("ok ", 0)) << opened;
    session = opened.substr(3);
    const std::string hosts = client.ask("hosts");
    ASSERT_EQ(0u, hosts.rfind("ok ", 0)) << hosts;
    ASSERT_GT(hosts.size(), 3u) << hosts;
    host = static_cast<pid_t>(std::stol(hosts.substr(3)));
}

TEST_F(OutOfProcessSessionTest, AClientProcessThatClosesItsSessionReleasesItsHost) {
    qvtest::HelperProcess client("scripted_owner", {});
    std::string session;
    pid_t host = 0;
    ASSERT_NO_FATAL_FAILURE(openInClientProcess(client, session, host));
    EXPECT_EQ("ok 00000000", client.ask("close " + session));
    EXPECT_EQ("ok ", client.ask("hosts"));
    // Released in order: it ended by itself (not killed by the session manager after 10 s).
    EXPECT_EQ("ok exit 0", client.ask("endedhosts"));
    EXPECT_TRUE(ends(host));
}

// A user that ignores SIGCHLD has its children reaped by the system: its close finds its host
// ended and reaped, and says so, instead of waiting 10 s for a status that never comes and then
// killing the host's id, which may be another process's by then. The close returns as soon as
// the host has ended, which takes milliseconds; the bound of 5 s is far above that, even on a
// loaded machine, and half of the 10 s that a close which waits for that status takes at least.
TEST_F(OutOfProcessSessionTest, AClientProcessThatIgnoresItsChildrensEndsStillReleasesItsHost) {
    qvtest::HelperProcess client("scripted_owner", {});
    ASSERT_EQ("ok", client.ask("ignorechildren"));
    std::string session;
    pid_t host = 0;
    ASSERT_NO_FATAL_FAILURE(openInClientProcess(client, session, host));
    EXPECT_EQ("ok 00000000", client.ask("close " + session));
    const std::string took = client.ask("took");
    ASSERT_EQ(0u, took.rfind("ok ", 0)) << took;
    EXPECT_LT(std::stol(took.substr(3)), 5000) << "the close took " << took.substr(3) << " ms";
    EXPECT_EQ("ok ", client.ask("hosts"));
    EXPECT_EQ("ok reaped elsewhere", client.ask("endedhosts"));
    EXPECT_TRUE(ends(host));
}

TEST_F(OutOfProcessSessionTest, AHostEndsWhenTheProcessThatStartedItDies) {
    qvtest::HelperProcess starter("scripted_owner", {});
    std::string session;
    pid_t host = 0;
    ASSERT_NO_FATAL_FAILURE(openInClientProcess(starter, session, host));
    ASSERT_EQ(0, ::kill(host, 0));
    // Killed: the starter releases nothing, but its lock goes with it, and the host ends.
    starter.kill();
    starter.wait();
    EXPECT_TRUE(ends(host));
}

// A worker that the host's user forks (without exec) and that calls nothing keeps none of the
// pipes to the host: the host lives as long as its user's session, not as long as the worker.
// The worker lives 60 s, far longer than any bound below.
class ForkedWorkerOfAHostsUser {
public:
    explicit ForkedWorkerOfAHostsUser(qvtest::HelperProcess& user) {
        // The worker becomes this process's once its parent is gone, so that it can be reaped.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        const std::string forked = user.ask("worker");
        EXPECT_EQ(0u, forked.rfind("ok ", 0)) << forked;
        pid_ = forked.rfind("ok ", 0) == 0 ? static_cast<pid_t>(std::stol(forked.substr(3))) : -1;
        EXPECT_GT(pid_, 0) << forked;
    }
    ~ForkedWorkerOfAHostsUser() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ForkedWorkerOfAHostsUser(const ForkedWorkerOfAHostsUser&) = delete;
    ForkedWorkerOfAHostsUser& operator=(const ForkedWorkerOfAHostsUser&) = delete;
    bool lives() const { return pid_ > 0 && !hasEnded(pid_); }

private:
    pid_t pid_ = -1;
};

// How the session manager's wait for its host's ready line watches the host's process: through a
// pidfd, and as on a system without pidfds (the user helper's "nopidfds", which its hosts inherit;
// a host watches its starter's lock either way).
const struct {
    const char* what;
    const char* setUp;  // the user helper's command before its open, or ""
} kProcessWatches[] = {{"with pidfds", ""}, {"without pidfds", "nopidfds"}};

TEST_F(OutOfProcessSessionTest, AHostEndsWithItsKilledUserWhileAWorkerForkedByTheUserLives) {
    for (const auto& watch : kProcessWatches) {
        SCOPED_TRACE(watch.what);
        control<decltype(&qvsim_resetControls)>("qvsim_resetControls")();
        qvtest::HelperProcess user("scripted_owner", {});
        if (*watch.setUp != '\0') {
            ASSERT_EQ("ok", user.ask(watch.setUp));
        }
        std::string session;
        pid_t host = 0;
        ASSERT_NO_FATAL_FAILURE(openInClientProcess(user, session, host));
        ForkedWorkerOfAHostsUser worker(user);
        user.kill();
        EXPECT_EQ(128 + SIGKILL, user.wait());
        // A guard far above the host's end (which takes a few milliseconds) and far below the
        // worker's life.
        EXPECT_TRUE(endsWithin(host, std::chrono::seconds(20)));
        ::waitpid(host, nullptr, WNOHANG);
        EXPECT_TRUE(worker.lives());
        ASSERT_NO_FATAL_FAILURE(expectTheDeviceToOpenHere());
    }
}

TEST_F(OutOfProcessSessionTest, AUsersCloseEndsItsHostInOrderWhileAWorkerForkedByTheUserLives) {
    qvtest::HelperProcess user("scripted_owner", {});
    std::string session;
    pid_t host = 0;
    ASSERT_NO_FATAL_FAILURE(openInClientProcess(user, session, host));
    ForkedWorkerOfAHostsUser worker(user);
    // The bound guards against a hang; the verdict is how the host ended: by itself once its
    // input ended ("exit 0"), not killed by the session manager because its input never ended.
    EXPECT_EQ("ok 00000000", user.ask("close " + session));
    EXPECT_EQ("ok exit 0", user.ask("endedhosts"));
    EXPECT_EQ("ok ", user.ask("hosts"));
    EXPECT_TRUE(endsWithin(host, std::chrono::seconds(20)));
    EXPECT_TRUE(worker.lives());
    EXPECT_EQ(0, user.wait());
}

// A user that replaces itself with exec (a restart, a launcher) without closing, while a worker it
// forked lives on: the process id stays and the worker holds copies of every descriptor to the
// host, but the new program is not the one that started the host, which ends. The device then
// opens again, in the new program and in another process.
TEST_F(OutOfProcessSessionTest, AHostEndsWhenItsUserExecsWhileAWorkerForkedByTheUserLives) {
    qvtest::HelperProcess user("scripted_owner", {});
    std::string session;
    pid_t host = 0;
    ASSERT_NO_FATAL_FAILURE(openInClientProcess(user, session, host));
    ForkedWorkerOfAHostsUser worker(user);
    ASSERT_EQ("ok", user.ask("exec"));
    // The host is the new program's child now, which does not reap it. A guard far above the
    // host's end (a few milliseconds) and far below the worker's life.
    EXPECT_TRUE(endsWithin(host, std::chrono::seconds(20)));
    EXPECT_TRUE(worker.lives());
    const std::string opened = user.ask("open OopDev 0,1 Simulate=1");
    ASSERT_EQ(0u, opened.rfind("ok ", 0)) << opened;
    EXPECT_EQ("ok 00000000", user.ask("close " + opened.substr(3)));
    EXPECT_EQ("ok exit 0", user.ask("endedhosts"));
    ASSERT_NO_FATAL_FAILURE(expectTheDeviceToOpenHere());
    EXPECT_TRUE(worker.lives());
}

// Process 1 of a PID namespace (the first process of a container started without an init) is a
// user like any other: its open starts a host, which serves it until its close ends the host in
// order. (Its end ends the namespace, and every process in it, the host too.)
TEST_F(OutOfProcessSessionTest, ProcessOneOfAPidNamespaceOpensAndClosesAnOutOfProcessSession) {
    qvtest::HelperProcess user("scripted_owner", {"pidnamespace"});
    const std::string first = user.readLine();
    if (first.rfind("err ", 0) == 0) {
        GTEST_SKIP() << "the system lets this test make no PID namespace: " << first.substr(4);
    }
    ASSERT_EQ("ok 1", first);
    const std::string opened = user.ask("open OopDev 0,1 Simulate=1");
    ASSERT_EQ(0u, opened.rfind("ok ", 0)) << opened;
    EXPECT_EQ("ok 00000000", user.ask("close " + opened.substr(3)));
    EXPECT_EQ("ok exit 0", user.ask("endedhosts"));
    EXPECT_EQ(0, user.wait());
}

TEST_F(OutOfProcessSessionTest, AChildThatTheUserForksAfterItsSessionClosedKeepsEveryDescriptorOfTheUser) {
    // The session manager's descriptors of the host were closed at the close, and their numbers
    // are the user's again: a child forked now finds open every descriptor the user made since.
    qvtest::HelperProcess user("scripted_owner", {});
    std::string session;
    pid_t host = 0;
    ASSERT_NO_FATAL_FAILURE(openInClientProcess(user, session, host));
    EXPECT_EQ("ok 00000000", user.ask("close " + session));
    EXPECT_EQ("ok", user.ask("forkpipes"));
}

// The children that a user helper forked at the starts of its hosts ("forkonstart"), as it has
// written them so far.
std::vector<pid_t> childrenForkedAtHostStarts() {
    std::ifstream written(qvtest::root() + "/start_forks");
    std::vector<pid_t> pids;
    for (pid_t pid = 0; written >> pid;) {
        pids.push_back(pid);
    }
    return pids;
}

// Kills the children that a user helper forked at the starts of its hosts, reaping those that
// have become this process's children, and forgets them; how many of them were still living.
size_t killChildrenForkedAtHostStarts() {
    size_t living = 0;
    for (pid_t pid : childrenForkedAtHostStarts()) {
        living += !hasEnded(pid);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove(qvtest::root() + "/start_forks");
    return living;
}

TEST_F(OutOfProcessSessionTest, AnOpenWhoseHostDiesBeforeItIsReadyFailsWhileAChildForkedAtTheHostsStartLives) {
    // The host ends before it writes its ready line. A child that the user forked at once after
    // the host's start holds the write end of the host's output for 60 s, so the output does not
    // end; the user sees the host's own end.
    useScriptedHost("exit 3\n");
    for (const auto& watch : kProcessWatches) {
        SCOPED_TRACE(watch.what);
        qvtest::HelperProcess user("scripted_owner", {});
        if (*watch.setUp != '\0') {
            ASSERT_EQ("ok", user.ask(watch.setUp));
        }
        // The wait for the ready line would outlast the child, whose life is far above the bound
        // below, which is far above the host's start and end.
        ASSERT_EQ("ok", user.ask("readytimeout 120000"));
        ASSERT_EQ("ok", user.ask("forkonstart"));
        const std::string opened = user.ask("open OopDev 0,1 Simulate=1", 20000);
        EXPECT_EQ(0u, opened.rfind("err ", 0)) << opened;
        EXPECT_EQ("ok exit 3", user.ask("endedhosts"));
        EXPECT_EQ(1u, killChildrenForkedAtHostStarts());
    }
}

TEST_F(OutOfProcessSessionTest, AHostWhoseStarterIsGoneAsItStartsEndsAtOnceWithoutStarting) {
    // A lock file that nobody holds, as a host finds its lock file whose starter ended or exec'd
    // before the host came to look; the hosts inherit this process's descriptor of it.
    const int unheld = ::memfd_create("unheld lock", 0);
    ASSERT_LE(0, unheld) << std::strerror(errno);
    const std::string noDescriptor = "999";
    ASSERT_EQ(-1, ::fcntl(std::stoi(noDescriptor), F_GETFD));
    const struct {
        const char* what;
        std::string lock;  // the host's last argument
        const char* line;  // what it writes
        int status;
    } cases[] = {
        {"a lock file nobody holds", std::to_string(unheld), "<eof>", 0},
        // Arguments that name no lock file: the host cannot see its starter end, so it does not
        // start.
        {"no descriptor", noDescriptor, "fail -1", 2},
        {"not a number", "3x", "fail -1", 2},
    };
    // The session manager's host, and the scripted host that the other tests put in its place.
    const std::string hosts[] = {qvplatform::systemDir() + "/qvKRSessionHost", qvtest::helperPath("scripted_owner")};
    for (const std::string& path : hosts) {
        for (const auto& c : cases) {
            SCOPED_TRACE(path + ", " + c.what);
            // Its input stays open until the line has come: only the look at its lock ends it. A
            // host that waited for its starter would write "ready" (after at most a few seconds).
            qvtest::HelperProcess host(path, {"OopDev", "0,1", "Simulate=1", c.lock});
            EXPECT_EQ(c.line, host.readLine(20000));
            EXPECT_EQ(c.status, host.wait());
        }
    }
    ::close(unheld);
}

// A host started by this process, which holds its lock as a starter does (through a descriptor the
// host inherits): the host serves until its input ends, although its starter still holds it, or
// until the lock goes, although its input stays open and a child forked from this process holds a
// copy of the lock file's descriptor.
TEST_F(OutOfProcessSessionTest, AHostEndsInOrderWhenItsInputEndsOrItsStartersLockGoes) {
    const std::string hosts[] = {qvplatform::systemDir() + "/qvKRSessionHost", qvtest::helperPath("scripted_owner")};
    for (const std::string& path : hosts) {
        for (const bool inputEnds : {true, false}) {
            SCOPED_TRACE(path + (inputEnds ? ", its input ends" : ", its starter's lock goes"));
            int lock = ::memfd_create("host lock", 0);
            ASSERT_LE(0, lock) << std::strerror(errno);
            struct flock whole = qvsessionhost::wholeFileLock();
            ASSERT_EQ(0, ::fcntl(lock, F_SETLK, &whole)) << std::strerror(errno);
            qvtest::HelperProcess host(path, {"OopDev", "0,1", "Simulate=1", std::to_string(lock)});
            EXPECT_EQ("ready", host.readLine());
            pid_t child = -1;
            if (!inputEnds) {
                child = qvtest::forkSleepingChild(60);
                ::close(lock);
                lock = -1;
                // The bound guards against a host that never ends; the child lives far longer.
                EXPECT_EQ("<eof>", host.readLine(20000));
            }
            // Ends its input (when it has not ended yet) and waits for the host's end: in order,
            // within the bound, which the lock held far outlasts.
            EXPECT_EQ(0, host.wait(20000));
            if (lock >= 0) {
                ::close(lock);
            }
            if (child > 0) {
                ::kill(child, SIGKILL);
                ::waitpid(child, nullptr, 0);
            }
        }
    }
}

TEST_F(OutOfProcessSessionTest, AHostWhoseStarterIsKilledWhileTheHostStartsEndsInOrder) {
    // The host becomes this process's child when its starter dies, and so does the child that the
    // starter forks, in some cases, at once after the host's start: it holds the starter's end of
    // the host's input for 60 s, and the read end of its output, so that the host sees no end of
    // input and writes its ready line without harm. Without it, the ready line goes to an output
    // that nobody reads any more.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    useScriptedHost("waitfor starter_gone\n");
    for (const auto& watch : kProcessWatches) {
        for (const bool forkAtStart : {false, true}) {
            SCOPED_TRACE(std::string(watch.what) + (forkAtStart ? ", a child forked at the start" : ", no child"));
            removeScriptedHostMarks();
            qvtest::HelperProcess starter("scripted_owner", {});
            if (*watch.setUp != '\0') {
                ASSERT_EQ("ok", starter.ask(watch.setUp));
            }
            if (forkAtStart) {
                ASSERT_EQ("ok", starter.ask("forkonstart"));
            }
            starter.send("open OopDev 0,1 Simulate=1");
            pid_t host = 0;
            ASSERT_TRUE(qvtest::eventually([&] {
                std::ifstream written(qvtest::root() + "/scripted_host.pid");
                return static_cast<bool>(written >> host) && childrenForkedAtHostStarts().empty() != forkAtStart;
            }));
            starter.kill();
            EXPECT_EQ(128 + SIGKILL, starter.wait());
            std::ofstream(qvtest::root() + "/starter_gone").close();
            // The host finishes its start and writes its ready line, which its starter does not
            // read; then it sees its starter gone, ends in order and exits 0. The bound guards
            // against a host that never ends, and the child lives far longer.
            EXPECT_EQ(0, qvtest::endOfChild(host, std::chrono::seconds(20)));
            // It wrote its log (no calls served) as it ended.
            EXPECT_EQ("\n", scriptedHostLog());
            EXPECT_EQ(forkAtStart ? 1u : 0u, killChildrenForkedAtHostStarts());
        }
    }
}

TEST_F(OutOfProcessSessionTest, AFailureAfterTheStartReleasesTheHost) {
    useScriptedHost("reply registerClientSession -1074118653 no more clients\n");
    ViSession vi = 9;
    EXPECT_EQ(static_cast<ViStatus>(0xBFFA4003u),
              qvTavrelRemote_InitializeWithChannels("OopDev", "0,1", 0, "Simulate=1", &vi));
    EXPECT_EQ(0u, vi);
    EXPECT_EQ(0, runningHosts());
    EXPECT_EQ(0, control<decltype(&qvsim_hostProcessIds)>("qvsim_hostProcessIds")(nullptr, 0));
    // The host had started and served the refused registration; it wrote its log as it ended.
    EXPECT_NE(std::string::npos, scriptedHostLog().find("registerClientSession(\"QV-TAVREL_18.2_OopDev(0,1)\","))
        << scriptedHostLog();
}

TEST_F(OutOfProcessSessionTest, TheHostIsReleasedWithTheSessionTableUnlocked) {
    // The host may need the table while it ends, as it did while it started: whoever releases it
    // has given the table's lock up by then.
    const struct {
        const char* what;
        const char* script;
        ViStatus open;
    } cases[] = {
        {"open failed after the start", "reply registerClientSession -1074118653 no more clients\n",
         static_cast<ViStatus>(0xBFFA4003u)},
        {"close", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(qvtest::root() + "/scripted_host.log");
        useScriptedHost(std::string(c.script) + "checktable\n");
        ViSession vi = 9;
        ASSERT_EQ(c.open, qvTavrelRemote_InitializeWithChannels("OopDev", "0,1", 0, "Simulate=1", &vi));
        if (c.open == 0) {
            EXPECT_EQ(0, qvTavrelRemote_close(vi));
        }
        EXPECT_EQ(0, runningHosts());
        const std::string log = scriptedHostLog();
        EXPECT_NE(std::string::npos, log.find(";sessionTable(free)\n")) << log;
    }
}

TEST_F(OutOfProcessSessionTest, CloseReleasesTheHostWithoutUnregistering) {
    useScriptedHost("");
    ViSession vi = 0;
    ASSERT_EQ(0, qvTavrelRemote_InitializeWithChannels("OopDev", "0,1", 0, "Simulate=1", &vi));
    EXPECT_EQ(0, qvTavrelRemote_close(vi));
    EXPECT_EQ(0, runningHosts());
    EXPECT_EQ("pingServer();registerClientSession(\"QV-TAVREL_18.2_OopDev(0,1)\"," + std::to_string(getpid()) +
                  ");requestPrivilege(7,3)\n",
              scriptedHostLog());
}

TEST_F(OutOfProcessSessionTest, ADebugSessionStartsNoHostAndUnregistersAtClose) {
    qvtest::HelperProcess owner("scripted_owner", {});
    ASSERT_EQ("ok", owner.ask("serve QV-TAVREL_18.2_OopDev(0,1)"));
    ViSession vi = 0;
    ASSERT_EQ(0, qvTavrelRemote_InitializeWithChannels("OopDev", "0,1", 0, "DriverSetup=DebugSession:true", &vi));
    EXPECT_EQ(0, runningHosts());
    EXPECT_EQ("", lastArguments());
    EXPECT_EQ(0, qvTavrelRemote_close(vi));
    EXPECT_EQ("ok pingServer();registerClientSession(\"QV-TAVREL_18.2_OopDev(0,1)\"," + std::to_string(getpid()) +
                  ");unregisterClientSession(7)",
              owner.ask("log"));
}

// An open refused because the channels are taken or its session was given up; a handle no
// longer known.
constexpr ViStatus kRefused = static_cast<ViStatus>(0xBFFA4003u);
constexpr ViStatus kUnknownSession = static_cast<ViStatus>(0xBFFA1190u);

// The application's close function: it closes the session it is asked to give up through the
// client API, and counts the requests and the closes that have returned.
std::atomic<int> closesAsked{0};
std::atomic<int> closesDone{0};
// How many opens of the latest ConcurrentOpens had returned when the close function was first
// called after closesAsked was set to 0 (-1: not called since opensEndedAtFirstClose was reset).
std::atomic<int> opensEnded{0};
std::atomic<int> opensEndedAtFirstClose{-1};
ViInt32 closeThroughTheClientApi(ViSession vi) {
    if (closesAsked.fetch_add(1) == 0) {
        opensEndedAtFirstClose.store(opensEnded.load());
    }
    const ViStatus result = qvTavrelRemote_close(vi);
    closesDone.fetch_add(1);
    return result;
}

// Whether every close asked of the close function has returned, waiting at most the guard: a
// listener may still run its close after its requester stopped waiting for the answer.
bool closesAskedHaveReturned() {
    return qvtest::eventually([] { return closesAsked.load() > 0 && closesDone.load() == closesAsked.load(); });
}

// The machine's session table as another process reads it: a mapping of the table's memory of
// its own, read under the table's lock.
class SessionTableView {
public:
    // This process's sessions of OopDev on channel 0 or 1; -1 when the table cannot be read.
    int sessionsOnTheChannels() {
        qverr::Status status;
        qvkord::ScopedLock guard(memory_, status);
        if (!guard.isLocked() || memory_.data() == nullptr) {
            return -1;
        }
        const qvkord::SessionInformationTable table(memory_.data(), memory_.size());
        int sessions = 0;
        for (std::size_t slot = table.nextUsed(0); slot < table.count(); slot = table.nextUsed(slot + 1)) {
            const qvkord::SessionInformation entry = table.read(slot);
            sessions += entry.processId == getpid() && std::strcmp(entry.resourceName, "OopDev") == 0 &&
                        (entry.channelMask & 0x3) != 0;
        }
        return sessions;
    }
    // Whether `sessions` are there, looked at for at most the guard.
    bool shows(int sessions) {
        return qvtest::eventually([&] { return sessionsOnTheChannels() == sessions; });
    }

private:
    qverr::Status status_;
    qvkord::SharedMemory memory_{qvkord::kSessionInformationName, qvkord::kSessionInformationSize, status_};
};

// The processes this process has started and not reaped yet (the hosts, from their start on) and
// the processor time they have used so far, in clock ticks: a host that is starting slowly on a
// loaded machine moves on, one that hangs does not.
std::string startedProcesses() {
    int processes = 0;
    long long ticks = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator task("/proc/self/task", error), end; !error && task != end;
         task.increment(error)) {
        std::ifstream children(task->path() / "children");
        for (long pid = 0; children >> pid;) {
            ++processes;
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(stat, line);
            const std::size_t name = line.rfind(')');
            if (name == std::string::npos) {
                continue;
            }
            // After the name: state, then ten more fields, then user and system time.
            std::istringstream fields(line.substr(name + 2));
            std::string field;
            for (int i = 0; i < 11 && fields >> field; ++i) {
            }
            long long user = 0, system = 0;
            if (fields >> user >> system) {
                ticks += user + system;
            }
        }
    }
    return std::to_string(processes) + " processes (" + std::to_string(ticks) + " ticks)";
}

// What opens of OopDev have done as others see it: this process's sessions on the channels,
// the hosts started and those ready (`hosts`), and the closes asked.
std::string progressOfOpens(SessionTableView& table, int32_t hosts) {
    return std::to_string(table.sessionsOnTheChannels()) + " sessions, " + startedProcesses() + ", " +
           std::to_string(hosts) + " hosts, " + std::to_string(closesAsked.load()) + " closes";
}

// Opens of OopDev's channels "0,1" on threads of their own, with the default auto-close.
class ConcurrentOpens {
public:
    static constexpr int kMost = 3;
    ConcurrentOpens() { opensEnded.store(0); }
    ~ConcurrentOpens() { waitForAll(); }
    void start() {
        const int i = started_++;
        threads_.emplace_back([this, i] {
            ViSession vi = 0;
            const ViStatus result = qvTavrelRemote_InitializeWithChannels("OopDev", "0,1", 0, "", &vi);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                vi_[i] = vi;
                result_[i] = result;
                ++ended_;
                opensEnded.fetch_add(1);
            }
            endedOne_.notify_all();
        });
    }
    // Waits for every open started. An open goes through steps that each take at most one host's
    // start or end (an entry recorded or removed, a close asked, a host ready or released, an open
    // returned); `progress` (with the opens returned) changes at each. When nothing has changed
    // for 20 s, or the opens have not all returned after 240 s in all, the test fails and its
    // process ends, which would hang otherwise.
    void waitForAll(const std::function<std::string()>& progress = nullptr) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::string seen;
        auto deadline = std::chrono::steady_clock::now();
        const auto last = std::chrono::steady_clock::now() + std::chrono::seconds(240);
        while (ended_ < started_) {
            lock.unlock();
            const std::string outside = progress ? progress() : "";
            lock.lock();
            const std::string now = std::to_string(ended_) + " " + outside;
            if (now != seen && std::chrono::steady_clock::now() < last) {
                seen = now;
                deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            } else if (std::chrono::steady_clock::now() >= deadline) {
                ADD_FAILURE() << "the opens made no progress for 20 s, or did not end within 240 s: " << now;
                std::fflush(stdout);
                std::_Exit(1);
            }
            endedOne_.wait_for(lock, std::chrono::milliseconds(10));
        }
        lock.unlock();
        for (std::thread& t : threads_) {
            t.join();
        }
        threads_.clear();
    }
    int started() const { return started_; }
    ViSession vi(int i) const { return vi_[i]; }
    ViStatus result(int i) const { return result_[i]; }

private:
    std::mutex mutex_;
    std::condition_variable endedOne_;
    std::vector<std::thread> threads_;
    int started_ = 0;
    int ended_ = 0;
    ViSession vi_[kMost] = {};
    ViStatus result_[kMost] = {};
};

void OutOfProcessSessionTest::startOpens(ConcurrentOpens& opens, SessionTableView& table, int others,
                                         int32_t firstDelayMs) {
    const auto setStartDelay = control<decltype(&qvsim_setStartDelay)>("qvsim_setStartDelay");
    const std::string before = lastArguments();
    setStartDelay(firstDelayMs);
    opens.start();
    // The others queue for the table's lock, which the first open gives up for its host's start.
    EXPECT_TRUE(table.shows(1));
    for (int i = 0; i < others; ++i) {
        opens.start();
    }
    // The first start has taken its delay (each start has a session name of its own). A later
    // open that meets the first session starts its host only once the first open has returned.
    EXPECT_TRUE(qvtest::eventually([&] { return lastArguments() != before; }));
    setStartDelay(0);
}

// Each host an open started was ended in order: it freed its server, closed its session and
// exited normally.
void expectEveryHostEndedInOrder(const std::string& ended) {
    std::istringstream lines(ended);
    std::string line;
    while (std::getline(lines, line)) {
        EXPECT_EQ("exit 0", line);
    }
}

TEST_F(OutOfProcessSessionTest, ThreeOpensOfTheSameChannelsWhileTheFirstsHostStartsLeaveOneSessionOnThem) {
    // The first open records its session and gives the table up while its slow host starts. The
    // second and third find its entry, give the table up in turn and have the close function close
    // it, which waits until the first open has given its session up. Each of them then looks at
    // the table again: the one that comes second meets the session that the other recorded
    // meanwhile (in the slot the first session left) and has it closed in turn.
    ASSERT_EQ(0, qvTavrelRemote_SetCloseFunctionPointer(closeThroughTheClientApi));
    qvtest::EngineControl engine;
    const int32_t sessionsBefore = engine.openSessions();
    SessionTableView table;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        closesAsked.store(0);
        std::atomic<bool> watching{true};
        std::atomic<int> most{0};
        std::thread watcher([&] {
            while (watching.load()) {
                const int now = table.sessionsOnTheChannels();
                if (now > most.load()) {
                    most.store(now);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        ConcurrentOpens opens;
        startOpens(opens, table, 2, 300);
        opens.waitForAll([&] { return progressOfOpens(table, runningHosts()); });
        watching.store(false);
        watcher.join();
        EXPECT_EQ(1, most.load());
        EXPECT_EQ(1, table.sessionsOnTheChannels());
        EXPECT_EQ(1, runningHosts());
        // Every open succeeded or gave its session up; exactly one session is open. An open that
        // succeeded and then had its session closed by a later one leaves a handle no longer known.
        int open = 0;
        for (int i = 0; i < opens.started(); ++i) {
            if (opens.result(i) != 0) {
                EXPECT_EQ(kRefused, opens.result(i)) << std::hex << opens.result(i);
                EXPECT_EQ(0u, opens.vi(i));
                continue;
            }
            const ViStatus closed = qvTavrelRemote_close(opens.vi(i));
            EXPECT_TRUE(closed == 0 || closed == kUnknownSession) << std::hex << closed;
            open += closed == 0;
        }
        EXPECT_EQ(1, open);
        EXPECT_LE(2, closesAsked.load());
        EXPECT_EQ(0, table.sessionsOnTheChannels());
        EXPECT_EQ(0, runningHosts());
        EXPECT_EQ(0, control<decltype(&qvsim_hostProcessIds)>("qvsim_hostProcessIds")(nullptr, 0));
        EXPECT_EQ(sessionsBefore, engine.openSessions());
    }
    expectEveryHostEndedInOrder(endedHosts());
}

TEST_F(OutOfProcessSessionTest, AnOpenAskedForItsSessionWhileItsHostStartsGivesItUpAndTheAskingOpenSucceeds) {
    // A host start long enough that the second open surely asks for the first session while it
    // runs: the first open, which gives the table up for the start, looks for such a request only
    // once the start is over, and so gives its session up; the second open then succeeds.
    ASSERT_EQ(0, qvTavrelRemote_SetCloseFunctionPointer(closeThroughTheClientApi));
    closesAsked.store(0);
    opensEndedAtFirstClose.store(-1);
    SessionTableView table;
    ConcurrentOpens opens;
    startOpens(opens, table, 1, 1000);
    // The second open has reached the close of the first session.
    EXPECT_TRUE(qvtest::eventually([] { return closesAsked.load() > 0; }));
    opens.waitForAll([&] { return progressOfOpens(table, runningHosts()); });
    ASSERT_EQ(0, opensEndedAtFirstClose.load()) << "the first open had returned before it was asked";
    EXPECT_EQ(1, closesAsked.load());
    // The first open sees the request at the end of its start and fails; the second one succeeds.
    EXPECT_EQ(kRefused, opens.result(0)) << std::hex << opens.result(0);
    EXPECT_EQ(0u, opens.vi(0));
    ASSERT_EQ(0, opens.result(1)) << std::hex << opens.result(1);
    EXPECT_EQ(1, table.sessionsOnTheChannels());
    EXPECT_EQ(0, qvTavrelRemote_close(opens.vi(1)));
    EXPECT_EQ(0, table.sessionsOnTheChannels());
    EXPECT_EQ(0, runningHosts());
    EXPECT_EQ("exit 0\nexit 0\n", endedHosts());
}

TEST_F(OutOfProcessSessionTest, ASecondOpenWhileTheFirstsHostStartsEndsTheFirstSessionOnlyThroughItsOwnOpen) {
    // Each host is slow to start. The first open gives the session table up while its host starts;
    // the second open of the same channels then finds the first session's entry and has this
    // process's close function close it, while the open that built it has not returned.
    control<decltype(&qvsim_setStartDelay)>("qvsim_setStartDelay")(150);
    ASSERT_EQ(0, qvTavrelRemote_SetCloseFunctionPointer(closeThroughTheClientApi));
    qvtest::EngineControl engine;
    const int32_t sessionsBefore = engine.openSessions();
    const ViStatus noAnswer = static_cast<ViStatus>(0xBFFA9407u);
    const struct {
        const char* options;
        // The default behaviour has the second open call the close function itself, with no
        // limit. AnyProcess asks the first session's listener thread and waits at most 1 s for
        // its answer, which comes once the first open has returned: a host slower than that
        // fails the second open too.
        bool secondMayGetNoAnswer;
    } cases[] = {
        {"", false},
        {"DriverSetup=AutoCloseBehavior:AnyProcess", true},
    };
    for (const auto& c : cases) {
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(std::string(c.options) + " round " + std::to_string(round));
            closesAsked.store(0);
            closesDone.store(0);
            ViSession vi[2] = {0, 0};
            ViStatus result[2] = {1, 1};
            std::thread other([&] {
                result[1] = qvTavrelRemote_InitializeWithChannels("OopDev", "0,1", 0, c.options, &vi[1]);
            });
            result[0] = qvTavrelRemote_InitializeWithChannels("OopDev", "0,1", 0, c.options, &vi[0]);
            other.join();
            EXPECT_TRUE(closesAskedHaveReturned());
            // One session was asked to go. Its open either gave it up (a clear refusal) or had
            // finished with it open and then saw it closed; the other session stays open.
            EXPECT_EQ(1, closesAsked.load());
            int open = 0;
            for (int i = 0; i < 2; ++i) {
                if (result[i] == 0) {
                    const ViStatus closed = qvTavrelRemote_close(vi[i]);
                    EXPECT_TRUE(closed == 0 || closed == kUnknownSession) << std::hex << closed;
                    open += closed == 0;
                } else {
                    EXPECT_TRUE(result[i] == kRefused || (c.secondMayGetNoAnswer && result[i] == noAnswer))
                        << std::hex << result[i];
                    EXPECT_EQ(0u, vi[i]);
                }
            }
            const bool noneAnswered = result[0] == noAnswer || result[1] == noAnswer;
            EXPECT_EQ(noneAnswered ? 0 : 1, open);
            // Every host that was started has been released, and every engine session disposed.
            EXPECT_EQ(0, runningHosts());
            EXPECT_EQ(0, control<decltype(&qvsim_hostProcessIds)>("qvsim_hostProcessIds")(nullptr, 0));
            EXPECT_EQ(sessionsBefore, engine.openSessions());
        }
    }
}

}  // namespace
