/*
 * Each check throws OutOfRange with a fixed source and line instead of returning a wrapped value.
 */
#include "foundation/qv/cor/NumericCast.h"
#include "foundation/qv/cor/Exception.h"

namespace qv::cor {

std::uint32_t numericCastToUInt32(std::uint64_t value) {
    if (value > 0xFFFFFFFFu) {
        throw exception::OutOfRange("qv/cor/NumericCast", 67);
    }
    return static_cast<std::uint32_t>(value);
}

void safeDoubleUInt32(std::uint32_t& value) {
    // A set top bit means doubling would pass 32 bits, so nothing is changed.
    if ((value & 0x80000000u) != 0) {
        throw exception::OutOfRange("qv/cor/SafeInteger", 194);
    }
    value *= 2;
}

}  // namespace qv::cor
