// Marks a function as an export of the library: C linkage and visible from outside the shared
// library, whose every other symbol is hidden (-fvisibility=hidden).
//
//   QV_EXPORT void SetGVRTModule(HMODULE module);
#pragma once

#if defined(_WIN32)
#define QV_EXPORT extern "C" __declspec(dllexport)
#else
#define QV_EXPORT extern "C" __attribute__((visibility("default")))
#endif
