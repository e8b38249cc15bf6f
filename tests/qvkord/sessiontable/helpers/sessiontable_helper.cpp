// Helper process of the session-table tests: a process that records sessions in the machine-wide
// table through its own manager; its close function closes a session as the client's session
// close does (table lock, removeSession) and records the handle. One command a line, one answer.
//
//   add DEV SESSION BEHAVIOUR CLASS MASK PRIORITY   record a session        -> "added <code>"
//   reserve DEV CLASS MASK PRIORITY                 check a new session     -> "reserved <code>"
//   remove SESSION                                  remove it               -> "removed <code>"
//   open NAME SESSION BEHAVIOUR MASK    reserve a session of the device named NAME and keep it, as a
//                                       session open does                   -> "opened <code>"
//   waitclosed N       wait (at most 3 s) until N closes ended              -> "closed <handles>"
//   manager            make the manager (clearing ended processes' rows)    -> "manager <code>"
//   raw SLOT           the 320 bytes of a slot, read from the memory itself -> "<hex>"
//   holdcloses exit|add  from now on a close first says "closing <handle>", then waits (at most
//                      3 s) until the helper's input has ended and its main has returned (exit),
//                      or until an "add" holds the table lock (add), before it asks for the
//                      manager; at exit it then also says "manager <code>"      -> "ok"
//   enginenew          open an engine session (the IVI engine stand-in)      -> "engine <handle>"
//   enginedispose VI   close it                                              -> "disposed <code>"
//   reusehandles       the engine hands out freed handles again              -> "ok"
#include "foundation/qverr/Exception.h"
#include "krivi/iviwrapper/ivi.h"
#include "platform/standins/qvivi/qvsim_qvivi.h"
#include "platform/win32/win32.h"
#include "qvkord/DeviceFinder.h"
#include "qvkord/SessionInformationManager.h"
#include "qvtavrelSharedSource/SessionReservation.h"
#include "tests/support/session_table_exit.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

// What the close function and the commands share. Never destroyed: a close may still run while
// the process exits.
struct State {
    std::mutex lock;
    std::condition_variable changed;
    std::string closedHandles;
    int closes = 0;
    std::string holdUntil;  // "", "exit" or "add"
    bool exiting = false;
    bool adding = false;
};
State& state = *new State;

void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(state.lock);  // closes speak from their own threads
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Lets a held close go on when `event` ("exit" or "add") is the one it waits for.
void happened(bool State::*event) {
    std::lock_guard<std::mutex> lock(state.lock);
    state.*event = true;
    state.changed.notify_all();
}

std::int32_t closeSession(std::uint32_t session) {
    std::string holdUntil;
    {
        std::lock_guard<std::mutex> lock(state.lock);
        holdUntil = state.holdUntil;
    }
    if (!holdUntil.empty()) {
        say("closing " + std::to_string(session));
        std::unique_lock<std::mutex> lock(state.lock);
        bool State::*event = holdUntil == "exit" ? &State::exiting : &State::adding;
        state.changed.wait_for(lock, std::chrono::seconds(3), [event] { return state.*event; });
    }
    if (holdUntil == "exit") {
        // The manager is asked for once the exit has begun to take the session table down.
        qvtest::waitForTheSessionTableShutDown();
    }
    qverr::Status status;
    qvkord::SessionInformationManager* manager = qvkord::getSessionInformationManager(status);
    if (holdUntil == "exit") {
        say("manager " + std::to_string(status.code()));
    }
    if (manager != nullptr) {
        qvkord::ScopedLock table(*manager, status);
        manager->removeSession(&table, session, status);
    }
    std::lock_guard<std::mutex> lock(state.lock);
    state.closedHandles += (state.closedHandles.empty() ? "" : ",") + std::to_string(session);
    ++state.closes;
    state.changed.notify_all();
    return status.code();
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        qverr::Status status;
        qvkord::SessionInformationManager* manager = qvkord::getSessionInformationManager(status);
        if (manager == nullptr) {
            say("no manager " + std::to_string(status.code()));
            continue;
        }
        manager->setCloseFunction(closeSession, status);
        qvkord::ScopedLock table(*manager, status);
        if (command == "add") {
            happened(&State::adding);
            qvkord::SessionInformation entry{};
            in >> entry.deviceId >> entry.session >> entry.autoCloseBehavior >> entry.reservationClass >>
                entry.channelMask >> entry.priority;
            entry.channelCount = 4;
            qvkord::setResourceName(entry, "PXI1::0::INSTR");
            manager->addSession(&table, entry, status);
            say("added " + std::to_string(status.code()));
        } else if (command == "reserve") {
            std::int32_t device = 0, reservationClass = 0, priority = 0;
            std::uint64_t mask = 0;
            in >> device >> reservationClass >> mask >> priority;
            manager->reserve(&table, device, static_cast<std::int32_t>(0xBFFA4003u), reservationClass, mask, priority,
                             status);
            say("reserved " + std::to_string(status.code()));
        } else if (command == "open") {
            std::string name;
            std::uint32_t session = 0;
            std::int32_t behaviour = 0;
            std::uint64_t mask = 0;
            in >> name >> session >> behaviour >> mask;
            const std::uint32_t token[4] = {};
            qvkord::DeviceFinder finder(static_cast<std::int32_t>(0xBFFA4000u), qvkord::kDeviceFinderExperts);
            try {
                qvtavrelremote::makeSessionReservation(&table, name.c_str(), session, false, manager, closeSession,
                                                       static_cast<std::int32_t>(0xBFFA4003u), finder,
                                                       static_cast<qvkord::AutoCloseBehavior>(behaviour), 2, mask, 4,
                                                       0, token)
                    ->commit();
            } catch (const qverr::Exception& e) {
                status.mergeFrom(e.status());
            }
            say("opened " + std::to_string(status.code()));
        } else if (command == "remove") {
            std::uint32_t session = 0;
            in >> session;
            manager->removeSession(&table, session, status);
            say("removed " + std::to_string(status.code()));
        } else if (command == "waitclosed") {
            unlockIfLocked(table);
            int count = 0;
            in >> count;
            std::string closed;
            {
                std::unique_lock<std::mutex> lock(state.lock);
                state.changed.wait_for(lock, std::chrono::seconds(3), [count] { return state.closes >= count; });
                closed = state.closedHandles.empty() ? std::string("-") : state.closedHandles;
            }
            say("closed " + closed);
        } else if (command == "raw") {
            std::size_t slot = 0;
            in >> slot;
            unlockIfLocked(table);  // the memory's own mutex is the table lock
            qvkord::SharedMemory memory(qvkord::kSessionInformationName, qvkord::kSessionInformationSize, status);
            qvkord::ScopedLock guard(memory, status);
            std::string hex;
            char digits[3];
            for (std::size_t i = 0; memory.data() != nullptr && i < sizeof(qvkord::SessionInformation); ++i) {
                std::snprintf(digits, sizeof digits, "%02x",
                              static_cast<unsigned char*>(memory.data())[slot * sizeof(qvkord::SessionInformation) + i]);
                hex += digits;
            }
            say(hex);
        } else if (command == "manager") {
            say("manager " + std::to_string(status.code()));
        } else if (command == "holdcloses") {
            std::lock_guard<std::mutex> lock(state.lock);
            in >> state.holdUntil;
            state.adding = false;
            std::printf("ok\n");
            std::fflush(stdout);
        } else if (command == "enginenew") {
            unlockIfLocked(table);
            ViSession vi = 0;
            const ViStatus result = Ivi_SpecificDriverNew("qvTavrelRemote", "", &vi);
            say(result == 0 ? "engine " + std::to_string(vi) : "engine failed " + std::to_string(result));
        } else if (command == "enginedispose") {
            unlockIfLocked(table);
            ViSession vi = 0;
            in >> vi;
            say("disposed " + std::to_string(Ivi_Dispose(vi)));
        } else if (command == "reusehandles") {
            unlockIfLocked(table);
            // The engine module the binding loaded (loaded here first when it has not yet been).
            const auto reuse = reinterpret_cast<qvsim_reuseFreedHandles_fn>(
                GetProcAddress(LoadLibraryA("qvivi.dll"), "qvsim_reuseFreedHandles"));
            if (reuse != nullptr) {
                reuse(1);
            }
            say(reuse != nullptr ? "ok" : "no engine control");
        } else {
            say("?");
        }
    }
    happened(&State::exiting);
    return 0;
}
