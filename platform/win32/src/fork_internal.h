// Platform layer internals shared by the layer's part of fork(): the records and marks of
// descriptors and the fork gate (descriptors.cpp), the late events of steps that a fork let go on
// (late_events.cpp) and the child's clean-up (forked_child.cpp). See layer/descriptors.h for what
// they do together.
#pragma once

#include "platform/win32/layer/descriptors.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qvplatform {
namespace forkinternal {

// --- Records and marks (descriptors.cpp) --------------------------------------------------------
//
// One bit per descriptor number below kRecordedNumbers, in a table that is never allocated: the
// records are written while a fork may be under way, and a sanitizer's fork holds its allocator's
// lock from before the prepare handlers to after the fork. A descriptor numbered beyond it cannot
// be recorded (the default hard limit of open descriptors lies below).
constexpr size_t kRecordedNumbers = size_t{1} << 20;
constexpr size_t kWords = kRecordedNumbers / 64;

extern std::atomic<uint64_t> g_bits[kWords];
// One past the highest word that ever held a bit: the child looks no further.
extern std::atomic<size_t> g_wordsUsed;
extern std::atomic<int> g_count;
// One past the highest descriptor number that a step of the layer ever made, received or closed.
extern std::atomic<int> g_numbersUsed;

// Whether the number `fd` is recorded (in a child: in its copy of the records).
bool isRecorded(int fd) noexcept;

// Every open file description that the layer keeps a descriptor of carries the layer's mark: the
// signal number that F_SETSIG sets, which the description keeps for as long as it exists and which
// every copy of a descriptor of it (in a child too) reads. The layer sets the number 33, which
// glibc keeps for its own use (SIGRTMIN, the first number it leaves to programs, lies above it),
// and never enables the signal (it sets no O_ASYNC and no owner), so nothing is ever sent. The mark tells a child, with one system call,
// that a descriptor of its is the layer's copy: the description was made by the layer, whenever
// the kernel copied the descriptor table and whatever the layer did with its own descriptor since.
constexpr int kLayersMark = 33;

// Marks the description of `fd`; false (errno set) when the system refuses. errno is kept otherwise.
bool markAsTheLayers(int fd) noexcept;
// Whether the description of `fd` carries the mark; errno is kept.
bool markedAsTheLayers(int fd) noexcept;

// --- The fork gate (descriptors.cpp) ------------------------------------------------------------

// Whether the outermost step in flight on this thread passed the gate while a fork was under way:
// its descriptor events are late events.
extern thread_local bool t_late;

int64_t monotonicMs() noexcept;

// --- Late events (late_events.cpp) --------------------------------------------------------------

using LateState = DescriptorBirth::Late;

// Begins a descriptor event of the calling thread's step, a late one when that step is late; says
// which descriptor the event made or closes (-1: none), once, after the system call that made it
// and its mark, or before the call that closes it; ends the event once its record is made or its
// descriptor closed.
void beginLate(LateState& late) noexcept;
// Called by a late event right after the system call that made `fd`, before its mark (the hook).
void lateDescriptorMade(const LateState& late, int fd) noexcept;
void publishLate(LateState& late, int fd) noexcept;
void endLate(LateState& late) noexcept;

// In a forked child: the late events that were in flight when the kernel copied the child's
// memory, and the descriptors they made or close, waiting at most kSettleMs for those that had
// not said it then; forgets every slot. False when one of them could not be read, or an event
// found no slot.
bool readEventsInFlight(const int** numbers, size_t* count) noexcept;

// In a forked child: a fresh table of outcomes for its own children, and no late events in flight
// but its own thread's.
void startChildsOwnEvents() noexcept;

// Test hook: runs on a late event's thread right after the system call that made its descriptor,
// before the layer marks it and the event says which descriptor it made.
extern std::atomic<void (*)(int)> g_lateEventHook;

// --- The child (forked_child.cpp) ---------------------------------------------------------------

// Closes the layer's descriptors in the child: called by the child handler before anything else.
// `late`: steps of the layer went on during the fork. `unsettled`: the fork may have left a copy
// of the layer's without its mark (a step of the forking thread itself, or one that the prepare
// handler stopped waiting for). `byKindOnly`: close nothing by the records or the marks (testhooks).
void closeParentsDescriptors(bool late, bool unsettled, bool byKindOnly) noexcept;

}  // namespace forkinternal
}  // namespace qvplatform
