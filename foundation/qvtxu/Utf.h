// UTF-8 and UTF-16 transcoding of the libraries.
//
// Inside the libraries text is UTF-8; it becomes UTF-16 only at the Windows wide-character
// calls. Two decoders share the lead-byte classes of RFC 3629 (below 0x80: 1 byte; 110xxxxx: 2;
// 1110xxxx: 3; 11110xxx: 4; any other byte is an invalid lead):
// - the lenient one (decodeUtf8, countUtf16Units, decodeUtf8ToUtf16, appendUtf8AsUtf16) takes
//   following bytes without checking them and accepts overlong forms, surrogates and values up
//   to 0x1FFFFF as computed; an invalid lead byte (0x80..0xBF, 0xF8..0xFF), and a lead byte
//   whose sequence is cut short by the end of its range, is a sequence of 1 whose code point is
//   the byte's own value (0xFF becomes U+00FF, a 0xE9 ending the text U+00E9). It never reads
//   past its range.
// - the strict one (validateUtf8Sequence) accepts well-formed UTF-8 only.
// Code points above 0xFFFF become two UTF-16 units: 0xD800 + ((c - 0x10000) >> 10) and
// 0xDC00 + ((c - 0x10000) & 0x3FF).
#pragma once

#include <cstdint>

#include "foundation/qverr/Status.h"
#include "foundation/qvtpl/BasicString.h"

namespace qvtxu {

// Where an appending conversion writes: a string and the status that receives its allocation
// failures (-52000, as the string reports them). Returned again for chaining.
struct StringTarget {
    qvtpl::BasicString& string;
    qverr::Status& status;
};

struct WideTarget {
    qvtpl::WideString& string;
    qverr::Status& status;
};

// Results of validateUtf8Sequence.
enum Utf8Result : std::int32_t {
    kUtf8Valid = 0,
    kUtf8Truncated = 1,       // the range ends at the cursor or inside the sequence
    kUtf8InvalidLead = 2,     // 0x80..0xBF or 0xF8..0xFF
    kUtf8InvalidFollower = 3, // a following byte outside 0x80..0xBF
    kUtf8Overlong = 4,        // below 0x80 in more than 1 byte, 0x800 in more than 2, 0x10000 in 4
    kUtf8OutOfRange = 5,      // a surrogate (0xD800..0xDFFF) or above 0x10FFFF
};

// Reads one sequence at `cursor` (before `end`) leniently and advances the cursor past it.
std::uint32_t decodeUtf8(const char*& cursor, const char* end);

// The number of UTF-16 units that [begin, end) decodes to leniently.
std::uint64_t countUtf16Units(const char* begin, const char* end);

// Decodes [begin, end) leniently into `destination`, which holds at least countUtf16Units()
// units; returns the end of the written units.
char16_t* decodeUtf8ToUtf16(const char* begin, const char* end, char16_t* destination);

// Checks the one sequence at `cursor` strictly. On kUtf8Valid stores the code point and moves
// the cursor past the sequence; otherwise leaves the cursor where it was. The checks run in the
// order: lead byte, following bytes one by one, range, length.
std::int32_t validateUtf8Sequence(const char*& cursor, const char* end, std::uint32_t& codePoint);

// True when the whole range is well-formed UTF-8.
bool isValidUtf8(const char* begin, const char* end);

// Appends the UTF-8 form of the UTF-16 units [begin, end). A high surrogate (0xD800..0xDBFF) is
// combined with the unit after it, which is not checked; a high surrogate that ends the range,
// and any other unit (a lone low surrogate included), is a code point by itself.
StringTarget appendUtf16AsUtf8(const char16_t* begin, const char16_t* end, StringTarget target);

// Appends the UTF-16 form of the UTF-8 bytes [begin, end), decoded leniently.
WideTarget appendUtf8AsUtf16(const char* begin, const char* end, WideTarget target);

// Appends `count` bytes unchanged.
StringTarget appendBytes(const char* bytes, std::uint64_t count, StringTarget target);

// NUL-terminated UTF-8 to NUL-terminated UTF-16 and back, through the Windows conversion with no
// flags (invalid input is replaced, not refused). The result is allocated with malloc and freed
// by the caller with free; null on failure (errno ENOMEM when the allocation failed) or for a
// null input.
char16_t* utf8ToWide(const char* text);
char* wideToUtf8(const char16_t* text);

}  // namespace qvtxu
