/*
 * Encodes UTF-16 one unit at a time, never pairing surrogates, so each unit takes one to three
 * bytes. The length functions and the converter share encodedSize, so a length counted for [begin,
 * end) is the converter's output size for the same units.
 */
#include "foundation/qv/cor/Exception.h"
#include "foundation/qv/cor/Utf.h"

#include <limits>

namespace qv::cor {

namespace {

constexpr const char* kSource = "qv/cor/WideToUtf8";
constexpr std::int32_t kLineOutput = 230;
constexpr std::int32_t kLineOverflow = 262;

// Any char16_t fits three bytes; a lone surrogate such as 0xD800 takes three too.
std::size_t encodedSize(char16_t unit) {
    return unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
}

}  // namespace

std::size_t wideToUtf8Length(const char16_t* begin, const char16_t* end, std::size_t limit) {
    std::size_t total = 0;
    if (begin == nullptr) {
        return 0;
    }
    // Stops at the first unit that would pass the limit instead of counting part of it. For
    // example, limit 3 over 'a' and U+20AC gives 1.
    for (const char16_t* p = begin; p < end; ++p) {
        const std::size_t size = encodedSize(*p);
        if (size > limit - total) {  // total never exceeds limit, so this cannot wrap
            break;
        }
        total += size;
    }
    return total;
}

std::size_t wideToUtf8Length(const char16_t* text) {
    if (text == nullptr) {
        return 0;
    }
    const char16_t* end = text;
    while (*end != 0) {
        ++end;
    }
    // With the largest limit every unit up to the NUL is counted.
    return wideToUtf8Length(text, end, std::numeric_limits<std::size_t>::max());
}

std::size_t wideToUtf8(const char16_t* begin, const char16_t* end, char* outFirst, char* outLast) {
    if (outFirst == nullptr || outLast < outFirst) {
        throw exception::InvalidArgument(kSource, kLineOutput);
    }
    char* out = outFirst;
    if (begin != nullptr) {
        for (const char16_t* p = begin; p < end; ++p) {
            const char16_t unit = *p;
            const std::size_t size = encodedSize(unit);
            // The whole sequence is checked before any byte is written, so a unit is never split;
            // on a throw, earlier units stay written.
            if (static_cast<std::size_t>(outLast - out) < size) {
                throw exception::BufferOverflow(kSource, kLineOverflow);
            }
            // The lead byte carries the top bits and each continuation byte six more; for example,
            // U+20AC becomes E2 82 AC.
            if (size == 1) {
                *out++ = static_cast<char>(unit);
            } else if (size == 2) {
                *out++ = static_cast<char>(0xC0 | (unit >> 6));
                *out++ = static_cast<char>(0x80 | (unit & 0x3F));
            } else {
                *out++ = static_cast<char>(0xE0 | (unit >> 12));
                *out++ = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
                *out++ = static_cast<char>(0x80 | (unit & 0x3F));
            }
        }
    }
    return static_cast<std::size_t>(out - outFirst);
}

}  // namespace qv::cor
