// Late binding of the graphical host environment's run-time.
//
// Programs of the host environment call the library and receive array outputs as the
// environment's memory handles; at load time the library also asks the environment for its
// user-interface language. The library does not import the run-time. At each call of one of the
// entries below it finds the run-time module already present in the process, resolves the
// run-time's export of the same purpose by name, and calls it with the arguments unchanged. What
// the entries do is the run-time's business.
//
// Where the run-time is looked for, first hit wins (gvBindFindRuntimeModule):
//  1. the calling thread's value in the thread-local slot named through SetGVRTTLSIndex, when
//     an index was set and the value is not null;
//  2. the module named through SetGVRTModule;
//  3. the program itself, when it exports "gGVRTVersion" or "GvAppHandleNew";
//  4. "gvrt.dll", when loaded;
//  5. "gvffrt.dll", when loaded.
// Nothing is loaded by the search.
//
// Resolved addresses are cached per entry in eight slots, one per (module, image version) pair,
// so after the first call an entry costs the module search and a scan of eight slots, without a
// lock. Slots of modules that were unloaded are reused.
//
// Fatal failures: when no run-time module is found, or the run-time lacks the export, or all
// eight slots of the entry are held by other live run-time modules or versions, the process
// shows the message box "Fatal Error" with the reason and ends with exit code 1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/qvexport.h"
#include "platform/win32/win32.h"

namespace hostbinding {

// A memory handle of the host environment: a pointer to a pointer to a block of bytes.
using Handle = unsigned char**;
// The run-time's result code: 0 for success.
using ResultCode = std::int32_t;

// A new handle whose block holds `size` bytes, all 0; null when the run-time cannot allocate.
// ("GvHandleNewZeroed")
Handle handleNewZeroed(std::size_t size);
// Resizes the handle's block to `size` bytes; bytes beyond the old size are 0. ("GvHandleResizeZeroed")
ResultCode handleResizeZeroed(Handle handle, std::size_t size);
// Frees the handle and its block. ("GvHandleDispose")
ResultCode handleDispose(Handle handle);
// Compares two counted strings (a length byte followed by the characters); 0 when equal.
// ("GvPascalCompare")
int countedStringCompare(const unsigned char* a, const unsigned char* b);
// Puts the run-time's user-interface language name, as a counted string, into the handle at
// `text` (the run-time makes the handle when `*text` is null); the caller frees the handle with
// handleDispose. ("GvLanguageText")
ResultCode languageText(Handle* text);

// The run-time module the entries would use now, or null when the process has none (the search
// order above). Never fatal: callers that can do without the run-time ask this first.
HMODULE gvBindFindRuntimeModule();

// Whether the run-time module the entries would use now exports the three handle functions
// (GvHandleNewZeroed, GvHandleResizeZeroed, GvHandleDispose). Never fatal: code that must not end
// the process over a missing run-time asks this before it calls the handle entries.
bool handleFunctionsAvailable();

}  // namespace hostbinding

// Exports through which a host names its run-time before it calls the library.
//
// SetGVRTModule: the run-time module (null: none). SetGVRTTLSIndex: the index of a thread-local
// slot in which the host keeps each thread's run-time module (0xFFFFFFFF: none). Both then call
// their hook, an exported empty function (one body under both names) that a host or a debugger
// may watch.
QV_EXPORT void SetGVRTModule(HMODULE module);
QV_EXPORT void SetGVRTTLSIndex(std::uint32_t index);
QV_EXPORT void SetGVRTModuleHook(void);
QV_EXPORT void SetGVRTTLSIndexHook(void);
