// Children that the helper processes of the fork tests make with fork(), and their ends.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace qvtest {

// Forks a child that sleeps at most `seconds` (60 unless said), calling nothing else, and ends
// through _exit(0): it holds what it inherited for as long as a test looks, far longer than a
// test waits for what the child must not keep (the tests kill it when they are done). The
// child's id, or -1.
inline pid_t forkSleepingChild(time_t seconds = 60) {
    const pid_t child = ::fork();
    if (child == 0) {
        timespec rest{seconds, 0};
        while (::nanosleep(&rest, &rest) != 0) {
        }
        ::_exit(0);
    }
    return child;
}

// In a forked child: whether its descriptor `fd` holds a lock through its open file description
// (the "lock:" lines of /proc/self/fdinfo/<fd> are the locks taken through it); true when it
// cannot tell. System calls only.
inline bool holdsLock(int fd) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    const int info = ::open(path, O_RDONLY | O_CLOEXEC);
    if (info < 0) {
        return true;
    }
    char text[4096];
    const ssize_t length = ::read(info, text, sizeof text - 1);
    ::close(info);
    if (length <= 0) {
        return true;
    }
    text[length] = '\0';
    return std::strstr(text, "lock:") != nullptr;
}

// In a forked child: its first descriptor (below 1024) of the kinds the library keeps, whatever it
// holds at the moment: a socket, or a regular file in the folders below the root whose files the
// library keeps open (`rootPrefix` is the root's real path ending in '/', `length` bytes: its named
// objects' folder ".objects/" and its lock and shared-memory files' folder "Shared Memory/kord/"
// in the machine's common application-data folder). A copy of such a file that holds no lock now
// is what the parent may lock a moment later. (Files that the system-configuration service reads
// whole hold nothing, and nobody locks them; other files of the common application-data folder are
// the applications'.) 0 for none, 250 when it cannot tell. System calls only.
inline int firstLibraryDescriptor(const char* rootPrefix, size_t length) {
    for (int fd = 0; fd < 1024; ++fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            continue;
        }
        if (S_ISSOCK(st.st_mode)) {
            return fd;
        }
        if (!S_ISREG(st.st_mode)) {
            continue;
        }
        char link[40];
        char target[PATH_MAX];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t got = ::readlink(link, target, sizeof target - 1);
        if (got < 0) {
            return 250;
        }
        target[got] = '\0';
        if (static_cast<size_t>(got) > length && std::memcmp(target, rootPrefix, length) == 0 &&
            (std::strncmp(target + length, ".objects/", 9) == 0 ||
             std::strncmp(target + length, "ProgramData/Shared Memory/kord/", 31) == 0)) {
            return fd;
        }
    }
    return 0;
}

// A descriptor of the application's own and the file it stood for when it was opened: in a forked
// child, still() says whether the descriptor still stands for that file. System calls only.
struct OwnFile {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;

    bool open(const char* path, int flags) {
        fd = ::open(path, flags | O_CLOEXEC, 0600);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            return false;
        }
        device = st.st_dev;
        inode = st.st_ino;
        return true;
    }
    bool still() const {
        struct stat st {};
        return ::fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode;
    }
};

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

// What a forked child said on the read end of a pipe until it closed its end, and how it ended
// (its exit status, or 128 + the signal that ended it, 128 + 9 for one killed here).
struct ChildEnd {
    std::string said;
    int status;
};

// Reads what `child` says on the read end `verdict` of a pipe (which this closes) and waits for
// its end, at most `limit` in all (a guard: then it is killed).
inline ChildEnd hearChild(pid_t child, int verdict, std::chrono::milliseconds limit) {
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{verdict, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char buffer[512];
        const ssize_t n = ::read(verdict, buffer, sizeof buffer);
        if (n <= 0) {
            break;  // the child's end
        }
        said.append(buffer, static_cast<size_t>(n));
    }
    ::close(verdict);
    const int status = endOfChild(
        child, std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          deadline - std::chrono::steady_clock::now())));
    return ChildEnd{said, status};
}

// The verdict of a child heard with hearChild: "" when it ended by itself with status 0 and said
// nothing, else what it said or how it ended.
inline std::string verdictOfChild(pid_t child, int verdict, std::chrono::milliseconds limit) {
    const ChildEnd end = hearChild(child, verdict, limit);
    const std::string said = end.said.empty() ? std::string() : " (" + end.said + ")";
    if (end.status == 128 + SIGKILL) {
        return "killed after " + std::to_string(limit.count()) + " ms" + said;
    }
    if (end.status > 128) {
        return "ended by signal " + std::to_string(end.status - 128) + said;
    }
    if (end.status != 0) {
        return "exit status " + std::to_string(end.status) + said;
    }
    return end.said;
}

// A child forked by forkCheckingChild: its id and the read end of the pipe it writes its verdict
// to (-1 and -1 when it could not be made).
struct CheckingChild {
    pid_t pid;
    int verdict;
};

// Forks a child that runs `check` (which writes the first wrong result it finds into its buffer,
// or nothing) and ends through exit(), as a user's worker ends: its exit handlers and destructors
// run. `bare`: the child is made by the fork system call itself, which runs no fork handlers (the
// C library's state in it is not made fit for use, so it ends through _exit()). Hear it with
// verdictOfChild.
inline CheckingChild forkCheckingChild(const std::function<void(char*, size_t)>& check, bool bare = false) {
    int verdict[2];
    if (::pipe(verdict) != 0) {
        return CheckingChild{-1, -1};
    }
    const pid_t child = bare ? static_cast<pid_t>(::syscall(SYS_fork)) : ::fork();
    if (child == 0) {
        ::close(verdict[0]);
        char wrong[512] = "";
        check(wrong, sizeof wrong);
        if (wrong[0] != '\0') {
            ssize_t written = ::write(verdict[1], wrong, std::strlen(wrong));
            (void)written;
        }
        if (bare) {
            ::_exit(0);
        }
        std::exit(0);
    }
    ::close(verdict[1]);
    if (child < 0) {
        ::close(verdict[0]);
        return CheckingChild{-1, -1};
    }
    return CheckingChild{child, verdict[0]};
}

// The verdict (see verdictOfChild) of a child forked by forkCheckingChild, waited for at most
// `limit`.
inline std::string verdictOfChild(const CheckingChild& child, std::chrono::milliseconds limit) {
    return child.pid < 0 ? "fork failed" : verdictOfChild(child.pid, child.verdict, limit);
}

// forkCheckingChild, and the child's verdict, waited for at most `limit`.
inline std::string verdictOfForkedChild(const std::function<void(char*, size_t)>& check,
                                        std::chrono::milliseconds limit, bool bare = false) {
    return verdictOfChild(forkCheckingChild(check, bare), limit);
}

}  // namespace qvtest
