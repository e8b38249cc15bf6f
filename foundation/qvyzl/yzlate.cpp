/*
 * Maps library status codes into the driver's ranges, reads the host run-time's language and turns
 * a status into text. mapStatusCode tries the 52000..52256 block first, then scans kRanges in
 * order and returns the first match. translateStatus retries the translation with narrower flags
 * while `status` holds an error. Before each retry it resets the status text and clears the raw
 * buffer. It then re-encodes or copies the text and appends the failure's text when every attempt
 * failed.
 */
#include "foundation/qvyzl/yzlate.h"

#include <cstdlib>

#include "foundation/hostbinding/HostBinding.h"
#include "foundation/qvtxu/CodePage.h"
#include "foundation/qvxlator/json1.h"

namespace qvyzl {

namespace {

// Library codes whose magnitude lies in 52000..52256.
constexpr std::int32_t kLibraryLow = 52000;
constexpr std::int32_t kLibraryHigh = 52256;
constexpr std::uint32_t kLibraryErrorBase = 0xBFFA0000u + 0x9400u;
constexpr std::uint32_t kLibraryWarningBase = 0x3FFA0000u + 0x9400u;

struct RangeRow {
    std::int32_t low;   // the end farthest from zero
    std::int32_t high;  // the end nearest zero
    // Negative when read as int32: the code that `high` maps to.
    std::uint32_t target;
};

constexpr RangeRow kRanges[] = {
    {-223899, -223800, 0xBFFA47FFu}, {-224699, -224600, 0xBFFA479Bu}, {-201023, -200000, 0xBFFA4BFFu},
    {-51023, -50000, 0xBFFA67FFu},   {-89999, -88000, 0xBFFA6FFFu},   {-10999, -10000, 0xBFFA63FFu},
    {-309799, -309700, 0xBFFA7064u},
};

// Keeps the low 32 bits, so a sum outside the int32 range wraps instead of overflowing.
constexpr std::int32_t asCode(std::int64_t value) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

// The language names of the host run-time, as counted strings, for codes 1..5.
const unsigned char* const kHostLanguages[] = {
    reinterpret_cast<const unsigned char*>("\x06" "French"),
    reinterpret_cast<const unsigned char*>("\x06" "German"),
    reinterpret_cast<const unsigned char*>("\x08" "Japanese"),
    reinterpret_cast<const unsigned char*>("\x06" "Korean"),
    reinterpret_cast<const unsigned char*>("\x08" "ChineseS"),
};

}  // namespace

std::int32_t mapStatusCode(std::int32_t code) noexcept {
    // Widened to 64 bits so that negating INT32_MIN does not overflow.
    const std::int64_t c = code;
    const std::int64_t magnitude = c < 0 ? -c : c;
    if (magnitude >= kLibraryLow && magnitude <= kLibraryHigh) {
        // Example: -52005 gives kLibraryErrorBase + 5, and 52005 gives kLibraryWarningBase + 5.
        return asCode((c < 0 ? kLibraryErrorBase : kLibraryWarningBase) + (magnitude - kLibraryLow));
    }
    for (const RangeRow& row : kRanges) {
        const std::int64_t target = static_cast<std::int32_t>(row.target);  // negative
        if (row.low <= c && c <= row.high) {
            // Example: -10500 in row {-10999, -10000} gives -10500 + target + 10000, so target -
            // 500; `high` lands on target itself.
            return asCode(c + target - row.high);
        }
        if (-row.high <= c && c <= -row.low) {
            // Example: 10500 gives 10500 - 10000 - target, so 500 - target, which is the negation
            // of what -10500 maps to.
            return asCode(c + row.high - target);
        }
    }
    return code;
}

std::int32_t getHostLanguage() {
    // Without a run-time module the language is English (0) and no query is made.
    if (hostbinding::gvBindFindRuntimeModule() == nullptr) {
        return 0;
    }
    hostbinding::Handle name = nullptr;
    const hostbinding::ResultCode result = hostbinding::languageText(&name);
    std::int32_t language = 0;
    if (result == 0 && name != nullptr && *name != nullptr) {
        // Entry i of kHostLanguages stands for code i + 1; the first match wins.
        for (std::int32_t i = 0; i < 5; ++i) {
            if (hostbinding::countedStringCompare(*name, kHostLanguages[i]) == 0) {
                language = i + 1;
                break;
            }
        }
    }
    // The handle is disposed even when the query failed or no name matched.
    if (name != nullptr) {
        hostbinding::handleDispose(name);
    }
    return language;
}

void translateStatus(qvxlator::Session* session, const qverr::Status& statusIn, std::uint32_t language,
                     std::uint32_t flags, qvtpl::BasicString& out, qverr::Status& status) {
    if (statusIn.code() == 0 || status.isError()) {
        return;
    }
    using qvxlator::json1::kNested;
    using qvxlator::json1::kStatic;
    qvtpl::BasicString raw;
    qvxlator::json1::translateErrStatusToRawText(session, statusIn, language, flags, raw, status);
    // Each retry runs only while the previous attempt failed, and resetText with clear drops that
    // attempt's partial output.
    if (status.isError() && (flags & kNested) != 0) {
        status.resetText();
        raw.clear();
        qvxlator::json1::translateErrStatusToRawText(session, statusIn, language, flags & ~kNested, raw, status);
    }
    if (status.isError() && (flags & kStatic) != 0) {
        status.resetText();
        raw.clear();
        // Passes kStatic alone, so the dynamic, debug, nested and re-encode bits are dropped.
        qvxlator::json1::translateErrStatusToRawText(session, statusIn, language, kStatic, raw, status);
    }
    // The same test as before, reached only when the static attempt failed as well.
    if (status.isError() && (flags & kStatic) != 0) {
        status.resetText();
        raw.clear();
        // The bare code, naming no translator: the built-in translator explains it.
        qverr::Status bare;
        qverr::raise(bare, statusIn.code(), "statusin.code", QVERR_SOURCE_LOCATION());
        qvxlator::json1::translateErrStatusToRawText(session, bare, language, kStatic, raw, status);
    }
    if ((flags & kReencodeToCodePage) != 0) {
        // Only bits 0..7 of `language` hold the code; a code out of range raises into `status` and
        // gives id 1.
        const std::int32_t languageId = qvxlator::toLanguageId(static_cast<std::int32_t>(language & 0xFF), status);
        qvtxu::utf8ToMbs(raw.c_str(), languageId, qvtxu::StringTarget{out, status}, status);
    } else {
        out.assign(raw.c_str(), raw.size(), status);
    }
    if (status.isError()) {
        qverr::Status appends;  // its own failures are dropped
        if (!out.empty()) {
            out.append("\n\n", appends);
        }
        // The error text follows the partial translation, so `out` is never left without a
        // message.
        out.append(status.text(), appends);
    }
}

}  // namespace qvyzl
