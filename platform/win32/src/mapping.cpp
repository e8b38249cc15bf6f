// File mappings: CreateFileMapping, MapViewOfFile, UnmapViewOfFile.
//
// A mapping object holds a descriptor of its own on the file, opened afresh (not duplicated), so
// that it shares no open file description with the file's handle: the whole-file locks of the
// layer are open-file-description locks, and a shared description (or a view mapped through it)
// would keep the handle's locks alive after the handle was closed. Views are MAP_SHARED mappings
// of that descriptor, recorded by base address so that UnmapViewOfFile knows their length. A forked
// child closes its copy of the descriptor as it closes every descriptor of the layer's, and inherits
// no view but one made at the moment of a fork that let steps go on, which holds that description
// and so no lock (layer/descriptors.h), except where the descriptor had to be duplicated (below).
#include "platform/win32/layer/descriptors.h"
#include "platform/win32/layer/file.h"

#include <cerrno>
#include <cstdio>
#include <map>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvplatform {
namespace {

constexpr uint64_t kAllocationGranularity = 65536;

class MappingObject : public KernelObject {
public:
    MappingObject(int fd, uint64_t size, bool writable) : fd_(fd), size_(size), writable_(writable) {}
    ~MappingObject() override {
        closeDescriptor(fd_);
    }
    MappingObject(const MappingObject&) = delete;
    MappingObject& operator=(const MappingObject&) = delete;

    const char* kind() const override {
        return "mapping";
    }
    bool waitable() const override {
        return false;
    }

    int fd() const {
        return fd_;
    }
    uint64_t size() const {
        return size_;
    }
    bool writable() const {
        return writable_;
    }

private:
    const int fd_;
    const uint64_t size_;
    const bool writable_;
};

// A new open file description of the file behind `fd`, for reading and, when asked, writing,
// opened through /proc/self/fd where there is /proc, then through `path` (the path the file was
// opened with); either must reach exactly the inode `fd` refers to. Only where neither does (the
// file's mode no longer lets it be opened for that access, or there is no /proc and the path names
// another file or none) is the descriptor duplicated instead: the description, and so its locks,
// is then shared, also by a view that a child of a fork that let steps go on inherits. The
// descriptor is recorded (layer/descriptors.h).
int reopenDescriptor(int fd, const std::string& path, bool writable) {
    struct stat original {};
    if (::fstat(fd, &original) != 0) {
        return -1;
    }
    char procPath[64];
    std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd);
    for (const char* through : {static_cast<const char*>(procPath), path.c_str()}) {
        const int fresh = keepDescriptor([&] {
            int opened;
            do {
                opened = ::open(through, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
            } while (opened < 0 && errno == EINTR);
            return opened;
        });
        if (fresh >= 0) {
            struct stat reopened {};
            if (::fstat(fresh, &reopened) == 0 && original.st_dev == reopened.st_dev &&
                original.st_ino == reopened.st_ino) {
                return fresh;
            }
            closeDescriptor(fresh);
        }
    }
    return keepDescriptor([fd] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); });
}

// Grows the file to `size` bytes when it is shorter; never shrinks it, also when another
// process grows it at the same time.
int growFile(int fd, uint64_t size) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return errno;
    }
    if (static_cast<uint64_t>(st.st_size) >= size) {
        return 0;
    }
    int result;
    do {
        result = ::fallocate(fd, 0, 0, static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        return 0;
    }
    if (errno != EOPNOTSUPP && errno != ENOSYS) {
        return errno;
    }
    // A file system without fallocate: extend by truncation, which could shrink the file if
    // another process grew it in between, so look again right before.
    if (::fstat(fd, &st) != 0) {
        return errno;
    }
    if (static_cast<uint64_t>(st.st_size) < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        return errno;
    }
    return 0;
}

// The views of this process: base address -> length. Never destroyed, so that views can still
// be unmapped by static destructors at exit.
std::mutex& viewsLock() {
    static auto* lock = new std::mutex;
    return *lock;
}
std::map<uintptr_t, size_t>& views() {
    static auto* table = new std::map<uintptr_t, size_t>;
    return *table;
}

HANDLE createFileMapping(HANDLE file, DWORD protect, DWORD maximumSizeHigh, DWORD maximumSizeLow, bool named) {
    if (named) {
        return fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
    }
    if (protect != PAGE_READONLY && protect != PAGE_READWRITE) {
        return fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
    }
    auto f = lookupFile(file);
    if (!f) {
        return fail(ERROR_INVALID_HANDLE, static_cast<HANDLE>(nullptr));
    }
    const bool writable = protect == PAGE_READWRITE;
    const DWORD needed = writable ? (FileObject::kRead | FileObject::kWrite) : FileObject::kRead;
    if ((f->access() & needed) != needed) {
        return fail(ERROR_ACCESS_DENIED, static_cast<HANDLE>(nullptr));
    }
    struct stat st {};
    if (::fstat(f->fd(), &st) != 0) {
        return fail(win32ErrorFromErrno(errno), static_cast<HANDLE>(nullptr));
    }
    if (!S_ISREG(st.st_mode)) {
        return fail(ERROR_INVALID_HANDLE, static_cast<HANDLE>(nullptr));
    }
    uint64_t size = (static_cast<uint64_t>(maximumSizeHigh) << 32) | maximumSizeLow;
    if (size == 0) {
        size = static_cast<uint64_t>(st.st_size);
        if (size == 0) {
            return fail(ERROR_FILE_INVALID, static_cast<HANDLE>(nullptr));
        }
    }
    if (size > static_cast<uint64_t>(INT64_MAX)) {
        return fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
    }
    if (size > static_cast<uint64_t>(st.st_size) && !writable) {
        return fail(ERROR_ACCESS_DENIED, static_cast<HANDLE>(nullptr));
    }
    const int fd = reopenDescriptor(f->fd(), f->hostPath(), writable);
    if (fd < 0) {
        return fail(win32ErrorFromErrno(errno), static_cast<HANDLE>(nullptr));
    }
    if (writable) {
        const int error = growFile(fd, size);
        if (error != 0) {
            closeDescriptor(fd);
            return fail(error == ENOSPC ? static_cast<DWORD>(ERROR_DISK_FULL) : win32ErrorFromErrno(error),
                        static_cast<HANDLE>(nullptr));
        }
    }
    HANDLE h = insertHandle(std::make_shared<MappingObject>(fd, size, writable));
    ::SetLastError(ERROR_SUCCESS);
    return h;
}

}  // namespace
}  // namespace qvplatform

using namespace qvplatform;

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCWSTR name) {
    return createFileMapping(file, protect, maximumSizeHigh, maximumSizeLow, name != nullptr && name[0] != 0);
}

HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCSTR name) {
    return createFileMapping(file, protect, maximumSizeHigh, maximumSizeLow, name != nullptr && name[0] != 0);
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes) {
    auto m = lookupHandleAs<MappingObject>(mapping);
    if (!m) {
        return fail(ERROR_INVALID_HANDLE, static_cast<LPVOID>(nullptr));
    }
    if ((desiredAccess & FILE_MAP_COPY) != 0 && desiredAccess != FILE_MAP_ALL_ACCESS) {
        return fail(ERROR_INVALID_PARAMETER, static_cast<LPVOID>(nullptr));
    }
    const bool write = (desiredAccess & FILE_MAP_WRITE) != 0;
    if (write && !m->writable()) {
        return fail(ERROR_ACCESS_DENIED, static_cast<LPVOID>(nullptr));
    }
    const uint64_t offset = (static_cast<uint64_t>(offsetHigh) << 32) | offsetLow;
    if (offset % kAllocationGranularity != 0) {
        return fail(ERROR_MAPPED_ALIGNMENT, static_cast<LPVOID>(nullptr));
    }
    if (offset >= m->size() || bytes > m->size() - offset) {
        return fail(ERROR_ACCESS_DENIED, static_cast<LPVOID>(nullptr));
    }
    const size_t length = bytes != 0 ? bytes : static_cast<size_t>(m->size() - offset);
    void* base = mapWithoutInheritance(length, PROT_READ | (write ? PROT_WRITE : 0), m->fd(),
                                       static_cast<long long>(offset));
    if (base == MAP_FAILED) {
        return fail(errno == ENOMEM ? static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY) : win32ErrorFromErrno(errno),
                    static_cast<LPVOID>(nullptr));
    }
    {
        std::lock_guard<std::mutex> g(viewsLock());
        views()[reinterpret_cast<uintptr_t>(base)] = length;
    }
    ::SetLastError(ERROR_SUCCESS);
    return base;
}

BOOL UnmapViewOfFile(LPCVOID baseAddress) {
    size_t length = 0;
    {
        std::lock_guard<std::mutex> g(viewsLock());
        auto it = views().find(reinterpret_cast<uintptr_t>(baseAddress));
        if (it == views().end()) {
            return fail(ERROR_INVALID_ADDRESS, FALSE);
        }
        length = it->second;
        views().erase(it);
    }
    ::munmap(const_cast<void*>(baseAddress), length);
    return TRUE;
}
