/*
 * Converts AbsTime's 64.64 seconds since 1904 into integer counts. absTimeToCount shifts the whole
 * seconds to the chosen epoch, scales the value with convertUnits and rounds it with
 * roundToInteger. absTimeToTimeT shifts to 1970 and rounds directly. Every step reports through
 * report, so a status keeps its first negative code.
 */
#include "foundation/qv/cor/AbsTime.h"

#include <limits>

namespace qv::cor {

namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;

// Only a status that is still non-negative takes the code, so after -50003 a later -50175 leaves
// it at -50003.
void report(std::int32_t& status, std::int32_t code) {
    if (status >= 0) {
        status = code;
    }
}

// a + b, false when the sum leaves the 64-bit range.
bool addChecked(std::int64_t a, std::int64_t b, std::int64_t& sum) {
    // The bound is checked before adding, so the sum itself never overflows: with a = kInt64Max -
    // 5 and b = 10, a exceeds kInt64Max - 10 and the call fails.
    if ((b > 0 && a > kInt64Max - b) || (b < 0 && a < kInt64Min - b)) {
        return false;
    }
    sum = a + b;
    return true;
}

// Seconds from 1 January of the epoch year to 1904-01-01.
bool epochOffset(std::int32_t epochYear, std::int64_t& offset) {
    // Adding the offset to seconds since 1904 gives seconds since the epoch year; 1970 lies after
    // 1904, so its offset is negative.
    switch (epochYear) {
    case 1:
        offset = 60052752000LL;
        return true;
    case 1601:
        offset = 9561628800LL;
        return true;
    case 1970:
        offset = -kSeconds1904To1970;
        return true;
    default:
        return false;
    }
}

// The factor between `unit` and one second, and whether the unit is finer than a second.
bool unitFactor(TimeUnit unit, std::uint64_t& factor, bool& finer) {
    // Only minutes, hours and days clear finer; an enumerator value outside the switch returns
    // false.
    finer = true;
    switch (unit) {
    case TimeUnit::Attosecond:
        factor = 1000000000000000000ULL;
        return true;
    case TimeUnit::Femtosecond:
        factor = 1000000000000000ULL;
        return true;
    case TimeUnit::Picosecond:
        factor = 1000000000000ULL;
        return true;
    case TimeUnit::Nanosecond:
        factor = 1000000000ULL;
        return true;
    case TimeUnit::Nanoseconds100:
        factor = 10000000ULL;
        return true;
    case TimeUnit::Microsecond:
        factor = 1000000ULL;
        return true;
    case TimeUnit::Millisecond:
        factor = 1000ULL;
        return true;
    case TimeUnit::Second:
        factor = 1;
        return true;
    case TimeUnit::Minute:
        finer = false;
        factor = 60;
        return true;
    case TimeUnit::Hour:
        finer = false;
        factor = 3600;
        return true;
    case TimeUnit::Day:
        finer = false;
        factor = 86400;
        return true;
    }
    return false;
}

}  // namespace

void convertUnits(UnitDirection direction, TimeUnit unit, Int128& value, std::int32_t& status) {
    std::uint64_t factor = 0;
    bool finer = true;
    if (!unitFactor(unit, factor, finer)) {
        report(status, kCorStatusUnknownArgument);
        return;
    }
    if (factor == 1) {
        return;
    }
    const Int128 fixedFactor(0, factor);
    // The value is multiplied when the unit is finer and seconds go to units, or coarser and units
    // go to seconds: 2 s to milliseconds multiplies by 1000, while 120 s to minutes divides by 60.
    const bool multiply = finer == (direction == UnitDirection::SecondsToUnits);
    if (multiply) {
        if (!multiply128(value, fixedFactor)) {
            report(status, kCorStatusOverflow);
        }
    } else {
        Int128 quotient;
        divide128(quotient, value, fixedFactor);  // a factor of at least 1 cannot overflow
        value = quotient;
    }
}

void roundToInteger(RoundingMode mode, std::int64_t maximum, std::int64_t minimum, Int128& value,
                    std::int32_t& status) {
    const bool negative = value.isNegative();
    const std::uint64_t fraction = value.lower;
    // Step to the integer toward zero; `distance` is how far the value lies from it.
    std::uint64_t integer = value.upper;  // the floor, in two's complement
    std::uint64_t distance = fraction;
    // For a negative value with a fraction, the floor is one below the integer toward zero: -2.25
    // has upper -3 and a fraction of three quarters of 2^64, so it steps to -2 with distance 2^62.
    if (negative && fraction != 0) {
        integer += 1;
        distance = 0 - fraction;
    }
    const std::uint64_t awayFromZero = negative ? integer - 1 : integer + 1;
    switch (mode) {
    case RoundingMode::ToNearestEven:
        // Ties go to the even integer, so 2.5 stays 2 and 3.5 becomes 4; beyond half, the value
        // moves away from zero.
        if (distance > kHalf || (distance == kHalf && (integer & 1) != 0)) {
            integer = awayFromZero;
        }
        break;
    case RoundingMode::TowardZero:
        break;
    // For a negative value, the integer toward zero is already the ceiling, so only positive
    // values with a fraction step up; TowardNegative mirrors this.
    case RoundingMode::TowardPositive:
        if (!negative && fraction != 0) {
            integer += 1;
        }
        break;
    case RoundingMode::TowardNegative:
        if (negative && fraction != 0) {
            integer -= 1;
        }
        break;
    default:
        report(status, kCorStatusUnknownArgument);
        return;
    }
    value = Int128(0, integer);
    const std::int64_t result = value.whole();
    // Rounding moves a value by less than one unit past zero, so a result of the other sign (zero
    // aside) can only come from wrapping around the 64-bit range.
    const bool wrapped = negative ? result > 0 : result < 0;
    if (wrapped || result < minimum || result > maximum) {
        report(status, kCorStatusOverflow);
    }
}

std::int64_t absTimeToCount(const AbsTime& t, std::int32_t epochYear, TimeUnit unit, RoundingMode mode,
                            std::int32_t* status) {
    // Steps report into a local status so that a caller's earlier error is never replaced; the
    // code is copied out only when it is negative.
    std::int32_t local = 0;
    Int128 value = t.toInt128();
    std::int64_t offset = 0;
    std::int64_t seconds = 0;
    if (!epochOffset(epochYear, offset)) {
        report(local, kCorStatusUnknownArgument);
    } else if (!addChecked(t.seconds, offset, seconds)) {
        report(local, kCorStatusOverflow);
    } else {
        value.upper = static_cast<std::uint64_t>(seconds);
        convertUnits(UnitDirection::SecondsToUnits, unit, value, local);
        if (local >= 0) {
            roundToInteger(mode, kInt64Max, kInt64Min, value, local);
        }
    }
    if (status != nullptr && local < 0) {
        report(*status, local);
    }
    return local < 0 ? 0 : value.whole();
}

std::int64_t absTimeToTimeT(const AbsTime& t, bool round) {
    std::int32_t local = 0;
    std::int64_t seconds = 0;
    Int128 value = t.toInt128();
    if (!addChecked(t.seconds, -kSeconds1904To1970, seconds)) {
        report(local, kCorStatusOverflow);
    } else {
        value.upper = static_cast<std::uint64_t>(seconds);
        roundToInteger(round ? RoundingMode::ToNearestEven : RoundingMode::TowardZero, kInt64Max, kInt64Min, value,
                       local);
    }
    // Either the epoch shift or the rounding overflowed. The sign of the original seconds picks
    // the bound, so t.seconds = kInt64Min + 5 returns kInt64Min.
    if (local < 0) {
        return t.seconds < 0 ? kInt64Min : kInt64Max;
    }
    return value.whole();
}

}  // namespace qv::cor
