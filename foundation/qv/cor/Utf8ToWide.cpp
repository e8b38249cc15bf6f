#include "foundation/qv/cor/Exception.h"
#include "foundation/qv/cor/Utf.h"

namespace qv::cor {

namespace {

constexpr const char* kSource = "qv/cor/Utf8ToWide";
constexpr std::int32_t kLineTwoByte = 61;
constexpr std::int32_t kLineThreeByte = 75;
constexpr std::int32_t kLineFourByte = 150;
constexpr std::int32_t kLineCutOff = 171;
constexpr std::int32_t kLineOutput = 272;
constexpr std::int32_t kLineOverflow = 298;

bool isContinuation(unsigned char b) {
    return b >= 0x80 && b <= 0xBF;
}

// Decodes the sequence at `p` (before `end`) into one unit and moves `p` past it. A sequence cut
// off by `end` is refused with `cutOffLine`, or with the line of its kind when it is 0.
char16_t decode(const unsigned char*& p, const unsigned char* end, std::int32_t cutOffLine) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
        ++p;
        return lead;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        if (end - p < 2) {
            throw exception::InvalidSequence(kSource, cutOffLine != 0 ? cutOffLine : kLineTwoByte);
        }
        if (!isContinuation(p[1])) {
            throw exception::InvalidSequence(kSource, kLineTwoByte);
        }
        const char16_t unit = static_cast<char16_t>(((lead & 0x1F) << 6) | (p[1] & 0x3F));
        p += 2;
        return unit;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        // Check the bytes that lie inside the range before deciding that the sequence is cut off.
        const std::ptrdiff_t available = end - p;
        if (available >= 2 && (!isContinuation(p[1]) || (lead == 0xE0 && p[1] < 0xA0))) {
            throw exception::InvalidSequence(kSource, kLineThreeByte);
        }
        if (available >= 3 && !isContinuation(p[2])) {
            throw exception::InvalidSequence(kSource, kLineThreeByte);
        }
        if (available < 3) {
            throw exception::InvalidSequence(kSource, cutOffLine != 0 ? cutOffLine : kLineThreeByte);
        }
        const char16_t unit = static_cast<char16_t>(((lead & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
        p += 3;
        return unit;
    }
    if (lead >= 0xF0) {
        throw exception::InvalidSequence(kSource, kLineFourByte);
    }
    // A continuation byte, or 0xC0/0xC1 (overlong forms of ASCII), cannot begin a sequence.
    throw exception::InvalidSequence(kSource, kLineTwoByte);
}

}  // namespace

std::size_t utf8ToWideLength(const char* begin, const char* end) {
    if (begin == nullptr || end <= begin) {
        return 0;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(begin);
    const unsigned char* const stop = reinterpret_cast<const unsigned char*>(end);
    std::size_t units = 0;
    while (p < stop) {
        decode(p, stop, kLineCutOff);
        ++units;
    }
    return units;
}

std::size_t utf8ToWide(const char* begin, const char* end, char16_t* outFirst, char16_t* outLast) {
    if (outFirst == nullptr || outLast < outFirst) {
        throw exception::InvalidArgument(kSource, kLineOutput);
    }
    char16_t* out = outFirst;
    if (begin != nullptr) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(begin);
        const unsigned char* const stop = reinterpret_cast<const unsigned char*>(end);
        while (p < stop) {
            if (out == outLast) {
                throw exception::BufferOverflow(kSource, kLineOverflow);
            }
            *out++ = decode(p, stop, 0);
        }
    }
    return static_cast<std::size_t>(out - outFirst);
}

}  // namespace qv::cor
