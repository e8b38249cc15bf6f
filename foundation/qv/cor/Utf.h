// Strict conversions between UTF-8 and UTF-16 into caller buffers. They throw the
// qv::cor::exception kinds and accept only what the Basic Multilingual Plane needs: a four-byte
// UTF-8 sequence is refused, and UTF-16 units are encoded one by one (a surrogate pair becomes
// two three-byte sequences, and such three-byte forms of surrogates are read back as units).
// The status-reporting transcoder of foundation/qvtxu follows its own rules.
#pragma once

#include <cstddef>

namespace qv::cor {

// The number of UTF-16 units that the UTF-8 bytes [begin, end) need; 0 for a null begin or an
// empty range. Throws InvalidSequence for a byte sequence that the conversion refuses, including a
// last sequence cut off by `end`.
std::size_t utf8ToWideLength(const char* begin, const char* end);

// Converts the UTF-8 bytes [begin, end) into [outFirst, outLast) and returns the number of units
// written; no terminator is written. Throws InvalidArgument for a null or inverted output range,
// InvalidSequence for a refused sequence, BufferOverflow when input is left once the output is
// full. What was written before a throw stays in the buffer.
std::size_t utf8ToWide(const char* begin, const char* end, char16_t* outFirst, char16_t* outLast);

// The number of bytes the UTF-8 form of the NUL-terminated UTF-16 text needs (0 for null).
std::size_t wideToUtf8Length(const char16_t* text);
// The number of bytes the UTF-8 form of the units [begin, end) needs, counting whole units only
// as long as the sum stays within `limit`.
std::size_t wideToUtf8Length(const char16_t* begin, const char16_t* end, std::size_t limit);

// Converts the UTF-16 units [begin, end) into [outFirst, outLast) and returns the number of bytes
// written; no terminator is written. A unit is written only when its whole sequence fits. Throws
// InvalidArgument for a null or inverted output range and BufferOverflow when input is left over.
std::size_t wideToUtf8(const char16_t* begin, const char16_t* end, char* outFirst, char* outLast);

}  // namespace qv::cor
