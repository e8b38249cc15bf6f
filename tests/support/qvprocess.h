// Helper processes for multi-process tests: started with pipes to their standard input and
// output, optionally under another user, and driven line by line. They inherit the test's
// environment, so they share its platform root ("machine").
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/support/guard.h"

namespace qvtest {

// Two distinct non-root user ids (and their group ids) that tests switch helpers to.
constexpr uid_t kOtherUidA = 47101;
constexpr uid_t kOtherUidB = 47102;

// Whether the test runs as root and may start helpers under other users.
bool canSwitchUsers();
// Whether the tests run under CI (the environment variable CI is set).
bool runsUnderCi();

// First in a test that starts helpers under other users: skips it when the test does not run as
// root, except under CI, where it fails, so that CI (which runs as root) never passes it unrun.
#define QVTEST_NEEDS_OTHER_USERS()                                                                   \
    if (!::qvtest::canSwitchUsers()) {                                                               \
        if (::qvtest::runsUnderCi()) {                                                               \
            FAIL() << "needs root to run helper processes under two other users, and CI is set";     \
        }                                                                                            \
        GTEST_SKIP() << "needs root to run helper processes under two other users; skipped as non-root"; \
    }

class HelperProcess {
public:
    // Starts helper executable `name` (see helperPath) with `args`. When `uid` is not -1, the forked
    // child switches to that user (group id = uid, no supplementary groups) before exec; the child
    // does nothing else between fork and exec.
    HelperProcess(const std::string& name, const std::vector<std::string>& args, uid_t uid = static_cast<uid_t>(-1));
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    // Sends one line to the helper's standard input.
    void send(const std::string& line);
    // The next line of its standard output (without the newline); "<eof>" when it closed its
    // output, "<timeout>" when none came within `timeoutMs` (by default the guard against a hung
    // helper; a shorter time only where a test checks that no line comes).
    std::string readLine(int timeoutMs = kGuardMs);
    // send() then readLine().
    std::string ask(const std::string& line, int timeoutMs = kGuardMs);
    // Asks `line` again and again (every 10 ms) until the answer is `answer`, at most the guard in
    // all: the last answer, which is `answer` unless the bound ran out.
    std::string askUntil(const std::string& line, const std::string& answer);
    // Sends SIGKILL (when it has not been waited for yet).
    void kill();
    // Closes its input and waits for its end: the exit status, 128 + the signal that ended it, or
    // -1 when it did not end within `timeoutMs` (a guard against a hung helper, not a verdict).
    int wait(int timeoutMs = kGuardMs);
    pid_t pid() const {
        return pid_;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string pending_;
    bool waited_ = false;
    int status_ = 0;
};

}  // namespace qvtest
