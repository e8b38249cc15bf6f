// Named blocks of memory shared by every process that opens the same name: a file in the kord
// folder's "shm" folder, mapped whole, zeroed by its first user (the memory of a name whose
// users have all gone, also by a crash, starts again from zeros), and guarded by a cross-process
// mutex of its own.
//
// Every process that has the memory open holds a shared whole-file lock on its file; an opener
// whose exclusive try-lock succeeds therefore knows it is the only user. Openers and closers of
// one name are serialised by the memory's mutex.
//
// A memory of a name that is used for a while and then never again (a session's auto-close
// word) has its files removed once nobody has it open (removeSharedMemoryIfUnused); the parties
// that only talk to such a memory open it with OpenMode::existingOnly, so that they never make
// its files again once its users have gone.
#pragma once

#include "foundation/qvfilo/internal/FileLockImpl.h"
#include "qvkord/LockableInterface.h"
#include "qvkord/utilities/MutexCrossProcess.h"
#include "platform/win32/win32.h"

#include <cstdint>

namespace qvkord {

// An open mapping (only what is open is set).
struct SharedMemoryMapping {
    HANDLE mapping = nullptr;
    HANDLE file = INVALID_HANDLE_VALUE;
    qvfilo::FileLockImpl* fileLock = nullptr;
    void* view = nullptr;
    std::uint64_t length = 0;
};

// Opens the file `fileName` in the kord folder's "shm" folder (created when missing), maps
// `size` bytes of it read/write and zeroes them when this opener is the only user. Returns
// whether it was the only user. The caller holds the mutex that guards the name. Failures give
// -52008 ("qvplomaerr_osFault") with the Windows error and leave nothing open.
bool openSharedMemoryMapping(std::uint64_t size, const char* fileName, SharedMemoryMapping& record,
                             qverr::Status& status);
// The same; with OpenMode::existingOnly the file is never made, and a file that is missing or
// that nobody else has open (its content is meaningless then) gives -52006
// ("qvplomaerr_resourceNotFound", with the path) and leaves nothing open.
bool openSharedMemoryMapping(std::uint64_t size, const char* fileName, OpenMode mode, SharedMemoryMapping& record,
                             qverr::Status& status);

// Releases the shared lock, unmaps the view, closes the file and the mapping and frees the file
// lock; only what is open. Each failing step gives -52008 with the Windows error (the first one
// is kept) and the later steps still run. Runs whatever the status holds; the record is empty
// afterwards.
void closeSharedMemoryMapping(SharedMemoryMapping& record, qverr::Status& status);

// What removeSharedMemoryIfUnused found.
enum class SharedMemoryRemoval {
    inUse,    // somebody has the memory open (or its file could not be removed): it stays
    removed,  // nobody had it open: this call removed its memory file
    missing,  // it had no memory file
};

// Removes the files of the shared memory `name` (the memory file and its mutex's lock file) when
// nobody has the memory open. The memory file goes while this holds the exclusive lock on it,
// then the lock file (also when the memory file was missing already). The caller makes sure that
// nobody opens the memory or its mutex meanwhile (it holds the lock under which every party opens
// them), so that no process still has the lock file open when it goes: the name never stands for
// two locks. Errors are dropped.
SharedMemoryRemoval removeSharedMemoryIfUnused(const char* name) noexcept;

class SharedMemoryInterface : public LockableInterface {
public:
    virtual void* data() = 0;
    virtual std::uint64_t size() = 0;
};

class SharedMemory : public SharedMemoryInterface {
public:
    // Creates the mutex `name` + "Mutex" and, holding it, opens the mapping of the file
    // `name` + "SharedMemory" of `size` bytes. On failure the object has no memory (data() is
    // null, size() 0) and the status tells why.
    SharedMemory(const char* name, std::uint64_t size, qverr::Status& status);
    // The same; with OpenMode::existingOnly only a memory that exists and that another party has
    // open is joined (its mutex's lock file is not made either): -52006 otherwise.
    SharedMemory(const char* name, std::uint64_t size, OpenMode mode, qverr::Status& status);
    // Closes the mapping under the mutex; errors are dropped.
    ~SharedMemory() override;
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // The lock every user takes around reads and writes of the content.
    void lock(qverr::Status& status) override;
    void unlock() override;
    void* data() override;
    std::uint64_t size() override;

private:
    MutexCrossProcess* mutex_ = nullptr;
    SharedMemoryMapping* mapping_ = nullptr;
};

}  // namespace qvkord
