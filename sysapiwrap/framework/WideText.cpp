/*
 * Converts between UTF-8 and UTF-16 text at the framework boundary in two passes: it first
 * measures the converted length, then sizes the output to it, then fills it.
 */
#include "sysapiwrap/framework/WideText.h"

#include "foundation/qv/cor/Utf.h"

namespace sysapiwrap {

std::u16string toWide(const std::string& text) {
    if (text.empty()) {
        return std::u16string();
    }
    std::size_t kept = text.size();
    constexpr std::size_t kLimit = 0xFFFFFFFFu;
    if (kept > kLimit) {
        kept = kLimit;
        // Since the text is longer than kLimit, text[kLimit] exists; if it is a continuation byte
        // (10xxxxxx), the cut steps back until it rests on a lead byte, so no character is split.
        while (kept > 0 && (static_cast<unsigned char>(text[kept]) & 0xC0u) == 0x80u) {
            --kept;
        }
    }
    const char* begin = text.data();
    const std::size_t units = qv::cor::utf8ToWideLength(begin, begin + kept);
    std::u16string wide(units, u'\0');
    if (units != 0) {
        qv::cor::utf8ToWide(begin, begin + kept, &wide[0], &wide[0] + units);
    }
    return wide;
}

std::string bstrToUtf8(BSTR text) {
    if (text == nullptr) {
        return std::string();
    }
    const char16_t* begin = text;
    // SysStringLen reads the BSTR's length prefix, so embedded NUL units are converted too.
    const char16_t* end = begin + SysStringLen(text);
    const std::size_t bytes = qv::cor::wideToUtf8Length(begin, end, static_cast<std::size_t>(-1));
    std::string utf8(bytes, '\0');
    if (bytes != 0) {
        qv::cor::wideToUtf8(begin, end, &utf8[0], &utf8[0] + bytes);
    }
    return utf8;
}

}  // namespace sysapiwrap
