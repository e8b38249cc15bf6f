// An application that registers fork handlers before it loads the library (dlopen), as a plugin
// host does, and calls the library from those handlers. Such handlers run inside the library's own
// handling of the fork: glibc runs prepare handlers last-registered first (this one after the
// library's) and parent and child handlers first-registered first (these before the library's).
//
// One case per run, named by the first argument; it answers one line per step, and codes are
// printed as eight hexadecimal digits:
//
//   prepare   opens sessions A and B (SimDev1, channels 0,1); its prepare handler closes B. A is
//             simulated and reserves nothing, so that B's open asks nobody to close A
//   parent    opens session A; its parent handler opens a session
//   child     opens nothing before the fork; the child handler opens a session, and the child
//             then opens, measures and closes a session of its own
//   prepareopen  opens nothing before the fork; the prepare handler opens a session, and the
//             child then opens, measures and closes a session of its own
//
//   -> handler <code of the handler's call> <its session, or -> <GetError code> <text>
//      <FreeServer(0) code> <error_message text>, where a text is "refusal" when it is the text of
//      a call from such a handler
//   -> forked <child's exit status, or 128 + signal; a child that does not end within 30 s is
//      killed> [<what the child's own calls gave: open, measure, close codes>]
//   -> after <open, measure and close codes of session A in the parent> [<B's close code>]
// or "setup-failed <what>". A fork() that never returns answers nothing after the set-up.
//
//   worker before|after DEVICE OPTIONS COUNT
//             the usual pattern of an application's own fork handlers, registered before the
//             library is loaded or after it: the prepare handler locks the application's mutex,
//             the parent and child handlers unlock it. A worker thread opens and closes sessions
//             of DEVICE's channels 0,1 with OPTIONS while it holds that mutex, one after the other;
//             once its first session is closed, the main thread forks COUNT children one after
//             the other, each of which ends at once through _exit. The two threads take the mutex
//             in turns: for each fork, the worker takes it, waits until the forking thread is in
//             the prepare handler, opens and closes a session (so the prepare handler waits for a
//             thread inside the library, and with handlers registered before the library, that
//             thread's calls meet a fork the library holds already), lets the mutex go and waits
//             until the fork has had it and the next fork asks. So each fork waits for one
//             session, however late a woken thread runs.
//   -> forked <i> <the child's exit status>, one line per fork as it returns
//   -> worker <sessions opened and closed> <the first failed open's or close's code, or none>
#include "include/qvtavrelRemote.h"
#include "tests/support/forked_child.h"
#include "tests/support/guard.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <dlfcn.h>
#include <unistd.h>

namespace {

constexpr char kForkHandlerText[] =
    "qvtavrelRemote refuses calls from a fork handler registered before the library was loaded: it "
    "runs inside the library's own handling of the fork. Call the library before or after fork(), "
    "or register the handler after loading the library.";

// The library's functions, taken from the loaded library.
decltype(qvTavrelRemote_InitializeWithChannels)* initializeWithChannels = nullptr;
decltype(qvTavrelRemote_close)* closeSession = nullptr;
decltype(qvTavrelRemote_Measure)* measure = nullptr;
decltype(qvTavrelRemote_GetError)* getError = nullptr;
decltype(qvTavrelRemote_SetCloseFunctionPointer)* setCloseFunction = nullptr;
decltype(qvTavrelRemote_FreeServer)* freeServer = nullptr;
decltype(qvTavrelRemote_error_message)* errorMessage = nullptr;

std::string hexCode(ViStatus code) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(code));
    return text;
}

ViInt32 closeNothing(ViSession) {
    return 0;
}

// The options of a session that any process may close (it has a listener), and of one that
// reserves no channels.
constexpr char kAnyProcess[] = "DriverSetup=AutoCloseBehavior:AnyProcess";
constexpr char kReservesNothing[] = "Simulate=1";

// Opens SimDev1's channels 0,1 with `options`.
ViStatus open(const char* options, ViSession* vi) {
    return initializeWithChannels("SimDev1", "0,1", 0, options, vi);
}

// What the handler's call gave, written in the handler (no allocation there) and printed after
// the fork.
char handlerLine[1024] = "handler not-run";

const char* refusalOr(const char* text) {
    return std::strcmp(text, kForkHandlerText) == 0 ? "refusal" : text;
}

// Notes `code` and `vi` of the handler's call, what GetError(0) then says, and what an owner's
// function and error_message give there.
void noteHandlerCall(ViStatus code, const char* vi) {
    ViStatus errorCode = 0;
    char text[256] = "";
    getError(0, &errorCode, sizeof text, text);
    const ViStatus freed = freeServer(0);
    char message[256] = "";
    errorMessage(0, errorCode, message);
    std::snprintf(handlerLine, sizeof handlerLine, "handler %08X %s %08X %s %d %s", static_cast<unsigned>(code), vi,
                  static_cast<unsigned>(errorCode), refusalOr(text), static_cast<int>(freed), refusalOr(message));
}

ViSession sessionB = 0;

void closeB() {
    noteHandlerCall(closeSession(sessionB), "-");
}

void openB() {
    ViSession vi = 7;
    const ViStatus code = open(kAnyProcess, &vi);
    char handle[32];
    std::snprintf(handle, sizeof handle, "%u", static_cast<unsigned>(vi));
    noteHandlerCall(code, handle);
}

// In the child of "child" and "prepareopen": the library is the child's own.
std::string useAsOwnProcess() {
    ViSession vi = 0;
    ViReal64 value = 0;
    const ViStatus opened = open(kAnyProcess, &vi);
    const ViStatus measured = opened == 0 ? measure(vi, "0", 1, &value) : opened;
    const ViStatus closed = opened == 0 ? closeSession(vi) : opened;
    return hexCode(opened) + " " + hexCode(measured) + " " + hexCode(closed);
}

bool loadLibrary() {
    void* library = ::dlopen(QV_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return false;
    }
    initializeWithChannels = reinterpret_cast<decltype(initializeWithChannels)>(
        ::dlsym(library, "qvTavrelRemote_InitializeWithChannels"));
    closeSession = reinterpret_cast<decltype(closeSession)>(::dlsym(library, "qvTavrelRemote_close"));
    measure = reinterpret_cast<decltype(measure)>(::dlsym(library, "qvTavrelRemote_Measure"));
    getError = reinterpret_cast<decltype(getError)>(::dlsym(library, "qvTavrelRemote_GetError"));
    setCloseFunction =
        reinterpret_cast<decltype(setCloseFunction)>(::dlsym(library, "qvTavrelRemote_SetCloseFunctionPointer"));
    freeServer = reinterpret_cast<decltype(freeServer)>(::dlsym(library, "qvTavrelRemote_FreeServer"));
    errorMessage = reinterpret_cast<decltype(errorMessage)>(::dlsym(library, "qvTavrelRemote_error_message"));
    return initializeWithChannels != nullptr && closeSession != nullptr && measure != nullptr &&
           getError != nullptr && setCloseFunction != nullptr && freeServer != nullptr && errorMessage != nullptr;
}

void say(const std::string& line) {
    std::cout << line << std::endl;
}

// --- worker -------------------------------------------------------------------------------

std::mutex applicationLock;

// The turns of the mutex between the worker thread and the forking thread. The forking thread
// asks for fork n (forksAsked = n); the worker, once it holds the mutex, takes that fork as the
// one its session waits for (forkHeldFor = n), waits until the forking thread is in the prepare
// handler, opens and closes its session, lets the mutex go and waits until the prepare handler
// has taken it (forksLocked = n) before it takes the mutex again.
std::atomic<int> forksAsked{0};
std::atomic<int> forkHeldFor{0};
std::atomic<bool> inPrepare{false};
std::atomic<int> forksLocked{0};

void lockApplication() {
    inPrepare.store(true);
    applicationLock.lock();
    inPrepare.store(false);
    forksLocked.store(forksAsked.load());
}

void unlockApplication() {
    applicationLock.unlock();
}

// Waits, bounded by the helper's guard, until `condition` holds: a guard, not a verdict (the
// worker goes on either way, and a fork that never returns answers nothing).
template <class Condition>
void awaitTurn(const Condition& condition) {
    const auto deadline = std::chrono::steady_clock::now() + qvtest::kHelperGuard;
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int worker(bool handlersFirst, const std::string& device, const std::string& options, int count) {
    if (handlersFirst) {
        ::pthread_atfork(lockApplication, unlockApplication, unlockApplication);
    }
    if (!loadLibrary()) {
        say(std::string("setup-failed load ") + ::dlerror());
        return 2;
    }
    if (!handlersFirst) {
        ::pthread_atfork(lockApplication, unlockApplication, unlockApplication);
    }
    setCloseFunction(closeNothing);
    std::atomic<bool> stop{false};
    std::atomic<int> sessions{0};
    std::atomic<ViStatus> firstFailure{0};
    std::thread opener([&] {
        for (bool first = true; !stop.load(); first = false) {
            // After its first session, the worker opens one only for a fork that asks for it.
            if (!first) {
                awaitTurn([&] { return forksAsked.load() > forksLocked.load() || stop.load(); });
            }
            int fork = 0;
            {
                std::lock_guard<std::mutex> hold(applicationLock);
                if (forksAsked.load() > forksLocked.load()) {
                    fork = forksAsked.load();
                    forkHeldFor.store(fork);
                    awaitTurn([] { return inPrepare.load(); });
                }
                ViSession vi = 0;
                ViStatus code = initializeWithChannels(device.c_str(), "0,1", 0, options.c_str(), &vi);
                if (code == 0) {
                    code = closeSession(vi);
                }
                ViStatus none = 0;
                if (code != 0) {
                    firstFailure.compare_exchange_strong(none, code);
                    stop.store(true);
                } else {
                    ++sessions;
                }
            }
            if (fork != 0) {
                awaitTurn([&] { return forksLocked.load() >= fork || stop.load(); });
            }
        }
    });
    // A guard against an opener that never gets a session through, not a verdict.
    awaitTurn([&] { return sessions.load() > 0 || stop.load(); });
    for (int i = 1; i <= count; ++i) {
        forksAsked.store(i);
        awaitTurn([&] { return forkHeldFor.load() == i || stop.load(); });
        const pid_t child = ::fork();
        if (child == 0) {
            ::_exit(0);
        }
        // A guard against a hung child, not a verdict.
        say("forked " + std::to_string(i) + " " +
            (child < 0 ? std::string("fork-failed") : std::to_string(qvtest::endOfChild(child, qvtest::kHelperGuard))));
    }
    stop.store(true);
    opener.join();
    say("worker " + std::to_string(sessions.load()) + " " +
        (firstFailure.load() == 0 ? std::string("none") : hexCode(firstFailure.load())));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string which = argc > 1 ? argv[1] : "";
    if (which == "worker" && argc == 6) {
        return worker(std::string(argv[2]) == "before", argv[3], argv[4], std::atoi(argv[5]));
    }
    if (which == "prepare") {
        ::pthread_atfork(closeB, nullptr, nullptr);
    } else if (which == "parent") {
        ::pthread_atfork(nullptr, openB, nullptr);
    } else if (which == "child") {
        ::pthread_atfork(nullptr, nullptr, openB);
    } else if (which == "prepareopen") {
        ::pthread_atfork(openB, nullptr, nullptr);
    } else {
        say("setup-failed usage");
        return 2;
    }
    if (!loadLibrary()) {
        say(std::string("setup-failed load ") + ::dlerror());
        return 2;
    }
    setCloseFunction(closeNothing);
    // Whether the process has not used the library before the fork: its child uses it as a
    // process of its own.
    const bool unusedBeforeFork = which == "child" || which == "prepareopen";
    ViSession sessionA = 0;
    if (!unusedBeforeFork) {
        // In "prepare", B is opened on the same channels: were A reserving them, B's open would
        // wait for A's listener's answer (at most 1 s), which this case does not test.
        const ViStatus code = open(which == "prepare" ? kReservesNothing : kAnyProcess, &sessionA);
        if (code != 0) {
            say("setup-failed open A " + hexCode(code));
            return 2;
        }
    }
    if (which == "prepare") {
        const ViStatus code = open(kAnyProcess, &sessionB);
        if (code != 0) {
            say("setup-failed open B " + hexCode(code));
            return 2;
        }
    }
    int report[2];
    if (::pipe(report) != 0) {
        say("setup-failed pipe");
        return 2;
    }
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        std::string said = handlerLine;
        if (unusedBeforeFork) {
            said += "\n" + useAsOwnProcess();
        }
        const ssize_t written = ::write(report[1], said.data(), said.size());
        (void)written;
        ::_exit(0);
    }
    ::close(report[1]);
    if (child < 0) {
        say("setup-failed fork");
        return 2;
    }
    // A guard against a hung child, not a verdict.
    const int status = qvtest::endOfChild(child, std::chrono::seconds(30));
    std::string fromChild;
    char buffer[1024];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) {
        fromChild.append(buffer, static_cast<size_t>(n));
    }
    ::close(report[0]);
    const size_t lineEnd = fromChild.find('\n');
    const std::string childHandler = fromChild.substr(0, lineEnd);
    const std::string childOwn = lineEnd == std::string::npos ? std::string() : " " + fromChild.substr(lineEnd + 1);
    say(which == "child" ? childHandler : std::string(handlerLine));
    say("forked " + std::to_string(status) + childOwn);

    // The parent's own session works on, and so does the library in a parent that had not used it.
    ViStatus opened = 0;
    if (unusedBeforeFork) {
        opened = open(kAnyProcess, &sessionA);
    }
    ViReal64 value = 0;
    const ViStatus measured = opened == 0 ? measure(sessionA, "0", 1, &value) : opened;
    const ViStatus closed = opened == 0 ? closeSession(sessionA) : opened;
    std::string after = "after " + hexCode(opened) + " " + hexCode(measured) + " " + hexCode(closed);
    if (which == "prepare") {
        after += " " + hexCode(closeSession(sessionB));
    }
    say(after);
    return 0;
}
