// Text functions of the option-string parsers: byte searches, trimming, tokens, and the
// conversion of option values into integers and booleans.
//
// Comparisons here are byte by byte after the C tolower (option syntax is ASCII). Functions that
// can fail take a qverr::Status last and do nothing when it already holds an error; conversions
// then return 0 or false. A value that is not what the conversion wants is refused with
// ERR_BAD_OPTION_VALUE (0xBFFA004C).
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/qverr/Status.h"
#include "foundation/qvtpl/BasicString.h"

namespace qvkord::parserStringUtils {

// The position that means "not found".
inline constexpr std::uint64_t kNotFound = ~std::uint64_t{0};

// The characters trim() removes: blank, tab, carriage return, line feed.
inline constexpr std::string_view kBlanks = " \t\r\n";

// The first position at or after `from` whose byte is not in `set`.
std::uint64_t findFirstNotOf(std::string_view text, std::string_view set, std::uint64_t from = 0);
// The last position whose byte is not in `set`.
std::uint64_t findLastNotOf(std::string_view text, std::string_view set);
// The first position at or after `from` that holds `c`.
std::uint64_t findChar(std::string_view text, char c, std::uint64_t from = 0);
// The first position at or after `from` where `word` starts.
std::uint64_t findText(std::string_view text, std::string_view word, std::uint64_t from = 0);
// Whether the two texts are equal.
bool equalsNoCase(std::string_view left, std::string_view right);

// The text without leading and trailing blanks.
std::string_view trimmed(std::string_view text);
// Removes leading and trailing blanks in place.
void trim(qvtpl::BasicString& text, qverr::Status& status);

// Reads the token that starts at `position`: the text up to the first `delimiter` before `end`
// (or up to `end`), trimmed, into `token` (which is emptied first). False when `position` is at
// or past `end`, and false with ERR_BAD_OPTION_VALUE when the token is empty. On success the
// position moves past the delimiter (or to `end`).
bool extractToken(std::string_view text, std::uint64_t& position, std::uint64_t end, char delimiter,
                  qvtpl::BasicString& token, qverr::Status& status);

// Decimal digits only, no sign, no blanks, at most 18446744073709551615.
std::uint64_t toUInt64(std::string_view text, qverr::Status& status);
// toUInt64, at most 4294967295.
std::uint32_t toUInt32(std::string_view text, qverr::Status& status);
// An optional '-' and the digits of a magnitude below 2^63 (so -9223372036854775808 is refused).
std::int64_t toInt64(std::string_view text, qverr::Status& status);
// toInt64, within -2147483648 to 2147483647.
std::int32_t toInt32(std::string_view text, qverr::Status& status);
// "1", "VI_TRUE", "true" and "0", "VI_FALSE", "false", in any case.
bool toBoolean(std::string_view text, qverr::Status& status);

// Raising sites of the option parsers. Each offers its code to `status` (merge rule) and writes
// "error_constant", "file", "line", "component"; the IVI code also opens the translator items and
// returns the writer on their "ordered_data", for the site's items (null when the code was not
// taken).
qverr::JsonWriter raiseBadOptionValue(qverr::Status& status, const qverr::SourceLocation& location);
void raiseSoftwareFault(qverr::Status& status, const qverr::SourceLocation& location);

}  // namespace qvkord::parserStringUtils
