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
//                            it forks COUNT children one after the other that each end through
//                            exit() at once (its exit handlers and the main thread's thread-local
//                            destructors run), and waits for each at most the helper's guard
//                            (then kills it: 128 + 9). Prints "children <statuses>" as churn does.
//   churn COUNT              four threads make and close descriptors of every kind the layer
//                            records (locked files, named semaphores, pipe names and connections,
//                            mappings, process handles, threads' wake-ups) while the main thread
//                            forks COUNT children one after the other. Each child looks at its
//                            descriptors (system calls only) and ends through _exit: status 0 when
//                            it holds none but those the helper had before the threads started,
//                            those of /proc and pipes (the layer makes none), else the number of
//                            the first one it should not hold.
//                            Each is waited for (at most the helper's guard, then killed: 128 + 9). Prints
//                            "children <statuses>", the statuses separated by ',' in order.
#include "platform/win32/win32.h"
#include "tests/support/forked_child.h"
#include "tests/support/guard.h"
#include "tests/support/helper_lines.h"
#include "tests/support/qvtest.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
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

int waitForChild(pid_t child) {
    return qvtest::endOfChild(child, qvtest::kHelperGuard);
}

void churnFiles(const std::atomic<bool>& stop, int worker) {
    const std::string path = "\\churn" + std::to_string(worker) + ".lock";
    while (!stop.load()) {
        HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_ALWAYS, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            continue;
        }
        OVERLAPPED ov{};
        LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &ov);
        HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
        if (mapping != nullptr) {
            CloseHandle(mapping);
        }
        UnlockFileEx(file, 0, 1, 0, &ov);
        CloseHandle(file);
    }
}

void churnNamed(const std::atomic<bool>& stop, const std::string& name) {
    while (!stop.load()) {
        HANDLE semaphore = CreateSemaphoreA(nullptr, 1, 1, name.c_str());
        HANDLE starter = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(::getppid()));
        if (semaphore != nullptr) {
            WaitForSingleObject(semaphore, 0);
            CloseHandle(semaphore);
        }
        if (starter != nullptr) {
            CloseHandle(starter);
        }
    }
}

void churnPipes(const std::atomic<bool>& stop, const std::string& name) {
    while (!stop.load()) {
        HANDLE server =
            CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE, 1, 1024, 1024, 0,
                             nullptr);
        if (server == INVALID_HANDLE_VALUE) {
            continue;
        }
        HANDLE client = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr);
        if (client != INVALID_HANDLE_VALUE) {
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

void churnEvents(const std::atomic<bool>& stop) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    while (!stop.load()) {
        SetEvent(event);
        WaitForSingleObject(event, 1);
    }
    CloseHandle(event);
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
    std::string statuses;
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const pid_t child = ::fork();
        if (child == 0) {
            forkedFromThreads = true;
            std::exit(0);
        }
        statuses += (i == 0 ? "" : ",") + (child < 0 ? std::string("fork-failed") : std::to_string(waitForChild(child)));
    }
    stop.store(true);
    first.join();
    second.join();
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    say("children " + statuses);
    return 0;
}

int churn(int count) {
    g_allowed = openDescriptors();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back(churnFiles, std::cref(stop), 0);
    threads.emplace_back(churnFiles, std::cref(stop), 1);
    const std::string semaphore = qvtest::uniqueName("churn");
    const std::string pipe = "\\\\.\\pipe\\" + qvtest::uniqueName("churn");
    threads.emplace_back(churnNamed, std::cref(stop), std::cref(semaphore));
    threads.emplace_back(churnPipes, std::cref(stop), std::cref(pipe));
    std::string statuses;
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const pid_t child = ::fork();
        if (child == 0) {
            ::_exit(firstForeignDescriptor());
        }
        statuses += (i == 0 ? "" : ",") + (child < 0 ? std::string("fork-failed") : std::to_string(waitForChild(child)));
    }
    stop.store(true);
    for (std::thread& t : threads) {
        t.join();
    }
    say("children " + statuses);
    return 0;
}

}  // namespace

// The leak check's switch (sanitized builds): off in a child forked while other threads ran.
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
    if (command == "churn" && argc == 3) {
        return churn(std::atoi(argv[2]));
    }
    say("usage");
    return 2;
}
