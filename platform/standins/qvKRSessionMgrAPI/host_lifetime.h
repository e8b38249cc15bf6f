// The host's side of the session-manager stand-in's protocol: when a host ends. Shared by the
// host executable and by the scripted host of the tests, which stands in for it; the stand-in
// itself takes its pidfds of hosts from here too.
//
// A host is started with its starter's process id as its last argument, and its standard input
// is one end of a socket pair whose other end its starter holds. It runs until either
//  - its input ends: the starter released it (a shutdown of the starter's end, which ends the
//    input although a child forked from the starter holds a copy of that end), or the last copy
//    of the starter's end was closed; or
//  - its starter's process ends, however it ends (killed too), while a child forked from it may
//    still hold the starter's end: watched through a pidfd of the starter, or, where the system
//    gives no pidfds (or a system-call filter refuses them), by looking every 100 ms whether
//    getppid() is still the starter.
// A host whose starter is gone already when it begins to watch it ends at once.
//
// A host ignores SIGPIPE: a starter that ended while its host was still starting reads no
// "ready" line, and the host that writes it must still end in order, not be killed part-way.
#pragma once

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qvsessionhost {

// A pidfd of `pid` (closed on exec), or -1 with errno: ESRCH when there is no such process; any
// other failure (ENOSYS where the system gives no pidfds, EPERM from a system-call filter) means
// the process must be watched some other way.
inline int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

class StarterWatch {
public:
    // Begins to watch the starter named by `starter` (its decimal process id); an argument that
    // names no process counts as a starter that is gone.
    explicit StarterWatch(const char* starter) {
        std::signal(SIGPIPE, SIG_IGN);
        char* end = nullptr;
        const long pid = starter != nullptr ? std::strtol(starter, &end, 10) : 0;
        if (starter == nullptr || *starter == '\0' || *end != '\0' || pid <= 1 || pid > INT_MAX) {
            return;
        }
        starter_ = static_cast<pid_t>(pid);
        pidfd_ = openPidfd(starter_);
        if (pidfd_ < 0 && errno == ESRCH) {
            starter_ = 0;  // no such process: gone
            return;
        }
        // The id names the starter only while it is this process's parent: had the starter ended
        // before the pidfd was opened, the id may have been given to another process since.
        if (::getppid() != starter_) {
            starter_ = 0;
        }
    }
    ~StarterWatch() {
        if (pidfd_ >= 0) {
            ::close(pidfd_);
        }
    }
    StarterWatch(const StarterWatch&) = delete;
    StarterWatch& operator=(const StarterWatch&) = delete;

    // Whether the starter was gone when the watch began.
    bool starterGone() const { return starter_ == 0; }

    // Returns when the host's standard input ends or its starter ends (at once when the starter
    // was gone already). What comes on the input is read and dropped.
    void waitForTheEnd() {
        if (starterGone()) {
            return;
        }
        for (;;) {
            pollfd watched[2] = {{0, POLLIN, 0}, {pidfd_, POLLIN, 0}};
            const int n = ::poll(watched, pidfd_ >= 0 ? 2 : 1, pidfd_ >= 0 ? -1 : kParentLookMs);
            if (n < 0 && errno != EINTR) {
                return;
            }
            if (pidfd_ >= 0 ? watched[1].revents != 0 : ::getppid() != starter_) {
                return;
            }
            if (n > 0 && watched[0].revents != 0) {
                char dropped[256];
                const ssize_t got = ::read(0, dropped, sizeof dropped);
                if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
                    return;
                }
            }
        }
    }

private:
    static constexpr int kParentLookMs = 100;

    pid_t starter_ = 0;
    int pidfd_ = -1;
};

}  // namespace qvsessionhost
