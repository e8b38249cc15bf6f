/*
 * Implements the UTF-8 and UTF-16 helpers. sequenceLength and leadBits feed both the lenient
 * decodeUtf8, which always yields a code point, and the strict validateUtf8Sequence, which reports
 * the first fault and leaves the cursor in place. countUtf16Units and decodeUtf8ToUtf16 drive
 * decodeUtf8 the same way. appendUtf8AsUtf16 relies on that: it counts, grows the string once and
 * decodes into the new tail. The Windows-backed NUL-terminated conversions size, malloc and
 * convert in two calls.
 */
#include "foundation/qvtxu/Utf.h"

#include <cerrno>
#include <cstdlib>

#include "foundation/qverr/internal/Utf8Encode.h"
#include "platform/win32/win32.h"

namespace qvtxu {

namespace {

// The length of the sequence that `lead` starts, 0 for an invalid lead byte.
int sequenceLength(unsigned char lead) {
    // 0xC0, 0xC1 and 0xF5..0xF7 still classify as leads here; the strict checker rejects them
    // later as overlong or out of range.
    if (lead < 0x80) {
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        return 2;
    }
    if ((lead & 0xF0) == 0xE0) {
        return 3;
    }
    if ((lead & 0xF8) == 0xF0) {
        return 4;
    }
    return 0;
}

// The payload bits of a lead byte of a sequence of n bytes.
std::uint32_t leadBits(unsigned char lead, int n) {
    // Indexed by sequence length: the 3-byte lead 0xE2 keeps 0x02.
    static const unsigned char kMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    return lead & kMask[n];
}

// Writes c as one or two UTF-16 units; returns the unit count.
int encodeUtf16(std::uint32_t c, char16_t* out) {
    if (c <= 0xFFFF) {
        out[0] = static_cast<char16_t>(c);
        return 1;
    }
    // Example: U+1F600 gives 0xF600 after subtracting 0x10000, so the units are 0xD83D and 0xDE00.
    out[0] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
    out[1] = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    return 2;
}

}  // namespace

std::uint32_t decodeUtf8(const char*& cursor, const char* end) {
    const unsigned char lead = static_cast<unsigned char>(*cursor);
    const int n = sequenceLength(lead);
    if (n <= 1 || end - cursor < n) {  // ASCII, an invalid lead, or cut short
        ++cursor;
        return lead;
    }
    std::uint32_t c = leadBits(lead, n);
    for (int i = 1; i < n; ++i) {
        // Following bytes are masked without checking their top bits, so 0xE2 0x41 0x41 is
        // consumed as one 3-byte sequence.
        c = (c << 6) | (static_cast<unsigned char>(cursor[i]) & 0x3F);
    }
    cursor += n;
    return c;
}

std::uint64_t countUtf16Units(const char* begin, const char* end) {
    std::uint64_t units = 0;
    while (begin < end) {
        // Uses the same decoder as decodeUtf8ToUtf16, so the count matches exactly what that
        // function writes.
        units += decodeUtf8(begin, end) > 0xFFFF ? 2 : 1;
    }
    return units;
}

char16_t* decodeUtf8ToUtf16(const char* begin, const char* end, char16_t* destination) {
    while (begin < end) {
        destination += encodeUtf16(decodeUtf8(begin, end), destination);
    }
    return destination;
}

std::int32_t validateUtf8Sequence(const char*& cursor, const char* end, std::uint32_t& codePoint) {
    if (cursor >= end) {
        return kUtf8Truncated;
    }
    const unsigned char lead = static_cast<unsigned char>(*cursor);
    const int n = sequenceLength(lead);
    if (n == 0) {
        return kUtf8InvalidLead;
    }
    std::uint32_t c = leadBits(lead, n);
    for (int i = 1; i < n; ++i) {
        // Tested before reading byte i, so the validator never reads at or past end.
        if (end - cursor <= i) {
            return kUtf8Truncated;
        }
        const unsigned char b = static_cast<unsigned char>(cursor[i]);
        if (b < 0x80 || b > 0xBF) {
            return kUtf8InvalidFollower;
        }
        c = (c << 6) | (b & 0x3F);
    }
    // Range is tested before length: 0xF4 0x90 0x80 0x80 computes 0x110000 and is reported out of
    // range.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
        return kUtf8OutOfRange;
    }
    // Smallest value each length may carry; 0xC1 0xBF computes 0x7F, which is below 0x80, so it is
    // overlong.
    static const std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kSmallest[n]) {
        return kUtf8Overlong;
    }
    codePoint = c;
    cursor += n;
    return kUtf8Valid;
}

bool isValidUtf8(const char* begin, const char* end) {
    std::uint32_t ignored = 0;
    while (begin < end) {
        if (validateUtf8Sequence(begin, end, ignored) != kUtf8Valid) {
            return false;
        }
    }
    return true;
}

StringTarget appendUtf16AsUtf8(const char16_t* begin, const char16_t* end, StringTarget target) {
    char bytes[4];
    // Stops once the target's status holds an error, including one present on entry, and keeps
    // what was appended so far.
    while (begin < end && !target.status.isError()) {
        std::uint32_t c = *begin++;
        if (c >= 0xD800 && c <= 0xDBFF && begin < end) {
            // Example: 0xD83D then 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            c = 0x10000u + ((c - 0xD800u) << 10) + static_cast<std::uint32_t>(*begin++) - 0xDC00u;
        }
        const int n = qverr::internal::encodeUtf8(c, bytes);
        target.string.append(bytes, bytes + n, target.status);
    }
    return target;
}

WideTarget appendUtf8AsUtf16(const char* begin, const char* end, WideTarget target) {
    if (begin >= end || target.status.isError()) {
        return target;
    }
    const std::uint64_t oldLength = target.string.size();
    const std::uint64_t units = countUtf16Units(begin, end);
    // One resize to the counted length. On failure nothing is decoded; otherwise the u'\0' fill is
    // overwritten unit for unit.
    target.string.resize(oldLength + units, u'\0', target.status);
    if (!target.status.isError()) {
        decodeUtf8ToUtf16(begin, end, target.string.data() + oldLength);
    }
    return target;
}

StringTarget appendBytes(const char* bytes, std::uint64_t count, StringTarget target) {
    if (count != 0) {
        target.string.append(bytes, bytes + count, target.status);
    }
    return target;
}

char16_t* utf8ToWide(const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    // Passing -1 makes the count and the output include the NUL, so the result is terminated.
    const int units = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (units <= 0) {
        return nullptr;
    }
    auto* wide = static_cast<char16_t*>(std::malloc(static_cast<std::size_t>(units) * sizeof(char16_t)));
    if (wide == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    // The filling call must write exactly the counted units; otherwise the buffer is freed and
    // null returned.
    if (MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, units) != units) {
        std::free(wide);
        return nullptr;
    }
    return wide;
}

char* wideToUtf8(const char16_t* text) {
    if (text == nullptr) {
        return nullptr;
    }
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) {
        return nullptr;
    }
    auto* out = static_cast<char*>(std::malloc(static_cast<std::size_t>(bytes)));
    if (out == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    if (WideCharToMultiByte(CP_UTF8, 0, text, -1, out, bytes, nullptr, nullptr) != bytes) {
        std::free(out);
        return nullptr;
    }
    return out;
}

}  // namespace qvtxu
