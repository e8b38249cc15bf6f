// For helper processes whose close runs on a session's listener thread while the process exits.
#pragma once

#include "qvkord/SessionInformationManager.h"

#include <chrono>
#include <thread>

namespace qvtest {

// Waits, at most 3 s, until the process's exit has begun to take the session table down, after
// which the table refuses every caller (-52003, no manager); true once it has. The singleton is
// not destroyed meanwhile: its destruction waits for the listener threads.
inline bool waitForTheSessionTableShutDown() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    do {
        qverr::Status status;
        if (qvkord::getSessionInformationManager(status) == nullptr && status.code() == -52003) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

}  // namespace qvtest
