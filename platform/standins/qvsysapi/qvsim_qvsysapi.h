// Control interface of the stand-in system-configuration library (qvsysapi), for tests and the
// demo. Tests resolve these functions by name from the loaded module; the system never calls
// them. Where the devices come from is described in README.md beside this file.
#pragma once

#include <cstdint>

#ifndef QVSIM_API
#define QVSIM_API __attribute__((visibility("default")))
#endif

extern "C" {
// Makes the next `times` calls (negative: every call) of an operation answer `hr` without
// running: "instantiate" (qvsysInstantiateFramework3), "createPropertyBag" or
// "findPropertyBags". Times 0 ends the forcing. Returns 0, or -1 for an unknown operation.
QVSIM_API int32_t qvsim_forceResult(const char* operation, int32_t hr, int32_t times);
// Makes the next `times` instantiations (negative: every one) report success and hand out no
// framework.
QVSIM_API void qvsim_forceNoFramework(int32_t times);
// How often qvsysInstantiateFramework3 was called in this process.
QVSIM_API int32_t qvsim_instantiationCount(void);
// From now on every search slips an item that refuses the bag interfaces (and whose bag methods
// all fail) into its results at `position` (0: first; beyond the end: last); -1 ends it.
QVSIM_API void qvsim_slipForeignItem(int32_t position);
// The number of objects of the library (frameworks, bags, enumerators, items) alive now.
QVSIM_API int32_t qvsim_liveObjects(void);
// The expert list of the last instantiation, as UTF-8, cut to `size` - 1 bytes.
QVSIM_API void qvsim_lastExperts(char* buffer, int32_t size);
// From now on (`answering` non-zero) the framework methods other than the search (4) and the
// creation of a bag (10) answer `hr` instead of E_NOTIMPL. Answering, a method fills its flag
// outputs with TRUE, its number output with minus its position, its text outputs with
// "m<position>.<n> \u00E9" (n from 1, UTF-16), also when `hr` is a failure; with a success it
// hands out bags whose resource-name text (0x101F000) is "m<position>.<n>" (one bag, or an
// enumerator over two) and names "m5.1 \u00E9", "m5.2". A RegisterNotification that answers a
// success keeps its sink (a reference) and context, a null sink drops them. The methods of
// ISysFrameworkText are "T3" and "T4".
QVSIM_API void qvsim_answerCalls(int32_t answering, int32_t hr);
// The framework calls since the last take (at most the latest 16), separated by "; ", as UTF-8
// cut to `size` - 1 bytes; they are forgotten. A call shows the method's position, then its
// arguments separated by '|' (texts as UTF-8, "(null)" for none; numbers and flags in decimal;
// a bag as "bag:" and its resource-name text, another object as "object", a notification sink
// as "sink"; tags as "[t1,t2]"), e.g. "11 name|7". Output arguments are not shown.
QVSIM_API void qvsim_takeCalls(char* buffer, int32_t size);
// Calls the registered sink's Notify with its context, `event` and the names "m8.1 \u00E9" and
// "m8.2"; its result, or -1 when no sink is registered.
QVSIM_API int32_t qvsim_notifyRegistered(uint32_t event);

typedef int32_t (*qvsim_forceResult_fn)(const char*, int32_t, int32_t);
typedef void (*qvsim_forceNoFramework_fn)(int32_t);
typedef int32_t (*qvsim_instantiationCount_fn)(void);
typedef void (*qvsim_slipForeignItem_fn)(int32_t);
typedef int32_t (*qvsim_liveObjects_fn)(void);
typedef void (*qvsim_lastExperts_fn)(char*, int32_t);
typedef void (*qvsim_answerCalls_fn)(int32_t, int32_t);
typedef void (*qvsim_takeCalls_fn)(char*, int32_t);
typedef int32_t (*qvsim_notifyRegistered_fn)(uint32_t);
}
