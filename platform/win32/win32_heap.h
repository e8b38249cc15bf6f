// Platform layer: the process heap of the Windows API subset.
#pragma once

#include "platform/win32/win32_types.h"

#define HEAP_ZERO_MEMORY 0x00000008u

// The one process heap; blocks of HeapAlloc are freed with HeapFree on the same heap.
HANDLE GetProcessHeap();
// Null when memory runs out (the last error is not set, as on Windows without
// HEAP_GENERATE_EXCEPTIONS).
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID block);
