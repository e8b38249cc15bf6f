// Checked integer conversions that throw qv::cor::exception::OutOfRange instead of wrapping.
#pragma once

#include <cstdint>

namespace qv::cor {

// The value as uint32; OutOfRange when it exceeds 0xFFFFFFFF.
std::uint32_t numericCastToUInt32(std::uint64_t value);

// Doubles the value in place (a count of UTF-16 units into bytes); OutOfRange, leaving it as it
// was, when the double does not fit 32 bits.
void safeDoubleUInt32(std::uint32_t& value);

}  // namespace qv::cor
