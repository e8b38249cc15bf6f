/*
 * Provides case-insensitive byte scans over string_view, trimming of blanks, token reading up to a
 * delimiter and strict decimal conversion with overflow checks. Every search folds both sides
 * through lower(), and trimmed() serves both trim() and extractToken(). The signed and narrower
 * conversions are built on toUInt64 and then range-checked, and every refusal goes through
 * raiseBadOptionValue.
 */
#include "qvkord/utilities/parserStringUtils.h"

#include <cctype>
#include <limits>

#include "foundation/qvploma/Errors.h"
#include "krivi/iviwrapper/ivi.h"

namespace qvkord::parserStringUtils {
namespace {

char lower(char c) {
    // Goes through unsigned char because std::tolower is undefined for negative values other than
    // EOF, which bytes above 0x7F give where char is signed.
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool inSet(char c, std::string_view set) {
    // Membership is case-insensitive: for example, 'A' counts as a member of the set "a".
    const char l = lower(c);
    for (char member : set) {
        if (lower(member) == l) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::uint64_t findFirstNotOf(std::string_view text, std::string_view set, std::uint64_t from) {
    for (std::uint64_t i = from; i < text.size(); ++i) {
        if (!inSet(text[i], set)) {
            return i;
        }
    }
    return kNotFound;
}

std::uint64_t findLastNotOf(std::string_view text, std::string_view set) {
    // Counts down from the size and reads index i - 1, so the unsigned index never wraps below
    // zero; an empty text gives kNotFound.
    for (std::uint64_t i = text.size(); i > 0; --i) {
        if (!inSet(text[i - 1], set)) {
            return i - 1;
        }
    }
    return kNotFound;
}

std::uint64_t findChar(std::string_view text, char c, std::uint64_t from) {
    const char l = lower(c);
    for (std::uint64_t i = from; i < text.size(); ++i) {
        if (lower(text[i]) == l) {
            return i;
        }
    }
    return kNotFound;
}

std::uint64_t findText(std::string_view text, std::string_view word, std::uint64_t from) {
    if (word.size() > text.size()) {
        return kNotFound;
    }
    // For example, findText("Key=Val", "=") returns 3. An empty word matches at `from` whenever
    // `from` is not past the end.
    for (std::uint64_t i = from; i + word.size() <= text.size(); ++i) {
        if (equalsNoCase(text.substr(i, word.size()), word)) {
            return i;
        }
    }
    return kNotFound;
}

bool equalsNoCase(std::string_view left, std::string_view right) {
    if (left.size() != right.size()) {
        return false;
    }
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (lower(left[i]) != lower(right[i])) {
            return false;
        }
    }
    return true;
}

std::string_view trimmed(std::string_view text) {
    const std::uint64_t first = findFirstNotOf(text, kBlanks);
    if (first == kNotFound) {
        // Returns an empty view at the text's end rather than a default one, so that its data
        // pointer still points into `text`; trim() relies on this.
        return text.substr(text.size());
    }
    const std::uint64_t last = findLastNotOf(text, kBlanks);
    return text.substr(first, last - first + 1);
}

void trim(qvtpl::BasicString& text, qverr::Status& status) {
    if (status.isError()) {
        return;
    }
    const std::string_view kept = trimmed(text.view());
    // The offset of the kept part in the buffer: for "  ab " the offset is 2 and the kept size is
    // 2.
    const std::uint64_t first = static_cast<std::uint64_t>(kept.data() - text.c_str());
    // The tail is cut first so that `first` still counts from the same start. For "  ab "
    // everything from 4 on goes, then the two leading blanks.
    text.erase(first + kept.size(), text.size());
    text.erase(0, first);
}

bool extractToken(std::string_view text, std::uint64_t& position, std::uint64_t end, char delimiter,
                  qvtpl::BasicString& token, qverr::Status& status) {
    if (status.isError()) {
        return false;
    }
    token.clear();
    if (end > text.size()) {
        end = text.size();
    }
    if (position >= end) {
        return false;
    }
    // Searches only the part before `end`, so a delimiter at or after `end` is not seen. For "a ,
    // b" with ',' and `end` 5, the first call finds the comma at 2, gives "a" and moves to 3. The
    // second call finds no comma, gives "b" and moves to 5. A third call returns false.
    std::uint64_t stop = findChar(text.substr(0, end), delimiter, position);
    const bool delimited = stop != kNotFound;
    if (!delimited) {
        stop = end;
    }
    const std::string_view value = trimmed(text.substr(position, stop - position));
    // A token of blanks only is refused, as are two delimiters in a row, as in "a,,b".
    if (value.empty()) {
        raiseBadOptionValue(status, QVERR_SOURCE_LOCATION());
        return false;
    }
    token.assign(value.data(), value.size(), status);
    if (status.isError()) {
        return false;
    }
    position = delimited ? stop + 1 : end;
    return true;
}

std::uint64_t toUInt64(std::string_view text, qverr::Status& status) {
    if (status.isError()) {
        return 0;
    }
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    // Empty text is refused before the loop.
    bool valid = !text.empty() && text[0] != '-';
    for (std::size_t i = 0; valid && i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            valid = false;
            break;
        }
        // For example, with value 1844674407370955161, digit 5 passes because (kMax - 5) / 10
        // equals value, and the result is the maximum. Digit 6 fails because (kMax - 6) / 10 is
        // one less than value.
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // A value above the type's maximum is refused rather than wrapped.
        if (value > (kMax - digit) / 10) {
            valid = false;
            break;
        }
        value = value * 10 + digit;
    }
    if (!valid) {
        raiseBadOptionValue(status, QVERR_SOURCE_LOCATION());
        return 0;
    }
    return value;
}

std::uint32_t toUInt32(std::string_view text, qverr::Status& status) {
    const std::uint64_t value = toUInt64(text, status);
    if (status.isError()) {
        return 0;
    }
    if (value > std::numeric_limits<std::uint32_t>::max()) {
        raiseBadOptionValue(status, QVERR_SOURCE_LOCATION());
        return 0;
    }
    return static_cast<std::uint32_t>(value);
}

std::int64_t toInt64(std::string_view text, qverr::Status& status) {
    if (status.isError()) {
        return 0;
    }
    // A lone "-" would leave no digits to convert.
    if (text.empty() || text == "-") {
        raiseBadOptionValue(status, QVERR_SOURCE_LOCATION());
        return 0;
    }
    const bool negative = text[0] == '-';
    const std::uint64_t magnitude = toUInt64(negative ? text.substr(1) : text, status);
    if (status.isError()) {
        return 0;
    }
    // Any magnitude up to 2^63 - 1 fits, so negating it below cannot overflow.
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        raiseBadOptionValue(status, QVERR_SOURCE_LOCATION());
        return 0;
    }
    const std::int64_t value = static_cast<std::int64_t>(magnitude);
    return negative ? -value : value;
}

std::int32_t toInt32(std::string_view text, qverr::Status& status) {
    const std::int64_t value = toInt64(text, status);
    if (status.isError()) {
        return 0;
    }
    // For example, "2147483648" comes through toInt64 unchanged and is refused here.
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        raiseBadOptionValue(status, QVERR_SOURCE_LOCATION());
        return 0;
    }
    return static_cast<std::int32_t>(value);
}

bool toBoolean(std::string_view text, qverr::Status& status) {
    if (status.isError()) {
        return false;
    }
    // Compared case-insensitively, so "TRUE" and "vi_false" are taken, while "yes" and " 1" are
    // refused.
    for (std::string_view word : {"1", "VI_TRUE", "true"}) {
        if (equalsNoCase(text, word)) {
            return true;
        }
    }
    for (std::string_view word : {"0", "VI_FALSE", "false"}) {
        if (equalsNoCase(text, word)) {
            return false;
        }
    }
    raiseBadOptionValue(status, QVERR_SOURCE_LOCATION());
    return false;
}

qverr::JsonWriter raiseBadOptionValue(qverr::Status& status, const qverr::SourceLocation& location) {
    // Returns the writer from raiseWithOrderedData so that a call site can append its own
    // elaboration items.
    return qverr::raiseWithOrderedData(status, ivierrors::ERR_BAD_OPTION_VALUE, "ivierrors::ERR_BAD_OPTION_VALUE",
                                       location);
}

void raiseSoftwareFault(qverr::Status& status, const qverr::SourceLocation& location) {
    qverr::raise(status, qvploma::kSoftwareFault, "qvplomaerr_softwareFaultPLOMAInternalUseOnly", location);
}

}  // namespace qvkord::parserStringUtils
