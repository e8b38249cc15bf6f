/*
 * Converts text between UTF-8 and UTF-16 in both directions, putting U+FFFD in place of ill-formed
 * input instead of failing. decodeUtf8 and encodeUtf8 append to the caller's string and return
 * false when they made any replacement. The toUtf8 and toUtf16 wrappers start from an empty string
 * and discard that flag.
 */
#include "platform/win32/layer/utf.h"

namespace qvplatform {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

bool inRange(unsigned char b, unsigned char low, unsigned char high) {
    return b >= low && b <= high;
}

}  // namespace

// Each lead byte fixes the length of its sequence and the allowed range of the second byte; any
// later byte must lie in 0x80..0xBF.
bool decodeUtf8(const char* text, size_t n, std::u16string& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    bool valid = true;
    size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        size_t length;
        char32_t c;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        // C0 and C1 are left out because they could only encode overlong forms. F5..FF and stray
        // continuation bytes fall through to the replacement branch.
        if (inRange(b, 0xC2, 0xDF)) {
            length = 2;
            c = b & 0x1F;
        } else if (inRange(b, 0xE0, 0xEF)) {
            length = 3;
            c = b & 0x0F;
            low = b == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
            high = b == 0xED ? 0x9F : 0xBF;  // no surrogates
        } else if (inRange(b, 0xF0, 0xF4)) {
            length = 4;
            c = b & 0x07;
            low = b == 0xF0 ? 0x90 : 0x80;   // no overlong forms
            high = b == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
        } else {
            out.push_back(kReplacement);
            valid = false;
            ++i;
            continue;
        }
        // Stops at the first unfit or missing byte. That byte is not consumed, so it is decoded
        // again as the start of the next sequence.
        size_t k = 1;
        for (; k < length && i + k < n; ++k) {
            const unsigned char next = p[i + k];
            if (!inRange(next, k == 1 ? low : 0x80, k == 1 ? high : 0xBF)) {
                break;
            }
            c = (c << 6) | (next & 0x3F);
        }
        // A maximal bad prefix yields a single U+FFFD. Example: E2 82 41 gives k = 2, so one
        // U+FFFD is written and then 'A'.
        if (k < length) {
            out.push_back(kReplacement);
            valid = false;
            i += k;
            continue;
        }
        // Example: U+1F600 becomes 0xF600, which is written as D83D DE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
        i += length;
    }
    return valid;
}

bool encodeUtf8(const char16_t* p, size_t n, std::string& out) {
    bool valid = true;
    for (size_t i = 0; i < n; ++i) {
        char32_t c = p[i];
        // Only a high surrogate directly followed by a low one forms a pair; any other surrogate
        // becomes U+FFFD, written as EF BF BD.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (p[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = kReplacement;
            valid = false;
        }
        // Paired code points reach at most U+10FFFF, which gives a lead byte of at most F4.
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return valid;
}

// A null pointer gives an empty string; otherwise the text is read up to its NUL unit.
std::string toUtf8(const char16_t* text) {
    std::string out;
    if (text != nullptr) {
        size_t n = 0;
        while (text[n] != 0) {
            ++n;
        }
        encodeUtf8(text, n, out);
    }
    return out;
}

std::string toUtf8(const std::u16string& text) {
    std::string out;
    encodeUtf8(text.data(), text.size(), out);
    return out;
}

std::u16string toUtf16(const std::string& text) {
    std::u16string out;
    decodeUtf8(text.data(), text.size(), out);
    return out;
}

}  // namespace qvplatform
