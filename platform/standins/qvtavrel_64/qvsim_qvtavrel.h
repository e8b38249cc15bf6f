// The simulated instrument driver qvtavrel_64: its public constants, its own session functions
// and its control interface for tests (prefix qvsim_), which the system never calls. It compiles
// as C (C99 and later) and as C++.
//
// The simulated instrument is a source-measure unit with the channels its session was opened
// with ("0", "1", ...). Its settings live in IVI engine attributes of the driver session, so the
// configure functions and the attribute functions see the same values. Per channel:
//   DC voltage function: the voltage follows the level; the current is V / R_load, clamped at
//                        the current limit, in which case the channel is in compliance and the
//                        voltage is what the clamped current gives across the load;
//   DC current function: the current follows the level; the voltage is I * R_load, clamped at
//                        the voltage limit (compliance), the current then V_limit / R_load.
// A disabled output measures 0 V and 0 A. R_load is 1000 ohms until qvsim_setLoad changes it.
// Channel strings: "0,1", "0-1", "" or a null pointer (all channels); unknown names fail with
// ivierrors::ERR_UNKNOWN_CHANNEL_NAME (0xBFFA0020). Every function runs under the session's IVI
// lock and leaves the description of a failure in the session's IVI error information.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
#include "krivi/iviwrapper/ivi.h"
#else
// The IVI base types, as the public header qvtavrelRemote.h defines them (whichever of the two
// comes first defines them).
#ifndef QVTAVREL_VI_TYPES_DEFINED
#define QVTAVREL_VI_TYPES_DEFINED
typedef int32_t ViStatus;
typedef uint32_t ViSession;
typedef uint32_t ViAttr;
typedef int16_t ViInt16;
typedef uint16_t ViUInt16;
typedef int32_t ViInt32;
typedef uint32_t ViUInt32;
typedef int64_t ViInt64;
typedef double ViReal64;
typedef uint16_t ViBoolean;
typedef char ViChar;
typedef ViChar* ViString;
typedef const ViChar* ViConstString;
typedef void* ViAddr;
#endif
#endif

// Attributes of the simulated instrument (engine attributes of the driver session).
#define QVTAVREL_ATTR_VOLTAGE_LEVEL 1150001          // ViReal64, per channel, volts
#define QVTAVREL_ATTR_CURRENT_LIMIT 1150002          // ViReal64, per channel, amperes
#define QVTAVREL_ATTR_CURRENT_LEVEL 1150003          // ViReal64, per channel, amperes
#define QVTAVREL_ATTR_VOLTAGE_LIMIT 1150004          // ViReal64, per channel, volts
#define QVTAVREL_ATTR_OUTPUT_ENABLED 1150005         // ViBoolean, per channel (the 16 bits as set)
#define QVTAVREL_ATTR_OUTPUT_FUNCTION 1150006        // ViInt32, per channel
#define QVTAVREL_ATTR_CURRENT_LIMIT_BEHAVIOR 1150007 // ViInt32, per channel
#define QVTAVREL_ATTR_SOURCE_MODE 1150008            // ViInt32
#define QVTAVREL_ATTR_POWER_LINE_FREQUENCY 1150009   // ViReal64, hertz
#define QVTAVREL_ATTR_INSTRUMENT_MODEL 1150010       // ViString "TAVREL-4163"
#define QVTAVREL_ATTR_MEASURE_RECORD_COUNT 1150011   // ViInt64
#define QVTAVREL_ATTR_IO_RESOURCE_SESSION 1150012    // ViSession

// Output functions (qvTavrel_ConfigureOutputFunction, QVTAVREL_ATTR_OUTPUT_FUNCTION).
#define QVTAVREL_VAL_DC_VOLTAGE 0
#define QVTAVREL_VAL_DC_CURRENT 1
// Measurement types (qvTavrel_Measure).
#define QVTAVREL_VAL_MEASURE_CURRENT 0
#define QVTAVREL_VAL_MEASURE_VOLTAGE 1

// Limits of the instrument: levels beyond them fail with ivierrors::ERR_INVALID_VALUE (0xBFFA0010).
#define QVTAVREL_MAX_VOLTAGE 10.0
#define QVTAVREL_MAX_CURRENT 1.0
// The largest user-defined calibration information, terminating NUL included.
#define QVTAVREL_CAL_INFO_MAX_SIZE 64

#ifndef QVSIM_API
#define QVSIM_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The driver's own session functions: the application that owns the instrument opens and closes
// its session with them (the library never calls them). A process has one driver: the library
// binds the module qvtavrel_64.dll of the platform root's system folder,
// <root>/Windows/System32/libqvtavrel_64.so, and a session it serves must come from that very
// module. An owner therefore loads that file (dlopen) and takes the functions from it (dlsym,
// with the types below), as examples/demo_owner.c does.
QVSIM_API ViStatus qvTavrel_init(ViConstString resourceName, ViBoolean idQuery, ViBoolean resetDevice,
                                 ViSession* vi);
QVSIM_API ViStatus qvTavrel_InitWithOptions(ViConstString resourceName, ViBoolean idQuery, ViBoolean resetDevice,
                                            ViConstString optionString, ViSession* vi);
QVSIM_API ViStatus qvTavrel_InitializeWithChannels(ViConstString resourceName, ViConstString channels,
                                                   ViBoolean resetDevice, ViConstString optionString, ViSession* vi);
QVSIM_API ViStatus qvTavrel_close(ViSession vi);
typedef ViStatus (*qvTavrel_init_fn)(ViConstString, ViBoolean, ViBoolean, ViSession*);
typedef ViStatus (*qvTavrel_InitWithOptions_fn)(ViConstString, ViBoolean, ViBoolean, ViConstString, ViSession*);
typedef ViStatus (*qvTavrel_InitializeWithChannels_fn)(ViConstString, ViConstString, ViBoolean, ViConstString,
                                                       ViSession*);
typedef ViStatus (*qvTavrel_close_fn)(ViSession);

// Called inside a driver function (under the session lock, on the caller's thread) before it runs.
typedef void (*QvsimDriverCallback)(ViSession vi, const char* function, void* context);

// The next `times` calls (negative: every call) of the named driver function (for example
// "qvTavrel_Measure") answer `status`: an error is returned without running the function and
// left in the session's error information; a warning is returned after the function ran
// successfully. Returns 0, or -1 for an unknown name or times 0.
QVSIM_API int32_t qvsim_forceStatus(const char* function, int32_t status, int32_t times);
// Every call of the named function waits `milliseconds` (0: no more) under the session lock
// before it runs. Returns 0, or -1 for an unknown name.
QVSIM_API int32_t qvsim_setDelay(const char* function, int32_t milliseconds);
// Every call of the named function calls `callback` (null: no more) before it runs. Returns 0,
// or -1 for an unknown name.
QVSIM_API int32_t qvsim_setCallback(const char* function, QvsimDriverCallback callback, void* context);
// Ends every forced status, delay and callback.
QVSIM_API void qvsim_clearControls(void);

// The call log: one line per call since logging was switched on or the log was cleared, in call
// order, "qvTavrel_Fn(vi=1, channelName=\"0\", level=1.5, measurement=ptr)", texts quoted,
// pointers "ptr" or "NULL", 16-bit values as unsigned numbers. Copies as much as fits (NUL
// terminated) and returns the size of the whole log with its NUL.
QVSIM_API int32_t qvsim_callLog(char* buffer, int32_t size);
QVSIM_API void qvsim_clearCallLog(void);
// Calls are logged only while `enabled` is not 0; logging is off when the module loads, so a
// process that never asks for the log (an owner serving for days) keeps none. Switching it off
// drops the log.
QVSIM_API void qvsim_setCallLogging(int32_t enabled);
// Calls of the named function since the module was loaded; -1 when unknown.
QVSIM_API int64_t qvsim_callCount(const char* function);
// Driver sessions open now.
QVSIM_API int32_t qvsim_openSessionCount(void);

// The load resistance of a channel (ohms, above 0). Returns 0, or -1 for an unknown session or
// channel or a load that is not above 0.
QVSIM_API int32_t qvsim_setLoad(ViSession vi, const char* channel, double ohms);
// Posts an event: a qvTavrel_WaitForEvent for `eventId` on the session returns 0 (one waiter,
// or the next wait). Returns 0, or -1 for an unknown session.
QVSIM_API int32_t qvsim_signalEvent(ViSession vi, int32_t eventId);
// Ends every wait for an event on the session now, as if its time-out had passed.
QVSIM_API int32_t qvsim_endWaits(ViSession vi);
// Threads waiting in qvTavrel_WaitForEvent on the session now; -1 for an unknown session.
QVSIM_API int32_t qvsim_waitingThreads(ViSession vi);
// The device session state qvTavrel_GetDeviceSessionState reports (initially 1).
QVSIM_API int32_t qvsim_setDeviceSessionState(ViSession vi, int32_t state);
// The host error-report function (ordinal 19) remembers the status word it was last handed
// (qvsim_lastReportedStatus; 0x7FFFFFFF before any report) and, while `rewrite` is not 0, leaves
// that value in the word, as a host environment that changes the reported status would.
QVSIM_API void qvsim_setReportRewrite(int32_t rewrite);
QVSIM_API int32_t qvsim_lastReportedStatus(void);
// The waiting and missed states qvTavrel_GetTriggerState and qvTavrel_GetTriggerStateByName
// report for every channel and trigger (initially 0), as 16-bit patterns.
QVSIM_API int32_t qvsim_setTriggerState(ViSession vi, ViBoolean waiting, ViBoolean missed);
// The instruction words the next qvTavrel_GetNextInstructionSequence returns (then none).
QVSIM_API int32_t qvsim_setInstructionWords(ViSession vi, const uint32_t* words, int32_t count);
// Queues an interchange warning that qvTavrel_GetNextInterchangeWarning reports (oldest first)
// until a buffer large enough takes it; qvTavrel_ClearInterchangeWarnings drops them all.
// Returns 0, or -1 for an unknown session or a null text.
QVSIM_API int32_t qvsim_addInterchangeWarning(ViSession vi, const char* text);
// With `enabled` non-zero the empty channel string names no channel of the session (its channel
// count is 0, a multi-channel function fills nothing), as a driver may read it; a null pointer
// still names all. Returns 0, or -1 for an unknown session.
QVSIM_API int32_t qvsim_setEmptyChannelStringNamesNone(ViSession vi, int32_t enabled);

#ifdef __cplusplus
}
#endif

typedef int32_t (*qvsim_forceStatus_fn)(const char*, int32_t, int32_t);
typedef int32_t (*qvsim_setDelay_fn)(const char*, int32_t);
typedef int32_t (*qvsim_setCallback_fn)(const char*, QvsimDriverCallback, void*);
typedef void (*qvsim_clearControls_fn)(void);
typedef int32_t (*qvsim_callLog_fn)(char*, int32_t);
typedef void (*qvsim_clearCallLog_fn)(void);
typedef void (*qvsim_setCallLogging_fn)(int32_t);
typedef int64_t (*qvsim_callCount_fn)(const char*);
typedef int32_t (*qvsim_openSessionCount_fn)(void);
typedef int32_t (*qvsim_setLoad_fn)(ViSession, const char*, double);
typedef int32_t (*qvsim_signalEvent_fn)(ViSession, int32_t);
typedef int32_t (*qvsim_endWaits_fn)(ViSession);
typedef int32_t (*qvsim_waitingThreads_fn)(ViSession);
typedef int32_t (*qvsim_setDeviceSessionState_fn)(ViSession, int32_t);
typedef void (*qvsim_setReportRewrite_fn)(int32_t);
typedef int32_t (*qvsim_lastReportedStatus_fn)(void);
typedef int32_t (*qvsim_setTriggerState_fn)(ViSession, ViBoolean, ViBoolean);
typedef int32_t (*qvsim_setInstructionWords_fn)(ViSession, const uint32_t*, int32_t);
typedef int32_t (*qvsim_addInterchangeWarning_fn)(ViSession, const char*);
typedef int32_t (*qvsim_setEmptyChannelStringNamesNone_fn)(ViSession, int32_t);
