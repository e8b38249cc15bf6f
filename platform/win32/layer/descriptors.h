// Platform layer internals: the descriptors the layer holds, and what a child made by fork()
// does with them.
//
// A child inherits every descriptor of its parent, and with each the open file description
// behind it: the machine-wide locks taken through it (a lock file, the gate of the named objects,
// a named object's hold that keeps it alive) and what it keeps alive (a pipe's connection or its
// listening name). A copy left open in a child keeps all of that for as long as the child lives,
// also after the parent has ended however it ended; O_CLOEXEC covers only a child that execs.
// So the layer records every descriptor that it keeps beyond one call or that carries a lock or a
// connection, from the call that makes it to its close, and a forked child closes its copies of
// all of them in the fork itself (the child handler of pthread_atfork), without unlocking
// anything: the locks belong to the open file descriptions, which the parent still holds. A
// shared mapping of a file holds its open file description too: the layer's mappings are not
// inherited by a child at all.
// Descriptors that a call opens and closes again without locking anything (a file read whole)
// are not recorded.
//
// Making and recording a descriptor are one step for fork(): the fork waits until no other thread
// is between the two (the prepare handler takes the records' lock). Closing and forgetting are one
// step likewise, so a child never closes a number that the parent had given back and reused.
//
// Fork handlers that the application registered before the layer was loaded run on the forking
// thread while the records' lock is held (glibc runs prepare handlers last-registered first, and
// parent and child handlers first-registered first). There the layer does not wait for the lock
// it holds itself: a descriptor is closed and a mapping made as anywhere else, and a descriptor is
// not made (the call fails with EAGAIN), since one made before the fork would be the child's too
// and one made in the child before the layer's child handler would be closed by that handler.
// insideForkHandling() tells that window, so that callers above the layer can refuse at once
// whatever could wait there for another thread, which may itself wait for the records' lock.
//
// In the child the handler also forgets what the layer knew of the forking thread (its thread
// object, its exit callbacks, its wake-up descriptor and its id): all of that is the parent's
// thread's. The child itself runs nothing else of the layer at its exit.
#pragma once

#include <cstddef>

namespace qvplatform {

// Holds the records' lock for the making of descriptors: no fork() happens while it lives. Makes
// nothing slow: the calls made under it return at once (no call that waits for a peer).
// Inside the layer's fork handling (see above) it takes nothing, and keep() makes no record.
class DescriptorBirth {
public:
    DescriptorBirth();
    ~DescriptorBirth();
    DescriptorBirth(const DescriptorBirth&) = delete;
    DescriptorBirth& operator=(const DescriptorBirth&) = delete;

    // Records `fd` when it is a descriptor (0 or more) and returns it; errno is kept. When the
    // record cannot be made (no memory), closes it and returns -1 with errno ENOMEM; inside the
    // layer's fork handling, closes it and returns -1 with errno EAGAIN. Callers use the result,
    // never `fd`.
    int keep(int fd);

private:
    const bool insideFork_;
};

// Makes a descriptor with `make` (a call that returns a new descriptor, or -1 with errno set)
// and records it, as one step for fork(). Returns what `make` returned.
template <class Make>
int keepDescriptor(Make&& make) {
    DescriptorBirth birth;
    return birth.keep(make());
}

// Closes a recorded descriptor and forgets it, as one step for fork(); errno is kept. A number
// that is not recorded is left alone: in a forked child it is a copy the fork closed already (the
// number may name another descriptor since).
void closeDescriptor(int fd) noexcept;

// mmap() of `length` bytes of `fd` (shared, at `offset`, with `protection`) as a mapping that no
// forked child inherits (MADV_DONTFORK), made under the records' lock so that no fork() comes
// between the two: a mapping holds its open file description, and with it the description's
// locks, as a descriptor does. MAP_FAILED with errno on failure.
void* mapWithoutInheritance(size_t length, int protection, int fd, long long offset);

// The number of descriptors recorded now (for tests).
int recordedDescriptors() noexcept;

// Whether the calling thread runs inside the layer's own handling of a fork(): from the layer's
// prepare handler to the end of its parent or child handler, on the forking thread.
bool insideForkHandling() noexcept;

namespace testhooks {

// The next `count` growths of the records (a descriptor numbered past every word recorded so far)
// fail as on exhausted memory, on whichever thread: the descriptor is closed and its call fails
// with ENOMEM. 0 ends the failures.
void failRecordsGrowth(unsigned count);

}  // namespace testhooks

}  // namespace qvplatform
