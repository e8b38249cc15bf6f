// Helper process of the session-table tests: a process that records sessions in the machine-wide
// table through its own manager; its close function closes a session as the client's session
// close does (table lock, removeSession) and records the handle. One command a line, one answer.
//
//   add DEV SESSION BEHAVIOUR CLASS MASK PRIORITY   record a session        -> "added <code>"
//   reserve DEV CLASS MASK PRIORITY                 check a new session     -> "reserved <code>"
//   remove SESSION                                  remove it               -> "removed <code>"
//   open NAME SESSION BEHAVIOUR MASK    reserve a session of the device named NAME and keep it, as a
//                                       session open does                   -> "opened <code>"
//   waitclosed N       wait (at most the helper's guard) until N closes ended
//                                                                        -> "closed <handles>"
//   manager            make the manager (clearing ended processes' rows)    -> "manager <code>"
//   raw SLOT           the 320 bytes of a slot, read from the memory itself -> "<hex>"
//   holdcloses exit|add  from now on a close first says "closing <handle>", then waits (at most
//                      the helper's guard) until the helper's input has ended and its main has
//                      returned (exit), or until an "add" holds the table lock (add), before it
//                      asks for the manager; at exit it then also says "manager <code>"  -> "ok"
//   enginenew          open an engine session (the IVI engine stand-in)      -> "engine <handle>"
//   enginedispose VI   close it                                              -> "disposed <code>"
//   reusehandles       the engine hands out freed handles again              -> "ok"
//   threads            how many threads the process has                      -> "threads <n>"
//   locid B D F        the machine's device identifier of a bus address      -> "id <id>"
//   fork               fork a child (as a pre-forking server does its workers) that ends at once
//                      through exit(0); wait for its end, at most the helper's guard (then kill
//                      it)         -> "forked <exit status>" (137 for a child killed then)
//   forkasks           the same, but the child asks for the process's manager first and ends with
//                      0 when it was refused as a copy of its parent, 3 when it got the manager, 4
//                      when it was refused otherwise
//                      The child's leak check (sanitized builds) runs when the helper had no other
//                      thread at the fork: other threads do not exist in the child, so what only
//                      their stacks refer to (a listener's wait) would look like a leak there.
//
// Started with the arguments "spawn N DEV" it reads no commands: it forks N processes one after
// the other, before it uses the library itself. Each records a session of device DEV (handle 1)
// that any process may close, checks that the session's auto-close files exist, closes it again
// when its number is even (0, 2, ...), and ends through exit: its status is 0, or 1 when the
// session could not be recorded or closed, 2 when its files were missing. The helper says
// "ready" first, then "child <number> <status>" for each (waited for at most the helper's guard
// each; a child still running then is killed: 128 + 9).
#include "foundation/qverr/Exception.h"
#include "krivi/iviwrapper/ivi.h"
#include "platform/standins/qvivi/qvsim_qvivi.h"
#include "platform/win32/win32.h"
#include "qvkord/DeviceFinder.h"
#include "qvkord/DeviceManagement.h"
#include "qvkord/SessionInformationManager.h"
#include "qvtavrelSharedSource/SessionReservation.h"
#include "tests/support/forked_child.h"
#include "tests/support/guard.h"
#include "tests/support/process_counts.h"
#include "tests/support/session_table_exit.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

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
        state.changed.wait_for(lock, qvtest::kHelperGuard, [event] { return state.*event; });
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

// Set in a child forked while the helper had other threads.
bool forkedFromThreads = false;

// Waits for `child` to end, at most the helper's guard (then kills it): its exit status, or 128 +
// the signal that ended it.
int waitForChild(pid_t child) {
    return qvtest::endOfChild(child, qvtest::kHelperGuard);
}

// One process of "spawn": records a session that any process may close and closes it again or
// leaves it open at its end.
int ownOneSession(std::int32_t device, bool close) {
    qverr::Status status;
    qvkord::SessionInformationManager* manager = qvkord::getSessionInformationManager(status);
    if (manager == nullptr) {
        return 1;
    }
    manager->setCloseFunction(closeSession, status);
    qvkord::ScopedLock table(*manager, status);
    qvkord::SessionInformation entry{};
    entry.deviceId = device;
    entry.session = 1;
    entry.autoCloseBehavior = static_cast<std::int32_t>(qvkord::AutoCloseBehavior::AnyProcess);
    entry.reservationClass = 2;
    entry.channelMask = 1;
    entry.channelCount = 4;
    qvkord::setResourceName(entry, "PXI1::0::INSTR");
    manager->addSession(&table, entry, status);
    if (status.isError()) {
        return 1;
    }
    const std::string memory = "\\ProgramData\\Quorvane\\Shared Memory\\kord\\shm\\"
                               "qvTavrelRemoteSessionInformationCrossProcessAutoCloseThreadSharedMemory_" +
                               std::to_string(_getpid()) + "_1SharedMemory";
    if (GetFileAttributesA(memory.c_str()) == INVALID_FILE_ATTRIBUTES) {
        return 2;
    }
    if (close) {
        manager->removeSession(&table, 1, status);
    }
    return status.isError() ? 1 : 0;
}

// The status a forked child ends with after it asked for the process's manager: 0 when it was
// refused as a copy of its parent (-52003 and the text that says so), 3 when it got the parent's
// manager, 4 when it was refused otherwise.
int askForTheManagerAsACopy() {
    qverr::Status status;
    if (qvkord::getSessionInformationManager(status) != nullptr) {
        return 3;
    }
    return status.code() == -52003 && std::string(status.text()).find("forked from one that uses") != std::string::npos ? 0 : 4;
}

// Forks a child that ends through exit (with 0, or after asking for the manager with what
// askForTheManagerAsACopy says) and waits for its end.
std::string forkAChildThatExits(bool asks) {
    const bool otherThreads = qvtest::threadCount() > 1;
    const pid_t child = fork();
    if (child == 0) {
        forkedFromThreads = otherThreads;
        std::exit(asks ? askForTheManagerAsACopy() : 0);
    }
    return child < 0 ? std::string("fork failed") : "forked " + std::to_string(waitForChild(child));
}

int spawn(int count, std::int32_t device) {
    say("ready");
    for (int i = 0; i < count; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            std::exit(ownOneSession(device, i % 2 == 0));
        }
        const std::string ended = child < 0 ? std::string("fork failed") : std::to_string(waitForChild(child));
        say("child " + std::to_string(i) + " " + ended);
    }
    return 0;
}

}  // namespace

// The leak check's switch (sanitized builds): off in a child forked while other threads ran.
extern "C" int __lsan_is_turned_off() {
    return forkedFromThreads ? 1 : 0;
}

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "spawn") {
        return spawn(std::atoi(argv[2]), std::atoi(argv[3]));
    }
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
                state.changed.wait_for(lock, qvtest::kHelperGuard, [count] { return state.closes >= count; });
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
        } else if (command == "threads") {
            say("threads " + std::to_string(qvtest::threadCount()));
        } else if (command == "locid") {
            unlockIfLocked(table);
            std::int32_t bus = 0, device = 0, function = 0;
            in >> bus >> device >> function;
            const std::int32_t id = qvkord::getDeviceIdForLocation(bus, device, function, status);
            say("id " + std::to_string(status.isError() ? status.code() : id));
        } else if (command == "fork" || command == "forkasks") {
            unlockIfLocked(table);  // a worker is forked outside any open or close
            say(forkAChildThatExits(command == "forkasks"));
        } else {
            say("?");
        }
    }
    happened(&State::exiting);
    return 0;
}
