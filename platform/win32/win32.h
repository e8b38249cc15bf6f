// The platform layer's umbrella header: the subset of the Windows API that the system calls,
// declared here from what the system needs and implemented on POSIX. The system's own code
// includes only this header; on Windows it would include the real API instead.
#pragma once

#include "platform/win32/win32_types.h"
#include "platform/win32/win32_sync.h"
#include "platform/win32/win32_text.h"
#include "platform/win32/win32_file.h"
#include "platform/win32/win32_registry.h"
#include "platform/win32/win32_module.h"
#include "platform/win32/win32_com.h"
#include "platform/win32/win32_misc.h"
#include "platform/win32/win32_pipe.h"
#include "platform/win32/win32_security.h"
#include "platform/win32/win32_heap.h"
#include "platform/win32/win32_time.h"
