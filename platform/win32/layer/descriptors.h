// Platform layer internals: the descriptors the layer holds, and what a child made by fork()
// does with them.
//
// A child inherits every descriptor of its parent, and with each the open file description
// behind it: the machine-wide locks taken through it (a lock file, the gate of the named objects,
// a named object's hold that keeps it alive) and what it keeps alive (a pipe's connection or its
// listening name). A copy left open in a child keeps all of that for as long as the child lives,
// also after the parent has ended however it ended; O_CLOEXEC covers only a child that execs.
// So the layer records every descriptor that it keeps beyond one call or that carries a lock or a
// connection, from the call that makes it to its close, and marks its open file description as
// the layer's (fork_internal.h: F_SETSIG with a signal number glibc keeps for itself, never
// enabled); a forked child closes its copies of them in the fork itself (the child handler of
// pthread_atfork), without unlocking or shutting down anything: the open file descriptions and
// sockets are the parent's too. It closes nothing of the application's. The layer's mappings are
// not inherited by a child (but for one made at the moment of a fork that let steps go on, below).
// Descriptors that a call opens and closes again without locking anything (a file read whole)
// are neither recorded nor marked.
//
// Making, marking and recording a descriptor are one step for fork(), and so are forgetting and
// closing one, so that a child never keeps a descriptor without its record nor closes a number
// that the parent had given back and another thread reused. The steps pass a gate of the layer's
// own, which its prepare handler closes: it waits for the steps in flight, which wait for nothing,
// and keeps the gate closed until its parent or child handler, so the fork system call falls
// inside no step. No step takes a lock that the application can hold (glibc's stdio locks among
// them: fflush(NULL) holds the stream list's lock for as long as a stream's lock or a write to a
// full pipe keeps it), and holds nothing while other fork handlers run.
//
// A step that comes to the closed gate waits for the fork to end, but not for ever, since the
// forking thread may wait for a lock that the step's thread holds: a fork handler that runs inside
// the layer's fork handling (below) may, as the usual pattern of application handlers does, and
// so may glibc's wait for the stream list's lock, which fflush(NULL) holds while it waits for a
// stream's lock. The step goes on once the forking thread is seen asleep (for 5 ms or more)
// anywhere between the layer's prepare handler and its parent or child handler (the layer cannot
// tell a wait for the step's thread from another), and after 2 s in any case (a handler that
// spins). Once one step went on, steps pass until that fork has ended. A forking thread that runs,
// or waits for a processor, holds the steps back for the whole fork, up to those 2 s. The look at
// the forking thread reads /proc: without /proc every fork that holds a step back holds it the
// full 2 s.
//
// Where steps went on during a fork, a descriptor made or closed at the moment of the fork system
// call can reach the child without its record, and a record can reach it without the descriptor
// (the kernel copies the descriptor table before the memory, and the application may hold the
// number in the child). There the child trusts no record: it closes, among every number the layer
// ever used, exactly the descriptors whose description carries the layer's mark (forked_child.cpp).
// The mark belongs to the description, which the child's copy shares, so it tells whenever the
// kernel copied the table and whatever the parent did with its own descriptor since; sockets made
// at that moment and not yet bound or connected, eventfds, epoll instances and pidfds are told as
// surely as files. A descriptor made by a step still in flight when the memory was copied may not
// carry the mark yet: each descriptor event of a step that went on holds a slot while it is in
// flight and says which descriptor it made (once marked) or closes (late_events.cpp), and the child
// waits for those (at most 2 s). So the child closes exactly the layer's copies and never a
// descriptor of the application, wherever its file lies, unless the application set that very
// signal number on a description of its own itself; it needs no /proc for that, and nothing it
// needs grows with how long the fork is held. A shared mapping made at that moment can reach the
// child; it holds no lock, connection or pipe name (the layer maps through descriptions it never
// locks, except where it had to duplicate the file's descriptor for the mapping, mapping.cpp).
// Only where the fork cannot be settled that way (a step that did not say its descriptor within
// 2 s, as of a parent stopped or killed between a system call and its mark; more events in flight
// at once than slots; a step stuck for the prepare handler's 10 s; a fork made from a signal
// handler inside a step of the forking thread) does the child also close, by what they are, the
// sockets of the root's pipe namespace and the files of the layer's own folders below the root
// (the named objects' folder, and the folder of shared memory and lock files of the system
// above); without /proc it then knows sockets only, and a copy of a file of those folders made at
// that very moment stays open in the child, with any lock its parent takes through it.
// And the layer gives up what a descriptor holds (its locks, its socket's connection or listening)
// in the same step as it closes it, and only when the number is one it recorded: no copy keeps
// that afterwards, even one that a bare fork system call made without the handlers, and a forked
// child's close never releases what its parent holds through the same description.
//
// Fork handlers that the application registered before the layer was loaded run on the forking
// thread inside the layer's own fork handling (glibc runs prepare handlers last-registered first,
// and parent and child handlers first-registered first): after the layer's prepare handler, and
// before its parent or child handler. There a descriptor is closed and a mapping made as anywhere
// else, and a descriptor is not made (the call fails with EAGAIN), since in a child the layer's
// child handler would close it right away. insideForkHandling() tells that window, so that
// callers above the layer can refuse at once what they would do there.
//
// In the child the handler also forgets what the layer knew of the forking thread (its thread
// object, its exit callbacks, its wake-up descriptor and its id): all of that is the parent's
// thread's. The child itself runs nothing else of the layer at its exit.
#pragma once

#include <cstddef>

namespace qvplatform {

// A step for fork() while it lives (see above), so that a descriptor made under it and kept is
// recorded before any child can be made. The calls made under it return at once (no call that
// waits for a peer) and allocate nothing. Inside the layer's fork handling it passes no gate, and
// keep() makes no record.
class DescriptorBirth {
public:
    DescriptorBirth();
    ~DescriptorBirth();
    DescriptorBirth(const DescriptorBirth&) = delete;
    DescriptorBirth& operator=(const DescriptorBirth&) = delete;

    // Marks and records `fd` when it is a descriptor (0 or more) and returns it; errno is kept.
    // When the record cannot be made (a number past the 2^20 the records hold), closes it and
    // returns -1 with errno EMFILE; when the system refuses the mark, closes it and returns -1 with
    // the system's errno; inside the layer's fork handling, closes it and returns -1 with errno
    // EAGAIN. Callers use the result, never `fd`.
    int keep(int fd);

    // Closes `fd`, a descriptor that came to the step and is not kept (one passed with a message).
    void discard(int fd);

    // The step's descriptor event during a fork (late_events.cpp).
    struct Late {
        unsigned long long serial = 0;
        int slot = -1;
        bool published = false;
    };

private:
    const bool insideFork_;
    Late late_;
};

// Makes a descriptor with `make` (a call that returns a new descriptor, or -1 with errno set)
// and records it, as one step for fork(). Returns what `make` returned.
template <class Make>
int keepDescriptor(Make&& make) {
    DescriptorBirth birth;
    return birth.keep(make());
}

// What a close gives up first, through the descriptor's open file description.
enum class Release {
    nothing,
    fileLock,     // its flock() lock
    recordLocks,  // its open-file-description record locks, over the whole file
    connection,   // its socket's connection or listening (shutdown)
};

// Gives up what `what` says, closes a recorded descriptor and forgets it, as one step for fork();
// errno is kept. A number that is not recorded is left alone and nothing is given up: in a forked
// child it is a copy the fork closed already (the number may name another descriptor since).
void closeDescriptor(int fd, Release what = Release::nothing) noexcept;

// mmap() of `length` bytes of `fd` (shared, at `offset`, with `protection`) as a mapping that no
// forked child inherits (MADV_DONTFORK), made as one step for fork(): no fork system call comes
// between the two, except during a fork that let steps go on (see above), whose child may then get
// the mapping. A mapping holds its open file description, and with it the description's locks, as
// a descriptor does: see mapping.cpp for the descriptions the layer maps through. MAP_FAILED with
// errno on failure.
void* mapWithoutInheritance(size_t length, int protection, int fd, long long offset);

// The number of descriptors recorded now (for tests).
int recordedDescriptors() noexcept;

// Whether the calling thread runs inside the layer's own handling of a fork(): from the layer's
// prepare handler to the end of its parent or child handler, on the forking thread.
bool insideForkHandling() noexcept;

namespace testhooks {

// The next `count` records fail as for a descriptor numbered past the records, on whichever
// thread: the descriptor is closed and its call fails with EMFILE. 0 ends the failures.
void failRecords(unsigned count);

// The child of the next fork closes none of its copies by their records or their marks, as if
// every descriptor had come into it without either: it finds and closes the layer's by what they
// are, as a child does where its fork cannot be settled.
void sweepWithoutRecordsInNextChild();

// `hook` runs on a step's thread where the step has changed the gate's count and not yet its
// thread's own (entering: as it begins, else as it ends), the place where a signal handler that
// forks is hardest to tell; nullptr removes it. How many forks' prepare handlers stopped waiting
// for the steps in flight (after their bound of 10 s); and, in a forked child, whether it looked
// for copies that came without their records.
void setGateWindowHook(void (*hook)(bool entering));
unsigned forksThatStoppedWaiting();
bool childLookedForCopies();

// In a forked child: how many late events that were in flight at its fork it settled by what they
// said, and whether steps of the layer went on during its fork.
unsigned lateEventsSettledByChild();
bool childForkLetStepsGoOn();

// `hook` runs on the thread of a step that a fork let go on, with the descriptor the step made,
// right after the system call that made it: before the layer marks and records it and says which
// descriptor it made. nullptr removes it. A test stretches such a step with it, as a thread
// preempted there would be.
void setLateEventHook(void (*hook)(int fd));


// How many steps held at the gate by a fork went on because the forking thread was seen asleep,
// and how many only once their bound of 2 s had passed.
unsigned heldStepsThatSawTheForkAsleep();
unsigned heldStepsThatWentOnAtTheirBound();

}  // namespace testhooks

}  // namespace qvplatform
