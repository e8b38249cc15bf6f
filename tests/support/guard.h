// The bounds of waits that only guard against a hang, for the test suites and their helper
// processes. What a test waits for (a helper's answer, a process's end, a call's return, a
// condition) comes long before them even on a busy machine under the sanitizers: a test that runs
// into one has found a hang and fails, only later; none of them is a verdict on speed.
#pragma once

#include <chrono>

namespace qvtest {

// The bound of a test's wait.
constexpr int kGuardMs = 60000;
constexpr std::chrono::milliseconds kGuard{kGuardMs};

// The bound of a helper process's own wait (for a child, a close, a thread it holds back): well
// below the test's bound on the helper's answer, so that the helper still answers, with what it
// has, before the test gives up on it.
constexpr int kHelperGuardMs = 30000;
constexpr std::chrono::milliseconds kHelperGuard{kHelperGuardMs};

}  // namespace qvtest
