// The clean-up of a child made by fork(): it closes its copies of the layer's descriptors, and
// nothing of the application's (see layer/descriptors.h). It runs in the child handler, on the only
// thread the child has, before anything else of the child: async-signal-safe calls only, no
// allocation. Nothing of the parent's is released (no unlock, no shutdown): the open file
// descriptions are the parent's too.
//
// Where no step of the layer went on during the fork (and none was left in flight), the child's
// copy of the records names exactly the layer's descriptors in its table, and it closes them.
// Where steps went on, the kernel may have copied the descriptor table before or after a step made
// or closed a descriptor, and its record before or after that: a recorded number may stand for the
// application's descriptor in the child, and a copy of the layer's may have no record. So the child
// then closes, among every number the layer ever used and those that the events in flight at the
// fork made, exactly the descriptors whose open file description carries the layer's mark, once
// those events have said which descriptors they made (late_events.cpp). That needs no /proc.
//
// Only where that cannot be settled (an event in flight that did not say its descriptor within 2 s
// or found no slot; a fork made inside a step of the forking thread, from a signal handler; a step
// stuck for the prepare handler's 10 s) may a copy of the layer's have no mark yet: the child then
// also closes, by what they are, the sockets of the root's pipe namespace and the files of the
// layer's own folders below the root (the named objects' folder, and the folder where the system
// above keeps its shared memory and lock files), never another file.
#include "platform/win32/src/fork_internal.h"

#include "platform/win32/layer/root.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace qvplatform {
namespace forkinternal {

namespace {

bool g_childLookedForCopies = false;

// Whether `fd` is a socket bound to, or connected to, a name of the root's pipe namespace.
bool isRootSocket(int fd, const char* space, size_t spaceLength) {
    for (auto name : {&::getsockname, &::getpeername}) {
        sockaddr_un address{};
        socklen_t length = sizeof address;
        if (name(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            continue;
        }
        const size_t pathLength = length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
        if (address.sun_family == AF_UNIX && pathLength > spaceLength && address.sun_path[0] == '\0' &&
            std::memcmp(address.sun_path + 1, space, spaceLength) == 0) {
            return true;
        }
    }
    return false;
}

// The folders below the root whose files only the layer and the system above it keep open: the
// named objects' folder (their state files and the gate) and, in the common application-data
// folder, the system's folder of shared memory and lock files. Other files of the common
// application-data folder belong to whatever program made them.
constexpr const char* kLayerFolders[] = {"/.objects/", "/ProgramData/Shared Memory/kord/"};

// Whether `fd` is a regular file in one of those folders of `root` (a real path without '/' at
// its end). Needs /proc.
bool isLayerFile(int fd, const char* root, size_t rootLength) {
    char link[40];
    char target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = ::readlink(link, target, sizeof target);
    if (length <= static_cast<ssize_t>(rootLength) || std::memcmp(target, root, rootLength) != 0) {
        return false;
    }
    for (const char* folder : kLayerFolders) {
        const size_t folderLength = std::strlen(folder);
        if (static_cast<size_t>(length) > rootLength + folderLength &&
            std::memcmp(target + rootLength, folder, folderLength) == 0) {
            return true;
        }
    }
    return false;
}

void sweepOne(int fd, const char* root, const char* space, bool withProc) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return;
    }
    const bool layers = (S_ISSOCK(st.st_mode) && space != nullptr && isRootSocket(fd, space, std::strlen(space))) ||
                        (S_ISREG(st.st_mode) && withProc && root != nullptr && isLayerFile(fd, root, std::strlen(root)));
    if (layers) {
        ::close(fd);
    }
}

// Closes the layer's copies that may have come without their mark by what they are. Lists the
// descriptors in /proc/self/fd; without /proc, looks at every number below the limit of open
// descriptors (and below the records' 2^20), and knows sockets only.
void sweepStrays() {
    const char* root = knownRootDir();
    const char* space = knownObjectNamespace();
    if (root == nullptr && space == nullptr) {
        return;  // the layer never made a file or a socket of its root
    }
    const int list = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list < 0) {
        rlimit limit{};
        const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? std::min<rlim_t>(limit.rlim_cur, kRecordedNumbers)
                                                                    : 1024;
        for (rlim_t fd = 0; fd < last; ++fd) {
            sweepOne(static_cast<int>(fd), root, space, false);
        }
        return;
    }
    alignas(dirent64) char entries[4096];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, list, entries, sizeof entries);
        if (got <= 0) {
            break;
        }
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
            at += entry->d_reclen;
            int fd = 0;
            bool number = entry->d_name[0] != '\0';
            for (const char* c = entry->d_name; *c != '\0' && number; ++c) {
                number = *c >= '0' && *c <= '9' && fd < INT_MAX / 10;
                fd = fd * 10 + (*c - '0');
            }
            if (number && fd != list) {
                sweepOne(fd, root, space, true);
            }
        }
    }
    ::close(list);
}

}  // namespace

void closeParentsDescriptors(bool late, bool unsettled, bool byKindOnly) noexcept {
    const int* inFlight = nullptr;
    size_t count = 0;
    const bool settled = readEventsInFlight(&inFlight, &count) && !unsettled;
    // The records: exact where no step went on during the fork and every step in flight at it was
    // waited for. Elsewhere a recorded number may be the application's in the child; the marks,
    // which every recorded description carries, find the layer's copies instead.
    const bool byRecords = !late && settled && !byKindOnly;
    const size_t used = g_wordsUsed.load(std::memory_order_relaxed);
    for (size_t word = 0; word < used; ++word) {
        for (uint64_t bits = g_bits[word].exchange(0, std::memory_order_relaxed); bits != 0 && byRecords;
             bits &= bits - 1) {
            ::close(static_cast<int>(word * 64 + static_cast<size_t>(__builtin_ctzll(bits))));
        }
    }
    // The marks: every number the layer ever used, and those that the events in flight made.
    if ((late || !settled) && !byKindOnly) {
        const int numbers = std::max(g_numbersUsed.load(std::memory_order_relaxed), static_cast<int>(used * 64));
        for (int fd = 0; fd < numbers; ++fd) {
            if (markedAsTheLayers(fd)) {
                ::close(fd);
            }
        }
        for (size_t i = 0; i < count; ++i) {
            if (inFlight[i] >= numbers && markedAsTheLayers(inFlight[i])) {
                ::close(inFlight[i]);
            }
        }
    }
    if (!settled || byKindOnly) {
        sweepStrays();
        g_childLookedForCopies = true;
    }
}

}  // namespace forkinternal

namespace testhooks {

bool childLookedForCopies() {
    return forkinternal::g_childLookedForCopies;
}

}  // namespace testhooks

}  // namespace qvplatform
