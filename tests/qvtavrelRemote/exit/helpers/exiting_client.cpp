// A client application of the exit tests, driven line by line; each command answers one line.
// Its first argument names the file that its standard error goes to, so that the test can read
// what the sanitizers said about its end. When its input ends, main returns 0.
//
//   exithandler            registers a handler (atexit) that closes, through the client API,
//                          every session that "open" opened with a debug session option, and
//                          says "exit closed <vi> <code>" for each                      -> ok
//   closefunction          sets a close function that closes the session it is asked to give up
//                          through the client API and says "closed <vi> <code>"          -> ok
//   hold before|inside     the next close that the close function runs says "closing <vi>", then
//                          waits (at most the helper's guard) until main has returned and the
//                          exit handler, if registered, has closed its sessions, and then until
//                          the exit has begun to take the session table down (at most as long
//                          again): "before" holds it before it calls the close, "inside"
//                          inside the close, once that has the session table (at the engine's
//                          next Ivi_ValidateAttribute)                                   -> ok
//   open <resource> <channels> <options>  a client session ("-" for an empty text)
//                                                                          -> ok <vi> | err <code>
// Codes are printed as eight hexadecimal digits. Lines said after main has returned still reach
// the test: standard output is flushed after each line.
#include "include/qvtavrelRemote.h"
#include "platform/standins/qvivi/qvsim_qvivi.h"
#include "platform/win32/win32.h"
#include "tests/qvtavrelRemote/helper_words.h"
#include "tests/support/guard.h"
#include "tests/support/session_table_exit.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using qvtest::hexCode;
using qvtest::orEmpty;

namespace {

// What main, the close function and the exit handler share. Never destroyed: a close runs while
// the process exits.
struct State {
    std::mutex lock;
    std::condition_variable changed;
    bool returned = false;           // main has returned
    bool handlerRegistered = false;  // "exithandler" registered the exit handler
    bool handlerDone = false;        // the exit handler has closed its sessions
    std::string hold;                // "", "before" or "inside": the next close is held
    std::vector<ViSession> debugSessions;
};
State& state = *new State;

void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(state.lock);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Waits until main has returned and the exit handler has done its work (at most the helper's
// guard), then until
// the exit has gone as far as it goes while a close still runs: the session table is shut down
// (at most as long again).
void waitForTheExit() {
    {
        std::unique_lock<std::mutex> lock(state.lock);
        state.changed.wait_for(lock, qvtest::kHelperGuard, [] {
            return state.returned && (!state.handlerRegistered || state.handlerDone);
        });
    }
    if (!qvtest::waitForTheSessionTableShutDown()) {
        say("the exit did not reach the session table");
    }
}

// The engine's pause: inside a close, on the listener's thread.
void holdInside(void* session) {
    say("closing " + std::to_string(reinterpret_cast<std::uintptr_t>(session)));
    waitForTheExit();
}

// What an application's close function does: it closes the session it is asked to give up.
ViInt32 closeOnRequest(ViSession vi) {
    std::string hold;
    {
        std::lock_guard<std::mutex> lock(state.lock);
        hold.swap(state.hold);
    }
    if (hold == "before") {
        say("closing " + std::to_string(vi));
        waitForTheExit();
    } else if (hold == "inside") {
        // The engine module the library loaded.
        const auto pause = reinterpret_cast<qvsim_pauseNextCall_fn>(
            GetProcAddress(GetModuleHandleA("qvivi.dll"), "qvsim_pauseNextCall"));
        if (pause == nullptr || pause("Ivi_ValidateAttribute", holdInside,
                                      reinterpret_cast<void*>(static_cast<std::uintptr_t>(vi))) != 0) {
            say("no engine pause");
        }
    }
    const ViStatus result = qvTavrelRemote_close(vi);
    say("closed " + std::to_string(vi) + " " + hexCode(result));
    return result;
}

// The application's own clean-up at exit: it closes its debug sessions.
void closeAtExit() {
    std::vector<ViSession> sessions;
    {
        std::lock_guard<std::mutex> lock(state.lock);
        sessions.swap(state.debugSessions);
    }
    for (ViSession vi : sessions) {
        say("exit closed " + std::to_string(vi) + " " + hexCode(qvTavrelRemote_close(vi)));
    }
    {
        std::lock_guard<std::mutex> lock(state.lock);
        state.handlerDone = true;
    }
    state.changed.notify_all();
}

std::string run(const std::string& line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "exithandler") {
        if (std::atexit(closeAtExit) != 0) {
            return "err atexit";
        }
        std::lock_guard<std::mutex> lock(state.lock);
        state.handlerRegistered = true;
        return "ok";
    }
    if (command == "closefunction") {
        qvTavrelRemote_SetCloseFunctionPointer(closeOnRequest);
        return "ok";
    }
    if (command == "hold") {
        std::lock_guard<std::mutex> lock(state.lock);
        in >> state.hold;
        return "ok";
    }
    if (command == "open") {
        std::string resource, channels, options;
        in >> resource >> channels >> options;
        ViSession vi = 0;
        const ViStatus result = qvTavrelRemote_InitializeWithChannels(
            orEmpty(resource).c_str(), orEmpty(channels).c_str(), 0, orEmpty(options).c_str(), &vi);
        if (result != 0) {
            return "err " + hexCode(result);
        }
        if (options.find("DebugSession:true") != std::string::npos) {
            std::lock_guard<std::mutex> lock(state.lock);
            state.debugSessions.push_back(vi);
        }
        return "ok " + std::to_string(vi);
    }
    return "err unknown command";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::freopen(argv[1], "w", stderr) == nullptr) {
        return 2;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        say(run(line));
    }
    {
        std::lock_guard<std::mutex> lock(state.lock);
        state.returned = true;
    }
    state.changed.notify_all();
    return 0;
}
