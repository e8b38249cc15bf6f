// The process heap: the C library's allocator behind a fixed pseudo handle.
#include "platform/win32/win32_heap.h"
#include "platform/win32/layer/kernel.h"

#include <cstdlib>

namespace {
// Not a handle of the handle table: the heap is no kernel object and is never closed.
HANDLE const kProcessHeap = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FFE0000));
}  // namespace

HANDLE GetProcessHeap() {
    return kProcessHeap;
}

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
    if (heap != kProcessHeap) {
        return nullptr;
    }
    const SIZE_T size = bytes == 0 ? 1 : bytes;
    return (flags & HEAP_ZERO_MEMORY) ? std::calloc(1, size) : std::malloc(size);
}

BOOL HeapFree(HANDLE heap, DWORD /*flags*/, LPVOID block) {
    if (heap != kProcessHeap) {
        return qvplatform::fail(ERROR_INVALID_HANDLE, FALSE);
    }
    std::free(block);
    return TRUE;
}
