// An application whose own threads hold glibc's stdio locks, for as long as they like, while it
// serves or uses sessions. glibc's fflush(NULL) holds the lock of its list of streams while it
// waits for each stream's lock and while it writes a stream's buffer out; the library must never
// wait for either.
//
// One case per run, named by the first argument:
//
//   owner    opens the simulated driver on the channels "0,1" of "SimDev1" and serves it, prints
//            "ready" and then waits in getchar() until its standard input ends, as the README's
//            owner does. On SIGUSR1 another of its threads prints "flushing <its thread id>" (with
//            write(), not stdio) and calls fflush(NULL) again and again: the first call waits for
//            stdin's lock, which getchar() holds until a line comes, and holds the list's lock
//            meanwhile. At the end of its input it stops serving  -> freed <FreeServer's code>
//            and exits with status 0 when FreeServer succeeded, else 1
//   lockedclose DEVICE OPTIONS COUNT
//            a thread calls fflush(NULL) again and again; COUNT times, the main thread opens a
//            session of DEVICE's channels "0,1" with OPTIONS, takes stdout's lock (flockfile),
//            waits until that thread sleeps (in fflush(NULL), waiting for stdout's lock while it
//            holds the list's), closes the session and lets stdout go  -> session <its number>
//            then, after the last  -> closed <sessions opened and closed> <the first failed
//            open's or close's code, or none>
//   fullpipe DEVICE OPTIONS
//            opens session A of DEVICE's channels "0,1" with OPTIONS; then a thread sits in
//            fflush(NULL), writing a stream's buffer to a pipe that is full and that nobody reads;
//            meanwhile the main thread measures on A and closes it, opens session B, measures on it
//            and closes it, and opens a device that does not exist, whose failure (0xBFFA4000) has
//            its text from the error-explanation files; then it reads the pipe, and the thread's
//            flush ends
//            -> done <A's measure> <A's close> <B's open> <B's measure> <B's close codes>
//               <"explained" when the failed open gave 0xBFFA4000 and that code's text, else
//               "unexplained <code> <text>"> <"stuck" when the flush was still stuck after all
//               that, else "flushed">
//
// Codes are printed as eight hexadecimal digits. A call that hangs answers nothing.
#include "include/qvtavrelRemote.h"
#include "platform/win32/testing/driver_module.h"
#include "tests/qvtavrelRemote/client/helpers/served_simdev.h"
#include "tests/support/eventually.h"
#include "tests/support/process_counts.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::string hexCode(ViStatus code) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(code));
    return text;
}

pid_t threadId() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Waits, bounded, until thread `thread` of this process sleeps: a guard, not a verdict (the case
// goes on either way, and a library that waits for the stdio locks hangs in it all the same).
void untilAsleep(pid_t thread) {
    qvtest::eventually([thread] { return qvtest::threadSleeps(::getpid(), thread); }, std::chrono::seconds(10));
}

// A thread that calls fflush(NULL) until told to stop; its thread id once it runs.
class Flusher {
public:
    Flusher()
        : thread_([this] {
              ::pthread_setname_np(::pthread_self(), "qvtest flush");
              id_.store(threadId());
              while (!stop_.load()) {
                  std::fflush(nullptr);
              }
          }) {
        while (id_.load() == 0) {
            std::this_thread::yield();
        }
    }
    ~Flusher() {
        stop_.store(true);
        thread_.join();
    }
    pid_t id() const {
        return id_.load();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<pid_t> id_{0};
    std::thread thread_;
};

int owner() {
    // SIGUSR1 is taken by the flushing thread alone.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    const qvplatform::testing::DriverSessionFunctions driver = qvplatform::testing::loadDriverSessionFunctions();
    const ViSession vi = qvtest::openAndServeSimDev1(driver);
    if (vi == 0) {
        return 1;
    }
    std::atomic<bool> inputEnded{false};
    std::thread flusher([&] {
        ::pthread_setname_np(::pthread_self(), "qvtest flush");
        int signal = 0;
        if (sigwait(&usr1, &signal) != 0) {
            return;
        }
        const std::string line = "flushing " + std::to_string(threadId()) + "\n";
        if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) {
            return;
        }
        while (!inputEnded.load()) {
            std::fflush(nullptr);
        }
    });
    std::cout << "ready" << std::endl;
    while (std::getchar() != EOF) {
    }
    inputEnded.store(true);
    ::pthread_kill(flusher.native_handle(), SIGUSR1);  // when it still waits for its signal
    flusher.join();
    const ViStatus freed = qvTavrelRemote_FreeServer(vi);
    driver.close(vi);
    std::cout << "freed " << hexCode(freed) << std::endl;
    return freed == 0 ? 0 : 1;
}

int lockedClose(const char* device, const char* options, int count) {
    int sessions = 0;
    ViStatus firstFailure = 0;
    {
        Flusher flusher;
        for (int i = 0; i < count && firstFailure == 0; ++i) {
            ViSession vi = 0;
            ViStatus code = qvTavrelRemote_InitializeWithChannels(device, "0,1", 0, options, &vi);
            if (code == 0) {
                ::flockfile(stdout);
                untilAsleep(flusher.id());
                code = qvTavrelRemote_close(vi);
                ::funlockfile(stdout);
            }
            if (code != 0) {
                firstFailure = code;
            } else {
                ++sessions;
                std::cout << "session " << sessions << std::endl;
            }
        }
    }
    std::cout << "closed " << sessions << " " << (firstFailure == 0 ? std::string("none") : hexCode(firstFailure))
              << std::endl;
    return 0;
}

int fullPipe(const char* device, const char* options) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        std::cout << "setup-failed pipe" << std::endl;
        return 2;
    }
    // Fill the pipe, then make its writing end blocking again.
    ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    char filler[4096];
    std::memset(filler, 'x', sizeof filler);
    while (::write(ends[1], filler, sizeof filler) > 0) {
    }
    ::fcntl(ends[1], F_SETFL, 0);
    std::FILE* stalled = ::fdopen(ends[1], "w");
    if (stalled == nullptr || std::fputs("one more line\n", stalled) == EOF) {
        std::cout << "setup-failed stream" << std::endl;
        return 2;
    }
    // The process's first open makes the session table's lock file, a stdio stream of the design:
    // that one waits for the stream list's lock, and so comes before the flush.
    ViSession before = 0;
    const ViStatus openedBefore = qvTavrelRemote_InitializeWithChannels(device, "0,1", 0, options, &before);
    if (openedBefore != 0) {
        std::cout << "setup-failed open " << hexCode(openedBefore) << std::endl;
        return 2;
    }
    std::fflush(stdout);
    std::atomic<bool> flushed{false};
    std::atomic<pid_t> id{0};
    std::thread flusher([&] {
        id.store(threadId());
        std::fflush(nullptr);  // writes the stalled stream's buffer: waits until the pipe is read
        flushed.store(true);
    });
    while (id.load() == 0) {
        std::this_thread::yield();
    }
    untilAsleep(id.load());
    ViReal64 volts = 0;
    const ViStatus measuredBefore = qvTavrelRemote_Measure(before, "0", 1, &volts);
    const ViStatus closedBefore = qvTavrelRemote_close(before);
    ViSession vi = 0;
    const ViStatus opened = qvTavrelRemote_InitializeWithChannels(device, "0,1", 0, options, &vi);
    const ViStatus measured = opened == 0 ? qvTavrelRemote_Measure(vi, "0", 1, &volts) : opened;
    const ViStatus closed = opened == 0 ? qvTavrelRemote_close(vi) : opened;
    // A failing open, whose text comes from the error-explanation files.
    ViSession none = 0;
    const ViStatus refused = qvTavrelRemote_InitializeWithChannels("NoSuchDevice", "0,1", 0, options, &none);
    ViStatus code = 0;
    char text[1024] = "";
    qvTavrelRemote_GetError(0, &code, sizeof text, text);
    // The text of 0xBFFA4000 in the installed English explanation file.
    const bool explained = refused == static_cast<ViStatus>(0xBFFA4000u) && code == refused &&
                           std::strstr(text, "The device was not found") != nullptr;
    const bool stillStuck = !flushed.load();
    // Read the pipe until the flush is done.
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    while (!flushed.load()) {
        if (::read(ends[0], filler, sizeof filler) <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    flusher.join();
    std::fclose(stalled);
    ::close(ends[0]);
    std::cout << "done " << hexCode(measuredBefore) << " " << hexCode(closedBefore) << " " << hexCode(opened) << " "
              << hexCode(measured) << " " << hexCode(closed) << " " << (explained ? "explained" : "unexplained " + hexCode(refused) + " " + text) << " "
              << (stillStuck ? "stuck" : "flushed") << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string which = argc > 1 ? argv[1] : "";
    if (which == "owner" && argc == 2) {
        return owner();
    }
    if (which == "lockedclose" && argc == 5) {
        return lockedClose(argv[2], argv[3], std::atoi(argv[4]));
    }
    if (which == "fullpipe" && argc == 4) {
        return fullPipe(argv[2], argv[3]);
    }
    std::cout << "usage" << std::endl;
    return 2;
}
