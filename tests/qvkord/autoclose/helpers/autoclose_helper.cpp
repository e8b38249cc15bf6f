// Helper process of the auto-close tests: a process with its own auto-close manager whose close
// function records the sessions it was asked to close and then stops their listeners, as the
// client's session close does. One command a line on its standard input, one answer a line.
//
//   setclose              set the close function                      -> "ok <code>"
//   start K | stop K      start / stop the listener of session K      -> "started|stopped <code>"
//   request PID K         ask process PID to close its session K      -> "requested <code>"
//   has K                 whether a listener record for K remains     -> "has <0|1>"
//   block | finish        close calls from now on wait for "finish" / let the waiting ones go on
//   waitclosed N          wait (at most 3 s) until N closes ended     -> "closed <keys>"
//   pid                   this process's id                           -> "<pid>"
// At the end of its input the helper destroys its manager (which stops every listener) and ends.
// Argument: the time a signaller waits for an answer, in milliseconds.
#include "qvkord/autoClose/AutoCloseManager.h"
#include "qvkord/utilities/MutexCrossProcess.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

qvkord::AutoCloseManager* manager = nullptr;
std::mutex stateLock;
std::condition_variable changed;
bool blocking = false;
std::string closedKeys;
int closes = 0;

std::int32_t closeSession(std::uint32_t session) {
    {
        std::unique_lock<std::mutex> lock(stateLock);
        changed.wait(lock, [] { return !blocking; });
    }
    qverr::Status status;
    manager->stopThread(session, status);
    std::lock_guard<std::mutex> lock(stateLock);
    closedKeys += (closedKeys.empty() ? "" : ",") + std::to_string(session);
    ++closes;
    changed.notify_all();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint32_t waitMilliseconds = argc > 1 ? static_cast<std::uint32_t>(std::stoul(argv[1])) : 1000;
    qverr::Status status;
    qvkord::MutexCrossProcess autoCloseLock("qvTavrelRemoteSessionInformationAutoCloseManagerMutex", status);
    qvkord::CrossProcessAutoCloseSharedObjectsFactory objects("qvTavrelRemoteSessionInformation", 4);
    qvkord::CrossProcessAutoCloseThreadFactory threads(objects, _getpid());
    qvkord::CrossProcessAutoCloseThreadSignallerFactory signallers(objects, waitMilliseconds);
    {
        qvkord::AutoCloseManager own(autoCloseLock, objects, threads, signallers, _getpid());
        manager = &own;
        std::string line;
        while (std::getline(std::cin, line)) {
            std::istringstream in(line);
            std::string command;
            in >> command;
            qverr::Status result;
            if (command == "setclose") {
                own.setCloseFunction(closeSession, result);
                say("ok " + std::to_string(result.code()));
            } else if (command == "start" || command == "stop") {
                std::uint32_t key = 0;
                in >> key;
                if (command == "start") {
                    own.startThread(key, result);
                } else {
                    own.stopThread(key, result);
                }
                say((command == "start" ? "started " : "stopped ") + std::to_string(result.code()));
            } else if (command == "request") {
                std::int32_t pid = 0;
                std::uint32_t key = 0;
                in >> pid >> key;
                own.requestClose(pid, key, qvkord::AutoCloseBehavior::AnyProcess, result);
                say("requested " + std::to_string(result.code()));
            } else if (command == "has") {
                std::uint32_t key = 0;
                in >> key;
                say(std::string("has ") + (own.hasListener(key) ? "1" : "0"));
            } else if (command == "block" || command == "finish") {
                std::lock_guard<std::mutex> lock(stateLock);
                blocking = command == "block";
                changed.notify_all();
                say("ok");
            } else if (command == "waitclosed") {
                int count = 0;
                in >> count;
                std::unique_lock<std::mutex> lock(stateLock);
                changed.wait_for(lock, std::chrono::seconds(3), [count] { return closes >= count; });
                say("closed " + (closedKeys.empty() ? std::string("-") : closedKeys));
            } else if (command == "pid") {
                say(std::to_string(_getpid()));
            } else {
                say("?");
            }
        }
        {
            std::lock_guard<std::mutex> lock(stateLock);
            blocking = false;
            changed.notify_all();
        }
    }
    return 0;
}
