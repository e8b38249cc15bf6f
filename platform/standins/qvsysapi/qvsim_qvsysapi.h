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

typedef int32_t (*qvsim_forceResult_fn)(const char*, int32_t, int32_t);
typedef void (*qvsim_forceNoFramework_fn)(int32_t);
typedef int32_t (*qvsim_instantiationCount_fn)(void);
typedef void (*qvsim_slipForeignItem_fn)(int32_t);
typedef int32_t (*qvsim_liveObjects_fn)(void);
typedef void (*qvsim_lastExperts_fn)(char*, int32_t);
}
