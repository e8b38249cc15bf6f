// Children that the helper processes of the fork tests make with fork(), and their ends.
#pragma once

#include <chrono>
#include <csignal>
#include <thread>

#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace qvtest {

// Forks a child that sleeps at most 60 s, calling nothing else, and ends through _exit(0): it
// holds what it inherited for as long as a test looks, far longer than a test waits for what the
// child must not keep (the tests kill it when they are done). The child's id, or -1.
inline pid_t forkSleepingChild() {
    const pid_t child = ::fork();
    if (child == 0) {
        timespec rest{60, 0};
        while (::nanosleep(&rest, &rest) != 0) {
        }
        ::_exit(0);
    }
    return child;
}

// Waits for `child` to end, at most `limit` (then kills it): its exit status, or 128 + the signal
// that ended it (128 + 9 for one killed here).
inline int endOfChild(pid_t child, std::chrono::milliseconds limit) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace qvtest
