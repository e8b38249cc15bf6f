// Handles to other processes: OpenProcess, GetExitCodeProcess, and waits for a process's end.
//
// A process handle holds a pidfd, so it stays bound to the process it was opened for even when
// the id is reused later; the pidfd becomes readable when the process ends (before it is reaped).
// Where the system has no pidfds, or a system-call filter refuses them, the handle goes by the id:
// the process has ended when the id names no process or a process that has ended and is not yet
// reaped.
// Waits poll it, since its end wakes nobody in this process. The exit code is exact for a child
// of this process that is not reaped yet (read without reaping it); for any other process it
// cannot be learnt on this system and is reported as 1 (never STILL_ACTIVE).
#include "platform/win32/layer/descriptors.h"
#include "platform/win32/layer/kernel.h"
#include "platform/win32/layer/proc_state.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qvplatform {

char procState(const char* statPath) noexcept {
    int fd;
    do {
        fd = ::open(statPath, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return 0;
    }
    char text[512];
    ssize_t got;
    do {
        got = ::read(fd, text, sizeof text - 1);  // the kernel gives the whole line at once
    } while (got < 0 && errno == EINTR);
    const int readError = errno;
    ::close(fd);
    if (got <= 0) {
        errno = got < 0 ? readError : EINVAL;
        return 0;
    }
    text[got] = '\0';
    // "<id> (<name>) <state> ...": the name may hold anything, the state follows its last ')'.
    const char* nameEnd = std::strrchr(text, ')');
    if (nameEnd == nullptr || nameEnd[1] != ' ' || nameEnd[2] == '\0') {
        errno = EINVAL;
        return 0;
    }
    return nameEnd[2];
}

namespace {

constexpr DWORD kUnknownExitCode = 1;

std::atomic<bool> gUsePidfds{true};

// A pidfd of the process, or -1 with errno: ENOSYS when the system gives none (also when a
// system-call filter refuses the call, which says EPERM: the call itself checks no permission).
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    if (gUsePidfds.load()) {
        const int fd = keepDescriptor([pid] { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); });
        if (fd < 0 && errno == EPERM) {
            errno = ENOSYS;
        }
        return fd;
    }
#endif
    errno = ENOSYS;
    return -1;
}

// Without a pidfd: whether the id names no process, or one that has ended and waits to be reaped.
bool endedById(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
        return true;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const char state = procState(path);
    if (state == 0) {
        return errno == ENOENT;
    }
    return state == 'Z' || state == 'X';
}

class ProcessObject : public KernelObject {
public:
    ProcessObject(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    ~ProcessObject() override {
        closeDescriptor(pidfd_);
    }
    const char* kind() const override {
        return "process";
    }
    bool needsPolling() const override {
        return pid_ != ::getpid();
    }
    bool isSignalled(DWORD) const override {
        return ended();
    }

    // Whether the process has ended.
    bool ended() const {
        if (pid_ == ::getpid()) {
            return false;
        }
        if (pidfd_ >= 0) {
            pollfd p{pidfd_, POLLIN, 0};
            return ::poll(&p, 1, 0) > 0;
        }
        // Without pidfds (a reused id is taken for the same process, the best this can do).
        return endedById(pid_);
    }

    DWORD exitCode() {
        if (!ended()) {
            return STILL_ACTIVE;
        }
        std::lock_guard<std::mutex> guard(lock_);
        if (!exitCodeKnown_) {
            exitCode_ = kUnknownExitCode;
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid_) {
                exitCode_ = info.si_code == CLD_EXITED ? static_cast<DWORD>(info.si_status)
                                                       : 128u + static_cast<DWORD>(info.si_status);
            }
            exitCodeKnown_ = true;
        }
        return exitCode_;
    }

private:
    const pid_t pid_;
    const int pidfd_;
    std::mutex lock_;
    bool exitCodeKnown_ = false;
    DWORD exitCode_ = STILL_ACTIVE;
};

}  // namespace

namespace testhooks {
void usePidfds(bool use) {
    gUsePidfds.store(use);
}
}  // namespace testhooks

}  // namespace qvplatform

using namespace qvplatform;

int _getpid() {
    return static_cast<int>(GetCurrentProcessId());
}

HANDLE OpenProcess(DWORD, BOOL, DWORD processId) {
    const auto pid = static_cast<pid_t>(processId);
    if (pid <= 0) {
        return fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
    }
    int pidfd = -1;
    if (pid != ::getpid()) {
        pidfd = openPidfd(pid);
        if (pidfd < 0 && errno != ENOSYS) {
            // ESRCH: no such process, as Windows answers for an id that names none.
            return fail(errno == ESRCH ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED, static_cast<HANDLE>(nullptr));
        }
        if (pidfd < 0 && ::kill(pid, 0) != 0 && errno == ESRCH) {
            return fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
        }
    }
    HANDLE h = insertHandle(std::make_shared<ProcessObject>(pid, pidfd));
    ::SetLastError(ERROR_SUCCESS);
    return h;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
    if (exitCode == nullptr) {
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (isCurrentProcessPseudoHandle(process)) {
        *exitCode = STILL_ACTIVE;
        return TRUE;
    }
    auto p = lookupHandleAs<ProcessObject>(process);
    if (!p) {
        return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    *exitCode = p->exitCode();
    return TRUE;
}
