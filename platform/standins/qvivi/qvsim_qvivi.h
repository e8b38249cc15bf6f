// Control interface of the stand-in IVI engine (library qvivi), for tests. Tests resolve these
// functions by name from the loaded engine module; the system never calls them.
//
// Logical names: the engine resolves logical names through the file
//   <root>/ProgramData/Quorvane/IVI/LogicalNames.txt
// (<root> is QVPLATFORM_ROOT, else /tmp/qvplatform), one section per logical name:
//   [MySupply]
//   Resource=PXI1Slot2
//   Options=Simulate=1, DriverSetup=Model:4163
//   Driver=qvTavrel          (optional: the specific driver prefix, for logical-name lists)
//   Spy=1                    (optional)
// Names are compared without regard to letter case; lines starting with '#' or ';' are comments.
#pragma once

#include <cstdint>

#include "krivi/iviwrapper/ivi.h"

#ifndef QVSIM_API
#define QVSIM_API __attribute__((visibility("default")))
#endif

extern "C" {
// Makes the next `times` calls (negative: every call) of the named status-returning function
// answer `status` without running. Returns 0, or -1 for an unknown name or times 0.
QVSIM_API int32_t qvsim_forceStatus(const char* function, int32_t status, int32_t times);
QVSIM_API void qvsim_clearForcedStatuses(void);
// Calls of the named function since the module was loaded (or the last reset); -1 when unknown.
// A null name: the calls of every function.
QVSIM_API int64_t qvsim_callCount(const char* function);
QVSIM_API void qvsim_resetCallCounts(void);
// Engine sessions open now.
QVSIM_API int32_t qvsim_openSessionCount(void);
// From now on every read of the string attribute `attributeId` in any session answers `value`
// (whatever length) instead of the value held, as an engine whose configuration gives it that
// value; null ends it. One attribute at a time: a new call replaces the previous one.
QVSIM_API void qvsim_forceStringAttribute(ViAttr attributeId, const char* value);
// Non-zero: from now on a new session takes the lowest handle that an earlier session had and
// that names no session now (when there is one), as an engine that recycles its handles does;
// 0: every new session gets a handle never used before (the default).
QVSIM_API void qvsim_reuseFreedHandles(int32_t on);
// The session lock's recursion depth and the number of threads waiting for it; -1 when the
// session does not exist.
QVSIM_API int32_t qvsim_lockState(ViSession vi, int32_t* depth, int32_t* waiters);
// The next call of the named function, on whatever thread, first runs `pause(context)` and then
// goes on as usual (a forced status included). One pause is armed at a time: a new call replaces
// one not yet taken; a null `pause` disarms it. Returns 0, or -1 for an unknown name.
QVSIM_API int32_t qvsim_pauseNextCall(const char* function, void (*pause)(void*), void* context);
}

typedef int32_t (*qvsim_forceStatus_fn)(const char*, int32_t, int32_t);
typedef void (*qvsim_clearForcedStatuses_fn)(void);
typedef int64_t (*qvsim_callCount_fn)(const char*);
typedef void (*qvsim_resetCallCounts_fn)(void);
typedef int32_t (*qvsim_openSessionCount_fn)(void);
typedef void (*qvsim_forceStringAttribute_fn)(ViAttr, const char*);
typedef void (*qvsim_reuseFreedHandles_fn)(int32_t);
typedef int32_t (*qvsim_lockState_fn)(ViSession, int32_t*, int32_t*);
typedef int32_t (*qvsim_pauseNextCall_fn)(const char*, void (*)(void*), void*);
