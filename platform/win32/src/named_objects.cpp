// Machine-wide named kernel objects: state files below the root, their lifetime kept with file
// locks (see layer/named_objects.h).
#include "platform/win32/layer/descriptors.h"
#include "platform/win32/layer/named_objects.h"
#include "platform/win32/layer/root.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvplatform {
namespace {

constexpr uint32_t kMagic = 0x4A424F51u;  // "QOBJ"
constexpr size_t kMaxNameChars = 260;      // MAX_PATH, as Windows limits object names
constexpr size_t kFileSize = 4096;
constexpr size_t kStateOffset = 4096 - kNamedStateSize;

// The head of a state file; the object's state follows at kStateOffset.
struct FileHeader {
    std::atomic<uint32_t> magic;  // written last, when the object is complete
    uint32_t kind;
    uint32_t nameLength;
    char name[1024];  // the namespace letter, ':' and the name in UTF-8
};
static_assert(sizeof(FileHeader) <= kStateOffset, "header overlaps the state");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "shared atomics must be lock-free");

const std::string& objectsDir() {
    static const std::string* dir = [] {
        auto* d = new std::string(rootDir() + "/.objects");
        makeDirectories(*d);
        // Every user of the machine may create objects; each state file is its creator's.
        ::chmod(d->c_str(), 0777);
        return d;
    }();
    return *dir;
}

int flockRetry(int fd, int operation) {
    int rc;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// Gives up the lock `fd` holds, then closes it. The lock belongs to the open file description,
// which a copy of the descriptor in a child forked at the moment it was made or closed shares:
// released here, no such copy keeps it.
void unlockAndClose(int fd) {
    closeDescriptor(fd, Release::fileLock);
}

// The exclusive gate lock of the root, held while objects are created, opened or removed.
class Gate {
public:
    Gate() {
        const std::string path = objectsDir() + "/.gate";
        fd_ = keepDescriptor([&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666); });
        if (fd_ >= 0) {
            ::fchmod(fd_, 0666);
            if (flockRetry(fd_, LOCK_EX) != 0) {
                unlockAndClose(fd_);
                fd_ = -1;
            }
        }
    }
    ~Gate() {
        if (fd_ >= 0) {
            unlockAndClose(fd_);
        }
    }
    bool held() const {
        return fd_ >= 0;
    }

private:
    int fd_ = -1;
};

DWORD errnoToWindows(int e) {
    switch (e) {
    case EACCES:
    case EPERM:
    case ELOOP:
        return ERROR_ACCESS_DENIED;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    default:
        return ERROR_INVALID_HANDLE;
    }
}

struct ParsedName {
    std::string key;       // "g:NAME" or "l:NAME"
    std::string fileName;  // state file name below objectsDir()
};

uint64_t fnv1a(const std::string& s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// Counts UTF-8 characters as Windows counts name length (UTF-16 units).
size_t utf16Length(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) {
            n += c >= 0xF0 ? 2 : 1;
        }
    }
    return n;
}

DWORD parseName(const std::string& name, ParsedName& out) {
    if (utf16Length(name) > kMaxNameChars) {
        return ERROR_FILENAME_EXCED_RANGE;
    }
    std::string rest = name;
    char space = 'l';
    if (name.size() >= 7 && ::strncasecmp(name.c_str(), "Global\\", 7) == 0) {
        space = 'g';
        rest = name.substr(7);
    } else if (name.size() >= 6 && ::strncasecmp(name.c_str(), "Local\\", 6) == 0) {
        rest = name.substr(6);
    }
    if (rest.find('\\') != std::string::npos) {
        return ERROR_PATH_NOT_FOUND;  // no such object folder
    }
    if (rest.empty()) {
        return ERROR_INVALID_NAME;
    }
    out.key = std::string(1, space) + ":" + rest;
    // A readable part for people looking at the folder, and a hash of the whole name.
    std::string readable;
    for (char c : rest.substr(0, 40)) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '_' || c == '-' || c == '.';
        readable += plain ? c : '_';
    }
    char hash[20];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a(out.key)));
    out.fileName = std::string(1, space) + "-" + readable + "-" + hash;
    return ERROR_SUCCESS;
}

// Maps the state file that `fd` holds, at `path`, through an open file description of its own that
// holds no lock: a mapping that reached a child forked at the moment it was made keeps no hold of
// the object. The descriptor of that description is open only within one step for fork(). Gate
// held, so the path names the file `fd` holds.
void* mapFile(int fd, const std::string& path) {
    DescriptorBirth step;
    const int own = step.keep(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (own < 0) {
        return nullptr;
    }
    struct stat held {}, opened {};
    void* m = MAP_FAILED;
    if (::fstat(fd, &held) == 0 && ::fstat(own, &opened) == 0 && held.st_dev == opened.st_dev &&
        held.st_ino == opened.st_ino) {
        m = mapWithoutInheritance(kFileSize, PROT_READ | PROT_WRITE, own, 0);
    }
    closeDescriptor(own);  // errno kept
    return m == MAP_FAILED ? nullptr : m;
}

FileHeader* headerOf(void* mapping) {
    return static_cast<FileHeader*>(mapping);
}

// Whether the state file of another user's object (which this user may read but not use) is a
// leftover that nobody holds any more; removes it then. Gate held.
bool removedAsLeftover(const std::string& path) {
    const int fd = keepDescriptor([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); });
    if (fd < 0) {
        return false;
    }
    const bool leftover = flockRetry(fd, LOCK_EX | LOCK_NB) == 0;
    if (leftover) {
        ::unlink(path.c_str());
    }
    unlockAndClose(fd);
    return leftover;
}

// Opens the held state file of a live object, or finds that there is none. Gate held.
// Returns ERROR_SUCCESS with *mapping set, ERROR_FILE_NOT_FOUND, or another error.
DWORD openExisting(const std::string& path, const ParsedName& parsed, NamedKind kind, int* fdOut,
                   void** mapping) {
    const int fd = keepDescriptor([&] { return ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW); });
    if (fd < 0) {
        if (errno == EACCES) {
            // Another user's object: refused while it lives, gone once its last holder is.
            return removedAsLeftover(path) ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
        }
        return errno == ENOENT ? ERROR_FILE_NOT_FOUND : errnoToWindows(errno);
    }
    if (flockRetry(fd, LOCK_EX | LOCK_NB) == 0) {
        // Nobody holds it: the object is gone; its file is a leftover.
        ::unlink(path.c_str());
        unlockAndClose(fd);
        return ERROR_FILE_NOT_FOUND;
    }
    struct stat st {};
    if (flockRetry(fd, LOCK_SH) != 0 || ::fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < kFileSize) {
        unlockAndClose(fd);
        return ERROR_INVALID_HANDLE;
    }
    void* m = mapFile(fd, path);
    if (m == nullptr) {
        unlockAndClose(fd);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    FileHeader* h = headerOf(m);
    const bool sameName = h->magic.load(std::memory_order_acquire) == kMagic &&
                          h->nameLength == parsed.key.size() &&
                          std::memcmp(h->name, parsed.key.data(), parsed.key.size()) == 0;
    if (!sameName || h->kind != static_cast<uint32_t>(kind)) {
        // An object of the other kind under this name (or, in theory, a hash collision).
        ::munmap(m, kFileSize);
        unlockAndClose(fd);
        return ERROR_INVALID_HANDLE;
    }
    *fdOut = fd;
    *mapping = m;
    return ERROR_SUCCESS;
}

// Creates the state file of a new object, held by this process. Gate held.
DWORD createNew(const std::string& path, const ParsedName& parsed, NamedKind kind,
                const std::function<void(void*)>& initialise, int* fdOut, void** mapping) {
    const int fd =
        keepDescriptor([&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600); });
    if (fd < 0) {
        return errnoToWindows(errno);
    }
    void* m = nullptr;
    // Only its creator's user may use the object; every user may read the file, so that an opener
    // of another user can still find it a leftover once its holders are gone.
    if (::fchmod(fd, 0644) != 0 || ::ftruncate(fd, kFileSize) != 0 || flockRetry(fd, LOCK_SH) != 0 || (m = mapFile(fd, path)) == nullptr) {
        const int e = errno;
        ::unlink(path.c_str());
        unlockAndClose(fd);
        return errnoToWindows(e);
    }
    FileHeader* h = headerOf(m);
    h->kind = static_cast<uint32_t>(kind);
    h->nameLength = static_cast<uint32_t>(parsed.key.size());
    std::memcpy(h->name, parsed.key.data(), parsed.key.size());
    initialise(static_cast<char*>(m) + kStateOffset);
    h->magic.store(kMagic, std::memory_order_release);
    *fdOut = fd;
    *mapping = m;
    return ERROR_SUCCESS;
}

// This process's objects by name, so that all its handles to a name share one object.
struct Registry {
    std::mutex lock;
    std::map<std::string, std::weak_ptr<NamedKernelObject>> objects;
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

}  // namespace

SharedObjectFile::SharedObjectFile(int fd, void* mapping, std::string path)
    : fd_(fd), mapping_(mapping), path_(std::move(path)) {}

SharedObjectFile::~SharedObjectFile() {
    if (!keepMapped_) {
        ::munmap(mapping_, kFileSize);
    }
    Gate gate;
    // Converting our shared lock to an exclusive one succeeds only when no other process holds
    // the object: then it ends here, and its file goes. (The path still names our file: a file
    // is only replaced when nobody holds it, and we held it until now.)
    if (gate.held() && flockRetry(fd_, LOCK_EX | LOCK_NB) == 0) {
        ::unlink(path_.c_str());
    }
    unlockAndClose(fd_);
}

void* SharedObjectFile::state() const {
    return static_cast<char*>(mapping_) + kStateOffset;
}

void SharedObjectFile::keepMappedForever() {
    keepMapped_ = true;
}

HANDLE openNamedObject(const std::string& name, NamedKind kind, bool create,
                       const std::function<void(void* state)>& initialise,
                       const std::function<std::shared_ptr<NamedKernelObject>(std::unique_ptr<SharedObjectFile>)>& make) {
    ParsedName parsed;
    const DWORD bad = parseName(name, parsed);
    if (bad != ERROR_SUCCESS) {
        return fail(bad, static_cast<HANDLE>(nullptr));
    }
    Registry& reg = registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    auto it = reg.objects.find(parsed.key);
    if (it != reg.objects.end()) {
        if (auto existing = it->second.lock()) {
            if (existing->namedKind() != kind) {
                return fail(ERROR_INVALID_HANDLE, static_cast<HANDLE>(nullptr));
            }
            HANDLE h = insertHandle(existing);
            ::SetLastError(create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
            return h;
        }
    }
    const std::string path = objectsDir() + "/" + parsed.fileName;
    int fd = -1;
    void* mapping = nullptr;
    bool existed = true;
    {
        Gate gate;
        if (!gate.held()) {
            return fail(errnoToWindows(errno), static_cast<HANDLE>(nullptr));
        }
        DWORD r = openExisting(path, parsed, kind, &fd, &mapping);
        if (r == ERROR_FILE_NOT_FOUND && create) {
            existed = false;
            r = createNew(path, parsed, kind, initialise, &fd, &mapping);
        }
        if (r != ERROR_SUCCESS) {
            return fail(r, static_cast<HANDLE>(nullptr));
        }
    }
    std::shared_ptr<NamedKernelObject> object = make(std::make_unique<SharedObjectFile>(fd, mapping, path));
    for (auto e = reg.objects.begin(); e != reg.objects.end();) {
        e = e->second.expired() ? reg.objects.erase(e) : std::next(e);
    }
    reg.objects[parsed.key] = object;
    HANDLE h = insertHandle(object);
    ::SetLastError(existed && create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

}  // namespace qvplatform
