// The control interface of the session-manager stand-in (qvKRSessionMgrAPI), for tests only.
#pragma once

#include <stdint.h>

#define QVSIM_API extern "C" __attribute__((visibility("default")))

// The arguments of the last initialise call: "<session> <driver> <resource> <reset><idQuery>
// [<options>] [<channels>] <timeout>" (NUL-terminated, cut to `size`); returns its full length.
QVSIM_API int32_t qvsim_lastInitializeArguments(char* buffer, int32_t size);
// The next initialise call fails with `code` (negative) without starting a host; 0 cancels.
QVSIM_API void qvsim_forceInitializeFailure(int32_t code);
// The number of hosts started by this process that are still running.
QVSIM_API int32_t qvsim_runningHosts(void);
// The process ids of the hosts this process started and has not released (running or not), at
// most `capacity` of them written to `pids`; returns how many there are.
QVSIM_API int32_t qvsim_hostProcessIds(int32_t* pids, int32_t capacity);
// How long an initialise waits for its host to report ready (default: the caller's time-out); a
// host not ready in time is ended and the call fails.
QVSIM_API void qvsim_setReadyTimeout(int32_t milliseconds);
// Every later initialise waits `milliseconds` after starting its host before it looks for the
// host's ready line (0: no wait), as for a host that is slow to start.
QVSIM_API void qvsim_setStartDelay(int32_t milliseconds);
// Every later initialise calls `hook` (null: none) on its own thread right after it has started
// its host, while it still holds its copies of the ends of the host's input and output, as a
// thread of the application that forks at that moment finds them.
QVSIM_API void qvsim_setAfterHostStart(void (*hook)(void));
// How each host that this process ended (released, or not ready in time) finished, oldest first,
// one line each: "exit <status>" for a host that exited by itself, "signal <number>" for one that a
// signal ended, "reaped elsewhere" for one that another part of the process reaped (its own wait,
// or SIGCHLD ignored), whose end it cannot know (NUL-terminated, cut to `size`; the last 64 are
// kept); returns the full length.
QVSIM_API int32_t qvsim_endedHosts(char* buffer, int32_t size);
// Puts the settings above back to their defaults (no hook) and forgets the last initialise's arguments and
// the ended hosts (the hosts started are kept).
QVSIM_API void qvsim_resetControls(void);
