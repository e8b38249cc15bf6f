// Absolute time: a signed 128-bit 64.64 fixed-point count of seconds since 1904-01-01 00:00:00
// UTC, with its conversions to counts of units since other epochs, to time_t, and to and from
// broken-down local time.
//
// The arithmetic steps report into an int32 status instead of throwing: -50003 for an unknown
// unit, epoch or rounding mode, -50175 for an overflow or a result out of range. A status is set
// only while it is not already negative (the first error stays). The local-time conversions throw
// qv::cor::exception::OutOfRange for a time they cannot represent.
#pragma once

#include "foundation/qv/cor/Int128.h"

#include <cstdint>
#include <ctime>
#include <type_traits>

namespace qv::cor {

// Whole seconds since 1904-01-01 00:00:00 UTC in the upper half, the binary fraction of a second
// (units of 2^-64 s) in the lower half; the memory layout is that of a little-endian signed 128-bit
// integer. Zero is the epoch itself; both halves 0 also stand for "no time" to its users.
struct AbsTime {
    std::uint64_t fraction = 0;
    std::int64_t seconds = 0;

    constexpr AbsTime() = default;
    constexpr explicit AbsTime(std::int64_t wholeSeconds, std::uint64_t fractionOfSecond = 0)
        : fraction(fractionOfSecond), seconds(wholeSeconds) {}

    constexpr bool isZero() const { return fraction == 0 && seconds == 0; }
    constexpr Int128 toInt128() const { return Int128::fromParts(seconds, fraction); }
    static constexpr AbsTime fromInt128(const Int128& v) { return AbsTime(v.whole(), v.lower); }

    friend constexpr bool operator==(const AbsTime& a, const AbsTime& b) {
        return a.fraction == b.fraction && a.seconds == b.seconds;
    }
    friend constexpr bool operator!=(const AbsTime& a, const AbsTime& b) { return !(a == b); }
};
static_assert(sizeof(AbsTime) == 16 && std::is_standard_layout<AbsTime>::value, "AbsTime is 16 raw bytes");

// Status codes of the time arithmetic.
constexpr std::int32_t kCorStatusUnknownArgument = -50003;
constexpr std::int32_t kCorStatusOverflow = -50175;

// Seconds from 1970-01-01 00:00:00 UTC back to 1904-01-01 (the value of 1970's epoch offset).
constexpr std::int64_t kSeconds1904To1970 = 2082844800;

// Units of a count, with their factor to one second.
enum class TimeUnit : std::int32_t {
    Attosecond = 919263159,       // 10^18 per second
    Femtosecond = 919263162,      // 10^15
    Picosecond = 919263165,       // 10^12
    Nanosecond = 919263168,       // 10^9
    Nanoseconds100 = 919263170,   // 10^7 (Windows file-time ticks)
    Microsecond = 919263171,      // 10^6
    Millisecond = 919263174,      // 10^3
    Second = 919263177,           // 1
    Minute = 919263179,           // 1/60
    Hour = 919263181,             // 1/3600
    Day = 919263183,              // 1/86400
};

enum class RoundingMode : std::int32_t {
    ToNearestEven = 1,
    TowardZero = 2,
    TowardPositive = 3,
    TowardNegative = 4,
};

enum class UnitDirection {
    SecondsToUnits,
    UnitsToSeconds,
};

// A count of `unit` since 1 January of `epochYear` (1, 1601 or 1970; others give -50003), rounded
// with `mode` into [-2^63, 2^63 - 1]. Without a status a local one is used. Returns 0 when one of
// its own steps failed.
std::int64_t absTimeToCount(const AbsTime& t, std::int32_t epochYear, TimeUnit unit, RoundingMode mode,
                            std::int32_t* status = nullptr);

// Seconds since 1970-01-01 00:00:00 UTC: rounded to nearest (ties to even) when `round` is set,
// toward zero otherwise. A time beyond the 64-bit range saturates at -2^63 or 2^63 - 1.
std::int64_t absTimeToTimeT(const AbsTime& t, bool round);

// Converts a 64.64 value in place between seconds and `unit`.
void convertUnits(UnitDirection direction, TimeUnit unit, Int128& value, std::int32_t& status);

// Rounds a 64.64 value in place to an integer (fraction 0) with `mode`; -50175 when the result
// wraps or leaves [minimum, maximum].
void roundToInteger(RoundingMode mode, std::int64_t maximum, std::int64_t minimum, Int128& value,
                    std::int32_t& status);

// The broken-down local time (time zone of the C library, TZ) of `t`, its seconds rounded to
// nearest when `round` is set and cut to the second below otherwise. Throws OutOfRange when the
// time has no such form (before 1601 or after 9999 in local time).
std::tm absTimeToLocalTime(const AbsTime& t, bool round);

// The absolute time (no fraction) of a broken-down local time (month 0..11, years since 1900, a
// negative daylight flag leaving daylight saving to the C library). Throws OutOfRange when the C
// library cannot convert it (before 1970-01-01 00:00:00 UTC or after 3000-12-31 23:59:59 UTC).
AbsTime localDateTimeToAbsTime(const std::tm& localTime);

}  // namespace qv::cor
