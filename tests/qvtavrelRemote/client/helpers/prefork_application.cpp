// A pre-forking application: its main thread forks long-lived workers while threads of its own
// open and close sessions all the time, and its forks are held up on the way: by glibc's wait for
// the lock of its list of streams (a logging thread sits in fflush(NULL) while another thread holds
// a stream's lock, 25 ms at a time), by fork handlers registered before the library in the usual
// pattern (the prepare handler locks the application's mutex, which another thread holds, 20 ms at
// a time, while it calls the library), or by a prepare handler registered before the library that
// sleeps a given time, as one that waits for something else does. Threads of the library then go
// on with their descriptors during the forks.
//
//   prefork flush|handlers|sleep<MS> COUNT
//
// Two opening threads open, measure and close served sessions of SimDev1 (channels 0,1,
// "Simulate=1") over and over, one of them also an auto-close session (AnyProcess) of the same
// channels each time (in "handlers" runs a third opens served sessions holding the mutex).
// Meanwhile the main thread forks COUNT workers, one after the other. Each worker never calls the
// library: it looks at its descriptors at once (system calls only), then sleeps until it is told to
// end. Then the application stops its threads, and answers:
//
//   -> forked <cycles the opening threads completed> <their first failure's code, or none>
//   <- after             opens and closes both sessions 5 times more, while the workers live
//   -> after <cycles completed> <first failure's code, or none>
//   <- end (or end of input)   ends the workers and reaps them
//   -> workers <what each worker found, ',' between them>
//   -> late <workers whose fork let threads of the library go on> journal <workers' journal lines>
//
// The application keeps files of its own in the machine's common application-data folder below
// the platform root, where every program is given a folder: a journal that each worker writes a
// line to, and a data file. A worker found 0 when its fork was settled by the library without
// looking for the library's copies by their kind, it held no socket and no file of the library's
// folders below the root, locked or not, and still held both of the application's files; else 249
// when the library looked for its copies by their kind, the number of the first such descriptor of
// the library's, or 253 when it had lost one of the application's files (250 when it could not
// look, 251 when it said nothing within 30 s). The workers live until the application ends them or
// ends itself.
#include "include/qvtavrelRemote.h"
#include "platform/win32/layer/descriptors.h"
#include "platform/win32/layer/root.h"
#include "tests/qvtavrelRemote/helper_words.h"
#include "tests/support/forked_child.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

using qvtest::hexCode;

void say(const std::string& line) {
    std::cout << line << std::endl;
}

ViInt32 closeNothing(ViSession) {
    return 0;
}

// The mutex the opening thread holds while it calls the library; in "handlers" runs the fork
// handlers registered before the library lock it around each fork. In "sleep<MS>" runs the prepare
// handler sleeps MS milliseconds instead.
std::mutex g_applicationLock;
std::atomic<bool> g_lockAroundForks{false};
std::atomic<int> g_sleepInForks{0};
// Whether the main thread is about to fork, and its forks so far.
std::atomic<bool> g_forkWaits{false};
std::atomic<long> g_forks{0};

void lockApplication() {
    if (g_lockAroundForks.load()) {
        g_applicationLock.lock();
    }
    if (const int ms = g_sleepInForks.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

void unlockApplication() {
    if (g_lockAroundForks.load()) {
        g_applicationLock.unlock();
    }
}

// Runs before the library's own initialisers (linked into this program), so that these handlers
// are registered first: the prepare handler runs after the library's.
__attribute__((constructor(101))) void registerHandlersFirst() {
    ::pthread_atfork(lockApplication, unlockApplication, unlockApplication);
}

// One cycle of an opening thread: 0, or the first failing call's code. Only one thread opens
// auto-close sessions: two sessions of one process over the same channels would ask each other to
// close.
ViStatus openAndClose(bool autoClose) {
    ViSession vi = 0;
    ViStatus code = qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "Simulate=1", &vi);
    ViReal64 volts = 0;
    if (code == 0) {
        code = qvTavrelRemote_Measure(vi, "0", 1, &volts);
        const ViStatus closed = qvTavrelRemote_close(vi);
        code = code != 0 ? code : closed;
    }
    if (code == 0 && autoClose) {
        code = qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "DriverSetup=AutoCloseBehavior:AnyProcess",
                                                     &vi);
        if (code == 0) {
            code = qvTavrelRemote_close(vi);
        }
    }
    return code;
}

// --- The workers ------------------------------------------------------------------------------

// The platform root's real path and "/", set before the forks.
char g_rootPrefix[PATH_MAX + 2];
size_t g_rootPrefixLength = 0;

// The application's own files below the root.
qvtest::OwnFile g_journal;
qvtest::OwnFile g_data;

// The pipe whose read end keeps the workers alive: the application holds its write end until it
// ends them, or until it ends itself, however it ends.
int g_life[2] = {-1, -1};

// The worker's life: it looks at its descriptors, writes a line to the application's journal, and
// writes what it found and whether threads of the library went on during its fork (two bytes) to
// `verdict`; then it waits for the end of the life pipe.
[[noreturn]] void work(int verdict) {
    ::close(g_life[1]);
    const bool looked = qvplatform::testhooks::childLookedForCopies();
    const int library = qvtest::firstLibraryDescriptor(g_rootPrefix, g_rootPrefixLength);
    const bool kept = g_journal.still() && g_data.still();
    const unsigned char found[2] = {
        static_cast<unsigned char>(looked ? 249 : library != 0 ? library : kept ? 0 : 253),
        static_cast<unsigned char>(qvplatform::testhooks::childForkLetStepsGoOn() ? 1 : 0)};
    static const char line[] = "worker\n";
    if (!kept || ::write(g_journal.fd, line, sizeof line - 1) != static_cast<ssize_t>(sizeof line - 1)) {
        // nothing more to do: the verdict says so
    }
    if (::write(verdict, found, 2) != 2) {
        ::_exit(1);
    }
    ::close(verdict);
    char byte = 0;
    while (::read(g_life[0], &byte, 1) != 0 && errno == EINTR) {
    }
    ::_exit(0);
}

// The worker's verdict from the read end of its pipe (which this closes): 251 when none came
// within the guard. Counts the worker in `late` when its fork let threads of the library go on.
int verdictOf(int verdict, int& late) {
    pollfd ready{verdict, POLLIN, 0};
    unsigned char found[2] = {251, 0};
    // A guard against a worker that never looks, not a verdict.
    if (::poll(&ready, 1, 30000) != 1 || ::read(verdict, found, 2) != 2) {
        found[0] = 251;
    }
    ::close(verdict);
    late += found[1];
    return found[0];
}

// The lines of the application's journal.
int journalLines(const std::string& path) {
    std::ifstream journal(path);
    int lines = 0;
    for (std::string line; std::getline(journal, line);) {
        ++lines;
    }
    return lines;
}

// --- The application ------------------------------------------------------------------------

// A thread that opens and closes sessions (auto-close ones too with `autoClose`) until it is
// stopped, or until a call fails. With
// `holdsTheMutex`, it holds the application's mutex through each cycle and 20 ms more, and lets a
// fork that waits for the mutex have it before it takes it again (however late the forking thread
// runs once woken).
struct Opener {
    std::atomic<bool> stop{false};
    std::atomic<long> cycles{0};
    std::atomic<ViStatus> firstFailure{0};
    std::thread thread;

    void start(bool autoClose, bool holdsTheMutex) {
        thread = std::thread([this, autoClose, holdsTheMutex] {
            while (!stop.load()) {
                ViStatus code = 0;
                if (holdsTheMutex) {
                    std::lock_guard<std::mutex> hold(g_applicationLock);
                    code = openAndClose(autoClose);
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                } else {
                    code = openAndClose(autoClose);
                }
                if (code != 0) {
                    ViStatus none = 0;
                    firstFailure.compare_exchange_strong(none, code);
                    return;
                }
                ++cycles;
                const long forks = g_forks.load();
                while (holdsTheMutex && g_forkWaits.load() && g_forks.load() == forks && !stop.load()) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }
        });
    }
    void end() {
        stop.store(true);
        thread.join();
    }
    std::string report() const {
        return std::to_string(cycles.load()) + " " + (firstFailure.load() == 0 ? "none" : hexCode(firstFailure.load()));
    }
};

// A logging thread in fflush(NULL) that waits, holding the lock of glibc's list of streams, for
// the lock of a stream that another thread holds for a few milliseconds at a time.
struct SlowLog {
    std::atomic<bool> stop{false};
    FILE* stream = nullptr;
    std::thread holder;
    std::thread flusher;

    bool start() {
        stream = std::fopen("/dev/null", "w");
        if (stream == nullptr) {
            return false;
        }
        holder = std::thread([this] {
            while (!stop.load()) {
                ::flockfile(stream);
                std::fputs("log line\n", stream);
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
                ::funlockfile(stream);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        flusher = std::thread([this] {
            while (!stop.load()) {
                std::fflush(nullptr);
            }
        });
        return true;
    }
    void end() {
        stop.store(true);
        holder.join();
        flusher.join();
        std::fclose(stream);
    }
};

int prefork(bool handlers, int sleepMs, int count) {
    char root[PATH_MAX];
    if (::realpath(qvplatform::rootDir().c_str(), root) == nullptr) {
        say("setup-failed root");
        return 2;
    }
    g_rootPrefixLength = static_cast<size_t>(std::snprintf(g_rootPrefix, sizeof g_rootPrefix, "%s/", root));
    const std::string folder = std::string(root) + "/ProgramData/PreforkApp";
    const std::string journal = folder + "/journal.txt";
    if (!qvplatform::makeDirectories(folder) ||
        !g_journal.open(journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND) ||
        !g_data.open((folder + "/data.bin").c_str(), O_RDWR | O_CREAT)) {
        say("setup-failed own files");
        return 2;
    }
    qvTavrelRemote_SetCloseFunctionPointer(closeNothing);
    const ViStatus first = openAndClose(true);
    if (first != 0) {
        say("setup-failed open " + hexCode(first));
        return 2;
    }
    if (::pipe2(g_life, O_CLOEXEC) != 0) {
        say("setup-failed pipe");
        return 2;
    }
    g_lockAroundForks.store(handlers);
    g_sleepInForks.store(sleepMs);
    const bool flush = !handlers && sleepMs == 0;
    SlowLog log;
    if (flush && !log.start()) {
        say("setup-failed log");
        return 2;
    }
    Opener opener;
    opener.start(true, false);
    Opener second;
    second.start(false, false);
    Opener holder;
    if (handlers) {
        holder.start(false, true);
    }
    std::vector<pid_t> workers;
    std::vector<int> verdicts;
    for (int i = 0; i < count && opener.firstFailure.load() == 0 && second.firstFailure.load() == 0 &&
                    holder.firstFailure.load() == 0;
         ++i) {
        int verdict[2];
        if (::pipe2(verdict, O_CLOEXEC) != 0) {
            break;
        }
        g_forkWaits.store(true);
        const pid_t worker = ::fork();
        if (worker == 0) {
            work(verdict[1]);
        }
        g_forkWaits.store(false);
        ++g_forks;
        ::close(verdict[1]);
        workers.push_back(worker);
        verdicts.push_back(worker > 0 ? verdict[0] : -1);
        if (worker < 0) {
            ::close(verdict[0]);
        }
    }
    opener.end();
    second.end();
    if (handlers) {
        holder.end();
    } else if (flush) {
        log.end();
    }
    const Opener& failed = second.firstFailure.load() != 0 ? second : holder.firstFailure.load() != 0 ? holder : opener;
    say("forked " + failed.report());

    std::string line;
    while (std::getline(std::cin, line) && line == "after") {
        Opener after;
        for (int i = 0; i < 5 && after.firstFailure.load() == 0; ++i) {
            const ViStatus code = openAndClose(true);
            if (code != 0) {
                after.firstFailure.store(code);
            } else {
                ++after.cycles;
            }
        }
        say("after " + after.report());
    }
    std::string statuses;
    int late = 0;
    for (size_t i = 0; i < workers.size(); ++i) {
        statuses += (i == 0 ? "" : ",") + (workers[i] > 0 ? std::to_string(verdictOf(verdicts[i], late)) : "fork-failed");
    }
    ::close(g_life[1]);
    for (const pid_t worker : workers) {
        if (worker > 0) {
            // A guard against a worker that does not end, not a verdict.
            qvtest::endOfChild(worker, std::chrono::seconds(30));
        }
    }
    say("workers " + statuses);
    say("late " + std::to_string(late) + " journal " + std::to_string(journalLines(journal)));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc == 3 ? argv[1] : "";
    const int sleepMs = mode.rfind("sleep", 0) == 0 ? std::atoi(mode.c_str() + 5) : 0;
    if (mode != "flush" && mode != "handlers" && sleepMs <= 0) {
        say("setup-failed usage");
        return 2;
    }
    return prefork(mode == "handlers", sleepMs, std::atoi(argv[2]));
}
