// When a host of the session-manager stand-in ends: both sides of the protocol. The starter's side
// (the lock it holds for each host) is taken by the stand-in; the host's side (its watch of that
// lock and of its input) by the host executable and by the scripted host of the tests, which
// stands in for it. The stand-in takes its pidfds of hosts from here too.
//
// A host is started with its standard input one end of a socket pair whose other end its starter
// holds, and with a descriptor of a lock file of its own, whose number is its last argument: an
// anonymous file (memfd) over which the starter holds a POSIX record lock (fcntl F_SETLK, the whole
// file) through its one descriptor of that file, which is closed on exec. The host runs until
// either
//  - its input ends: the starter released it (a shutdown of the starter's end, which ends the
//    input although a child forked from the starter holds a copy of that end), or the last copy
//    of the starter's end was closed; or
//  - the starter's lock goes. The kernel drops a process's record locks on a file when the process
//    ends, however it ends (killed too); when it replaces itself with exec, which closes the
//    descriptor; and when it closes any descriptor of that file (the starter closes its one at
//    release). A child forked from the starter inherits no record lock, so its copies of the
//    descriptor keep no host alive; a child between fork and exec holds no lock either, so its
//    closes of those copies drop nothing of the starter's.
// So a host lives as long as its starter's process holds it, whatever copies of the starter's
// descriptors its forked children hold, and without any process id: a starter that is process 1
// of its PID namespace (the first process of a container started without an init) is a starter
// like any other, and an id given to another process meanwhile can mislead nothing.
//
// The lock belongs to the starter's process on purpose. The platform layer's whole-file locks
// (LockFileEx) belong to an open file and are never process-wide fcntl locks, so that copies of a
// handle behave as on Windows; a host's life must instead follow the starter's process, and an
// open file's lock (flock, or an open-file-description lock) would live on in every forked copy
// of the descriptor, and be the host's own too, whose descriptor is a copy of the same open file.
//
// The starter must hold exactly one descriptor of each lock file and never open or close another
// one of it: closing any descriptor of the file would drop the lock. The descriptor the host gets
// is made in the child that becomes the host (posix_spawn's dup2), which drops nothing of the
// starter's.
//
// A host whose starter's lock is free when it begins to watch (the starter has ended or exec'd
// already) ends at once. A host ignores SIGPIPE: a starter that ended while its host was still
// starting reads no "ready" line, and the host that writes it must still end in order, not be
// killed part-way.
#pragma once

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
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

// The lock of the protocol: a write lock over the whole file.
inline struct flock wholeFileLock() {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    whole.l_start = 0;
    whole.l_len = 0;
    return whole;
}

// The starter's side: a new lock file for one host, closed on exec, with this process's record
// lock over all of it. Its descriptor, or -1 with errno. The caller keeps it as its only
// descriptor of that file while the host runs, and closes it when it releases the host.
inline int holdLockForNewHost() {
    const int lock = ::memfd_create("qvKRSessionHost lock", MFD_CLOEXEC);
    if (lock < 0) {
        return -1;
    }
    struct flock whole = wholeFileLock();
    if (::fcntl(lock, F_SETLK, &whole) != 0) {
        const int error = errno;
        ::close(lock);
        errno = error;
        return -1;
    }
    return lock;
}

// The host's side: watches its input and its starter's lock.
//
// The lock is waited for by a thread of the watch (F_SETLKW on the host's own descriptor of the
// file), which says on a pipe that the host polls beside its input when the wait has ended. So the
// host ends as soon as the kernel wakes that thread, also after an exec, which no pidfd and no
// parent id shows: a program that opens the same device right after its exec (a restart) meets the
// old host for no longer than the host takes to end, whereas a look at the lock every so often
// (F_GETLK) would leave it serving the pipe's name until the next look. When the host ends for
// another reason (its input ended), the watch ends that wait: it sends the thread a signal of its
// own (kWakeSignal, handled by a function that does nothing, without SA_RESTART, so the wait fails
// with EINTR) until the thread has said it ended, and joins it.
class StarterWatch {
public:
    // Begins to watch the starter's lock through the descriptor named by `lock` (its decimal
    // number).
    explicit StarterWatch(const char* lock) {
        std::signal(SIGPIPE, SIG_IGN);
        char* end = nullptr;
        errno = 0;
        const long fd = lock != nullptr ? std::strtol(lock, &end, 10) : -1;
        if (lock == nullptr || *lock == '\0' || *end != '\0' || errno != 0 || fd < 0 || fd > INT_MAX) {
            return;  // unusable
        }
        struct flock whole = wholeFileLock();
        if (::fcntl(static_cast<int>(fd), F_SETLK, &whole) == 0) {
            state_ = State::starterGone;  // nobody holds the lock: the starter has let the host go
            return;
        }
        if (errno != EAGAIN && errno != EACCES) {
            return;  // unusable: no such descriptor (EBADF), or a file that takes no lock
        }
        lock_ = static_cast<int>(fd);
        if (::pipe2(ended_, O_CLOEXEC) != 0) {
            return;
        }
        struct sigaction wake {};
        wake.sa_handler = &wakeUp;
        sigemptyset(&wake.sa_mask);
        wake.sa_flags = 0;
        sigset_t wakeOnly;
        sigemptyset(&wakeOnly);
        sigaddset(&wakeOnly, kWakeSignal);
        // This thread, and every thread it starts later (the library's), leave the signal to the
        // watch's thread, which takes it whatever mask the host inherited from its starter.
        if (::sigaction(kWakeSignal, &wake, nullptr) != 0 || ::pthread_sigmask(SIG_BLOCK, &wakeOnly, nullptr) != 0 ||
            ::pthread_create(&thread_, nullptr, &waitForTheLock, this) != 0) {
            return;
        }
        threadStarted_ = true;
        state_ = State::watching;
    }
    ~StarterWatch() {
        if (threadStarted_) {
            stopping_.store(true);
            // One signal ends the wait, or makes the thread see `stopping_` before it waits again;
            // a signal that came before the thread began to wait is sent again, every 10 ms,
            // until the thread has said it ended.
            for (;;) {
                ::pthread_kill(thread_, kWakeSignal);
                pollfd said{ended_[0], POLLIN, 0};
                if (::poll(&said, 1, 10) > 0) {
                    break;
                }
            }
            ::pthread_join(thread_, nullptr);
        }
        for (int fd : ended_) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    StarterWatch(const StarterWatch&) = delete;
    StarterWatch& operator=(const StarterWatch&) = delete;

    // Whether the host is watching its starter; else the starter had let it go already
    // (starterGone()), or the argument named no descriptor of a lock file, or the watch could not
    // begin: a host that cannot see its starter end must not start.
    bool watching() const { return state_ == State::watching; }
    // Whether the starter had let the host go already when the watch began.
    bool starterGone() const { return state_ == State::starterGone; }

    // Returns when the host's standard input ends or its starter's lock goes (at once when the
    // host is not watching). What comes on the input is read and dropped.
    void waitForTheEnd() {
        while (watching()) {
            pollfd watched[2] = {{0, POLLIN, 0}, {ended_[0], POLLIN, 0}};
            const int n = ::poll(watched, 2, -1);
            if (n < 0 && errno != EINTR) {
                return;
            }
            if (n <= 0) {
                continue;
            }
            if (watched[1].revents != 0) {
                return;
            }
            if (watched[0].revents != 0) {
                char dropped[256];
                const ssize_t got = ::read(0, dropped, sizeof dropped);
                if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
                    return;
                }
            }
        }
    }

private:
    enum class State { unusable, starterGone, watching };

    static constexpr int kWakeSignal = SIGUSR2;

    static void wakeUp(int) {}

    // The watch's thread: waits until it holds the lock, which is when the starter's lock has
    // gone, or until it is stopped; then says so on the pipe and ends. A wait that fails for
    // another reason (the kernel has no lock record left) ends it too: a host that can no longer
    // watch its starter ends rather than outlive it.
    static void* waitForTheLock(void* self) {
        auto* watch = static_cast<StarterWatch*>(self);
        sigset_t wakeOnly;
        sigemptyset(&wakeOnly);
        sigaddset(&wakeOnly, kWakeSignal);
        ::pthread_sigmask(SIG_UNBLOCK, &wakeOnly, nullptr);
        struct flock whole = wholeFileLock();
        while (!watch->stopping_.load()) {
            if (::fcntl(watch->lock_, F_SETLKW, &whole) == 0 || errno != EINTR) {
                break;
            }
        }
        const char said = 1;
        while (::write(watch->ended_[1], &said, 1) < 0 && errno == EINTR) {
        }
        return nullptr;
    }

    State state_ = State::unusable;
    int lock_ = -1;
    int ended_[2] = {-1, -1};  // the thread writes one byte to [1] as it ends
    pthread_t thread_{};
    bool threadStarted_ = false;
    std::atomic<bool> stopping_{false};
};

}  // namespace qvsessionhost
