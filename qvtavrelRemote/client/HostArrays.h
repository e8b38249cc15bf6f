// Arrays of the graphical host environment, as the host-environment exports hand them to their
// callers: a handle (a pointer to a pointer to a block) whose block holds a 32-bit signed element
// count at byte 0 and the elements after it, from byte 8 for 64-bit floating-point elements and
// from byte 4 for 16- and 32-bit elements. Blocks are made and resized only through the host
// run-time (hostbinding::handleNewZeroed, hostbinding::handleResizeZeroed).
//
// The copy functions take the place that holds a handle. When that handle has a block, the block
// is cleared and resized in place, so every holder of the handle sees the new array; otherwise a
// new handle is made and stored in the place. A block the run-time cannot make or grow receives
// neither count nor element: the function throws the memory-full status (-52000) and the place
// keeps what it held (a cleared array when the resize failed).
#pragma once

#include <cstdint>
#include <vector>


namespace qvtavrelremote {

// A handle of the host run-time's memory manager (hostbinding::Handle); spelled out here, because
// the exports' translation units see the public header, which declares the run-time's module
// functions in its own C types.
using HostArrayHandle = unsigned char**;

// Fails with ERR_FUNCTION_NOT_SUPPORTED (0xBFFA0011) unless the process has a host run-time with
// the handle functions: without one, the first call of a handle function would end the process.
void requireHostRuntime();

// The block of a 64-bit floating-point array of n elements: 8 + 8n bytes. Throws
// boost::numeric::positive_overflow for more than 2147483647 elements (nothing changes).
void copyToGvDoubleArray(const std::vector<double>& list, HostArrayHandle* place);
// An unsigned 16-bit array, 4 + 2n bytes. An element whose sign bit is set throws
// boost::numeric::negative_overflow at that element: the count is set, the elements before it
// are written and the rest are 0.
void copyToGvInt16Array(const std::vector<std::int16_t>& list, HostArrayHandle* place);
// An unsigned 32-bit array, 4 + 4n bytes; a negative element fails as for the 16-bit array.
void copyToGvInt32Array(const std::vector<std::int32_t>& list, HostArrayHandle* place);

// Sets every element of the block's current count to 0, then the count to 0. The place holds a
// handle with a block.
void clearGvDoubleArray(HostArrayHandle* place);
void clearGvInt16Array(HostArrayHandle* place);
void clearGvInt32Array(HostArrayHandle* place);

// The address of the first element, or null when the place holds no handle or no block.
double* gvDoubleArrayData(HostArrayHandle* place);
std::uint16_t* gvInt16ArrayData(HostArrayHandle* place);
std::uint32_t* gvInt32ArrayData(HostArrayHandle* place);

}  // namespace qvtavrelremote
