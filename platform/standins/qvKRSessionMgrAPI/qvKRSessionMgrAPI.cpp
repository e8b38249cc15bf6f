// Stand-in of the session-manager library: opens a driver session in a host process of its own
// and releases it again.
//
// Initialise starts the host executable installed beside this library (qvKRSessionHost) with the
// resource name, the channels and the option string; the host opens the simulated driver through
// the platform layer, serves the session with qvTavrelRemote_AllocateServer and writes one line,
// "ready" or "fail <code>". Release closes the host's standard input, after which it frees the
// server, closes the session and exits; a host whose starter ended sees the same end of input.
//
// The status argument is the caller's status record, whose first field is its 32-bit code; the
// stand-in offers its code by the record's merge rule and leaves the elaboration alone.
//
// The ends of the pipes to and from a host carry the host's lifetime: the host runs until every
// copy of the write end of its input is closed, and its starter sees the host end only when every
// copy of the write end of its output is. A child forked (without exec) from the starter would
// keep its copies for as long as it lives, after the starter has ended or released the host. So,
// as the platform layer does with its own descriptors, the stand-in records every such end from
// the call that makes it to its close, and a forked child closes its copies of them in the fork
// itself (the child handler of pthread_atfork). Making and recording are one step for fork(), and
// so are closing and forgetting: the prepare handler takes the records' lock. The lock is
// recursive, so that a fork handler of the application that runs on the forking thread while the
// lock is held (one registered before this library was loaded) may still start or release a
// host.
#include "platform/standins/qvKRSessionMgrAPI/qvsim_qvKRSessionMgrAPI.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// --- The descriptors of the pipes to and from the hosts, and fork() ---------------------------

// One bit per descriptor number; under `lock`. Built in place and never destroyed: a release may
// still run on another thread while the process exits.
struct PipeEnds {
    std::recursive_mutex lock;
    std::vector<uint64_t> bits;

    // Records `fd`; false when the record cannot be made (no memory).
    bool keep(int fd) {
        const size_t word = static_cast<size_t>(fd) / 64;
        if (word >= bits.size()) {
            try {
                bits.resize(word + 1, 0);
            } catch (const std::bad_alloc&) {
                return false;
            }
        }
        bits[word] |= uint64_t{1} << (fd % 64);
        return true;
    }
    void forget(int fd) {
        const size_t word = static_cast<size_t>(fd) / 64;
        if (word < bits.size()) {
            bits[word] &= ~(uint64_t{1} << (fd % 64));
        }
    }
};

PipeEnds& pipeEnds() {
    alignas(PipeEnds) static unsigned char storage[sizeof(PipeEnds)];
    static PipeEnds* const ends = new (storage) PipeEnds();
    return *ends;
}

// Makes a pipe whose two ends are recorded (closed on exec too), as one step for fork(); false
// when it cannot be made.
bool makeRecordedPipe(int (&ends)[2]) {
    PipeEnds& r = pipeEnds();
    std::lock_guard<std::recursive_mutex> guard(r.lock);
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    if (!r.keep(ends[0]) || !r.keep(ends[1])) {
        r.forget(ends[0]);
        ::close(ends[0]);
        ::close(ends[1]);
        return false;
    }
    return true;
}

// Closes a recorded end and forgets it, as one step for fork().
void closeRecorded(int fd) {
    if (fd < 0) {
        return;
    }
    PipeEnds& r = pipeEnds();
    std::lock_guard<std::recursive_mutex> guard(r.lock);
    r.forget(fd);
    ::close(fd);
}

// The fork waits until no thread is between making (or closing) an end and its record.
void prepareFork() {
    pipeEnds().lock.lock();
}

void resumeParent() {
    pipeEnds().lock.unlock();
}

// In the child, on the only thread it has: only async-signal-safe calls, no allocation. The
// parent's thread that took the lock is not this thread for the mutex (its owner is a thread id
// of the parent's), so the child starts with a lock of its own.
void startChild() {
    PipeEnds& r = pipeEnds();
    for (size_t word = 0; word < r.bits.size(); ++word) {
        for (uint64_t bits = r.bits[word]; bits != 0; bits &= bits - 1) {
            ::close(static_cast<int>(word * 64 + static_cast<size_t>(__builtin_ctzll(bits))));
        }
        r.bits[word] = 0;
    }
    new (&r.lock) std::recursive_mutex();
}

[[maybe_unused]] const bool gForkHandlers = [] {
    pipeEnds();
    return ::pthread_atfork(prepareFork, resumeParent, startChild) == 0;
}();

// --- The hosts ---------------------------------------------------------------------------------

constexpr int32_t kStartFailed = static_cast<int32_t>(0xBFFA9140u);    // the host did not start
constexpr int32_t kReleaseFailed = static_cast<int32_t>(0xBFFA9141u);  // no such session

struct Host {
    pid_t pid;
    int input;  // the write end of its standard input
};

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

void recordHostEnd(int waitStatus) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gHostEnds.count == kHostEndsKept) {
        gHostEnds.first = (gHostEnds.first + 1) % kHostEndsKept;
        --gHostEnds.count;
    }
    char* text = gHostEnds.text[(gHostEnds.first + gHostEnds.count++) % kHostEndsKept];
    if (WIFSIGNALED(waitStatus)) {
        std::snprintf(text, sizeof gHostEnds.text[0], "signal %d", WTERMSIG(waitStatus));
    } else {
        std::snprintf(text, sizeof gHostEnds.text[0], "exit %d", WEXITSTATUS(waitStatus));
    }
}

// Ends the host: its input ends, and it frees its server, closes its session and exits; one that
// has not exited within 10 s (a host that hangs, not one slowed down by a loaded machine) is
// killed. `output`, the read end of the host's output when the host
// has not reported yet, is kept open until the host has exited: a host still starting writes its
// line there and then ends in order, where a closed output would kill it part-way through its
// start (SIGPIPE), with its server and session never freed.
void endHost(const Host& host, int output = -1) {
    closeRecorded(host.input);
    int waitStatus = 0;
    bool ended = false;
    for (int i = 0; i < 1000 && !ended; ++i) {
        ended = ::waitpid(host.pid, &waitStatus, WNOHANG) == host.pid;
        if (!ended) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (!ended) {
        ::kill(host.pid, SIGKILL);
        ::waitpid(host.pid, &waitStatus, 0);
    }
    recordHostEnd(waitStatus);
    closeRecorded(output);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void qvKRSessionMgrAPI_InitializeSessionOutOfProcess(
    const char* sessionName, const char* driverName, const char* resourceName, bool reset, bool idQuery,
    const char* optionString, const char* channelList, int32_t timeoutMs, int32_t* session, void* status) {
    const std::string name = sessionName != nullptr ? sessionName : "";
    int32_t readyTimeout = timeoutMs;
    int32_t startDelay = 0;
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
    }
    int input[2], output[2];
    if (!makeRecordedPipe(input)) {
        offer(status, kStartFailed);
        return;
    }
    if (!makeRecordedPipe(output)) {
        closeRecorded(input[0]);
        closeRecorded(input[1]);
        offer(status, kStartFailed);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    const std::string path = hostPath();
    std::string resource = resourceName ? resourceName : "", channels = channelList ? channelList : "",
                options = optionString ? optionString : "";
    char* argv[] = {const_cast<char*>(path.c_str()), &resource[0], &channels[0], &options[0], nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    closeRecorded(input[0]);
    closeRecorded(output[1]);
    if (spawned != 0) {
        closeRecorded(input[1]);
        closeRecorded(output[0]);
        offer(status, kStartFailed);
        return;
    }
    const Host host{pid, input[1]};
    // A host that is slow to start: it runs, but its starter learns that it is ready only later.
    if (startDelay > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(startDelay));
    }
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(readyTimeout);
    char c = 0;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{output[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0 || ::read(output[0], &c, 1) != 1) {
            line.clear();
            break;
        }
        if (c == '\n') {
            break;
        }
        line += c;
    }
    if (line != "ready") {
        endHost(host, output[0]);
        const int32_t code = line.rfind("fail ", 0) == 0 ? static_cast<int32_t>(std::stol(line.substr(5))) : kStartFailed;
        offer(status, code < 0 ? code : kStartFailed);
        return;
    }
    closeRecorded(output[0]);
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
}
