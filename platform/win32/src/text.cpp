// MultiByteToWideChar, WideCharToMultiByte and GetACP.
#include "platform/win32/layer/kernel.h"
#include "platform/win32/layer/utf.h"
#include "platform/win32/src/codepages.h"
#include "platform/win32/win32_text.h"

#include <cstring>
#include <string>

using namespace qvplatform;

namespace {

// What Windows gives for bytes that are no character of a double-byte code page.
constexpr char16_t kDbcsUnicodeDefault = 0x30FB;
// The one byte put in place of any UTF-16 unit the code page cannot encode, unless the caller
// passes its own default character.
constexpr unsigned char kDefaultChar = '?';

// CP_ACP and CP_THREAD_ACP both map to the fixed value of GetACP; every other number passes
// through unchanged and is checked later against CP_UTF8 or codepages::find.
UINT resolve(UINT codePage) {
    return (codePage == CP_ACP || codePage == CP_THREAD_ACP) ? GetACP() : codePage;
}

// Decodes a code page into UTF-16; returns false when some bytes were no character.
bool codePageToUtf16(const codepages::CodePage& page, const unsigned char* p, size_t n, std::u16string& out) {
    bool allValid = true;
    size_t i = 0;
    while (i < n) {
        char16_t unit = 0;
        bool valid = true;
        // decode returns the number of bytes it consumed, so i moves past a whole character; it is
        // given n - i, the bytes still left.
        i += page.decode(p + i, n - i, unit, valid);
        if (!valid) {
            allValid = false;
            // An invalid sequence still yields exactly one unit, so the result is complete whether
            // or not MB_ERR_INVALID_CHARS is set.
            unit = kDbcsUnicodeDefault;
        }
        out.push_back(unit);
    }
    return allValid;
}

size_t u16length(const char16_t* p) {
    size_t n = 0;
    // Counts the units before the terminator; WideCharToMultiByte adds one so that the terminator
    // is converted too.
    while (p[n] != 0) {
        ++n;
    }
    return n;
}

template <class Char>
int deliver(const std::basic_string<Char>& converted, Char* out, int capacity) {
    // The count is returned as an int, so a longer result fails instead of being truncated.
    if (converted.size() > static_cast<size_t>(INT32_MAX)) {
        return fail(ERROR_ARITHMETIC_OVERFLOW, 0);
    }
    const int needed = static_cast<int>(converted.size());
    // A capacity of 0 is a size query: it returns the needed count and writes nothing, so out may
    // be null.
    if (capacity == 0) {
        return needed;
    }
    // When the buffer is too small, nothing is written.
    if (needed > capacity) {
        return fail(ERROR_INSUFFICIENT_BUFFER, 0);
    }
    std::memcpy(out, converted.data(), converted.size() * sizeof(Char));
    return needed;
}

}  // namespace

// The same value is returned whatever the locale or environment.
UINT GetACP() {
    return 1252;
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH multiByte, int multiByteCount, LPWSTR wide,
                        int wideCount) {
    // Rejects empty input, counts below -1, a nonzero output count with no buffer, and input and
    // output that share an address.
    if (multiByte == nullptr || multiByteCount == 0 || multiByteCount < -1 || wideCount < 0 ||
        (wideCount > 0 && wide == nullptr) ||
        static_cast<const void*>(multiByte) == static_cast<const void*>(wide)) {
        return fail(ERROR_INVALID_PARAMETER, 0);
    }
    codePage = resolve(codePage);
    const codepages::CodePage* page = nullptr;
    if (codePage == CP_UTF8) {
        if ((flags & ~MB_ERR_INVALID_CHARS) != 0) {
            return fail(ERROR_INVALID_FLAGS, 0);
        }
    } else {
        page = codepages::find(codePage);
        if (page == nullptr) {
            return fail(ERROR_INVALID_PARAMETER, 0);
        }
        // For code pages, MB_PRECOMPOSED is accepted but does not affect the decoding below.
        if ((flags & ~(MB_PRECOMPOSED | MB_ERR_INVALID_CHARS)) != 0) {
            return fail(ERROR_INVALID_FLAGS, 0);
        }
    }
    // A count of -1 includes the NUL: "ab" gives n = 3 and a result of 3 units, terminator
    // included.
    const size_t n = multiByteCount == -1 ? std::strlen(multiByte) + 1 : static_cast<size_t>(multiByteCount);
    const auto* bytes = reinterpret_cast<const unsigned char*>(multiByte);
    std::u16string converted;
    const bool valid = page == nullptr ? decodeUtf8(multiByte, n, converted) : codePageToUtf16(*page, bytes, n, converted);
    // Without MB_ERR_INVALID_CHARS, invalid input is not an error and the replacement units are
    // delivered.
    if (!valid && (flags & MB_ERR_INVALID_CHARS) != 0) {
        return fail(ERROR_NO_UNICODE_TRANSLATION, 0);
    }
    return deliver(converted, wide, wideCount);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wide, int wideCount, LPSTR multiByte,
                        int multiByteCount, LPCCH defaultChar, LPBOOL usedDefaultChar) {
    if (wide == nullptr || wideCount == 0 || wideCount < -1 || multiByteCount < 0 ||
        (multiByteCount > 0 && multiByte == nullptr) ||
        static_cast<const void*>(multiByte) == static_cast<const void*>(wide)) {
        return fail(ERROR_INVALID_PARAMETER, 0);
    }
    codePage = resolve(codePage);
    const size_t n = wideCount == -1 ? u16length(wide) + 1 : static_cast<size_t>(wideCount);
    std::string converted;
    if (codePage == CP_UTF8) {
        if ((flags & ~WC_ERR_INVALID_CHARS) != 0) {
            return fail(ERROR_INVALID_FLAGS, 0);
        }
        // For UTF-8, passing either pointer at all is an invalid parameter.
        if (defaultChar != nullptr || usedDefaultChar != nullptr) {
            return fail(ERROR_INVALID_PARAMETER, 0);
        }
        // A failed encoding matters only with WC_ERR_INVALID_CHARS; otherwise whatever encodeUtf8
        // produced is delivered.
        if (!encodeUtf8(wide, n, converted) && (flags & WC_ERR_INVALID_CHARS) != 0) {
            return fail(ERROR_NO_UNICODE_TRANSLATION, 0);
        }
        return deliver(converted, multiByte, multiByteCount);
    }
    const codepages::CodePage* page = codepages::find(codePage);
    if (page == nullptr) {
        return fail(ERROR_INVALID_PARAMETER, 0);
    }
    // Best-fit substitutes (A for A-macron, say) are never used, with or without the flag.
    if ((flags & ~WC_NO_BEST_FIT_CHARS) != 0) {
        return fail(ERROR_INVALID_FLAGS, 0);
    }
    std::string substitute(1, static_cast<char>(kDefaultChar));
    if (defaultChar != nullptr) {
        // The default is taken as two bytes only when its first byte is a lead byte of this page
        // and its second byte is nonzero; otherwise only the first byte is used.
        const bool twoBytes = page->isLeadByte(static_cast<unsigned char>(defaultChar[0])) && defaultChar[1] != 0;
        substitute.assign(defaultChar, twoBytes ? 2 : 1);
    }
    bool usedDefault = false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char bytes[2];
        // Each UTF-16 unit is encoded on its own, so a surrogate pair makes two lookups; a return
        // of 0 means the unit has no mapping.
        const size_t count = page->encode(wide[i], bytes);
        if (count == 0) {
            converted += substitute;
            usedDefault = true;
        } else {
            converted.append(reinterpret_cast<const char*>(bytes), count);
        }
    }
    const int result = deliver(converted, multiByte, multiByteCount);
    // The flag is written on every success, size queries included, and left untouched on failure.
    if (result != 0 && usedDefaultChar != nullptr) {
        *usedDefaultChar = usedDefault ? TRUE : FALSE;
    }
    return result;
}
