// The stand-in of the graphical host environment's run-time ("gvrt.dll"): the exports that the
// library resolves by name, and the stand-in's control interface for tests.
//
// Memory handles: a handle is a pointer to a pointer to a block of bytes. A new or resized block
// is zero-filled beyond what it held; its pointer is never null (a block of 0 bytes still has
// an address). Handles are tracked, so a handle the run-time did not make, or one already
// disposed of, is refused with GVRT_ARGUMENT_ERROR instead of crashing.
//
// Counted strings: a length byte followed by that many characters, no terminator.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define GVRT_NO_ERROR 0
#define GVRT_ARGUMENT_ERROR 1  // a null or unknown handle or a null argument
#define GVRT_MEMORY_FULL 2     // the block could not be (re)allocated; the handle is unchanged

typedef unsigned char** GvHandle;

#define GVRT_API __attribute__((visibility("default")))

extern "C" {

// --- Exports of the run-time -----------------------------------------------------------------
// A new handle of `size` zero bytes; null when memory is short.
GVRT_API GvHandle GvHandleNewZeroed(size_t size);
// Resizes the block to `size` bytes; new bytes are 0. On failure the handle keeps its block.
GVRT_API int32_t GvHandleResizeZeroed(GvHandle handle, size_t size);
// Frees the handle and its block.
GVRT_API int32_t GvHandleDispose(GvHandle handle);
// Compares two counted strings byte by byte, the shorter first when one is a prefix of the
// other: negative, 0 when equal, positive. A null string counts as empty.
GVRT_API int32_t GvPascalCompare(const unsigned char* a, const unsigned char* b);
// The user-interface language name as a counted string in the handle at `text`: a new handle
// when `*text` is null, else the handle resized. Not in the variant gvrt_nolang.
GVRT_API int32_t GvLanguageText(GvHandle* text);

// --- Control interface (tests only; the library never calls it) -------------------------------
// The language name GvLanguageText gives (default "English"; cut to 255 characters).
GVRT_API void qvsim_gvrtSetLanguage(const char* name);
// The next `count` allocations (GvHandleNewZeroed, GvHandleResizeZeroed and the handle made or
// resized by GvLanguageText) fail as when memory is short; 0 ends an injection.
GVRT_API void qvsim_gvrtFailAllocations(int32_t count);
// 1 and the block size in `*size` when `handle` is a live handle of this run-time, else 0.
GVRT_API int32_t qvsim_gvrtHandleSize(GvHandle handle, size_t* size);
// The number of live handles.
GVRT_API int64_t qvsim_gvrtLiveHandles(void);
// How often the export of that name was called in this module; -1 for a name it does not have.
GVRT_API int64_t qvsim_gvrtCalls(const char* exportName);

}  // extern "C"

// Types of the control functions, for GetProcAddress.
typedef void (*QvsimGvrtSetLanguageFn)(const char*);
typedef void (*QvsimGvrtFailAllocationsFn)(int32_t);
typedef int32_t (*QvsimGvrtHandleSizeFn)(GvHandle, size_t*);
typedef int64_t (*QvsimGvrtLiveHandlesFn)(void);
typedef int64_t (*QvsimGvrtCallsFn)(const char*);
