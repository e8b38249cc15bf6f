/*
 * Converts between UTF-8 and a language's Windows code page by way of UTF-16 scratch buffers.
 * convertFrame does the shared part: it returns on an incoming error, copies text without bytes
 * from 0x80 up unchanged, refuses lengths an int cannot hold, runs the conversion lambda and
 * raises a nonzero result into the status. Each lambda asks Windows for the output size,
 * allocates, converts again and checks the count before appending, so a failed conversion appends
 * nothing.
 */
#include "foundation/qvtxu/CodePage.h"

#include <climits>
#include <cstring>

#include "foundation/qvtpl/err/Allocator.h"
#include "platform/win32/win32.h"

namespace qvtxu {

namespace {

constexpr std::uint32_t kNoCodePage = 0xFFFF;
// For code page 54936 Windows accepts only a few conversion flags, so when language 0 reaches it
// through CP_ACP the precomposed and no-best-fit flags are left out.
constexpr UINT kGb18030 = 54936;

// What the two conversions share: the status frame, the ASCII short cut and the result merge.
// `convert` appends the converted text and returns the result code.
template <typename Convert>
void convertFrame(const char* text, StringTarget target, qverr::Status& status,
                  const qverr::SourceLocation& location, Convert convert) {
    if (status.isError()) {
        return;
    }
    std::int32_t result = 0;
    if (text != nullptr && *text != '\0') {
        const std::size_t length = std::strlen(text);
        bool ascii = true;
        for (std::size_t i = 0; i < length && ascii; ++i) {
            ascii = static_cast<unsigned char>(text[i]) < 0x80;
        }
        if (ascii) {
            appendBytes(text, length, target);
        } else if (length > static_cast<std::size_t>(INT_MAX)) {
            result = kInvalidText;  // longer than the Windows conversions take
        } else {
            result = convert(static_cast<int>(length));
        }
    }
    if (result != 0) {
        qverr::raise(status, result, "err", location);
    }
}

// A scratch buffer of the conversion, freed at scope end.
template <typename T>
struct Scratch {
    T* data = nullptr;
    // Allocator::deallocate ignores null, so a buffer that was never allocated or failed to
    // allocate needs no check.
    ~Scratch() { qvtpl::err::Allocator::deallocate(data); }
    bool allocate(std::size_t count) {
        qverr::Status discarded;  // a failure is reported as the conversion's own -52000
        data = static_cast<T*>(qvtpl::err::Allocator::allocate(count * sizeof(T), discarded));
        return data != nullptr;
    }
};

}  // namespace

std::uint32_t languageToCodePage(std::int32_t languageId) {
    switch (languageId) {
        case 0: return CP_ACP;
        case 1:
        case 2:
        case 3: return 1252;
        case 4: return 932;
        case 5: return 949;
        case 6: return 936;
        default: return kNoCodePage;
    }
}

void mbsToUtf8(const char* text, std::int32_t languageId, StringTarget target,
               qverr::Status& status) {
    convertFrame(text, target, status, QVERR_SOURCE_LOCATION(), [&](int length) {
        const UINT codePage = languageToCodePage(languageId);
        DWORD flags = MB_ERR_INVALID_CHARS;
        if (languageId != 0 || GetACP() != kGb18030) {
            flags |= MB_PRECOMPOSED;
        }
        // A null buffer makes this a size query; because length excludes the NUL, neither the
        // count nor the output carries a terminator.
        const int units = MultiByteToWideChar(codePage, flags, text, length, nullptr, 0);
        if (units <= 0) {
            return kInvalidText;
        }
        Scratch<WCHAR> wide;
        if (!wide.allocate(static_cast<std::size_t>(units))) {
            return qverr::kMemoryFull;
        }
        // The filling call must write exactly the measured count; anything else counts as invalid
        // text.
        if (MultiByteToWideChar(codePage, flags, text, length, wide.data, units) != units) {
            return kInvalidText;
        }
        appendUtf16AsUtf8(wide.data, wide.data + units, target);
        return 0;
    });
}

void utf8ToMbs(const char* text, std::int32_t languageId, StringTarget target,
               qverr::Status& status) {
    convertFrame(text, target, status, QVERR_SOURCE_LOCATION(), [&](int length) {
        // Strict validation comes first because the lenient decoding below would pass malformed
        // sequences on to Windows as computed values.
        if (!isValidUtf8(text, text + length)) {
            return kInvalidText;
        }
        // For valid UTF-8 each sequence gives at most one unit per byte (a 4-byte sequence gives
        // 2), so units stays within length and the int cast below holds.
        const std::uint64_t units = countUtf16Units(text, text + length);
        Scratch<WCHAR> wide;
        if (!wide.allocate(static_cast<std::size_t>(units))) {
            return qverr::kMemoryFull;
        }
        decodeUtf8ToUtf16(text, text + length, wide.data);

        const UINT codePage = languageToCodePage(languageId);
        const DWORD flags = languageId != 0 || GetACP() != kGb18030 ? WC_NO_BEST_FIT_CHARS : 0;
        const int wideCount = static_cast<int>(units);  // at most the byte length
        const int bytes = WideCharToMultiByte(codePage, flags, wide.data, wideCount, nullptr, 0,
                                              nullptr, nullptr);
        if (bytes <= 0) {
            return kInvalidText;
        }
        Scratch<char> converted;
        if (!converted.allocate(static_cast<std::size_t>(bytes))) {
            return qverr::kMemoryFull;
        }
        if (WideCharToMultiByte(codePage, flags, wide.data, wideCount, converted.data, bytes,
                                nullptr, nullptr) != bytes) {
            return kInvalidText;
        }
        // The byte count was measured without a terminator, so exactly the converted text is
        // appended.
        appendBytes(converted.data, static_cast<std::uint64_t>(bytes), target);
        return 0;
    });
}

}  // namespace qvtxu
