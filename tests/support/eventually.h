// Polling for a condition, bounded, for the test suites and their helper processes.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "tests/support/guard.h"

namespace qvtest {

// Polls `condition` every few milliseconds for at most `limit` (a guard against a condition that
// never comes); reports whether it held.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = kGuard) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace qvtest
