// Named pipes: AF_UNIX stream sockets in Linux's abstract namespace, one reactor thread that
// completes overlapped operations, and a short handshake that gives clients the Windows answers.
//
// A pipe name lives in the process that created its first instance (its "home"): that process
// binds the name's listening socket, keeps the instances and their security descriptor, and its
// reactor thread runs the handshake of every connecting process. A client sends a hello (open,
// wait for a free instance, or probe for creating an instance) and gets one reply: a Windows
// error number, and on success the owner of the instance. The accepted socket then carries the
// pipe's bytes. The home checks the client's user (SO_PEERCRED) against the DACL; the client
// believes the owner the home names only when the home's process runs as that user or as root.
//
// Every piece of pipe state of the process is guarded by one lock (pipesLock). Buffers of
// callers are read and written only under it and only while their operation is pending, so a
// completed or cancelled operation never touches its buffer again. Events are set under it
// (pipesLock before the kernel lock, never the reverse).
#include "platform/win32/layer/descriptors.h"
#include "platform/win32/layer/file.h"
#include "platform/win32/layer/kernel.h"
#include "platform/win32/layer/pipes.h"
#include "platform/win32/win32_pipe.h"
#include "platform/win32/layer/root.h"
#include "platform/win32/layer/security.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qvplatform {

namespace {

// --- Names -----------------------------------------------------------------------------------

const char kPipePrefix[] = "\\\\.\\pipe\\";
constexpr size_t kPipePrefixLength = sizeof(kPipePrefix) - 1;

// Case folding as Windows compares pipe names: ASCII and the letters of code page 1252.
unsigned char foldByte(unsigned char c) {
    if (c >= 'A' && c <= 'Z') {
        return static_cast<unsigned char>(c + 32);
    }
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) {
        return static_cast<unsigned char>(c + 32);
    }
    switch (c) {
        case 0x8A:
        case 0x8C:
        case 0x8E:
            return static_cast<unsigned char>(c + 16);
        case 0x9F:
            return 0xFF;
        default:
            return c;
    }
}

uint64_t fnv1a(const std::string& s, uint64_t seed) {
    uint64_t h = seed;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// The abstract socket address of a pipe name (without the leading NUL), or empty for a name
// that is no pipe name.
std::string pipeAddress(const std::string& windowsName) {
    if (!isPipeName(windowsName) || windowsName.size() == kPipePrefixLength) {
        return std::string();
    }
    std::string folded = windowsName.substr(kPipePrefixLength);
    for (char& c : folded) {
        c = static_cast<char>(foldByte(static_cast<unsigned char>(c)));
    }
    std::string address = objectNamespace() + ".pipe.";
    constexpr size_t kMax = sizeof(sockaddr_un{}.sun_path) - 1;
    if (address.size() + folded.size() <= kMax) {
        return address + folded;
    }
    char hash[40];
    std::snprintf(hash, sizeof hash, "#%016llx%016llx",
                  static_cast<unsigned long long>(fnv1a(folded, 1469598103934665603ull)),
                  static_cast<unsigned long long>(fnv1a(folded, 0x9E3779B97F4A7C15ull)));
    return address + hash;
}

socklen_t makeAddress(const std::string& address, sockaddr_un* sa) {
    std::memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    std::memcpy(sa->sun_path + 1, address.data(), address.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + address.size());
}

// --- Handshake -------------------------------------------------------------------------------

constexpr uint32_t kMagic = 0x31505651;  // "QVP1"
enum HelloKind : uint32_t { kOpen = 1, kWait = 2, kCreate = 3 };
constexpr uint32_t kHelloFirstInstance = 1;

struct Hello {
    uint32_t magic;
    uint32_t kind;
    uint32_t access;
    uint32_t flags;
};
struct Reply {
    uint32_t magic;
    uint32_t status;
    uint32_t ownerLength;
    uint8_t owner[SECURITY_MAX_SID_SIZE];
};

// How long a client waits for the home's reply; the home answers at once unless it is stuck.
constexpr int kReplyTimeoutMs = 10000;

// How long the home keeps a connecting socket that is not yet a pipe connection: a client sends
// its hello together with its connect, so one that has not sent it by then is dropped; a
// WaitNamedPipeA caller still waiting by then is told to ask again (it does while its own time
// lasts). A local peer thus holds none of the home's descriptors for longer than this.
std::atomic<long long> g_handshakeDeadlineMs{5000};

// Sends all of `data`; a `passFd` of 0 or more travels with the first byte (SCM_RIGHTS).
bool sendAll(int fd, const void* data, size_t length, int passFd = -1) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        iovec iov{const_cast<char*>(p), length};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        if (passFd >= 0) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
        }
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        passFd = -1;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly `length` bytes within `timeoutMs` (-1: no limit). 1: done, 0: the peer closed,
// -1: time-out or failure. A descriptor that came with the bytes goes to *passedFd when given
// (the caller closes it; -1 when none came), and is closed otherwise.
int recvExactly(int fd, void* data, size_t length, long long timeoutMs, int* passedFd = nullptr) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    char* p = static_cast<char*>(data);
    while (length > 0) {
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                return -1;
            }
            wait = static_cast<int>(std::min<long long>(left, 1 << 30));
        }
        pollfd pfd{fd, POLLIN, 0};
        int r = ::poll(&pfd, 1, wait);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return -1;
        }
        iovec iov{p, length};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n;
        {
            // A descriptor that comes with the bytes is recorded as it arrives; one that is not
            // wanted is closed before anything could fork.
            DescriptorBirth birth;
            n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); n >= 0 && c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
                    c->cmsg_len == CMSG_LEN(sizeof(int))) {
                    int got = -1;
                    std::memcpy(&got, CMSG_DATA(c), sizeof got);
                    if (passedFd != nullptr && *passedFd < 0) {
                        *passedFd = birth.keep(got);
                    } else {
                        birth.discard(got);
                    }
                }
            }
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n == 0) {
            return 0;
        }
        if (n < 0) {
            return -1;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return 1;
}

bool peerCredentials(int fd, ucred* cred) {
    socklen_t len = sizeof *cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, cred, &len) == 0;
}

void setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Ends the connection (or stops the listening) of a socket, then closes it. A copy of the
// descriptor in a child forked at the moment it was made or closed shares the socket: shut down
// here, no such copy keeps the peer connected or takes connections.
void closeSocket(int fd) {
    closeDescriptor(fd, Release::connection);
}

// Connects to the home of a pipe and sends a hello. Returns the socket, or -1 with *error set
// (ERROR_FILE_NOT_FOUND when nobody serves the name).
int connectToHome(const std::string& address, const Hello& hello, DWORD* error) {
    int fd = keepDescriptor([] { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    if (fd < 0) {
        *error = ERROR_TOO_MANY_OPEN_FILES;
        return -1;
    }
    // A home that does not accept (its backlog full) looks busy rather than blocking the caller.
    timeval tv{kReplyTimeoutMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_un sa;
    const socklen_t len = makeAddress(address, &sa);
    int r;
    do {
        r = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), len);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        const int e = errno;
        closeSocket(fd);
        *error = (e == ECONNREFUSED || e == ENOENT) ? static_cast<DWORD>(ERROR_FILE_NOT_FOUND)
                                                    : static_cast<DWORD>(ERROR_PIPE_BUSY);
        return -1;
    }
    if (!sendAll(fd, &hello, sizeof hello)) {
        closeSocket(fd);
        *error = ERROR_FILE_NOT_FOUND;
        return -1;
    }
    return fd;
}

// --- Process-wide state ----------------------------------------------------------------------

std::mutex& pipesLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}
// Notified whenever an operation completes.
std::condition_variable& completionCv() {
    static std::condition_variable* cv = new std::condition_variable;
    return *cv;
}

enum class OpKind { Connect, Read, Write };

struct IoOp {
    OpKind kind;
    OVERLAPPED* ov = nullptr;  // the caller's record, or ownOv for a synchronous call
    OVERLAPPED ownOv{};
    // The record a caller gave a synchronous call: its result is stored there too, since the
    // call marked it as under way.
    OVERLAPPED* callerOv = nullptr;
    ObjectPtr event;  // kept alive until the operation completes
    char* buffer = nullptr;
    DWORD length = 0;
    DWORD done = 0;
    DWORD thread = 0;
    bool completed = false;
    DWORD error = 0;
};
using OpPtr = std::shared_ptr<IoOp>;

// Completes an operation: result into its OVERLAPPED, event set, waiters woken. A failed
// operation reports no bytes, whatever part of a write had left already. pipesLock held.
void completeOp(const OpPtr& op, DWORD error) {
    op->completed = true;
    op->error = error;
    if (error != ERROR_SUCCESS) {
        op->done = 0;
    }
    op->ov->Internal = error;
    op->ov->InternalHigh = op->done;
    if (op->callerOv != nullptr) {
        op->callerOv->Internal = error;
        op->callerOv->InternalHigh = op->done;
    }
    if (op->event) {
        setEventObject(op->event);
    }
    completionCv().notify_all();
}

struct PipeName;

class PipeEnd;
BOOL pipeReadFile(const std::weak_ptr<PipeEnd>& self, LPVOID buffer, DWORD length, LPDWORD bytesRead,
                  LPOVERLAPPED overlapped);
BOOL pipeWriteFile(const std::weak_ptr<PipeEnd>& self, LPCVOID buffer, DWORD length, LPDWORD bytesWritten,
                   LPOVERLAPPED overlapped);

// A pipe end as ReadFile and WriteFile see it. The events of its pending reads and writes name
// it as their wait source: a thread that waits for such an event watches the socket itself while
// it sleeps, and the reactor leaves the directions it watches alone meanwhile.
class PipeEnd : public IoObject, public DirectWaitSource {
public:
    PipeEnd(bool overlapped, bool canRead, bool canWrite)
        : overlapped(overlapped), canRead(canRead), canWrite(canWrite) {}
    void lastHandleClosed() override;
    bool beginDirectWait(pollfd* watched) override;
    void endDirectWait(const pollfd& watched) override;
    BOOL readFile(LPVOID buffer, DWORD length, LPDWORD bytesRead, LPOVERLAPPED ov) override;
    BOOL writeFile(LPCVOID buffer, DWORD length, LPDWORD bytesWritten, LPOVERLAPPED ov) override;
    DWORD fileType() const override {
        return FILE_TYPE_PIPE;
    }
    virtual bool isServer() const = 0;

    // Everything below: pipesLock held.
    const bool overlapped;
    const bool canRead;
    const bool canWrite;
    int fd = -1;
    // The connection's disconnect signal, an eventfd shared by its two ends: the server end
    // writes it in DisconnectNamedPipe before it closes the socket, so that the client can tell
    // a disconnect (ERROR_PIPE_NOT_CONNECTED) from a closed or dead server (ERROR_BROKEN_PIPE).
    // -1 when there is none (no connection, or no descriptor was left to make one).
    int signalFd = -1;
    bool disconnected = false;  // client: the server's disconnect was seen
    uint64_t reactorId = 0;     // of the current fd; 0 when none
    uint32_t interest = 0;   // epoll events registered for it (0: not registered)
    // Threads that watch the socket themselves right now, for reads and for writes. The
    // reactor watches only the direction that no such thread watches: an operation queued
    // while a thread watches the other direction is still completed.
    int directReaders = 0;
    int directWriters = 0;
    std::deque<OpPtr> reads;
    std::deque<OpPtr> writes;
    OpPtr connect;
    bool closed = false;
    std::weak_ptr<PipeEnd> self;

    OpPtr findPending(const OVERLAPPED* ov) const {
        if (connect && connect->ov == ov) {
            return connect;
        }
        for (const auto* q : {&reads, &writes}) {
            for (const OpPtr& op : *q) {
                if (op->ov == ov) {
                    return op;
                }
            }
        }
        return nullptr;
    }
    // Completes the matching pending operations with `error`; returns how many.
    template <class Match>
    int completeWhere(Match match, DWORD error) {
        int count = 0;
        if (connect && match(connect)) {
            completeOp(connect, error);
            connect.reset();
            ++count;
        }
        for (auto* q : {&reads, &writes}) {
            for (auto it = q->begin(); it != q->end();) {
                if (match(*it)) {
                    completeOp(*it, error);
                    it = q->erase(it);
                    ++count;
                } else {
                    ++it;
                }
            }
        }
        return count;
    }
};

class ClientEnd : public PipeEnd {
public:
    ClientEnd(bool overlapped, bool canRead, bool canWrite, Sid owner)
        : PipeEnd(overlapped, canRead, canWrite), owner(std::move(owner)) {}
    const char* kind() const override {
        return "pipe client";
    }
    bool isServer() const override {
        return false;
    }
    const Sid owner;  // the server instance's owner, as the client believes it
};

class ServerInstance : public PipeEnd {
public:
    ServerInstance(bool overlapped, std::shared_ptr<PipeName> name)
        : PipeEnd(overlapped, true, true), name(std::move(name)) {}
    const char* kind() const override {
        return "pipe server";
    }
    bool isServer() const override {
        return true;
    }
    enum class State { Listening, Connected, Disconnected };
    const std::shared_ptr<PipeName> name;
    State state = State::Listening;
};

// The error of an operation that finds the other end of `end` gone: `ordinary` when that end
// was closed (or its process ended), ERROR_PIPE_NOT_CONNECTED when the server disconnected this
// client. pipesLock held.
DWORD peerGoneError(PipeEnd& end, DWORD ordinary) {
    if (!end.disconnected && end.signalFd >= 0 && !end.isServer()) {
        uint64_t count = 0;
        if (::read(end.signalFd, &count, sizeof count) == static_cast<ssize_t>(sizeof count) && count != 0) {
            end.disconnected = true;
        }
    }
    return end.disconnected ? static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED) : ordinary;
}

// A pipe name served by this process.
struct PipeName {
    std::string address;
    Descriptor descriptor;  // owner always set; generic rights of the DACL mapped
    DWORD maxInstances = PIPE_UNLIMITED_INSTANCES;
    int listenFd = -1;
    uint64_t listenId = 0;
    std::vector<ServerInstance*> instances;  // removed when their last handle closes
    std::vector<int> waiters;                // sockets of WaitNamedPipeA callers

    ServerInstance* freeInstance() const {
        ServerInstance* best = nullptr;
        for (ServerInstance* i : instances) {
            if (i->state == ServerInstance::State::Listening && i->fd < 0) {
                if (i->connect) {
                    return i;  // one that waits in ConnectNamedPipe first
                }
                if (best == nullptr) {
                    best = i;
                }
            }
        }
        return best;
    }
};

std::map<std::string, std::shared_ptr<PipeName>>& pipeNames() {
    static auto* names = new std::map<std::string, std::shared_ptr<PipeName>>;
    return *names;
}

// --- The reactor -----------------------------------------------------------------------------

std::atomic<uint64_t> g_reactorWakeups{0};
std::atomic<int> g_directWaiters{0};

// Test hooks: a failure for the next ConnectNamedPipe, and a pause in the next issued operation.
std::atomic<DWORD> g_failNextConnect{0};
std::atomic<bool> g_issuePauseArmed{false};
std::mutex g_issuePauseLock;
std::function<void()> g_issuePause;

// Runs the armed pause, once, on the thread that issues an operation: after the call found its
// pipe end, before it registers the operation.
void issuePausePoint() {
    if (!g_issuePauseArmed.load(std::memory_order_acquire)) {
        return;
    }
    std::function<void()> pause;
    {
        std::lock_guard<std::mutex> g(g_issuePauseLock);
        pause = std::move(g_issuePause);
        g_issuePause = nullptr;
        g_issuePauseArmed = false;
    }
    if (pause) {
        pause();
    }
}

class Reactor {
public:
    static Reactor& instance() {
        static Reactor* r = new Reactor;  // never destroyed: its thread runs until the process ends
        return *r;
    }

    // All of these: pipesLock held.
    uint64_t addListener(const std::shared_ptr<PipeName>& name) {
        const uint64_t id = nextId_++;
        targets_[id] = Target{Target::Listener, name, {}, name->listenFd, {}};
        control(EPOLL_CTL_ADD, name->listenFd, EPOLLIN, id);
        return id;
    }
    // Sets the events a pipe end waits for (0 removes it from the poll set).
    void setInterest(PipeEnd& end) {
        uint32_t want = 0;
        if (end.fd >= 0) {
            if (!end.reads.empty() && end.directReaders == 0) {
                want |= EPOLLIN | EPOLLRDHUP;
            }
            if (!end.writes.empty() && end.directWriters == 0) {
                want |= EPOLLOUT;
            }
        }
        if (want == end.interest) {
            return;
        }
        if (end.reactorId == 0) {
            end.reactorId = nextId_++;
            targets_[end.reactorId] = Target{Target::End, {}, end.self, end.fd, {}};
        }
        if (end.interest == 0) {
            control(EPOLL_CTL_ADD, end.fd, want, end.reactorId);
        } else if (want == 0) {
            control(EPOLL_CTL_DEL, end.fd, 0, end.reactorId);
        } else {
            control(EPOLL_CTL_MOD, end.fd, want, end.reactorId);
        }
        end.interest = want;
    }
    // Closes the socket of a pipe end (and its disconnect signal).
    void closeEnd(PipeEnd& end) {
        if (end.signalFd >= 0) {
            closeDescriptor(end.signalFd);
            end.signalFd = -1;
        }
        if (end.fd < 0) {
            return;
        }
        if (end.interest != 0) {
            control(EPOLL_CTL_DEL, end.fd, 0, end.reactorId);
        }
        targets_.erase(end.reactorId);
        closeSocket(end.fd);
        end.fd = -1;
        end.reactorId = 0;
        end.interest = 0;
    }
    // Closes a name's listening socket, its pending handshakes and its waiters.
    void closeName(PipeName& name) {
        for (auto it = targets_.begin(); it != targets_.end();) {
            const Target& t = it->second;
            if ((t.kind == Target::Listener || t.kind == Target::Handshake) && t.name.lock().get() == &name) {
                control(EPOLL_CTL_DEL, t.fd, 0, it->first);
                closeSocket(t.fd);
                it = targets_.erase(it);
            } else {
                ++it;
            }
        }
        name.listenFd = -1;
        name.waiters.clear();  // their sockets were handshakes: closed above
    }
    // Answers every waiter of a name: an instance is free now.
    void releaseWaiters(PipeName& name) {
        for (int fd : name.waiters) {
            Reply reply{kMagic, ERROR_SUCCESS, 0, {}};
            sendAll(fd, &reply, sizeof reply);
            dropHandshakeFd(fd);
        }
        name.waiters.clear();
    }

    // Moves the bytes of the pending reads and writes of one end that can move now.
    void service(PipeEnd& end) {
        serviceEnd(end);
    }

private:
    struct Target {
        enum Kind { Listener, Handshake, End } kind;
        std::weak_ptr<PipeName> name;
        std::weak_ptr<PipeEnd> end;
        int fd;
        std::string received;  // handshake bytes so far
    };

    Reactor() {
        epoll_ = keepDescriptor([] { return ::epoll_create1(EPOLL_CLOEXEC); });
        std::thread([this] { run(); }).detach();
    }

    void control(int op, int fd, uint32_t events, uint64_t id) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = id;
        ::epoll_ctl(epoll_, op, fd, &ev);
    }

    void dropHandshakeFd(int fd) {
        for (auto it = targets_.begin(); it != targets_.end(); ++it) {
            if (it->second.kind == Target::Handshake && it->second.fd == fd) {
                control(EPOLL_CTL_DEL, fd, 0, it->first);
                targets_.erase(it);
                break;
            }
        }
        closeSocket(fd);
    }

    void run() {
        // Named for profilers and thread lists.
        ::pthread_setname_np(::pthread_self(), "qvpipe reactor");
        epoll_event events[64];
        int timeoutMs = -1;
        for (;;) {
            int n = ::epoll_wait(epoll_, events, 64, timeoutMs);
            ++g_reactorWakeups;
            if (n < 0) {
                n = 0;  // EINTR
            }
            auto g = lockSpinning(pipesLock());
            if (!pausedListeners_.empty() && std::chrono::steady_clock::now() - pausedSince_ >= kAcceptRetry) {
                resumeListeners();
            }
            for (int i = 0; i < n; ++i) {
                auto it = targets_.find(events[i].data.u64);
                if (it == targets_.end()) {
                    continue;  // closed since the event was reported
                }
                switch (it->second.kind) {
                    case Target::Listener:
                        accept(it->first, it->second.fd, it->second.name);
                        break;
                    case Target::Handshake:
                        handshake(it->first);
                        break;
                    case Target::End:
                        if (auto end = it->second.end.lock()) {
                            serviceEnd(*end);
                        }
                        break;
                }
            }
            // After the events, so that a hello that came in time is served first, and the
            // handshakes finished just now no longer set the time-out.
            expireHandshakes(std::chrono::steady_clock::now());
            timeoutMs = nextTimeoutMs();
        }
    }

    void accept(uint64_t listenerId, int listenFd, std::weak_ptr<PipeName> name) {
        for (;;) {
            const int fd =
                keepDescriptor([listenFd] { return ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); });
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors or memory: the client stays in the backlog until a later
                    // attempt succeeds or its own wait for the reply ends (busy). The listening
                    // socket stays readable meanwhile, so it leaves the poll set until the retry;
                    // otherwise this thread would spin on it.
                    control(EPOLL_CTL_DEL, listenFd, 0, listenerId);
                    pausedListeners_.push_back(listenerId);
                    pausedSince_ = std::chrono::steady_clock::now();
                }
                return;  // EAGAIN: every waiting client was taken
            }
            const uint64_t id = nextId_++;
            targets_[id] = Target{Target::Handshake, name, {}, fd, {}};
            control(EPOLL_CTL_ADD, fd, EPOLLIN | EPOLLRDHUP, id);
            handshakeDeadlines_.emplace_back(
                std::chrono::steady_clock::now() + std::chrono::milliseconds(g_handshakeDeadlineMs.load()), id);
        }
    }

    // Ends the handshakes whose time is up: a waiter is told to ask again, any other is dropped.
    // Entries of handshakes that ended otherwise are removed on the way.
    void expireHandshakes(std::chrono::steady_clock::time_point now) {
        while (!handshakeDeadlines_.empty()) {
            const auto [deadline, id] = handshakeDeadlines_.front();
            auto it = targets_.find(id);
            if (it == targets_.end() || it->second.kind != Target::Handshake) {
                handshakeDeadlines_.pop_front();
                continue;
            }
            if (deadline > now) {
                return;
            }
            handshakeDeadlines_.pop_front();
            const int fd = it->second.fd;
            if (auto name = it->second.name.lock()) {
                auto& waiters = name->waiters;
                auto w = std::find(waiters.begin(), waiters.end(), fd);
                if (w != waiters.end()) {
                    waiters.erase(w);
                    Reply reply{kMagic, ERROR_SEM_TIMEOUT, 0, {}};
                    sendAll(fd, &reply, sizeof reply);
                }
            }
            control(EPOLL_CTL_DEL, fd, 0, id);
            targets_.erase(it);
            closeSocket(fd);
        }
    }

    // The poll's time-out: until the next retry of a paused listener or the next handshake
    // deadline, whichever comes first; -1 when there is neither.
    int nextTimeoutMs() const {
        long long ms = pausedListeners_.empty() ? -1 : static_cast<long long>(kAcceptRetry.count());
        if (!handshakeDeadlines_.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  handshakeDeadlines_.front().first - std::chrono::steady_clock::now())
                                  .count() +
                              1;
            const long long wait = std::max<long long>(left, 1);
            ms = ms < 0 ? wait : std::min(ms, wait);
        }
        return static_cast<int>(std::min<long long>(ms, 1 << 30));
    }

    // Puts the paused listening sockets back into the poll set (those still open).
    void resumeListeners() {
        for (uint64_t id : pausedListeners_) {
            auto it = targets_.find(id);
            if (it != targets_.end()) {
                control(EPOLL_CTL_ADD, it->second.fd, EPOLLIN, id);
            }
        }
        pausedListeners_.clear();
    }

    void handshake(uint64_t id) {
        Target& t = targets_[id];
        const int fd = t.fd;
        auto name = t.name.lock();
        if (!name) {
            dropHandshakeFd(fd);
            return;
        }
        // A waiter only listens for its answer; anything it sends, or its close, ends the wait.
        if (std::find(name->waiters.begin(), name->waiters.end(), fd) != name->waiters.end()) {
            name->waiters.erase(std::remove(name->waiters.begin(), name->waiters.end(), fd), name->waiters.end());
            dropHandshakeFd(fd);
            return;
        }
        char buf[sizeof(Hello)];
        const ssize_t n = ::recv(fd, buf, sizeof(Hello) - t.received.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        }
        if (n <= 0) {
            dropHandshakeFd(fd);
            return;
        }
        t.received.append(buf, static_cast<size_t>(n));
        if (t.received.size() < sizeof(Hello)) {
            return;
        }
        Hello hello;
        std::memcpy(&hello, t.received.data(), sizeof hello);
        ucred cred{};
        if (hello.magic != kMagic || !peerCredentials(fd, &cred)) {
            dropHandshakeFd(fd);
            return;
        }
        const ACCESS_MASK granted = grantedAccess(name->descriptor, groupsOfSid(sidOfUid(cred.uid)));
        Reply reply{kMagic, ERROR_SUCCESS, 0, {}};
        switch (hello.kind) {
            case kOpen: {
                const ACCESS_MASK wanted = mapPipeGenericRights(hello.access);
                ServerInstance* instance = nullptr;
                if ((wanted & ~granted) != 0) {
                    reply.status = ERROR_ACCESS_DENIED;
                } else if ((instance = name->freeInstance()) == nullptr) {
                    reply.status = ERROR_PIPE_BUSY;
                } else {
                    reply.ownerLength = static_cast<uint32_t>(name->descriptor.owner.size());
                    std::memcpy(reply.owner, name->descriptor.owner.data(), reply.ownerLength);
                }
                // The connection's disconnect signal travels with the reply; without a descriptor
                // for it the connection works all the same, and a disconnect looks like a close.
                const int signal = instance == nullptr
                                       ? -1
                                       : keepDescriptor([] { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); });
                if (!sendAll(fd, &reply, sizeof reply, signal) || instance == nullptr) {
                    if (signal >= 0) {
                        closeDescriptor(signal);
                    }
                    dropHandshakeFd(fd);
                    return;
                }
                // The socket now carries the pipe's bytes: it belongs to the instance.
                control(EPOLL_CTL_DEL, fd, 0, id);
                targets_.erase(id);
                instance->fd = fd;
                instance->signalFd = signal;
                instance->state = ServerInstance::State::Connected;
                if (instance->connect) {
                    completeOp(instance->connect, ERROR_SUCCESS);
                    instance->connect.reset();
                }
                return;
            }
            case kWait:
                // Answered at once: an instance is free, or the caller is kept waiting (ERROR_IO_PENDING)
                // until one is or its time is up.
                if (name->freeInstance() != nullptr) {
                    sendAll(fd, &reply, sizeof reply);
                    dropHandshakeFd(fd);
                    return;
                }
                reply.status = ERROR_IO_PENDING;
                if (!sendAll(fd, &reply, sizeof reply)) {
                    dropHandshakeFd(fd);
                    return;
                }
                name->waiters.push_back(fd);
                t.received.clear();
                return;
            case kCreate:
                // Instances of one name live in its home process only: another process may not add
                // any, and learns the reason Windows would give first.
                if ((hello.flags & kHelloFirstInstance) || !(granted & FILE_CREATE_PIPE_INSTANCE)) {
                    reply.status = ERROR_ACCESS_DENIED;
                } else if (name->instances.size() >= name->maxInstances) {
                    reply.status = ERROR_PIPE_BUSY;
                } else {
                    reply.status = ERROR_ACCESS_DENIED;
                }
                sendAll(fd, &reply, sizeof reply);
                dropHandshakeFd(fd);
                return;
            default:
                dropHandshakeFd(fd);
                return;
        }
    }

    // Moves the bytes of pending reads and writes of one end.
    void serviceEnd(PipeEnd& end) {
        while (!end.reads.empty() && end.fd >= 0) {
            const OpPtr op = end.reads.front();
            const ssize_t n = ::recv(end.fd, op->buffer, op->length, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                break;
            }
            if (n > 0) {
                op->done = static_cast<DWORD>(n);
                end.reads.pop_front();
                completeOp(op, ERROR_SUCCESS);
                continue;
            }
            end.completeWhere([](const OpPtr& o) { return o->kind == OpKind::Read; },
                              peerGoneError(end, ERROR_BROKEN_PIPE));
        }
        while (!end.writes.empty() && end.fd >= 0) {
            const OpPtr op = end.writes.front();
            const ssize_t n =
                ::send(end.fd, op->buffer + op->done, op->length - op->done, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                break;
            }
            if (n > 0) {
                op->done += static_cast<DWORD>(n);
                if (op->done == op->length) {
                    end.writes.pop_front();
                    completeOp(op, ERROR_SUCCESS);
                }
                continue;
            }
            // A write under way when its reader went: a broken pipe (one issued after that finds
            // no reader: ERROR_NO_DATA).
            end.completeWhere([](const OpPtr& o) { return o->kind == OpKind::Write; },
                              peerGoneError(end, ERROR_BROKEN_PIPE));
        }
        setInterest(end);
    }

    // How long a listener that could not accept stays out of the poll set.
    static constexpr std::chrono::milliseconds kAcceptRetry{50};

    int epoll_ = -1;
    uint64_t nextId_ = 1;
    std::unordered_map<uint64_t, Target> targets_;
    std::vector<uint64_t> pausedListeners_;
    std::chrono::steady_clock::time_point pausedSince_;
    // Handshake sockets in the order they were accepted, with the time by which each must be done.
    std::deque<std::pair<std::chrono::steady_clock::time_point, uint64_t>> handshakeDeadlines_;
};

void PipeEnd::lastHandleClosed() {
    auto g = lockSpinning(pipesLock());
    closed = true;
    completeWhere([](const OpPtr&) { return true; }, ERROR_OPERATION_ABORTED);
    Reactor& reactor = Reactor::instance();
    reactor.closeEnd(*this);
    if (!isServer()) {
        return;
    }
    auto& name = *static_cast<ServerInstance*>(this)->name;
    auto& list = name.instances;
    list.erase(std::remove(list.begin(), list.end(), static_cast<ServerInstance*>(this)), list.end());
    if (list.empty()) {
        reactor.closeName(name);
        auto it = pipeNames().find(name.address);
        if (it != pipeNames().end() && it->second.get() == &name) {
            pipeNames().erase(it);
        }
    }
}

bool PipeEnd::beginDirectWait(pollfd* watched) {
    auto g = lockSpinning(pipesLock());
    if (fd < 0 || (reads.empty() && writes.empty())) {
        return false;
    }
    watched->fd = fd;
    short events = 0;
    if (!reads.empty()) {
        events = static_cast<short>(events | POLLIN | POLLRDHUP);
        ++directReaders;
    }
    if (!writes.empty()) {
        events = static_cast<short>(events | POLLOUT);
        ++directWriters;
    }
    watched->events = events;
    ++g_directWaiters;
    Reactor::instance().setInterest(*this);
    return true;
}

void PipeEnd::endDirectWait(const pollfd& watched) {
    auto g = lockSpinning(pipesLock());
    if (watched.events & POLLIN) {
        --directReaders;
    }
    if (watched.events & POLLOUT) {
        --directWriters;
    }
    --g_directWaiters;
    if (watched.revents != 0 && fd >= 0) {
        Reactor::instance().service(*this);  // ends with setInterest
    } else {
        Reactor::instance().setInterest(*this);
    }
}

// --- Issuing operations ----------------------------------------------------------------------

// Looks up the event of an OVERLAPPED record (the low bit of hEvent is a flag on Windows).
bool eventOf(const OVERLAPPED* ov, ObjectPtr* event) {
    HANDLE h = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(ov->hEvent) & ~uintptr_t(1));
    if (h == nullptr) {
        event->reset();
        return true;
    }
    *event = lookupHandle(h);
    return *event && isEventObject(*event);
}

// Prepares an operation; false (last error set) when the end was closed meanwhile or the
// OVERLAPPED names no event. pipesLock held.
bool prepareOp(const std::shared_ptr<PipeEnd>& end, OpKind kind, LPOVERLAPPED ov, const OpPtr& op) {
    if (end->closed) {
        // Its last handle was closed after this call had found the end: the call fails as it
        // would on the closed handle, and the record stays untouched. Checked under the lock
        // that the close holds, so no operation is registered after the close aborted the rest.
        ::SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    op->kind = kind;
    op->thread = ::GetCurrentThreadId();
    const bool asynchronous = end->overlapped && ov != nullptr;
    op->ov = asynchronous ? ov : &op->ownOv;
    op->callerOv = asynchronous ? nullptr : ov;
    if (asynchronous) {
        if (!eventOf(ov, &op->event)) {
            ::SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        if (op->event) {
            resetEventObject(op->event);
        }
    }
    return true;
}

// The end of an operation issued with the lock held in `lock`: completed at once, queued
// (overlapped: ERROR_IO_PENDING; synchronous: wait for it), or failed at once.
BOOL finishOp(std::unique_lock<std::mutex>& lock, const OpPtr& op, bool queued, LPDWORD bytes) {
    if (queued) {
        // Its record shows it under way; it cannot complete before, since that takes the lock.
        op->ov->Internal = STATUS_PENDING;
        op->ov->InternalHigh = 0;
    }
    if (queued && op->ov != &op->ownOv) {
        ::SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    if (queued) {
        completionCv().wait(lock, [&] { return op->completed; });
    }
    if (bytes != nullptr) {
        *bytes = op->done;
    }
    if (op->error != ERROR_SUCCESS) {
        ::SetLastError(op->error);
        return FALSE;
    }
    ::SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// The end of an operation queued on `end` with the lock held in `lock`: its event names the end
// as its wait source, and threads that already wait for the event are woken after the lock is
// released (they take it at once to watch the operation).
BOOL finishQueuedOp(std::unique_lock<std::mutex>& lock, PipeEnd& end, const OpPtr& op, LPDWORD bytes) {
    const bool waited = op->event && attachWaitSource(op->event, end.self);
    const BOOL result = finishOp(lock, op, true, bytes);
    if (waited) {
        const DWORD error = ::GetLastError();
        lock.unlock();
        wakeEventWaiters(op->event);
        ::SetLastError(error);
    }
    return result;
}

// An operation that failed before it started: as on Windows, the caller's record still shows
// the STATUS_PENDING that the call put in on entry (its event reset, InternalHigh as the caller
// left it); only the last error tells.
BOOL failOp(DWORD error) {
    ::SetLastError(error);
    return FALSE;
}

// Why a server instance cannot move bytes now (0 when it can).
DWORD notConnectedError(const PipeEnd& end) {
    if (!end.isServer()) {
        return end.fd < 0 ? static_cast<DWORD>(ERROR_BROKEN_PIPE) : 0u;
    }
    switch (static_cast<const ServerInstance&>(end).state) {
        case ServerInstance::State::Listening:
            return ERROR_PIPE_LISTENING;
        case ServerInstance::State::Disconnected:
            return ERROR_PIPE_NOT_CONNECTED;
        default:
            return 0;
    }
}

bool peerHasClosed(int fd) {
    pollfd pfd{fd, POLLRDHUP, 0};
    return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

Descriptor defaultDescriptor(const Sid& creator) {
    Descriptor d;
    d.owner = creator;
    d.daclPresent = true;
    d.dacl = {{true, 0, FILE_ALL_ACCESS, systemSid()},
              {true, 0, FILE_ALL_ACCESS, administratorsSid()},
              {true, 0, FILE_ALL_ACCESS, creator},
              {true, 0, FILE_GENERIC_READ, everyoneSid()}};
    Sid anonymous;
    parseStringSid("AN", &anonymous);
    d.dacl.push_back({true, 0, FILE_GENERIC_READ, anonymous});
    return d;
}

}  // namespace

// --- Entry points for the file functions -----------------------------------------------------

namespace {

bool isPipeHandle(HANDLE handle) {
    return lookupHandleAs<PipeEnd>(handle) != nullptr;
}

}  // namespace

// CreateFileA/W on a pipe name. Sharing, security attributes and the disposition do not apply to
// the client end of a pipe.
HANDLE openPipeClient(const std::string& name, DWORD desiredAccess, DWORD /*shareMode*/,
                      LPSECURITY_ATTRIBUTES /*attributes*/, DWORD /*creationDisposition*/, DWORD flagsAndAttributes) {
    const std::string address = pipeAddress(name);
    if (address.empty()) {
        return fail(ERROR_INVALID_NAME, INVALID_HANDLE_VALUE);
    }
    Hello hello{kMagic, kOpen, desiredAccess, 0};
    DWORD error = ERROR_SUCCESS;
    const int fd = connectToHome(address, hello, &error);
    if (fd < 0) {
        return fail(error, INVALID_HANDLE_VALUE);
    }
    Reply reply{};
    int signal = -1;  // the connection's disconnect signal, sent with a successful reply
    const int got = recvExactly(fd, &reply, sizeof reply, kReplyTimeoutMs, &signal);
    const bool answered = got == 1 && reply.magic == kMagic;
    ucred cred{};
    Sid claimed;
    if (!answered || reply.status != ERROR_SUCCESS || !peerCredentials(fd, &cred)) {
        if (signal >= 0) {
            closeDescriptor(signal);
        }
        closeSocket(fd);
        // The home's refusal; closed without an answer: the name went away; no answer in time:
        // as good as busy.
        return fail(answered && reply.status != ERROR_SUCCESS ? static_cast<DWORD>(reply.status)
                    : got == 0                                ? static_cast<DWORD>(ERROR_FILE_NOT_FOUND)
                                                              : static_cast<DWORD>(ERROR_PIPE_BUSY),
                    INVALID_HANDLE_VALUE);
    }
    // The owner the home names is believed when its process runs as that user, or as root (which
    // may create objects for anyone); otherwise the owner is the home's real user.
    const Sid peer = sidOfUid(cred.uid);
    Sid owner = peer;
    if (reply.ownerLength <= sizeof reply.owner) {
        if (readSid(reply.owner, &claimed) && claimed.size() == reply.ownerLength &&
            (cred.uid == 0 || claimed == peer)) {
            owner = claimed;
        }
    }
    setNonBlocking(fd);
    auto end = std::make_shared<ClientEnd>((flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0,
                                           (desiredAccess & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0,
                                           (desiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) != 0,
                                           owner);
    end->self = end;
    {
        auto g = lockSpinning(pipesLock());
        end->fd = fd;
        end->signalFd = signal;
    }
    HANDLE h = insertHandle(end);
    ::SetLastError(ERROR_SUCCESS);
    return h;
}

namespace {

BOOL PipeEnd::readFile(LPVOID buffer, DWORD length, LPDWORD bytesRead, LPOVERLAPPED ov) {
    return pipeReadFile(self, buffer, length, bytesRead, ov);
}

BOOL PipeEnd::writeFile(LPCVOID buffer, DWORD length, LPDWORD bytesWritten, LPOVERLAPPED ov) {
    return pipeWriteFile(self, buffer, length, bytesWritten, ov);
}

BOOL pipeReadFile(const std::weak_ptr<PipeEnd>& self, LPVOID buffer, DWORD length, LPDWORD bytesRead,
                  LPOVERLAPPED overlapped) {
    auto end = self.lock();
    if (!end) {
        return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    issuePausePoint();
    if (!end->canRead) {
        return fail(ERROR_ACCESS_DENIED, FALSE);
    }
    if (buffer == nullptr && length > 0) {
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    auto op = std::make_shared<IoOp>();
    auto lock = lockSpinning(pipesLock());
    if (!prepareOp(end, OpKind::Read, overlapped, op)) {
        return FALSE;
    }
    if (const DWORD e = notConnectedError(*end)) {
        return failOp(e);
    }
    op->buffer = static_cast<char*>(buffer);
    op->length = length;
    if (end->reads.empty()) {
        const ssize_t n = length == 0 ? 0 : ::recv(end->fd, buffer, length, MSG_DONTWAIT);
        if (n > 0 || length == 0) {
            op->done = static_cast<DWORD>(n);
            completeOp(op, ERROR_SUCCESS);
            return finishOp(lock, op, false, bytesRead);
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            return failOp(peerGoneError(*end, ERROR_BROKEN_PIPE));
        }
    }
    end->reads.push_back(op);
    Reactor::instance().setInterest(*end);
    return finishQueuedOp(lock, *end, op, bytesRead);
}

BOOL pipeWriteFile(const std::weak_ptr<PipeEnd>& self, LPCVOID buffer, DWORD length, LPDWORD bytesWritten,
                   LPOVERLAPPED overlapped) {
    auto end = self.lock();
    if (!end) {
        return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    issuePausePoint();
    if (!end->canWrite) {
        return fail(ERROR_ACCESS_DENIED, FALSE);
    }
    if (buffer == nullptr && length > 0) {
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    auto op = std::make_shared<IoOp>();
    auto lock = lockSpinning(pipesLock());
    if (!prepareOp(end, OpKind::Write, overlapped, op)) {
        return FALSE;
    }
    if (const DWORD e = notConnectedError(*end)) {
        return failOp(e == ERROR_BROKEN_PIPE ? static_cast<DWORD>(ERROR_NO_DATA) : e);
    }
    op->buffer = static_cast<char*>(const_cast<void*>(buffer));
    op->length = length;
    if (end->writes.empty()) {
        while (op->done < length) {
            const ssize_t n = ::send(end->fd, op->buffer + op->done, length - op->done, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                op->done += static_cast<DWORD>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && errno == EAGAIN) {
                break;
            }
            return failOp(peerGoneError(*end, ERROR_NO_DATA));
        }
        if (op->done == length) {
            completeOp(op, ERROR_SUCCESS);
            return finishOp(lock, op, false, bytesWritten);
        }
    }
    end->writes.push_back(op);
    Reactor::instance().setInterest(*end);
    return finishQueuedOp(lock, *end, op, bytesWritten);
}

}  // namespace

namespace testhooks {

uint64_t pipeReactorWakeups() {
    return g_reactorWakeups.load();
}

void failNextConnectNamedPipe(DWORD error) {
    g_failNextConnect = error;
}

void pauseNextPipeOperation(std::function<void()> pause) {
    std::lock_guard<std::mutex> g(g_issuePauseLock);
    g_issuePause = std::move(pause);
    g_issuePauseArmed = static_cast<bool>(g_issuePause);
}

void setPipeHandshakeDeadline(std::chrono::milliseconds deadline) {
    g_handshakeDeadlineMs = deadline.count();
}

int openRawPipeSocket(const std::string& windowsName, bool asWaiter) {
    const std::string address = pipeAddress(windowsName);
    if (address.empty()) {
        return -1;
    }
    if (asWaiter) {
        Hello hello{kMagic, kWait, 0, 0};
        DWORD error = ERROR_SUCCESS;
        return connectToHome(address, hello, &error);
    }
    const int fd = keepDescriptor([] { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    if (fd < 0) {
        return -1;
    }
    sockaddr_un sa;
    const socklen_t len = makeAddress(address, &sa);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
        closeSocket(fd);
        return -1;
    }
    return fd;
}

int pipeDirectWaiters() {
    return g_directWaiters.load();
}

}  // namespace testhooks

}  // namespace qvplatform

using namespace qvplatform;

// --- Server instances ------------------------------------------------------------------------

HANDLE CreateNamedPipeA(LPCSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD /*outBufferSize*/,
                        DWORD /*inBufferSize*/, DWORD /*defaultTimeOut*/, LPSECURITY_ATTRIBUTES securityAttributes) {
    const std::string address = name == nullptr ? std::string() : pipeAddress(name);
    if (address.empty()) {
        return fail(ERROR_INVALID_NAME, INVALID_HANDLE_VALUE);
    }
    constexpr DWORD kKnownOpenFlags = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE |
                                      0x80000000u /* write-through */ | WRITE_DAC | WRITE_OWNER |
                                      0x01000000u /* ACCESS_SYSTEM_SECURITY */;
    if ((openMode & PIPE_ACCESS_DUPLEX) != PIPE_ACCESS_DUPLEX || (openMode & ~kKnownOpenFlags) != 0 ||
        (pipeMode & ~PIPE_REJECT_REMOTE_CLIENTS) != 0 || maxInstances < 1 || maxInstances > PIPE_UNLIMITED_INSTANCES) {
        return fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    }
    const Sid creator = processUserSid();
    Descriptor descriptor;
    if (securityAttributes != nullptr && securityAttributes->lpSecurityDescriptor != nullptr) {
        if (!readDescriptor(securityAttributes->lpSecurityDescriptor, &descriptor)) {
            return fail(ERROR_INVALID_SECURITY_DESCR, INVALID_HANDLE_VALUE);
        }
        if (descriptor.owner.empty()) {
            descriptor.owner = creator;
        }
        if (!descriptor.daclPresent) {
            descriptor.daclPresent = true;  // no DACL: nothing is refused
            descriptor.daclNull = true;
        }
        for (Ace& a : descriptor.dacl) {
            a.mask = mapPipeGenericRights(a.mask);
        }
    } else {
        descriptor = defaultDescriptor(creator);
    }
    const bool overlapped = (openMode & FILE_FLAG_OVERLAPPED) != 0;
    const bool firstInstance = (openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0;

    for (int attempt = 0; attempt < 20; ++attempt) {
        {
            auto g = lockSpinning(pipesLock());
            auto& names = pipeNames();
            auto it = names.find(address);
            std::shared_ptr<PipeName> pipeName;
            if (it != names.end()) {
                pipeName = it->second;
                const ACCESS_MASK granted = grantedAccess(pipeName->descriptor, groupsOfSid(creator));
                if (firstInstance || !(granted & FILE_CREATE_PIPE_INSTANCE)) {
                    return fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
                }
                if (pipeName->instances.size() >= pipeName->maxInstances) {
                    return fail(ERROR_PIPE_BUSY, INVALID_HANDLE_VALUE);
                }
            } else {
                const int fd =
                    keepDescriptor([] { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); });
                if (fd < 0) {
                    return fail(ERROR_TOO_MANY_OPEN_FILES, INVALID_HANDLE_VALUE);
                }
                sockaddr_un sa;
                const socklen_t len = makeAddress(address, &sa);
                if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
                    const int e = errno;
                    closeSocket(fd);
                    if (e != EADDRINUSE) {
                        return fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
                    }
                    pipeName.reset();  // served by another process: ask it below
                } else {
                    pipeName = std::make_shared<PipeName>();
                    pipeName->address = address;
                    pipeName->descriptor = descriptor;
                    pipeName->maxInstances = maxInstances;
                    pipeName->listenFd = fd;
                    pipeName->listenId = Reactor::instance().addListener(pipeName);
                    names[address] = pipeName;
                }
            }
            if (pipeName) {
                auto instance = std::make_shared<ServerInstance>(overlapped, pipeName);
                instance->self = instance;
                pipeName->instances.push_back(instance.get());
                Reactor::instance().releaseWaiters(*pipeName);
                HANDLE h = insertHandle(instance);
                ::SetLastError(ERROR_SUCCESS);
                return h;
            }
        }
        // Another process serves the name: it tells why no instance can be added here.
        Hello hello{kMagic, kCreate, 0, firstInstance ? kHelloFirstInstance : 0};
        DWORD error = ERROR_SUCCESS;
        const int fd = connectToHome(address, hello, &error);
        if (fd < 0) {
            if (error == ERROR_FILE_NOT_FOUND) {
                continue;  // it went away meanwhile: try to become the home
            }
            return fail(error, INVALID_HANDLE_VALUE);
        }
        Reply reply{};
        const int got = recvExactly(fd, &reply, sizeof reply, kReplyTimeoutMs);
        closeSocket(fd);
        if (got == 0) {
            continue;
        }
        const DWORD status = (got == 1 && reply.magic == kMagic && reply.status == ERROR_PIPE_BUSY)
                                 ? static_cast<DWORD>(ERROR_PIPE_BUSY)
                                 : static_cast<DWORD>(ERROR_ACCESS_DENIED);
        return fail(status, INVALID_HANDLE_VALUE);
    }
    return fail(ERROR_PIPE_BUSY, INVALID_HANDLE_VALUE);
}

BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped) {
    // As Windows does, before anything can fail (see ReadFile).
    if (overlapped != nullptr) {
        overlapped->Internal = STATUS_PENDING;
    }
    auto end = lookupHandleAs<ServerInstance>(pipe);
    if (!end) {
        return fail(isPipeHandle(pipe) ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE, FALSE);
    }
    if (g_failNextConnect.load(std::memory_order_relaxed) != 0) {
        if (const DWORD error = g_failNextConnect.exchange(0)) {
            return fail(error, FALSE);
        }
    }
    issuePausePoint();
    auto op = std::make_shared<IoOp>();
    auto lock = lockSpinning(pipesLock());
    if (!prepareOp(end, OpKind::Connect, overlapped, op)) {
        return FALSE;
    }
    switch (end->state) {
        case ServerInstance::State::Connected:
            return failOp(peerHasClosed(end->fd) ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED);
        case ServerInstance::State::Disconnected:
            end->state = ServerInstance::State::Listening;
            Reactor::instance().releaseWaiters(*end->name);
            break;
        case ServerInstance::State::Listening:
            if (end->connect) {
                return failOp(ERROR_PIPE_LISTENING);
            }
            break;
    }
    end->connect = op;
    return finishOp(lock, op, true, nullptr);
}

BOOL DisconnectNamedPipe(HANDLE pipe) {
    auto end = lookupHandleAs<ServerInstance>(pipe);
    if (!end) {
        return fail(isPipeHandle(pipe) ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE, FALSE);
    }
    auto g = lockSpinning(pipesLock());
    if (end->state == ServerInstance::State::Disconnected) {
        return fail(ERROR_PIPE_NOT_CONNECTED, FALSE);
    }
    end->completeWhere([](const OpPtr&) { return true; }, ERROR_PIPE_NOT_CONNECTED);
    if (end->signalFd >= 0) {
        // Before the socket closes: the client that sees the end of the stream finds it set.
        const uint64_t one = 1;
        const ssize_t written = ::write(end->signalFd, &one, sizeof one);
        (void)written;  // fails only when the counter is full: it is set then, too
    }
    Reactor::instance().closeEnd(*end);
    end->state = ServerInstance::State::Disconnected;
    ::SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WaitNamedPipeA(LPCSTR name, DWORD timeOut) {
    const std::string address = name == nullptr ? std::string() : pipeAddress(name);
    if (address.empty()) {
        return fail(ERROR_INVALID_NAME, FALSE);
    }
    constexpr DWORD kDefaultWaitMs = 50;
    const long long wait = timeOut == NMPWAIT_WAIT_FOREVER     ? -1
                           : timeOut == NMPWAIT_USE_DEFAULT_WAIT ? kDefaultWaitMs
                                                                 : static_cast<long long>(timeOut);
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    for (;;) {
        Hello hello{kMagic, kWait, 0, 0};
        DWORD error = ERROR_SUCCESS;
        const int fd = connectToHome(address, hello, &error);
        if (fd < 0) {
            return fail(error == ERROR_PIPE_BUSY ? static_cast<DWORD>(ERROR_SEM_TIMEOUT) : error, FALSE);
        }
        // The home answers at once whether an instance is free; that answer is awaited however
        // short the caller's time-out is (a free instance is never missed for lack of time to ask).
        // Only the wait for an instance to become free is bounded by the time-out.
        Reply reply{};
        int got = recvExactly(fd, &reply, sizeof reply, kReplyTimeoutMs);
        if (got == 1 && reply.magic == kMagic && reply.status == ERROR_IO_PENDING) {
            long long left = -1;
            if (wait >= 0) {
                left = std::max<long long>(
                    0, wait - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
            }
            got = recvExactly(fd, &reply, sizeof reply, left);
        }
        closeSocket(fd);
        if (got == 1 && reply.magic == kMagic && reply.status == ERROR_SUCCESS) {
            ::SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
        // The home holds a waiter only so long; it says so, and the wait goes on with a new ask.
        const bool askAgain = got == 1 && reply.magic == kMagic && reply.status == ERROR_SEM_TIMEOUT &&
                              (wait < 0 || std::chrono::duration_cast<std::chrono::milliseconds>(
                                               Clock::now() - start).count() < wait);
        if (!askAgain) {
            return fail(got == 0 ? ERROR_FILE_NOT_FOUND : ERROR_SEM_TIMEOUT, FALSE);
        }
    }
}

BOOL PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD bufferSize, LPDWORD bytesRead, LPDWORD totalBytesAvailable,
                   LPDWORD bytesLeftThisMessage) {
    for (LPDWORD out : {bytesRead, totalBytesAvailable, bytesLeftThisMessage}) {
        if (out != nullptr) {
            *out = 0;
        }
    }
    auto end = lookupHandleAs<PipeEnd>(pipe);
    if (!end) {
        return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    if (!end->canRead) {
        return fail(ERROR_ACCESS_DENIED, FALSE);
    }
    auto g = lockSpinning(pipesLock());
    if (end->closed) {
        return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    if (const DWORD e = notConnectedError(*end)) {
        return fail(e, FALSE);
    }
    int available = 0;
    if (::ioctl(end->fd, FIONREAD, &available) != 0) {
        available = 0;
    }
    if (available <= 0) {
        if (peerHasClosed(end->fd)) {
            return fail(peerGoneError(*end, ERROR_BROKEN_PIPE), FALSE);
        }
        available = 0;
    }
    DWORD copied = 0;
    if (buffer != nullptr && bufferSize > 0 && available > 0) {
        const ssize_t n = ::recv(end->fd, buffer, bufferSize, MSG_PEEK | MSG_DONTWAIT);
        copied = n > 0 ? static_cast<DWORD>(n) : 0u;
    }
    if (bytesRead != nullptr) {
        *bytesRead = copied;
    }
    if (totalBytesAvailable != nullptr) {
        *totalBytesAvailable = static_cast<DWORD>(available);
    }
    ::SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// --- Overlapped results and cancellation -----------------------------------------------------

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait) {
    if (overlapped == nullptr) {
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    ObjectPtr object = lookupHandle(file);
    if (!object) {
        return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    auto finish = [&](ULONG_PTR status, ULONG_PTR bytes) -> BOOL {
        if (bytesTransferred != nullptr) {
            *bytesTransferred = static_cast<DWORD>(bytes);
        }
        if (status != ERROR_SUCCESS) {
            return fail(static_cast<DWORD>(status), FALSE);
        }
        ::SetLastError(ERROR_SUCCESS);
        return TRUE;
    };
    if (auto end = std::dynamic_pointer_cast<PipeEnd>(object)) {
        auto lock = lockSpinning(pipesLock());
        if (OpPtr op = end->findPending(overlapped)) {
            if (!wait) {
                return fail(ERROR_IO_INCOMPLETE, FALSE);
            }
            // The operation's real completion, not only its event: once this returns, the
            // operation never touches its buffer again.
            completionCv().wait(lock, [&] { return op->completed; });
            return finish(op->error, op->done);
        }
    }
    // Other handles complete their operations at once. A record that shows a pending operation
    // the layer does not know (a call that failed at once leaves STATUS_PENDING in it) is waited
    // for through its event, as Windows does.
    if (overlapped->Internal == STATUS_PENDING) {
        if (!wait) {
            return fail(ERROR_IO_INCOMPLETE, FALSE);
        }
        if (overlapped->hEvent == nullptr || WaitForSingleObject(overlapped->hEvent, INFINITE) != WAIT_OBJECT_0) {
            return fail(ERROR_INVALID_PARAMETER, FALSE);
        }
    }
    return finish(overlapped->Internal, overlapped->InternalHigh);
}

BOOL CancelIo(HANDLE file) {
    ObjectPtr object = lookupHandle(file);
    if (!object) {
        return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    if (auto end = std::dynamic_pointer_cast<PipeEnd>(object)) {
        const DWORD tid = ::GetCurrentThreadId();
        auto g = lockSpinning(pipesLock());
        end->completeWhere([tid](const OpPtr& op) { return op->thread == tid; }, ERROR_OPERATION_ABORTED);
        Reactor::instance().setInterest(*end);
    }
    return TRUE;
}

BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped) {
    ObjectPtr object = lookupHandle(file);
    if (!object) {
        return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    int cancelled = 0;
    if (auto end = std::dynamic_pointer_cast<PipeEnd>(object)) {
        auto g = lockSpinning(pipesLock());
        cancelled = end->completeWhere(
            [overlapped](const OpPtr& op) { return overlapped == nullptr || op->ov == overlapped; },
            ERROR_OPERATION_ABORTED);
        Reactor::instance().setInterest(*end);
    }
    return cancelled > 0 ? TRUE : fail(ERROR_NOT_FOUND, FALSE);
}

// --- Security of pipe handles ----------------------------------------------------------------

DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo, PSID* owner,
                      PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* securityDescriptor) {
    if (objectType != SE_KERNEL_OBJECT && objectType != SE_FILE_OBJECT) {
        return ERROR_INVALID_PARAMETER;
    }
    constexpr SECURITY_INFORMATION kKnown =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    if ((securityInfo & ~kKnown) != 0 || securityDescriptor == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    auto end = lookupHandleAs<PipeEnd>(handle);
    if (!end) {
        return lookupHandle(handle) ? static_cast<DWORD>(ERROR_NOT_SUPPORTED) : static_cast<DWORD>(ERROR_INVALID_HANDLE);
    }
    Descriptor d;
    if (end->isServer()) {
        const Descriptor& full = static_cast<ServerInstance&>(*end).name->descriptor;
        if (securityInfo & OWNER_SECURITY_INFORMATION) {
            d.owner = full.owner;
        }
        if (securityInfo & GROUP_SECURITY_INFORMATION) {
            d.group = full.group;
        }
        if (securityInfo & DACL_SECURITY_INFORMATION) {
            d.daclPresent = full.daclPresent;
            d.daclNull = full.daclNull;
            d.dacl = full.dacl;
        }
    } else {
        // A client knows only the owner of the instance it is connected to.
        if (securityInfo & ~OWNER_SECURITY_INFORMATION) {
            return ERROR_ACCESS_DENIED;
        }
        d.owner = static_cast<ClientEnd&>(*end).owner;
    }
    const std::string bytes = writeDescriptor(d);
    auto* out = static_cast<uint8_t*>(localCopy(bytes));
    if (out == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    SECURITY_DESCRIPTOR_RELATIVE h;
    std::memcpy(&h, out, sizeof h);
    if (owner != nullptr) {
        *owner = h.Owner != 0 ? out + h.Owner : nullptr;
    }
    if (group != nullptr) {
        *group = h.Group != 0 ? out + h.Group : nullptr;
    }
    if (dacl != nullptr) {
        *dacl = h.Dacl != 0 ? reinterpret_cast<PACL>(out + h.Dacl) : nullptr;
    }
    if (sacl != nullptr) {
        *sacl = nullptr;
    }
    *securityDescriptor = out;
    return ERROR_SUCCESS;
}
