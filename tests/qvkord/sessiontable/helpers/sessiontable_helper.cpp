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
#include "foundation/qverr/Exception.h"
#include "qvkord/DeviceFinder.h"
#include "qvkord/SessionInformationManager.h"
#include "qvtavrelSharedSource/SessionReservation.h"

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

std::mutex stateLock;
std::condition_variable changed;
std::string closedHandles;
int closes = 0;

std::int32_t closeSession(std::uint32_t session) {
    qverr::Status status;
    qvkord::SessionInformationManager* manager = qvkord::getSessionInformationManager(status);
    if (manager != nullptr) {
        qvkord::ScopedLock table(*manager, status);
        manager->removeSession(&table, session, status);
    }
    std::lock_guard<std::mutex> lock(stateLock);
    closedHandles += (closedHandles.empty() ? "" : ",") + std::to_string(session);
    ++closes;
    changed.notify_all();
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
            std::unique_lock<std::mutex> lock(stateLock);
            changed.wait_for(lock, std::chrono::seconds(3), [count] { return closes >= count; });
            say("closed " + (closedHandles.empty() ? std::string("-") : closedHandles));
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
        } else {
            say("?");
        }
    }
    return 0;
}
