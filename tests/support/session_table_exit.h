// For helper processes whose close runs on a session's listener thread while the process exits.
#pragma once

#include "qvkord/SessionInformationManager.h"
#include "tests/support/eventually.h"

namespace qvtest {

// Waits, at most a helper's guard, until the process's exit has begun to take the session table
// down, after which the table refuses every caller (-52003, no manager); true once it has. The
// singleton is not destroyed meanwhile: its destruction waits for the listener threads.
inline bool waitForTheSessionTableShutDown() {
    return eventually(
        [] {
            qverr::Status status;
            return qvkord::getSessionInformationManager(status) == nullptr && status.code() == -52003;
        },
        kHelperGuard);
}

}  // namespace qvtest
