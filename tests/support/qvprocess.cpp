/*
 * Starts helper executables as child processes joined to the test by two pipes, and drives them
 * line by line. The constructor resolves the helper's path, forks, points the child's standard
 * input and output at the pipes, optionally switches it to another user, and execs. For another
 * user it first copies the helper into a folder under /tmp that any user can enter. send writes to
 * the child's input. readLine buffers the child's output in pending_ and hands it back one line at
 * a time, each call bounded by a deadline. wait closes the input first, then polls for the child's
 * end and caches the status in waited_ and status_, so later calls and the destructor reuse it.
 */
#include "tests/support/qvprocess.h"
#include "tests/support/qvtest.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <fstream>
#include <stdexcept>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qvtest {

// Only an effective uid of 0 counts, since the child needs setgroups, setgid and setuid to
// succeed.
bool canSwitchUsers() {
    return ::geteuid() == 0;
}

// Set but empty also counts, because getenv then returns a non-null pointer.
bool runsUnderCi() {
    return std::getenv("CI") != nullptr;
}

namespace {

// A copy of the helper that any user can execute: the build folder may sit below a folder that
// other users cannot enter.
// The folder of the copies, removed when the test process ends.
struct CopyFolder {
    // Empty until reachableCopy makes the folder; while it is empty the destructor skips rmdir.
    std::string path;
    // Every copy attempted, unlinked before the folder, so rmdir meets an empty folder.
    std::vector<std::string> files;
    ~CopyFolder() {
        for (const std::string& f : files) {
            ::unlink(f.c_str());
        }
        if (!path.empty()) {
            ::rmdir(path.c_str());
        }
    }
};

std::string reachableCopy(const std::string& path) {
    // A function-local static, so there is one folder per test process, removed when the process
    // exits.
    static CopyFolder copies;
    std::string& folder = copies.path;
    if (folder.empty()) {
        char tmpl[] = "/tmp/qvhelpers.XXXXXX";
        // mkdtemp creates the folder with mode 0700; chmod to 0755 lets the switched user enter
        // it.
        if (::mkdtemp(tmpl) == nullptr || ::chmod(tmpl, 0755) != 0) {
            throw std::runtime_error("cannot make a folder for helper copies");
        }
        folder = tmpl;
    }
    // Keeps only the file name: "/b/helpers/echo" becomes "<folder>/echo".
    const std::string copy = folder + path.substr(path.rfind('/'));
    // A copy that is already executable is reused by later helpers of the same name.
    if (::access(copy.c_str(), X_OK) != 0) {
        std::ifstream in(path, std::ios::binary);
        std::ofstream out(copy, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
        out.close();
        // Recorded before the check, so that even a failed copy is unlinked at exit.
        copies.files.push_back(copy);
        // An explicit chmod, since ofstream creates the file with the umask applied, which may
        // leave it unusable by other users.
        if (!in || !out || ::chmod(copy.c_str(), 0755) != 0) {
            throw std::runtime_error("cannot copy helper " + path);
        }
    }
    return copy;
}

}  // namespace

HelperProcess::HelperProcess(const std::string& name, const std::vector<std::string>& args, uid_t uid) {
    // uid -1 means no switch: the build's own helper is then used in place.
    const std::string path = uid == static_cast<uid_t>(-1) ? helperPath(name) : reachableCopy(helperPath(name));
    std::vector<std::string> argvStore;
    argvStore.push_back(path);
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // &a[0] gives the writable char* that execv wants. argvStore stays alive in the child until
    // exec.
    for (std::string& a : argvStore) {
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    int toChild[2];
    int fromChild[2];
    // O_CLOEXEC keeps these pipe ends out of later helpers, where an inherited write end would
    // hide end of file. dup2 clears the flag on descriptors 0 and 1, so the helper keeps those.
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        // Only async-signal-safe calls until exec.
        ::dup2(toChild[0], 0);
        ::dup2(fromChild[1], 1);
        if (uid != static_cast<uid_t>(-1)) {
            // Groups come before setuid, because after dropping root the group calls would fail.
            // Exit 126 here tells a failed switch apart from a failed exec (127) in wait's result.
            if (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(uid)) != 0 || ::setuid(uid) != 0) {
                ::_exit(126);
            }
        }
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // The parent keeps only the write end of the child's input and the read end of its output.
    in_ = toChild[1];
    out_ = fromChild[0];
}

HelperProcess::~HelperProcess() {
    // Kills before waiting, so a helper that ignores the end of its input cannot hold the
    // destructor up for the whole guard.
    if (!waited_ && pid_ > 0) {
        kill();
        wait();
    }
    if (out_ >= 0) {
        ::close(out_);
    }
}

void HelperProcess::send(const std::string& line) {
    const std::string data = line + "\n";
    size_t done = 0;
    while (done < data.size()) {
        // write may be partial, so the loop resumes at `done`. Any failure other than EINTR drops
        // the rest of the line without reporting it.
        const ssize_t n = ::write(in_, data.data() + done, data.size() - done);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// Example: with pending_ "ok\nre", the call returns "ok" and keeps "re" until more bytes bring its
// newline.
std::string HelperProcess::readLine(int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so several partial reads share one timeout and do not each get a
    // fresh one.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return "<timeout>";
        }
        pollfd pfd{out_, POLLIN, 0};
        const int r = ::poll(&pfd, 1, static_cast<int>(left));
        // An interrupted poll retries with the time still left.
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return "<timeout>";
        }
        char buf[512];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        // Zero bytes means the child closed its output. A partial line still in pending_ is then
        // never returned.
        if (n <= 0) {
            return "<eof>";
        }
        pending_.append(buf, static_cast<size_t>(n));
    }
}

std::string HelperProcess::ask(const std::string& line, int timeoutMs) {
    send(line);
    return readLine(timeoutMs);
}

std::string HelperProcess::askUntil(const std::string& line, const std::string& answer) {
    // Example: askUntil("state", "ready") asks about every 10 ms and stops at the first "ready" or
    // once kGuard has passed.
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    std::string last = ask(line);
    while (last != answer && std::chrono::steady_clock::now() < deadline) {
        ::usleep(10000);
        last = ask(line);
    }
    return last;
}

void HelperProcess::kill() {
    // Checked so that an already reaped pid, which may have been reused, is not signalled.
    if (!waited_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
    }
}

int HelperProcess::wait(int timeoutMs) {
    if (waited_) {
        return status_;
    }
    // Closing the input first lets a helper that reads until end of input finish on its own.
    if (in_ >= 0) {
        ::close(in_);
        in_ = -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        // WNOHANG lets the loop enforce its own deadline, polling every 2 ms.
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            waited_ = true;
            // Example: exit(3) gives 3. Death by SIGKILL (signal 9) gives 128 + 9 = 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        // On -1, waited_ stays false, so a later wait or the destructor tries again.
        if ((r < 0 && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        ::usleep(2000);
    }
}

}  // namespace qvtest
