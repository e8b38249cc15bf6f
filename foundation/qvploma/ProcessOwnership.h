// Which process the library's state belongs to, and the refusal of a process forked from it.
//
// The library's state in a process (the session table and its auto-close listeners, the client
// connections, the servers and their threads, and the platform's objects, files and locks behind
// them) belongs to the process that used the library first. A process made from that one by
// fork() holds copies of all of it, and copies of whatever locks the parent's threads held at that
// moment, which nothing releases there: it may use none of it, and it may not take any of it down
// (its files and locks are the parent's open file descriptions). Such a process is a forked copy:
// every export refuses at once, before it takes any lock, and nothing of the library runs there;
// the parent's session handles mean nothing there. A program that needs the library in another
// process starts a new program (exec after fork, posix_spawn).
//
// A process forked before anything used the library has no state of the library's: it is a
// process of its own and claims the library at its first use.
//
// Calls made from a fork handler that runs inside the platform layer's own handling of the fork
// (a handler that the application registered before the library was loaded: its prepare handler
// runs after the layer's, its parent and child handlers before the layer's) are refused likewise,
// on the forking thread only, whether the process owns the library or not: the layer makes no
// descriptor there (in a child, the layer's child handler, which runs after such a handler, would
// close it at once), so such a call could not do its work whole. Nothing is claimed there: a
// child whose handler was refused still uses the library as a process of its own afterwards when
// its parent had not used it.
#pragma once

#include "foundation/qverr/Status.h"

namespace qvploma {

// At the start of every export that may use the library's state: true when the calling process
// may use it (the state, if any, is this process's; when none was made yet, this process claims
// the library); false in a forked copy and inside the platform's fork handling (claiming nothing
// then). Takes no lock and, once the process owns the library, makes no system call.
bool claimLibrary() noexcept;

// Whether the library's state belongs to another process (this one is a forked copy of it).
// Claims nothing; for work done at exit.
bool isForkedCopy() noexcept;

// Whether a call on this thread is refused now (a forked copy, or inside the platform's fork
// handling). Claims nothing; for the exports that only store a setting and for what an export
// does after its refusal.
bool refusesCalls() noexcept;

// The text of the refusal that claimLibrary() or refusesCalls() gives on this thread now:
// kForkHandlerText inside the platform's fork handling, else kForkedCopyText.
const char* refusalText() noexcept;

// The text of every refusal in a forked copy; it fits the 256-byte message buffer of the exports.
inline constexpr char kForkedCopyText[] =
    "This process was forked from one that uses qvtavrelRemote: the library's sessions, connections and "
    "locks belong to that process, and its session handles are not valid here. Start a new program "
    "instead (exec, posix_spawn, or multiprocessing's \"spawn\").";
static_assert(sizeof kForkedCopyText <= 256, "the refusal's text fits a message buffer");

// The text of every refusal of a call from a fork handler inside the platform's fork handling.
inline constexpr char kForkHandlerText[] =
    "qvtavrelRemote refuses calls from a fork handler registered before the library was loaded: it "
    "runs inside the library's own handling of the fork. Call the library before or after fork(), "
    "or register the handler after loading the library.";
static_assert(sizeof kForkHandlerText <= 256, "the refusal's text fits a message buffer");

// Puts the refusal of a forked copy into `status` when it holds no error yet: -52003
// ("qvplomaerr_softwareFaultPLOMAInternalUseOnly") with kForkedCopyText.
void raiseForkedCopy(qverr::Status& status) noexcept;

}  // namespace qvploma
