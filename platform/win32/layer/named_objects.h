// Platform layer internals: machine-wide named kernel objects (semaphores and mutexes).
//
// The state of a named object lives in a small file below the root (<root>/.objects), mapped
// shared by every process that has a handle to it. Its lifetime is Windows': the object exists
// while any process holds a handle to it, also when a holder is killed. That is kept with file
// locks, which the kernel drops when a process ends however it ends:
//  - every process holding at least one handle to the object keeps a shared flock on its file;
//  - creating and opening run under an exclusive flock on one gate file of the root. Under the
//    gate, an opener that can take an exclusive lock on an existing file knows that nobody
//    holds the object: the file is stale (its last holder closed it or died) and is removed,
//    and a creator then starts a new file with fresh state;
//  - a process that closes its last handle drops its shared lock and, when it was the last
//    holder on the machine, removes the file (under the gate, so no opener is in between);
//  - an object is its creator's user's: another user's opener is refused while it lives (as
//    Windows' default security does), but may read its file to find it a leftover, so a name
//    whose holders all died is free for every user.
// A new object always gets a new file, so a process that still maps an old file (see
// SharedObjectFile::keepMappedForever) never sees another object's state.
//
// Names: "Global\NAME" and "Local\NAME" (or a plain "NAME") are two namespaces, as on Windows;
// the root stands for one machine with one session, so both are machine-wide. The rest of the
// name is case-sensitive. Semaphores and mutexes share the namespaces: opening a name that is
// an object of the other kind fails with ERROR_INVALID_HANDLE.
#pragma once

#include "platform/win32/layer/kernel.h"

#include <functional>
#include <memory>
#include <string>

namespace qvplatform {

enum class NamedKind : uint32_t {
    semaphore = 1,
    mutex = 2,
};

// Bytes available for the state of a named object.
constexpr size_t kNamedStateSize = 2048;

// The mapped state file of one named object, held by this process.
class SharedObjectFile {
public:
    SharedObjectFile(int fd, void* mapping, std::string path);
    // Drops this process's hold; removes the file when no other process holds it.
    ~SharedObjectFile();
    SharedObjectFile(const SharedObjectFile&) = delete;
    SharedObjectFile& operator=(const SharedObjectFile&) = delete;

    // The object's state (kNamedStateSize bytes, 64-byte aligned).
    void* state() const;
    // Leaves the state mapped until the process ends (for state that the C library or the
    // kernel may still touch after the last handle is closed: a robust mutex owned by a thread
    // of this process stays on that thread's robust list).
    void keepMappedForever();

private:
    int fd_;
    void* mapping_;
    std::string path_;
    bool keepMapped_ = false;
};

// A named kernel object as this process sees it: one instance per name per process, shared by
// all of the process's handles to the name.
class NamedKernelObject : public KernelObject {
public:
    virtual NamedKind namedKind() const = 0;
};

// Creates (create = true) or opens the named object `name` and returns a new handle to it, with
// the last error set as CreateX / OpenX set it (ERROR_ALREADY_EXISTS when Create met an existing
// object). `initialise` fills the state of a new object (called under the gate, before any
// other process can see it); `make` builds this process's object over a state file.
HANDLE openNamedObject(const std::string& name, NamedKind kind, bool create,
                       const std::function<void(void* state)>& initialise,
                       const std::function<std::shared_ptr<NamedKernelObject>(std::unique_ptr<SharedObjectFile>)>& make);

}  // namespace qvplatform
