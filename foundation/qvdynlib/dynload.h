// Loading a library by UTF-8 path and resolving its functions by name.
#pragma once

#include "foundation/qverr/Status.h"
#include "platform/win32/win32.h"

// Loads the library at `path` (UTF-8) with the standard search order for a relative path. Null
// at once when `status` holds an error. A failure gives -52005 ("qvplomaerr_invalidParameter")
// with "qvdynlib_debug" naming the path and the load's Windows error, and null.
HMODULE qvdynlib_load(const char* path, qverr::Status& status);

// The address of the function `name` of `module`. Null at once when `status` holds an error. A
// failure gives -52005 with "qvdynlib_debug" naming the symbol and the lookup's Windows error,
// and null. The caller casts the address to the function's type.
FARPROC qvdynlib_symbol(HMODULE module, const char* name, qverr::Status& status);
