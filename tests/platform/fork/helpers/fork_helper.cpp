// Helper process of the fork tests: a process of the platform layer that forks children.
//
// Holders: each makes one object, forks a child that never uses the layer (it sleeps, at most
// 60 s, then ends through _exit), prints "ready <child's pid>" and waits to be killed:
//
//   lock PATH before|after   opens PATH and takes the exclusive whole-file lock, the fork coming
//                            before or after the lock
//   semaphore NAME           creates the named semaphore NAME
//   pipe NAME                serves the pipe NAME; first prints "serving", and forks once a client
//                            has connected
//
//   exits COUNT              the main thread owns a named mutex and waits on its own thread
//                            handle while two threads set events and wait for them, over and over;
//                            it forks COUNT children one after the other (up to four of them
//                            alive at once) that each end through exit() at once (its exit
//                            handlers and the main thread's thread-local destructors run), and
//                            waits for each at most the helper's guard (then kills it: 128 + 9).
//                            Prints "children <statuses>" as churn does, in the order of the forks.
//   handlers                 forks once with fork handlers registered before the layer's (they
//                            run inside the layer's fork handling, as an application's handlers
//                            registered before the library was loaded do): each closes a file
//                            opened before and then tries to open one. Prints "handlers <prepare>
//                            <parent> <child's exit status>", where the handlers' results read
//                            "closed,refused" when the close succeeded and the open failed (a
//                            child's status of 0 says the same; one that did not end within 30 s
//                            is killed: 128 + 9); a fork that never returns prints nothing.
//   slow sleep|spin [pidnamespace]
//                            forks once with a prepare handler registered before the layer's that
//                            waits for a call of the layer which another thread begins only once
//                            the handler runs (it opens and closes a file): the handler sleeps on
//                            a condition variable, or spins. That thread's call comes to the
//                            layer's closed gate for the fork and must go on before the fork has
//                            ended. Prints "slow <the fork's milliseconds> <the call's result:
//                            ok, or the error> <child's exit status> <how the held call went on:
//                            asleep (the forking thread was seen asleep), bound (its bound of 2 s
//                            passed) or unheld>" (a child that does not end within 30 s is killed:
//                            128 + 9); a fork that never returns prints nothing. With
//                            "pidnamespace", all of this runs as process 1 of a PID namespace of
//                            its own that has no /proc of its own (thread ids there are not those
//                            of the /proc that is mounted); first line "err <why>" when the system
//                            lets it make no such namespace.
//   churn COUNT [held|sleep MS]
//                            five threads make and close descriptors of every kind the layer
//                            records (locked files, named semaphores, pipe names and connections,
//                            mappings and their views, process handles, threads' wake-ups; one of
//                            them maps and unmaps views of one mapping and nothing else) while the
//                            main thread forks COUNT children one after the other, each right
//                            after it made 8 pipes of its own (closed again after the fork). Each
//                            child looks at its descriptors and its mappings (system calls only)
//                            and ends through _exit: status 0 when its fork was settled by the
//                            late events of its own fork (it did not look for the layer's copies
//                            by their kind), its 16 pipe descriptors are open, it still holds the
//                            application's own files below the root (a journal, and a data file in
//                            the common application-data folder, opened before the threads
//                            started), it holds no descriptor but those the helper had before the
//                            threads started, those of /proc and pipes (the layer makes none), and
//                            maps no file below the platform root; else 249 when it looked for the
//                            layer's copies by their kind, 254 when one of the main thread's pipe
//                            descriptors was closed, 253 when one of the application's files was,
//                            the number of the first descriptor it should not hold, or 255 for a
//                            mapping of a file below the root. A child of a fork during which steps
//                            of the layer went on may map such a file (a mapping made at that
//                            moment holds no lock). Each is waited for (at most the helper's guard,
//                            then killed: 128 + 9). Prints "children <statuses>", the statuses
//                            separated by ',' in order, then "rounds <rounds>": the rounds of work
//                            each thread completed (a file locked and mapped, a semaphore made and
//                            a process opened, a pipe served and connected to, a view mapped).
//                            With "held", each thread holds a mutex of its own through each round
//                            of its work, and the fork handlers registered before the layer's
//                            follow the usual pattern for such mutexes: the prepare handler locks
//                            them all (it runs after the layer's, so it waits for threads that are
//                            inside the layer), the parent and child handlers unlock them. With
//                            "sleep MS", the prepare handler registered before the layer's sleeps
//                            MS milliseconds, as a handler that waits for something else does. A
//                            fork() that never returns prints nothing.
//   stale listen|connect|lock
//                            a step of the layer that a fork let go on is still in flight when that
//                            fork ends: a thread serves a pipe while the prepare handler registered
//                            before the layer's holds the fork, and its socket's system call is
//                            stretched (the layer's hook for late events) until the fork has
//                            returned. Then the pipe is closed and the layer makes a descriptor at
//                            the same number (the lower numbers are taken by the helper): a
//                            listening pipe of another name, a connection to a pipe the helper
//                            serves, or a file of the library's lock-file folder locked with
//                            LockFileEx. A second fork, held by nothing, makes a child that looks
//                            whether it holds that number. Prints "stale <child's status>": 0 when
//                            it does not, 1 when it does; "stale notreused" when the new descriptor
//                            did not get the number.
//   inflight                 the prepare handler registered before the layer's holds a fork while
//                            a thread closes a file of the library's, opens a file of its own,
//                            which takes the number the library gave back, and serves a pipe whose
//                            socket's system call is stretched until the child waits for it (so
//                            that the child gets the socket before the layer has marked or recorded
//                            it, and the step says which descriptor it made only after the fork).
//                            Prints "inflight <child's status>": 0 when the child settled the fork
//                            by the step in flight, keeps the application's file and holds no copy
//                            of the socket; 1 when it looked for copies by their kind, 2 when it
//                            lost the application's file, 3 when it kept the socket, 4 when it
//                            settled no event.
//   unsettled                as inflight's pipe, but the stretched system call goes on only once the
//                            child has said how long after fork() it came to its first line (the
//                            event's word never comes in time). Prints "unsettled <the child's
//                            milliseconds from fork() to its first line> <1 when it looked for the
//                            layer's copies by their kind, else 0> <child's status>".
#include "platform/win32/layer/descriptors.h"
#include "platform/win32/layer/proc_state.h"
#include "platform/win32/layer/root.h"
#include "platform/win32/win32.h"
#include "tests/support/forked_child.h"
#include "tests/support/guard.h"
#include "tests/support/helper_lines.h"
#include "tests/support/pid_namespace.h"
#include "tests/support/qvtest.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using qvtest::say;
using qvtest::waitToBeKilled;

int lock(const std::string& path, bool forkFirst) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_FLAG_OVERLAPPED, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        say("open-failed " + std::to_string(GetLastError()));
        return 2;
    }
    pid_t child = forkFirst ? qvtest::forkSleepingChild() : 0;
    OVERLAPPED ov{};
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, &ov)) {
        say("lock-failed " + std::to_string(GetLastError()));
        return 2;
    }
    if (!forkFirst) {
        child = qvtest::forkSleepingChild();
    }
    say("ready " + std::to_string(child));
    waitToBeKilled();
}

int semaphore(const std::string& name) {
    if (CreateSemaphoreA(nullptr, 0, 1, name.c_str()) == nullptr) {
        say("create-failed " + std::to_string(GetLastError()));
        return 2;
    }
    say("ready " + std::to_string(qvtest::forkSleepingChild()));
    waitToBeKilled();
}

int pipe(const std::string& name) {
    HANDLE server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 1024, 1024, 0, nullptr);
    if (server == INVALID_HANDLE_VALUE) {
        say("create-failed " + std::to_string(GetLastError()));
        return 2;
    }
    say("serving");
    if (!ConnectNamedPipe(server, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
        say("connect-failed " + std::to_string(GetLastError()));
        return 2;
    }
    say("ready " + std::to_string(qvtest::forkSleepingChild()));
    waitToBeKilled();
}

// --- churn ----------------------------------------------------------------------------------

// The descriptors a child may hold: those open before the threads started.
std::set<int> g_allowed;

std::set<int> openDescriptors() {
    std::set<int> fds;
    for (int fd = 0; fd < 1024; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0) {
            fds.insert(fd);
        }
    }
    return fds;
}

// The main thread's own pipes at each fork, which the child must still hold.
int g_ownPipes[8][2];

// In the child: whether every descriptor of the main thread's pipes is open. System calls only.
bool holdsOwnPipes() {
    for (const auto& ends : g_ownPipes) {
        if (::fcntl(ends[0], F_GETFD) < 0 || ::fcntl(ends[1], F_GETFD) < 0) {
            return false;
        }
    }
    return true;
}

// In the child: the first descriptor it should not hold, or 0. System calls only.
int firstForeignDescriptor() {
    for (int fd = 0; fd < 1024; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 || g_allowed.count(fd) != 0) {
            continue;
        }
        char link[64];
        char target[256];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = ::readlink(link, target, sizeof target - 1);
        target[n > 0 ? n : 0] = '\0';
        // A file of /proc read whole by the layer at the moment of the fork holds nothing, and the
        // layer makes no pipes: those are the sanitizers' (the undefined-behaviour checks probe
        // memory through a pipe they open and close on whichever thread checks).
        if (std::strncmp(target, "/proc/", 6) == 0 || std::strncmp(target, "pipe:", 5) == 0) {
            continue;
        }
        return fd;
    }
    return 0;
}

// The platform root's real path and "/", as the system names mapped files; set before the fork.
char g_rootPrefix[PATH_MAX + 2];

// In the child: whether it maps a file below the platform root (the layer's mappings are not
// inherited). Reads /proc/self/maps with system calls only, into a buffer of its own.
bool mapsFileBelowRoot() {
    static char maps[1 << 20];
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return true;  // cannot tell: counted as held
    }
    size_t length = 0;
    for (ssize_t n; length < sizeof maps - 1 && (n = ::read(fd, maps + length, sizeof maps - 1 - length)) > 0;) {
        length += static_cast<size_t>(n);
    }
    ::close(fd);
    maps[length] = '\0';
    // Each line ends with the mapped file's path, if any; only the root's files count.
    return std::strstr(maps, g_rootPrefix) != nullptr;
}

int waitForChild(pid_t child) {
    return qvtest::endOfChild(child, qvtest::kHelperGuard);
}

// The application's mutexes of "churn held", one per thread: held by its thread through each
// round of its work, and all locked by the prepare handler registered before the layer's.
constexpr int kChurnThreads = 5;
std::mutex g_applicationLocks[kChurnThreads];
std::atomic<bool> g_lockInForkHandlers{false};
// The rounds of work each thread completed.
std::atomic<long> g_rounds[kChurnThreads];

// Holds the thread's application mutex through one round when the run is "held".
class Round {
public:
    explicit Round(int worker) : lock_(g_applicationLocks[worker], std::defer_lock) {
        if (g_lockInForkHandlers.load()) {
            lock_.lock();
        }
    }

private:
    std::unique_lock<std::mutex> lock_;
};

void churnFiles(const std::atomic<bool>& stop, int worker) {
    const std::string path = "\\ProgramData\\churn" + std::to_string(worker) + ".lock";
    while (!stop.load()) {
        Round round(worker);
        HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_ALWAYS, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            continue;
        }
        OVERLAPPED ov{};
        const bool locked = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &ov) != FALSE;
        HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
        if (mapping != nullptr) {
            void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 4096);
            if (view != nullptr) {
                UnmapViewOfFile(view);
                if (locked) {
                    ++g_rounds[worker];
                }
            }
            CloseHandle(mapping);
        }
        UnlockFileEx(file, 0, 1, 0, &ov);
        CloseHandle(file);
    }
}

void churnNamed(const std::atomic<bool>& stop, int worker, const std::string& name) {
    while (!stop.load()) {
        Round round(worker);
        HANDLE semaphore = CreateSemaphoreA(nullptr, 1, 1, name.c_str());
        HANDLE starter = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(::getppid()));
        if (semaphore != nullptr && starter != nullptr) {
            ++g_rounds[worker];
        }
        if (semaphore != nullptr) {
            WaitForSingleObject(semaphore, 0);
            CloseHandle(semaphore);
        }
        if (starter != nullptr) {
            CloseHandle(starter);
        }
    }
}

void churnPipes(const std::atomic<bool>& stop, int worker, const std::string& name) {
    while (!stop.load()) {
        Round round(worker);
        HANDLE server =
            CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE, 1, 1024, 1024, 0,
                             nullptr);
        if (server == INVALID_HANDLE_VALUE) {
            continue;
        }
        HANDLE client = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr);
        if (client != INVALID_HANDLE_VALUE) {
            ++g_rounds[worker];
            // A wait on a pending read: the thread's wake-up descriptor.
            OVERLAPPED ov{};
            ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            char byte = 0;
            if (!ReadFile(client, &byte, 1, nullptr, &ov) && GetLastError() == ERROR_IO_PENDING) {
                WaitForSingleObject(ov.hEvent, 1);
                CancelIo(client);
                DWORD n = 0;
                GetOverlappedResult(client, &ov, &n, TRUE);
            }
            CloseHandle(ov.hEvent);
            CloseHandle(client);
        }
        CloseHandle(server);
    }
}

// Maps and unmaps views of one mapping of a locked file, and nothing else: most of its time lies
// between making a view and marking it as one that no child inherits.
void churnViews(const std::atomic<bool>& stop, int worker) {
    HANDLE file = CreateFileA("\\churnviews.lock", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, 0, nullptr);
    OVERLAPPED ov{};
    HANDLE mapping = file == INVALID_HANDLE_VALUE || !LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &ov)
                         ? nullptr
                         : CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
    while (mapping != nullptr && !stop.load()) {
        Round round(worker);
        void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 4096);
        if (view != nullptr) {
            UnmapViewOfFile(view);
            ++g_rounds[worker];
        }
    }
    if (mapping != nullptr) {
        CloseHandle(mapping);
    }
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
}

void churnEvents(const std::atomic<bool>& stop) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    while (!stop.load()) {
        SetEvent(event);
        WaitForSingleObject(event, 1);
    }
    CloseHandle(event);
}

// --- handlers -------------------------------------------------------------------------------

// Files the handlers close, one each (prepare, parent, child); the handlers do nothing before the
// files are set.
HANDLE g_handlerFiles[3] = {nullptr, nullptr, nullptr};
char g_handlerResults[2][32] = {"not-run", "not-run"};

// Closes the handler's file and tries to open one: "closed,refused" when the close succeeded and
// the open failed, as they should inside the layer's fork handling.
const char* closeAndOpen(int which) {
    const bool closed = CloseHandle(g_handlerFiles[which]) != FALSE;
    HANDLE opened = CreateFileA("\\handler.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                0, nullptr);
    if (opened != INVALID_HANDLE_VALUE) {
        CloseHandle(opened);
    }
    return closed ? (opened == INVALID_HANDLE_VALUE ? "closed,refused" : "closed,opened")
                  : (opened == INVALID_HANDLE_VALUE ? "failed,refused" : "failed,opened");
}

// "slow": 0 none, 1 the handler sleeps, 2 it spins; the other thread's call begins once the
// handler runs, and the handler waits for its end.
std::atomic<int> g_slowHandler{0};
std::atomic<bool> g_slowHandlerRuns{false};
std::mutex g_slowLock;
std::condition_variable g_slowDone;
bool g_slowCallDone = false;

void waitForTheOtherThreadsCall() {
    g_slowHandlerRuns.store(true);
    std::unique_lock<std::mutex> hold(g_slowLock);
    if (g_slowHandler.load() == 1) {
        g_slowDone.wait(hold, [] { return g_slowCallDone; });
        return;
    }
    while (!g_slowCallDone) {
        hold.unlock();
        hold.lock();
    }
}

// "churn sleep MS": how long the prepare handler sleeps. "stale", "inflight", "unsettled": the
// prepare handler says that it runs, and holds the fork until a thread's late event is in the
// layer's hook (stretchLateEvent), at most the helper's guard; it waits on a condition variable,
// so that the layer sees the forking thread asleep.
std::atomic<int> g_holdForkMs{0};
std::atomic<bool> g_holdUntilHooked{false};
std::atomic<bool> g_prepareRuns{false};
std::mutex g_hookLock;
std::condition_variable g_hookChanged;
bool g_hooked = false;         // a late event is in the hook
bool g_hookReleased = false;   // the hook may return
int g_hookedFd = -1;           // that event's descriptor

void holdUntilHooked() {
    std::unique_lock<std::mutex> hold(g_hookLock);
    g_hookChanged.wait_for(hold, qvtest::kHelperGuard, [] { return g_hooked; });
}

// The layer's hook for late events: stretches the first late event of a thread that asked for it
// (t_stretchNext) that has a descriptor, until releaseHook().
thread_local bool t_stretchNext = false;

void stretchLateEvent(int fd) {
    if (!t_stretchNext) {
        return;
    }
    t_stretchNext = false;
    std::unique_lock<std::mutex> hold(g_hookLock);
    g_hookedFd = fd;
    g_hooked = true;
    g_hookChanged.notify_all();
    g_hookChanged.wait_for(hold, qvtest::kHelperGuard, [] { return g_hookReleased; });
}

void releaseHook() {
    std::lock_guard<std::mutex> hold(g_hookLock);
    g_hookReleased = true;
    g_hookChanged.notify_all();
}

// Waits, at most the helper's guard, until the prepare handler of the fork about to be made runs.
bool waitForPrepareHandler() {
    const auto deadline = std::chrono::steady_clock::now() + qvtest::kHelperGuard;
    while (!g_prepareRuns.load()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

void prepareHandler() {
    g_prepareRuns.store(true);
    if (g_holdUntilHooked.load()) {
        holdUntilHooked();
    }
    if (const int ms = g_holdForkMs.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    if (g_slowHandler.load() != 0) {
        waitForTheOtherThreadsCall();
    }
    if (g_lockInForkHandlers.load()) {
        for (std::mutex& lock : g_applicationLocks) {
            lock.lock();
        }
    }
    if (g_handlerFiles[0] != nullptr) {
        std::snprintf(g_handlerResults[0], sizeof g_handlerResults[0], "%s", closeAndOpen(0));
    }
}

void unlockApplicationLocks() {
    if (g_lockInForkHandlers.load()) {
        for (std::mutex& lock : g_applicationLocks) {
            lock.unlock();
        }
    }
}

void parentHandler() {
    unlockApplicationLocks();
    if (g_handlerFiles[1] != nullptr) {
        std::snprintf(g_handlerResults[1], sizeof g_handlerResults[1], "%s", closeAndOpen(1));
    }
}

void childHandler() {
    unlockApplicationLocks();
    if (g_handlerFiles[2] != nullptr && std::strcmp(closeAndOpen(2), "closed,refused") != 0) {
        ::_exit(1);
    }
}

// Runs before the layer's own initialisers, so that these handlers are registered first: the
// prepare handler runs after the layer's, the parent and child handlers before the layer's.
__attribute__((constructor(101))) void registerHandlersFirst() {
    ::pthread_atfork(prepareHandler, parentHandler, childHandler);
}

int handlers() {
    for (HANDLE& file : g_handlerFiles) {
        file = CreateFileA("\\handler.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0,
                           nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            say("setup-failed " + std::to_string(GetLastError()));
            return 2;
        }
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    const int status = child < 0 ? -1 : qvtest::endOfChild(child, std::chrono::seconds(30));
    say(std::string("handlers ") + g_handlerResults[0] + " " + g_handlerResults[1] + " " + std::to_string(status));
    return 0;
}

int slow(bool sleeps) {
    std::string result = "not-run";
    std::atomic<bool> forkReturned{false};
    std::thread caller([&] {
        while (!g_slowHandlerRuns.load()) {
            std::this_thread::yield();
        }
        HANDLE file = CreateFileA("\\slow.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                  0, nullptr);
        result = file == INVALID_HANDLE_VALUE ? std::to_string(GetLastError()) : "ok";
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
        }
        {
            std::lock_guard<std::mutex> hold(g_slowLock);
            g_slowCallDone = true;
            g_slowDone.notify_all();
        }
        // Runs on until fork() has returned: a thread that had ended unjoined at the fork would
        // be a thread leak of the child for ThreadSanitizer.
        while (!forkReturned.load()) {
            std::this_thread::yield();
        }
    });
    g_slowHandler.store(sleeps ? 1 : 2);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    forkReturned.store(true);
    g_slowHandler.store(0);
    caller.join();
    const int status = child < 0 ? -1 : qvtest::endOfChild(child, std::chrono::seconds(30));
    const char* how = qvplatform::testhooks::heldStepsThatWentOnAtTheirBound() != 0       ? "bound"
                      : qvplatform::testhooks::heldStepsThatSawTheForkAsleep() != 0 ? "asleep"
                                                                                     : "unheld";
    say("slow " + std::to_string(took) + " " + result + " " + std::to_string(status) + " " + how);
    return 0;
}


// Set in the children of "exits": the leak check at their exit would count what only the
// parent's other threads referred to.
bool forkedFromThreads = false;

int exits(int count) {
    HANDLE mutex = CreateMutexA(nullptr, TRUE, qvtest::uniqueName("forkmutex").c_str());
    if (mutex == nullptr || WaitForSingleObject(GetCurrentThread(), 0) != WAIT_TIMEOUT) {
        say("setup-failed " + std::to_string(GetLastError()));
        return 2;
    }
    std::atomic<bool> stop{false};
    std::thread first(churnEvents, std::cref(stop));
    std::thread second(churnEvents, std::cref(stop));
    // Up to four children end at once: each one's exit (most of its life, under the sanitizers)
    // goes on while the next ones are forked. Their statuses are taken in the order of the forks.
    std::string statuses;
    std::deque<pid_t> living;
    const auto reapOldest = [&] {
        const pid_t child = living.front();
        living.pop_front();
        statuses += (statuses.empty() ? "" : ",") +
                    (child < 0 ? std::string("fork-failed") : std::to_string(waitForChild(child)));
    };
    for (int i = 0; i < count; ++i) {
        if (living.size() == 4) {
            reapOldest();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const pid_t child = ::fork();
        if (child == 0) {
            forkedFromThreads = true;
            std::exit(0);
        }
        living.push_back(child);
    }
    while (!living.empty()) {
        reapOldest();
    }
    stop.store(true);
    first.join();
    second.join();
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    say("children " + statuses);
    return 0;
}

int churn(int count, bool held, int sleepMs) {
    char root[PATH_MAX];
    if (::realpath(qvplatform::rootDir().c_str(), root) == nullptr) {
        say("setup-failed root");
        return 2;
    }
    std::snprintf(g_rootPrefix, sizeof g_rootPrefix, "%s/", root);
    qvtest::OwnFile journal;
    qvtest::OwnFile data;
    if (!journal.open((std::string(root) + "/app-journal.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND) ||
        !qvplatform::makeDirectories(std::string(root) + "/ProgramData/ChurnApp") ||
        !data.open((std::string(root) + "/ProgramData/ChurnApp/data.db").c_str(), O_RDWR | O_CREAT)) {
        say("setup-failed own files");
        return 2;
    }
    g_allowed = openDescriptors();
    g_lockInForkHandlers.store(held);
    g_holdForkMs.store(sleepMs);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back(churnFiles, std::cref(stop), 0);
    threads.emplace_back(churnFiles, std::cref(stop), 1);
    const std::string semaphore = qvtest::uniqueName("churn");
    const std::string pipe = "\\\\.\\pipe\\" + qvtest::uniqueName("churn");
    threads.emplace_back(churnNamed, std::cref(stop), 2, std::cref(semaphore));
    threads.emplace_back(churnPipes, std::cref(stop), 3, std::cref(pipe));
    threads.emplace_back(churnViews, std::cref(stop), 4);
    std::string statuses;
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        for (auto& ends : g_ownPipes) {
            if (::pipe2(ends, O_CLOEXEC) != 0) {
                say("setup-failed pipe");
                return 2;
            }
        }
        const pid_t child = ::fork();
        if (child == 0) {
            if (qvplatform::testhooks::childLookedForCopies()) {
                ::_exit(249);
            }
            if (!holdsOwnPipes()) {
                ::_exit(254);
            }
            if (!journal.still() || !data.still()) {
                ::_exit(253);
            }
            const bool late = qvplatform::testhooks::childForkLetStepsGoOn();
            const int descriptor = firstForeignDescriptor();
            ::_exit(descriptor != 0 ? descriptor : !late && mapsFileBelowRoot() ? 255 : 0);
        }
        for (const auto& ends : g_ownPipes) {
            ::close(ends[0]);
            ::close(ends[1]);
        }
        statuses += (i == 0 ? "" : ",") + (child < 0 ? std::string("fork-failed") : std::to_string(waitForChild(child)));
    }
    stop.store(true);
    for (std::thread& t : threads) {
        t.join();
    }
    say("children " + statuses);
    std::string rounds;
    for (const auto& done : g_rounds) {
        rounds += (rounds.empty() ? "" : ",") + std::to_string(done.load());
    }
    say("rounds " + rounds);
    return 0;
}

// --- stale, inflight, unsettled -------------------------------------------------------------

std::string pipeNamed(const char* stem) {
    return "\\\\.\\pipe\\" + qvtest::uniqueName(stem);
}

HANDLE servePipe(const std::string& name) {
    return CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE, 1, 1024, 1024, 0,
                            nullptr);
}

// Takes every free descriptor number below `fd` (with copies of /dev/null the helper keeps), so
// that the next descriptor made after `fd` is closed gets `fd`.
void takeNumbersBelow(int fd) {
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int n = 0; n < fd; ++n) {
        if (::fcntl(n, F_GETFD) < 0) {
            ::dup3(null, n, O_CLOEXEC);
        }
    }
    if (null >= fd) {
        ::close(null);
    }
}

// When the last fork() of forkAroundAStretchedEvent was called.
timespec g_forkCalledAt{};

// Forks with the prepare handler holding the fork until `work`, run on a thread of its own once the
// handler runs, has a late event in the hook; the hook returns once fork() has returned, or once
// `afterFork` has run when it is given. The child runs `child` (which ends it); the parent gets the
// child's id.
pid_t forkAroundAStretchedEvent(const std::function<void()>& work, const std::function<void()>& child,
                                const std::function<void(pid_t)>& afterFork = nullptr) {
    g_prepareRuns.store(false);
    qvplatform::testhooks::setLateEventHook(stretchLateEvent);
    std::thread worker([&] {
        if (waitForPrepareHandler()) {
            work();
        }
    });
    g_holdUntilHooked.store(true);
    ::clock_gettime(CLOCK_MONOTONIC, &g_forkCalledAt);
    const pid_t pid = ::fork();
    if (pid == 0) {
        child();
        ::_exit(0);
    }
    g_holdUntilHooked.store(false);
    if (afterFork) {
        afterFork(pid);
    }
    releaseHook();
    worker.join();
    qvplatform::testhooks::setLateEventHook(nullptr);
    {
        std::lock_guard<std::mutex> hold(g_hookLock);
        g_hooked = false;
        g_hookReleased = false;
    }
    return pid;
}

int stale(const std::string& kind) {
    const std::string peer = pipeNamed("stalepeer");
    HANDLE served = kind == "connect" ? servePipe(peer) : nullptr;
    HANDLE first = INVALID_HANDLE_VALUE;
    const pid_t firstChild = forkAroundAStretchedEvent(
        [&] {
            t_stretchNext = true;
            first = servePipe(pipeNamed("stalefirst"));
        },
        [] {});
    if (firstChild < 0 || first == INVALID_HANDLE_VALUE || g_hookedFd < 0) {
        say("setup-failed first " + std::to_string(GetLastError()));
        return 2;
    }
    waitForChild(firstChild);
    // The stretched step has ended after its fork; its number is given back and taken again.
    const int number = g_hookedFd;
    takeNumbersBelow(number);
    struct stat before {};
    ::fstat(number, &before);
    CloseHandle(first);
    HANDLE made = INVALID_HANDLE_VALUE;
    if (kind == "listen") {
        made = servePipe(pipeNamed("stalesecond"));
    } else if (kind == "connect") {
        made = served == INVALID_HANDLE_VALUE ? INVALID_HANDLE_VALUE
                                              : CreateFileA(peer.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                            OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    } else {
        qvplatform::makeDirectories(qvplatform::commonAppDataDir() + "/Shared Memory/kord");
        made = CreateFileA("\\ProgramData\\Shared Memory\\kord\\stale.lock", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
        OVERLAPPED ov{};
        if (made != INVALID_HANDLE_VALUE && !LockFileEx(made, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &ov)) {
            say("setup-failed lock " + std::to_string(GetLastError()));
            return 2;
        }
    }
    struct stat after {};
    if (made == INVALID_HANDLE_VALUE || ::fstat(number, &after) != 0 ||
        (after.st_dev == before.st_dev && after.st_ino == before.st_ino)) {
        say("stale notreused");
        return 0;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(::fcntl(number, F_GETFD) >= 0 ? 1 : 0);
    }
    say("stale " + std::to_string(child < 0 ? -1 : waitForChild(child)));
    return 0;
}

// Waits, at most the helper's guard, until the forked child `child` sleeps in a nanosleep (as the
// layer's child handler does while it waits for a step in flight) or has ended.
void waitUntilTheChildWaits(pid_t child) {
    const auto deadline = std::chrono::steady_clock::now() + qvtest::kHelperGuard;
    char path[64];
    char stat[64];
    std::snprintf(path, sizeof path, "/proc/%d/syscall", static_cast<int>(child));
    std::snprintf(stat, sizeof stat, "/proc/%d/stat", static_cast<int>(child));
    while (std::chrono::steady_clock::now() < deadline) {
        char text[128] = "";
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        const ssize_t n = fd < 0 ? -1 : ::read(fd, text, sizeof text - 1);
        if (fd >= 0) {
            ::close(fd);
        }
        const long number = n > 0 ? std::strtol(text, nullptr, 10) : -1;
        if (n <= 0 || ((number == SYS_nanosleep || number == SYS_clock_nanosleep) && text[0] != 'r') ||
            qvplatform::procState(stat) == 'Z') {
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

int inflight() {
    char root[PATH_MAX];
    if (::realpath(qvplatform::rootDir().c_str(), root) == nullptr ||
        !qvplatform::makeDirectories(qvplatform::commonAppDataDir() + "/Shared Memory/kord") ||
        !qvplatform::makeDirectories(std::string(root) + "/ProgramData/InFlightApp")) {
        say("setup-failed root");
        return 2;
    }
    const std::string libraryFile = std::string(root) + "/ProgramData/Shared Memory/kord/inflight.lock";
    HANDLE library = CreateFileA("\\ProgramData\\Shared Memory\\kord\\inflight.lock", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
    // The library's descriptor of that file: the application's open after its close gets its number.
    int number = -1;
    for (int fd = 0; fd < 1024 && library != INVALID_HANDLE_VALUE; ++fd) {
        char link[40];
        char target[PATH_MAX];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = ::readlink(link, target, sizeof target - 1);
        if (n > 0 && libraryFile == std::string(target, static_cast<size_t>(n))) {
            number = fd;
        }
    }
    if (number < 0) {
        say("setup-failed library file " + std::to_string(GetLastError()));
        return 2;
    }
    takeNumbersBelow(number);
    qvtest::OwnFile own;
    HANDLE served = INVALID_HANDLE_VALUE;
    const pid_t child = forkAroundAStretchedEvent(
        [&] {
            CloseHandle(library);
            own.open((std::string(root) + "/ProgramData/InFlightApp/data.db").c_str(), O_RDWR | O_CREAT);
            t_stretchNext = true;
            served = servePipe(pipeNamed("inflight"));
        },
        [&] {
            const int socket = g_hookedFd;
            ::_exit(qvplatform::testhooks::childLookedForCopies()                   ? 1
                    : own.fd != number || !own.still()                              ? 2
                    : socket < 0 || ::fcntl(socket, F_GETFD) >= 0                   ? 3
                    : qvplatform::testhooks::lateEventsSettledByChild() < 1         ? 4
                                                                                    : 0);
        },
        // The step goes on once the child waits for it, or has done without it.
        waitUntilTheChildWaits);
    say("inflight " + std::to_string(child < 0 ? -1 : waitForChild(child)));
    if (served != INVALID_HANDLE_VALUE) {
        CloseHandle(served);
    }
    return 0;
}

int unsettled() {
    int said[2];
    if (::pipe2(said, O_CLOEXEC) != 0) {
        say("setup-failed pipe");
        return 2;
    }
    HANDLE served = INVALID_HANDLE_VALUE;
    std::string heard = "none";
    const pid_t child = forkAroundAStretchedEvent(
        [&] {
            t_stretchNext = true;
            served = servePipe(pipeNamed("unsettled"));
        },
        [&] {
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            const long long ms =
                (now.tv_sec - g_forkCalledAt.tv_sec) * 1000LL + (now.tv_nsec - g_forkCalledAt.tv_nsec) / 1000000;
            char line[64];
            const int length = std::snprintf(line, sizeof line, "%lld %d", ms,
                                             qvplatform::testhooks::childLookedForCopies() ? 1 : 0);
            ::_exit(::write(said[1], line, static_cast<size_t>(length)) == length ? 0 : 1);
        },
        [&](pid_t pid) {
            ::close(said[1]);
            if (pid > 0) {
                char line[64] = "";
                pollfd ready{said[0], POLLIN, 0};
                // A guard against a child that never comes to its first line, not a verdict.
                const ssize_t n = ::poll(&ready, 1, 60000) == 1 ? ::read(said[0], line, sizeof line - 1) : -1;
                heard = n > 0 ? std::string(line, static_cast<size_t>(n)) : "none";
            }
        });
    ::close(said[0]);
    say("unsettled " + heard + " " + std::to_string(child < 0 ? -1 : waitForChild(child)));
    if (served != INVALID_HANDLE_VALUE) {
        CloseHandle(served);
    }
    return 0;
}

}  // namespace

// Its children end through exit() while other threads of this process allocate: AddressSanitizer
// keeps two frames of each allocation's and free's stack here, the run-time's and its caller's
// (cmake/sanitizer_options.c); the leak check stays on.
extern "C" const int qv_asan_forks_exiting_children = 1;

// The leak check's switch (sanitized builds): on in this process, off in a child of "exits",
// forked while other threads ran. Such a child has the forking thread only: LeakSanitizer scans
// the stacks, registers and thread-local storage of the threads that live, so what only the
// parent's other threads referred to at the fork (their thread-local destructors' records, the
// layer's lists of the objects they waited for) is reported as the child's leak; and the check
// first takes the run-time allocator's locks, which one of those threads may have held at the
// fork, so it can also wait for ever. The cost: a leak of the child's own would go unreported,
// and the child does nothing of its own but the layer's fork handling and exit(), whose exit
// handlers and destructors this process runs at its end under its own leak check.
extern "C" int __lsan_is_turned_off() {
    return forkedFromThreads ? 1 : 0;
}

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "lock" && argc == 4) {
        return lock(argv[2], std::string(argv[3]) == "before");
    }
    if (command == "semaphore" && argc == 3) {
        return semaphore(argv[2]);
    }
    if (command == "pipe" && argc == 3) {
        return pipe(argv[2]);
    }
    if (command == "exits" && argc == 3) {
        return exits(std::atoi(argv[2]));
    }
    if (command == "handlers" && argc == 2) {
        return handlers();
    }
    if (command == "slow" && (argc == 3 || (argc == 4 && std::string(argv[3]) == "pidnamespace")) &&
        (std::string(argv[2]) == "sleep" || std::string(argv[2]) == "spin")) {
        if (argc == 4) {
            const std::string why = qvtest::becomeProcessOneOfANewPidNamespace(false);
            if (!why.empty()) {
                say("err " + why);
                return 2;
            }
        }
        return slow(std::string(argv[2]) == "sleep");
    }
    if (command == "churn" && (argc == 3 || (argc == 4 && std::string(argv[3]) == "held"))) {
        return churn(std::atoi(argv[2]), argc == 4, 0);
    }
    if (command == "churn" && argc == 5 && std::string(argv[3]) == "sleep") {
        return churn(std::atoi(argv[2]), false, std::atoi(argv[4]));
    }
    if (command == "stale" && argc == 3 &&
        (std::string(argv[2]) == "listen" || std::string(argv[2]) == "connect" || std::string(argv[2]) == "lock")) {
        return stale(argv[2]);
    }
    if (command == "inflight" && argc == 2) {
        return inflight();
    }
    if (command == "unsettled" && argc == 2) {
        return unsettled();
    }
    say("usage");
    return 2;
}
