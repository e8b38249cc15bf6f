// Stand-in of the session-manager library: opens a driver session in a host process of its own
// and releases it again.
//
// Initialise starts the host executable installed beside this library (qvKRSessionHost) with the
// resource name, the channels, the option string and the number of the host's descriptor of its
// lock file; the host opens the simulated driver through the platform layer, serves the session
// with qvTavrelRemote_AllocateServer and writes one line, "ready" or "fail <code>". The host's
// standard input is one end of a socket pair whose other end this library keeps, and this process
// holds a record lock over the host's lock file (host_lifetime.h). Release shuts that socket down
// for writing and closes it and the lock file, after which the host sees its input end, frees the
// server, closes the session and exits; a host also ends so when this process ends or replaces
// itself with exec, which drops the lock.
//
// The status argument is the caller's status record, whose first field is its 32-bit code; the
// stand-in offers its code by the record's merge rule and leaves the elaboration alone.
//
// No host's life, and no wait of this library, depends on who holds copies of a descriptor: the
// shutdown acts on the socket, not on one descriptor of it, so it ends the host's input although
// a child forked (without exec) from the starter holds a copy of the starter's end; the lock
// belongs to this process, not to a descriptor, so it goes when this process ends or execs
// although such a child holds copies of the lock file's descriptor; and the wait for the host's
// ready line watches the host's process (a pidfd) beside its output, so that a host that dies
// before its line is seen at once although a child forked meanwhile holds the output's write end.
// So a forked child's copies of this library's descriptors cost nothing, and the library needs no
// fork handler and no record of its descriptors: it never closes a descriptor in a child, where
// the number may be the application's by then. It holds exactly one descriptor of each lock file
// and never opens another, since closing any descriptor of the file would drop the lock. Nothing
// is ever written to a host, so no SIGPIPE can come of it.
#include "platform/standins/qvKRSessionMgrAPI/qvsim_qvKRSessionMgrAPI.h"
#include "platform/standins/qvKRSessionMgrAPI/host_lifetime.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>

extern char** environ;

namespace {

constexpr int32_t kStartFailed = static_cast<int32_t>(0xBFFA9140u);    // the host did not start
constexpr int32_t kReleaseFailed = static_cast<int32_t>(0xBFFA9141u);  // no such session

struct Host {
    pid_t pid;
    int input;  // this process's end of the socket pair that is the host's standard input
    int lock;   // this process's one descriptor of the host's lock file, which it holds locked
};

// The host's descriptor of its lock file: 3, or 4 where this process's own is 3 (a dup2 of a
// descriptor onto itself changes nothing in the kernel, and not every C library then clears the
// close-on-exec flag, which would close it in the host).
int hostLockDescriptor(int lock) {
    return lock == 3 ? 4 : 3;
}

using Hosts = std::map<std::string, Host>;

// The hosts started and not yet released. Built in place and never destroyed: a release may
// still run on another thread while the process exits (a close that a session's listener runs),
// as the real library's sessions outlive every thread of the process. It holds memory only while
// hosts run, so an unload after the last release leaves nothing behind.
Hosts& hosts() {
    alignas(Hosts) static unsigned char storage[sizeof(Hosts)];
    static Hosts* const table = new (storage) Hosts();
    return *table;
}

std::mutex gMutex;
Hosts& gHosts = hosts();
std::string gLastArguments;
int32_t gForcedFailure = 0;
int32_t gReadyTimeoutMs = -1;
int32_t gStartDelayMs = 0;
void (*gAfterHostStart)(void) = nullptr;

void offer(void* status, int32_t code) {
    auto* held = static_cast<int32_t*>(status);
    if (held != nullptr && ((*held == 0 && code != 0) || (*held > 0 && code < 0))) {
        *held = code;
    }
}

std::string hostPath() {
    Dl_info info{};
    dladdr(reinterpret_cast<void*>(&offer), &info);
    std::string self = info.dli_fname != nullptr ? info.dli_fname : "";
    const size_t slash = self.rfind('/');
    return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/qvKRSessionHost";
}

// How the hosts this process ended finished, oldest first ("exit <status>" or "signal <number>"),
// the last kHostEndsKept of them. Plain storage, no heap and no destructor: a release may run on
// another thread while the process exits, and an unload leaves nothing behind.
constexpr size_t kHostEndsKept = 64;
struct HostEnds {
    char text[kHostEndsKept][24];
    size_t first;
    size_t count;
};
HostEnds gHostEnds;

// `waitStatus` is the host's status, or nullptr for a host that another part of the application
// reaped (its own wait, or SIGCHLD ignored), whose end this process cannot know.
void recordHostEnd(const int* waitStatus) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gHostEnds.count == kHostEndsKept) {
        gHostEnds.first = (gHostEnds.first + 1) % kHostEndsKept;
        --gHostEnds.count;
    }
    char* text = gHostEnds.text[(gHostEnds.first + gHostEnds.count++) % kHostEndsKept];
    if (waitStatus == nullptr) {
        std::snprintf(text, sizeof gHostEnds.text[0], "reaped elsewhere");
    } else if (WIFSIGNALED(*waitStatus)) {
        std::snprintf(text, sizeof gHostEnds.text[0], "signal %d", WTERMSIG(*waitStatus));
    } else {
        std::snprintf(text, sizeof gHostEnds.text[0], "exit %d", WEXITSTATUS(*waitStatus));
    }
}

// Ends the host: its input ends and its lock goes, and it frees its server, closes its session and
// exits; one that has not exited within 10 s (a host that hangs, not one slowed down by a loaded
// machine) is killed. The shutdown ends the input for every copy of this end, a forked child's
// too; the close of the lock file's one descriptor drops this process's lock. `output`,
// the read end of the host's output when the host has not reported yet, is kept open until the
// host has exited, so that a host still starting writes its line to a reader and then ends in
// order. A host that is no child of this process any more was reaped by another part of the
// application: it has ended, and its id may be another process's already, which is never killed.
void endHost(const Host& host, int output = -1) {
    ::shutdown(host.input, SHUT_WR);
    ::close(host.input);
    ::close(host.lock);
    int waitStatus = 0;
    bool ended = false;
    bool reapedElsewhere = false;
    for (int i = 0; i < 1000 && !ended; ++i) {
        const pid_t waited = ::waitpid(host.pid, &waitStatus, WNOHANG);
        reapedElsewhere = waited < 0 && errno == ECHILD;
        ended = waited == host.pid || reapedElsewhere;
        if (!ended) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (!ended) {
        ::kill(host.pid, SIGKILL);
        reapedElsewhere = ::waitpid(host.pid, &waitStatus, 0) != host.pid;
    }
    recordHostEnd(reapedElsewhere ? nullptr : &waitStatus);
    if (output >= 0) {
        ::close(output);
    }
}

// Whether the host, a child of this process, has ended; it stays unreaped. One that is no child
// any more (reaped by another part of the application) has ended too.
bool hasEnded(pid_t host) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(host), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return errno == ECHILD;
    }
    return info.si_pid == host;
}

// The first line the host writes on `output` (without its newline); "" when none came by
// `deadline`, or the host closed its output or ended before a whole line. The host's process is
// watched beside its output (its pidfd, or where there is none, a look every 100 ms): a host that
// dies before its line is seen at once, although a child forked from this process in the
// meantime holds a copy of the output's write end, which keeps the output from ending. What the
// host wrote before it ended is still read.
std::string readyLine(pid_t host, int output, std::chrono::steady_clock::time_point deadline) {
    constexpr long kLookMs = 100;
    const int pidfd = qvsessionhost::openPidfd(host);
    std::string line;
    bool ended = false;  // the host has ended: what it wrote is in the pipe already
    for (;;) {
        const long left = ended ? 0
                                : static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        deadline - std::chrono::steady_clock::now())
                                                        .count());
        if (!ended && left <= 0) {
            line.clear();
            break;
        }
        const bool watchHost = !ended && pidfd >= 0;
        pollfd watched[2] = {{output, POLLIN, 0}, {pidfd, POLLIN, 0}};
        const int n = ::poll(watched, watchHost ? 2 : 1,
                             static_cast<int>(pidfd >= 0 || ended ? left : std::min(left, kLookMs)));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            line.clear();
            break;
        }
        if (watched[0].revents != 0) {
            char c = 0;
            const ssize_t got = ::read(output, &c, 1);
            if (got == 1 && c == '\n') {
                break;
            }
            if (got == 1) {
                line += c;
                continue;
            }
            if (got < 0 && errno == EINTR) {
                continue;
            }
            line.clear();  // the output ended, or cannot be read
            break;
        }
        if (ended) {
            line.clear();  // the host ended without a whole line
            break;
        }
        ended = watchHost ? watched[1].revents != 0 : hasEnded(host);
    }
    if (pidfd >= 0) {
        ::close(pidfd);
    }
    return line;
}

// The code of a "fail <code>" line: negative, else kStartFailed.
int32_t failureCode(const std::string& line) {
    if (line.rfind("fail ", 0) != 0) {
        return kStartFailed;
    }
    char* end = nullptr;
    errno = 0;
    const long long code = std::strtoll(line.c_str() + 5, &end, 10);
    return errno == 0 && end != line.c_str() + 5 && *end == '\0' && code < 0 && code >= INT32_MIN
               ? static_cast<int32_t>(code)
               : kStartFailed;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void qvKRSessionMgrAPI_InitializeSessionOutOfProcess(
    const char* sessionName, const char* driverName, const char* resourceName, bool reset, bool idQuery,
    const char* optionString, const char* channelList, int32_t timeoutMs, int32_t* session, void* status) {
    const std::string name = sessionName != nullptr ? sessionName : "";
    int32_t readyTimeout = timeoutMs;
    int32_t startDelay = 0;
    void (*afterStart)(void) = nullptr;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gLastArguments = name + " " + (driverName ? driverName : "") + " " + (resourceName ? resourceName : "") + " " +
                         std::to_string(reset) + std::to_string(idQuery) + " [" + (optionString ? optionString : "") +
                         "] [" + (channelList ? channelList : "") + "] " + std::to_string(timeoutMs);
        if (gForcedFailure != 0) {
            offer(status, gForcedFailure);
            gForcedFailure = 0;
            return;
        }
        if (gReadyTimeoutMs >= 0) {
            readyTimeout = gReadyTimeoutMs;
        }
        startDelay = gStartDelayMs;
        afterStart = gAfterHostStart;
    }
    // input[0] becomes the host's standard input, output[1] its standard output; this process
    // keeps input[1] and output[0], and its lock file (its only descriptor of it, locked), of
    // which the host gets a descriptor of its own.
    int input[2], output[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) {
        offer(status, kStartFailed);
        return;
    }
    if (::pipe2(output, O_CLOEXEC) != 0) {
        ::close(input[0]);
        ::close(input[1]);
        offer(status, kStartFailed);
        return;
    }
    const int lockFile = qvsessionhost::holdLockForNewHost();
    if (lockFile < 0) {
        for (int fd : {input[0], input[1], output[0], output[1]}) {
            ::close(fd);
        }
        offer(status, kStartFailed);
        return;
    }
    const int lockInHost = hostLockDescriptor(lockFile);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    // Last: where input[0] or output[1] has the number the lock file takes in the host, it is in
    // place already.
    posix_spawn_file_actions_adddup2(&actions, lockFile, lockInHost);
    const std::string path = hostPath();
    std::string resource = resourceName ? resourceName : "", channels = channelList ? channelList : "",
                options = optionString ? optionString : "", lockNumber = std::to_string(lockInHost);
    char* argv[] = {const_cast<char*>(path.c_str()), &resource[0], &channels[0], &options[0], &lockNumber[0], nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned == 0 && afterStart != nullptr) {
        afterStart();
    }
    ::close(input[0]);
    ::close(output[1]);
    if (spawned != 0) {
        ::close(input[1]);
        ::close(output[0]);
        ::close(lockFile);
        offer(status, kStartFailed);
        return;
    }
    const Host host{pid, input[1], lockFile};
    // A host that is slow to start: it runs, but its starter learns that it is ready only later.
    if (startDelay > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(startDelay));
    }
    const std::string line =
        readyLine(pid, output[0], std::chrono::steady_clock::now() + std::chrono::milliseconds(readyTimeout));
    if (line != "ready") {
        endHost(host, output[0]);
        offer(status, failureCode(line));
        return;
    }
    ::close(output[0]);
    if (session != nullptr) {
        *session = static_cast<int32_t>(pid);
    }
    std::lock_guard<std::mutex> lock(gMutex);
    gHosts[name] = host;
}

extern "C" __attribute__((visibility("default"))) void qvKRSessionMgrAPI_ReleaseSessionOutOfProcess(
    const char* sessionName, int32_t, void* status) {
    Host host{};
    {
        std::lock_guard<std::mutex> lock(gMutex);
        const auto it = gHosts.find(sessionName != nullptr ? sessionName : "");
        if (it == gHosts.end()) {
            offer(status, kReleaseFailed);
            return;
        }
        host = it->second;
        gHosts.erase(it);
    }
    endHost(host);
}

QVSIM_API int32_t qvsim_lastInitializeArguments(char* buffer, int32_t size) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (buffer != nullptr && size > 0) {
        std::snprintf(buffer, static_cast<size_t>(size), "%s", gLastArguments.c_str());
    }
    return static_cast<int32_t>(gLastArguments.size());
}

QVSIM_API void qvsim_forceInitializeFailure(int32_t code) {
    std::lock_guard<std::mutex> lock(gMutex);
    gForcedFailure = code;
}

QVSIM_API int32_t qvsim_runningHosts(void) {
    std::lock_guard<std::mutex> lock(gMutex);
    int32_t running = 0;
    for (const auto& h : gHosts) {
        running += ::kill(h.second.pid, 0) == 0;
    }
    return running;
}

QVSIM_API int32_t qvsim_hostProcessIds(int32_t* pids, int32_t capacity) {
    std::lock_guard<std::mutex> lock(gMutex);
    int32_t n = 0;
    for (const auto& h : gHosts) {
        if (pids != nullptr && n < capacity) {
            pids[n] = static_cast<int32_t>(h.second.pid);
        }
        ++n;
    }
    return n;
}

QVSIM_API void qvsim_setReadyTimeout(int32_t milliseconds) {
    std::lock_guard<std::mutex> lock(gMutex);
    gReadyTimeoutMs = milliseconds;
}

QVSIM_API void qvsim_setStartDelay(int32_t milliseconds) {
    std::lock_guard<std::mutex> lock(gMutex);
    gStartDelayMs = milliseconds;
}

QVSIM_API void qvsim_setAfterHostStart(void (*hook)(void)) {
    std::lock_guard<std::mutex> lock(gMutex);
    gAfterHostStart = hook;
}

QVSIM_API int32_t qvsim_endedHosts(char* buffer, int32_t size) {
    std::lock_guard<std::mutex> lock(gMutex);
    std::string ends;
    for (size_t i = 0; i < gHostEnds.count; ++i) {
        ends += std::string(gHostEnds.text[(gHostEnds.first + i) % kHostEndsKept]) + "\n";
    }
    if (buffer != nullptr && size > 0) {
        std::snprintf(buffer, static_cast<size_t>(size), "%s", ends.c_str());
    }
    return static_cast<int32_t>(ends.size());
}

QVSIM_API void qvsim_resetControls(void) {
    std::lock_guard<std::mutex> lock(gMutex);
    gHostEnds.first = 0;
    gHostEnds.count = 0;
    gLastArguments.clear();
    gForcedFailure = 0;
    gReadyTimeoutMs = -1;
    gStartDelayMs = 0;
    gAfterHostStart = nullptr;
}
