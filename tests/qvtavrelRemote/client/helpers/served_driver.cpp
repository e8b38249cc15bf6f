// An owner process of the client tests: opens the simulated driver on the channels "0,1" of
// "SimDev1", serves the session with qvTavrelRemote_AllocateServer and answers the test about
// what the driver received. Prints "ready" once it serves; then each command answers one line:
//
//   log                        the driver's calls since the last log, separated by ';', the
//                              served driver session shown as "vi=S"                 -> ok <calls>
//   force <function> <code>    the function's next call returns the code (decimal)  -> ok | err
//   delay <function> <ms>      every call of the function waits that long first      -> ok | err
//   signal <eventId>           posts an event for qvTavrel_WaitForEvent             -> ok
//   endwaits                   ends every wait for an event now                      -> ok
//   waiting                    the threads waiting for an event now                  -> ok <n>
//   triggerstate <w> <m>       the trigger states the driver reports (16-bit)        -> ok
//   load <channel> <ohms>      the load on a channel of the served session           -> ok | err
//   words <word>...            the instruction words the driver returns next        -> ok | err
//   handles                    live handles of this process's host run-time          -> ok <n> | err
//   warn <text>                queues an interchange warning (the rest of the line)   -> ok | err
//   forkowner                  forks a worker that calls the owner's three exports on the served
//                              session (serve it again, revoke control, free it), each of which
//                              must be refused with -52003, and ends through exit(); waited for
//                              at most 60 s           -> ok | child <first wrong result, or how it ended>
//
// The host run-time (gvrt.dll) is loaded when the test installed it, for the functions that
// hand the driver host array handles.
// It stops serving when its standard input ends.
#include "include/qvtavrelRemote.h"
#include "platform/standins/gvrt/gvrt.h"
#include "platform/standins/qvtavrel_64/qvsim_qvtavrel.h"
#include "platform/win32/testing/driver_module.h"
#include "tests/qvtavrelRemote/client/helpers/served_simdev.h"
#include "platform/win32/win32.h"
#include "tests/support/forked_child.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

template <class F>
F driverFunction(const char* name) {
    return reinterpret_cast<F>(GetProcAddress(LoadLibraryA("qvtavrel_64.dll"), name));
}

// The log since the last look, one call per ';'-separated entry, the session as "S".
std::string takeLog(ViSession vi) {
    const auto log = driverFunction<qvsim_callLog_fn>("qvsim_callLog");
    std::string text(static_cast<size_t>(log(nullptr, 0)), '\0');
    log(&text[0], static_cast<int32_t>(text.size()));
    text.resize(text.size() - 1);
    driverFunction<qvsim_clearCallLog_fn>("qvsim_clearCallLog")();
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    for (char& c : text) {
        if (c == '\n') {
            c = ';';
        }
    }
    const std::string session = "vi=" + std::to_string(vi);
    for (size_t at = text.find(session); at != std::string::npos; at = text.find(session, at)) {
        text.replace(at, session.size(), "vi=S");
    }
    return text;
}

// Set in a forked worker: the leak check at its exit would count what only the parent's other
// threads (the server's) referred to.
bool forkedWorker = false;

// In a worker forked from this owner: the owner's exports on the session it serves are refused.
void checkOwnerExports(ViSession vi, char* out, size_t size) {
    forkedWorker = true;
    constexpr ViStatus kRefused = -52003;
    ViBoolean revoked = 0, valid = 0;
    ViInt32 state = 0;
    const struct {
        const char* call;
        ViStatus result;
    } calls[] = {
        {"AllocateServer", qvTavrelRemote_AllocateServer("SimDev1", vi)},
        {"RevokeControl", qvTavrelRemote_RevokeControl(vi, &revoked, &state, &valid)},
        {"FreeServer", qvTavrelRemote_FreeServer(vi)},
    };
    for (const auto& c : calls) {
        if (c.result != kRefused) {
            std::snprintf(out, size, "%s gave %d", c.call, static_cast<int>(c.result));
            return;
        }
    }
}

}  // namespace

// The leak check's switch (sanitized builds): off in a forked worker.
extern "C" int __lsan_is_turned_off() {
    return forkedWorker ? 1 : 0;
}

int main() {
    const qvplatform::testing::DriverSessionFunctions driver = qvplatform::testing::loadDriverSessionFunctions();
    const ViSession vi = qvtest::openAndServeSimDev1(driver);
    if (vi == 0) {
        return 1;
    }
    const HMODULE runtime = LoadLibraryA("gvrt.dll");
    // The tests read what the driver received from here on.
    driverFunction<qvsim_setCallLogging_fn>("qvsim_setCallLogging")(1);
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        std::string answer = "err unknown command";
        if (cmd == "log") {
            answer = "ok " + takeLog(vi);
        } else if (cmd == "force") {
            std::string function;
            int32_t code = 0;
            in >> function >> code;
            const auto force = driverFunction<qvsim_forceStatus_fn>("qvsim_forceStatus");
            answer = force(function.c_str(), code, 1) == 0 ? "ok" : "err unknown function";
        } else if (cmd == "signal") {
            int32_t eventId = 0;
            in >> eventId;
            driverFunction<qvsim_signalEvent_fn>("qvsim_signalEvent")(vi, eventId);
            answer = "ok";
        } else if (cmd == "endwaits") {
            driverFunction<qvsim_endWaits_fn>("qvsim_endWaits")(vi);
            answer = "ok";
        } else if (cmd == "waiting") {
            answer = "ok " + std::to_string(driverFunction<qvsim_waitingThreads_fn>("qvsim_waitingThreads")(vi));
        } else if (cmd == "triggerstate") {
            ViBoolean waiting = 0, missed = 0;
            in >> waiting >> missed;
            driverFunction<qvsim_setTriggerState_fn>("qvsim_setTriggerState")(vi, waiting, missed);
            answer = "ok";
        } else if (cmd == "delay") {
            std::string function;
            int32_t ms = 0;
            in >> function >> ms;
            const auto delay = driverFunction<qvsim_setDelay_fn>("qvsim_setDelay");
            answer = delay(function.c_str(), ms) == 0 ? "ok" : "err unknown function";
        } else if (cmd == "load") {
            std::string channel;
            double ohms = 0;
            in >> channel >> ohms;
            const auto setLoad = driverFunction<qvsim_setLoad_fn>("qvsim_setLoad");
            answer = setLoad(vi, channel.c_str(), ohms) == 0 ? "ok" : "err bad channel or load";
        } else if (cmd == "words") {
            std::vector<uint32_t> words;
            for (uint32_t word = 0; in >> word;) {
                words.push_back(word);
            }
            const auto setWords = driverFunction<qvsim_setInstructionWords_fn>("qvsim_setInstructionWords");
            answer = setWords(vi, words.data(), static_cast<int32_t>(words.size())) == 0 ? "ok" : "err";
        } else if (cmd == "handles") {
            const auto live = runtime != nullptr ? reinterpret_cast<QvsimGvrtLiveHandlesFn>(
                                                       GetProcAddress(runtime, "qvsim_gvrtLiveHandles"))
                                                 : nullptr;
            answer = live != nullptr ? "ok " + std::to_string(live()) : "err no host run-time";
        } else if (cmd == "forkowner") {
            const std::string wrong = qvtest::verdictOfForkedChild(
                [vi](char* out, size_t size) { checkOwnerExports(vi, out, size); }, std::chrono::seconds(60));
            answer = wrong.empty() ? "ok" : "child " + wrong;
        } else if (cmd == "warn") {
            std::string text;
            std::getline(in >> std::ws, text);
            const auto warn = driverFunction<qvsim_addInterchangeWarning_fn>("qvsim_addInterchangeWarning");
            answer = warn(vi, text.c_str()) == 0 ? "ok" : "err";
        }
        std::cout << answer << std::endl;
    }
    const ViStatus freed = qvTavrelRemote_FreeServer(vi);
    driver.close(vi);
    return freed == 0 ? 0 : 1;
}

// Its children (qvtest::verdictOfForkedChild) end through exit() while the library's threads of this
// process allocate: AddressSanitizer keeps two frames of each allocation's and free's stack here
// (cmake/sanitizer_options.c); the leak check stays on.
extern "C" const int qv_asan_forks_exiting_children = 1;
