// A new PID namespace for a test helper, made by the helper itself.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qvtest {

// Unshares a new PID namespace (and the namespaces of `moreFlags`, for example CLONE_NEWNS), with
// a user namespace of its own too (this process's user and group mapped to themselves) where the
// system lets this process make them no other way. The next child this process forks is process
// 1 of the new namespace. Returns "" on success, else why not.
inline std::string unsharePidNamespace(int moreFlags) {
    const auto writeAtOnce = [](const char* path, const std::string& text) {
        const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
        const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0) {
            ::close(fd);
        }
        return written;
    };
    if (::unshare(CLONE_NEWPID | moreFlags) == 0) {
        return "";
    }
    if (errno != EPERM) {
        return std::string("unshare: ") + std::strerror(errno);
    }
    const std::string user = std::to_string(::getuid()), group = std::to_string(::getgid());
    if (::unshare(CLONE_NEWUSER | CLONE_NEWPID | moreFlags) != 0) {
        return std::string("unshare refused, and with CLONE_NEWUSER: ") + std::strerror(errno);
    }
    if (!writeAtOnce("/proc/self/setgroups", "deny") || !writeAtOnce("/proc/self/uid_map", user + " " + user + " 1") ||
        !writeAtOnce("/proc/self/gid_map", group + " " + group + " 1")) {
        return std::string("mapping the user into the new user namespace: ") + std::strerror(errno);
    }
    return "";
}

// Makes the rest of this program run as process 1 of a new PID namespace: "" in that process,
// else why it could not. With `ownProc`, it gets a mount namespace of its own where it mounts the
// new namespace's /proc, as a container has (the sanitizers' leak check, among others, finds its
// threads there); without, the /proc of the namespace it came from stays, whose thread ids are not
// the new namespace's. The process started stays outside, waits for the one inside and ends with
// its exit status; the one inside gets SIGKILL when the one outside ends.
inline std::string becomeProcessOneOfANewPidNamespace(bool ownProc) {
    const std::string refused = unsharePidNamespace(ownProc ? CLONE_NEWNS : 0);
    if (!refused.empty()) {
        return refused;
    }
    const pid_t first = ::fork();
    if (first < 0) {
        return std::string("fork: ") + std::strerror(errno);
    }
    if (first == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (ownProc && (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                        ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)) {
            return std::string("mounting the namespace's /proc: ") + std::strerror(errno);
        }
        return ::getpid() == 1 ? "" : "not process 1 of the new namespace";
    }
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

}  // namespace qvtest
