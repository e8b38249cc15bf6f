/*
 * Starts a helper executable with its standard output sent into a pipe, then lets the test read
 * that output line by line, kill the process and reap it. The constructor forks and execs;
 * readLine keeps bytes from the pipe in buffer_ and hands out one line per call; wait polls
 * waitpid and stores the outcome in reaped_ and status_, so later calls return it again. The
 * destructor kills and reaps a process not yet reaped, then closes the pipe.
 */
#include "tests/support/child_process.h"
#include "tests/support/qvtest.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qvtest {

ChildProcess::ChildProcess(const std::string& name, const std::vector<std::string>& args) {
    const std::string path = helperPath(name);
    std::vector<std::string> all;
    all.push_back(path);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of `all`, which stay alive until execv runs in the child.
    for (std::string& a : all) {
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    int fds[2];
    // Both ends close on exec; the dup2 copy onto standard output does not carry that flag, so the
    // helper keeps only its standard output.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    // A failed execv ends the child with 127, which wait then reports.
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::dup2(fds[1], STDOUT_FILENO);
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent's write end is closed first, so read sees end of output once the helper's copies
    // are gone.
    out_ = fds[0];
}

ChildProcess::~ChildProcess() {
    if (!reaped_) {
        kill();
        wait();
    }
    if (out_ >= 0) {
        ::close(out_);
    }
}

std::string ChildProcess::readLine(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // A chunk may hold several lines, so buffered lines are returned before anything new is
        // read.
        const size_t nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::string();
        }
        pollfd p{out_, POLLIN, 0};
        // A timeout or an interrupted poll loops back; the deadline check ends the wait.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char chunk[256];
        const ssize_t n = ::read(out_, chunk, sizeof chunk);
        // Zero means end of output; a partial last line stays in buffer_ and the call returns
        // empty, as on a timeout.
        if (n <= 0) {
            return std::string();
        }
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

void ChildProcess::kill() {
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
    }
}

int ChildProcess::wait(int timeoutMs) {
    if (reaped_) {
        return status_;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            // For example, an exit with 3 gives 3, and SIGKILL gives 128 + 9 = 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        // An interrupted call is retried; any other error gives -1 and leaves the process
        // unreaped.
        if (r < 0 && errno != EINTR) {
            return -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace qvtest
