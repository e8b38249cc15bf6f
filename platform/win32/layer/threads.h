// Platform layer internals: thread-exit notification and test hooks of the thread and
// critical-section functions.
#pragma once

#include "platform/win32/win32_types.h"

#include <functional>

namespace qvplatform {

// Runs `callback` on the calling thread when that thread ends, before its thread handle becomes
// signalled, so a thread that waits for the handle already sees what the callback did (for
// example a mutex the ended thread owned is abandoned). Works for every thread: for threads of
// _beginthreadex the callbacks run right after the thread function returns; for any other thread
// at its exit (the main thread's at process exit). Callbacks run in reverse order of
// registration; a callback registered while they run, or after, runs at once. Each registration
// is kept until the thread ends, so a caller registers once per thread, not once per use.
void onCurrentThreadExit(std::function<void()> callback);

// In a child made by fork(), from the layer's fork handler: forgets what the layer knew of the
// forking thread, the child's only thread, as the parent's: its thread object and exit callbacks
// (kept, never run), its owned mutexes, its wake-up descriptor (closed by the fork) and its id.
// Async-signal-safe; allocates nothing.
void forgetThreadAfterFork() noexcept;

namespace testhooks {

// The next call of SetThreadPriority (on any thread) fails with `error`, without changing the
// thread's priority.
void failNextSetThreadPriority(DWORD error = ERROR_ACCESS_DENIED);
// The next call of GetThreadPriority (on any thread) fails with `error` and returns
// THREAD_PRIORITY_ERROR_RETURN.
void failNextGetThreadPriority(DWORD error = ERROR_ACCESS_DENIED);
// The next call of _beginthreadex fails as when the system has no resources left for a thread
// (errno EAGAIN, last error ERROR_NOT_ENOUGH_MEMORY).
void failNextThreadCreation();
// The next InitializeCriticalSection fails as on exhausted memory: it throws std::bad_alloc (the
// layer's form of the out-of-memory exception Windows raises there) and leaves the section
// uninitialised; the next InitializeCriticalSectionAndSpinCount returns FALSE instead.
void failNextCriticalSectionInitialization();

}  // namespace testhooks

}  // namespace qvplatform
