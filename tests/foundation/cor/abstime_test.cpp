// Absolute time arithmetic: rounding, unit conversion, counts since the other epochs, time_t.
#include "foundation/qv/cor/AbsTime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using qv::cor::AbsTime;
using qv::cor::Int128;
using qv::cor::RoundingMode;
using qv::cor::TimeUnit;

namespace {

// Fractions are in units of 2^-64 of a second, so kHalf is 0.5 and kQuarter is 0.25. A value is
// its floor in `whole` plus this fraction, which makes -2.5 the pair (-3, kHalf).
constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
constexpr std::uint64_t kQuarter = std::uint64_t{1} << 62;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t k1970 = 2082844800;  // AbsTime seconds of 1970-01-01 00:00:00 UTC

// A time `whole` + `fraction` seconds after 1970-01-01 00:00:00 UTC.
AbsTime unixTime(std::int64_t whole, std::uint64_t fraction = 0) {
    return AbsTime(whole + k1970, fraction);
}

// Each value is rounded in all four modes against the full 64-bit range, so no case may set the
// status.
TEST(RoundToInteger, EveryModeOnTiesFractionsAndNegativeValues) {
    struct Case {
        std::int64_t whole;  // the floor
        std::uint64_t fraction;
        const char* label;
        std::int64_t nearestEven, towardZero, towardPositive, towardNegative;
    };
    // The columns after the label give the result in mode order. Worked case -2.75: floor -3 plus
    // 0.25 gives -3 at nearest-even, -2 toward zero and upward, and -3 downward. The last case
    // rounds to kMin + 1 toward zero and upward, which is still inside the range.
    const Case cases[] = {
        {2, kHalf, "2.5", 2, 2, 3, 2},
        {3, kHalf, "3.5", 4, 3, 4, 3},
        {-3, kHalf, "-2.5", -2, -2, -2, -3},
        {-4, kHalf, "-3.5", -4, -3, -3, -4},
        {0, kHalf, "0.5", 0, 0, 1, 0},
        {-1, kHalf, "-0.5", 0, 0, 0, -1},
        {2, kQuarter, "2.25", 2, 2, 3, 2},
        {-3, 3 * kQuarter, "-2.25", -2, -2, -2, -3},
        {2, 3 * kQuarter, "2.75", 3, 2, 3, 2},
        {-3, kQuarter, "-2.75", -3, -2, -2, -3},
        {2, kHalf + 1, "just above 2.5", 3, 2, 3, 2},
        {-3, kHalf - 1, "just below -2.5", -3, -2, -2, -3},
        {-1, ~std::uint64_t{0}, "-2^-64", 0, 0, 0, -1},
        {5, 0, "5", 5, 5, 5, 5},
        {-5, 0, "-5", -5, -5, -5, -5},
        {kMin, kHalf, "-2^63 + 0.5", kMin, kMin + 1, kMin + 1, kMin},
    };
    const RoundingMode modes[] = {RoundingMode::ToNearestEven, RoundingMode::TowardZero,
                                  RoundingMode::TowardPositive, RoundingMode::TowardNegative};
    for (const Case& c : cases) {
        const std::int64_t expected[] = {c.nearestEven, c.towardZero, c.towardPositive, c.towardNegative};
        // The value is rebuilt for every mode because roundToInteger rounds it in place. Failure
        // messages number the modes from 1: nearest-even, toward zero, toward positive, toward
        // negative.
        for (int m = 0; m < 4; ++m) {
            Int128 value = Int128::fromParts(c.whole, c.fraction);
            std::int32_t status = 0;
            qv::cor::roundToInteger(modes[m], kMax, kMin, value, status);
            EXPECT_EQ(0, status) << c.label << " mode " << m + 1;
            EXPECT_EQ(Int128::fromParts(expected[m]), value) << c.label << " mode " << m + 1;
        }
    }
}

// The tests expect status -50175 for a rounded result outside [min, max] and -50003 for an unknown
// mode.
TEST(RoundToInteger, WrapRangeAndUnknownModesAreReported) {
    // 2^63 - 0.5 rounded up leaves the 64-bit range; rounded down it stays.
    Int128 value = Int128::fromParts(kMax, kHalf);
    std::int32_t status = 0;
    qv::cor::roundToInteger(RoundingMode::TowardPositive, kMax, kMin, value, status);
    EXPECT_EQ(-50175, status);
    // kMax + 0.5 + 2^-64 lies above the tie, so nearest-even also rounds up past kMax.
    value = Int128::fromParts(kMax, kHalf + 1);
    status = 0;
    qv::cor::roundToInteger(RoundingMode::ToNearestEven, kMax, kMin, value, status);
    EXPECT_EQ(-50175, status);
    value = Int128::fromParts(kMax, kHalf);
    status = 0;
    qv::cor::roundToInteger(RoundingMode::TowardZero, kMax, kMin, value, status);
    EXPECT_EQ(0, status);
    EXPECT_EQ(Int128::fromParts(kMax), value);

    // The caller's range.
    value = Int128::fromParts(10, kHalf);
    status = 0;
    qv::cor::roundToInteger(RoundingMode::TowardPositive, 10, -10, value, status);
    EXPECT_EQ(-50175, status);
    // -10.5 lies below min, but rounded toward zero it becomes -10, so the range is checked only
    // after rounding.
    value = Int128::fromParts(-11, kHalf);
    status = 0;
    qv::cor::roundToInteger(RoundingMode::TowardZero, 10, -10, value, status);
    EXPECT_EQ(0, status);
    EXPECT_EQ(Int128::fromParts(-10), value);

    // Mode codes that none of the four modes use each give -50003.
    for (std::int32_t mode : {0, 5, -1}) {
        value = Int128::fromParts(1, kHalf);
        status = 0;
        qv::cor::roundToInteger(static_cast<RoundingMode>(mode), kMax, kMin, value, status);
        EXPECT_EQ(-50003, status);
    }

    // The first error stays.
    value = Int128::fromParts(kMax, kHalf);
    status = -50003;
    qv::cor::roundToInteger(RoundingMode::TowardPositive, kMax, kMin, value, status);
    EXPECT_EQ(-50003, status);
}

// Each case converts seconds into the unit and back again, so both directions are checked on the
// same pair. Units coarser than a second divide and keep a fraction.
TEST(ConvertUnits, MultipliesOrDividesByTheUnitFactor) {
    struct Case {
        TimeUnit unit;
        Int128 seconds;
        Int128 units;
    };
    // Worked cases: 3.25 s is 3250 ms, -5400 s is -1.5 h (stored as floor -2 plus kHalf), and
    // 21600 s is a quarter day. Nine seconds in attoseconds is 9e18, which still fits below 2^63.
    const Case cases[] = {
        {TimeUnit::Second, Int128::fromParts(-7, kHalf), Int128::fromParts(-7, kHalf)},
        {TimeUnit::Millisecond, Int128::fromParts(3, kQuarter), Int128::fromParts(3250)},
        {TimeUnit::Microsecond, Int128::fromParts(-2), Int128::fromParts(-2000000)},
        {TimeUnit::Nanoseconds100, Int128::fromParts(1, kHalf), Int128::fromParts(15000000)},
        {TimeUnit::Nanosecond, Int128::fromParts(4), Int128::fromParts(4000000000LL)},
        {TimeUnit::Picosecond, Int128::fromParts(5), Int128::fromParts(5000000000000LL)},
        {TimeUnit::Femtosecond, Int128::fromParts(-6), Int128::fromParts(-6000000000000000LL)},
        {TimeUnit::Attosecond, Int128::fromParts(9), Int128::fromParts(9000000000000000000LL)},
        {TimeUnit::Minute, Int128::fromParts(90), Int128::fromParts(1, kHalf)},
        {TimeUnit::Hour, Int128::fromParts(-5400), Int128::fromParts(-2, kHalf)},
        {TimeUnit::Day, Int128::fromParts(21600), Int128::fromParts(0, kQuarter)},
    };
    for (const Case& c : cases) {
        Int128 value = c.seconds;
        std::int32_t status = 0;
        qv::cor::convertUnits(qv::cor::UnitDirection::SecondsToUnits, c.unit, value, status);
        EXPECT_EQ(0, status);
        EXPECT_EQ(c.units, value) << static_cast<int>(c.unit);
        value = c.units;
        qv::cor::convertUnits(qv::cor::UnitDirection::UnitsToSeconds, c.unit, value, status);
        EXPECT_EQ(0, status);
        EXPECT_EQ(c.seconds, value) << static_cast<int>(c.unit);
    }

    // An unknown unit sets -50003 and leaves the value as it was.
    Int128 value = Int128::fromParts(1);
    std::int32_t status = 0;
    qv::cor::convertUnits(qv::cor::UnitDirection::SecondsToUnits, static_cast<TimeUnit>(919263160), value, status);
    EXPECT_EQ(-50003, status);
    EXPECT_EQ(Int128::fromParts(1), value);
}

// Each count is the time's distance from the named epoch in the unit, rounded by the mode. Every
// case must leave the status at 0.
TEST(AbsTimeToCount, CountsSinceEachEpochInEachUnit) {
    struct Case {
        AbsTime time;
        std::int32_t epoch;
        TimeUnit unit;
        RoundingMode mode;
        std::int64_t count;
    };
    // AbsTime zero lies 2082844800 s before 1970, 9561628800 s after 1601 and 60052752000 s after
    // year 1. The tick case uses fraction 1844674407370, just under 2^64 / 10^7 ≈
    // 1844674407370.96, so nearest-even rounds almost one tick up to 1. Plus or minus 1.5 minutes
    // rounds to plus or minus 2 at nearest-even, while -1.5 goes to -1 upward and to -2 downward.
    const Case cases[] = {
        // The epochs themselves.
        {AbsTime(0), 1970, TimeUnit::Second, RoundingMode::TowardZero, -2082844800},
        {AbsTime(0), 1601, TimeUnit::Second, RoundingMode::TowardZero, 9561628800},
        {AbsTime(0), 1, TimeUnit::Second, RoundingMode::TowardZero, 60052752000},
        {unixTime(0), 1970, TimeUnit::Second, RoundingMode::TowardZero, 0},
        {unixTime(0), 1, TimeUnit::Second, RoundingMode::TowardZero, 62135596800},
        // 2024-01-01 00:00:00 UTC as Windows file-time ticks, and just under one tick after it.
        {unixTime(1704067200), 1601, TimeUnit::Nanoseconds100, RoundingMode::ToNearestEven, 133485408000000000},
        {unixTime(1704067200, std::uint64_t{1844674407370}), 1601, TimeUnit::Nanoseconds100,
         RoundingMode::ToNearestEven, 133485408000000001},
        {unixTime(1, kQuarter + kHalf), 1970, TimeUnit::Millisecond, RoundingMode::ToNearestEven, 1750},
        // 1.5 minutes before and after 1970, in each mode.
        {unixTime(90), 1970, TimeUnit::Minute, RoundingMode::ToNearestEven, 2},
        {unixTime(90), 1970, TimeUnit::Minute, RoundingMode::TowardZero, 1},
        {unixTime(-90), 1970, TimeUnit::Minute, RoundingMode::ToNearestEven, -2},
        {unixTime(-90), 1970, TimeUnit::Minute, RoundingMode::TowardZero, -1},
        {unixTime(-90), 1970, TimeUnit::Minute, RoundingMode::TowardPositive, -1},
        {unixTime(-90), 1970, TimeUnit::Minute, RoundingMode::TowardNegative, -2},
        // Half a second before 1970 in whole seconds.
        {unixTime(-1, kHalf), 1970, TimeUnit::Second, RoundingMode::ToNearestEven, 0},
        {unixTime(-1, kHalf), 1970, TimeUnit::Second, RoundingMode::TowardNegative, -1},
        {unixTime(3 * 86400 + 43200), 1970, TimeUnit::Day, RoundingMode::ToNearestEven, 4},
        {unixTime(5 * 3600 + 1800), 1970, TimeUnit::Hour, RoundingMode::TowardPositive, 6},
        {unixTime(9), 1970, TimeUnit::Attosecond, RoundingMode::TowardZero, 9000000000000000000LL},
    };
    for (const Case& c : cases) {
        std::int32_t status = 0;
        EXPECT_EQ(c.count, qv::cor::absTimeToCount(c.time, c.epoch, c.unit, c.mode, &status))
            << c.time.seconds << " since " << c.epoch << " unit " << static_cast<int>(c.unit);
        EXPECT_EQ(0, status);
    }
}

// Every failure returns 0 and writes a code: -50003 for an epoch, unit or mode the function does
// not know, and -50175 when a step overflows.
TEST(AbsTimeToCount, UnknownArgumentsAndOverflowsGiveTheirCodes) {
    std::int32_t status = 0;
    EXPECT_EQ(0, qv::cor::absTimeToCount(unixTime(5), 2000, TimeUnit::Second, RoundingMode::TowardZero, &status));
    EXPECT_EQ(-50003, status);
    status = 0;
    EXPECT_EQ(0, qv::cor::absTimeToCount(unixTime(5), 1970, static_cast<TimeUnit>(42), RoundingMode::TowardZero,
                                         &status));
    EXPECT_EQ(-50003, status);
    status = 0;
    EXPECT_EQ(0, qv::cor::absTimeToCount(unixTime(5), 1970, TimeUnit::Second, static_cast<RoundingMode>(7), &status));
    EXPECT_EQ(-50003, status);

    // The epoch offset overflows the whole seconds.
    status = 0;
    // Adding the year-1 offset to kMax, or subtracting the 1970 offset from kMin, leaves the
    // 64-bit range of whole seconds.
    qv::cor::absTimeToCount(AbsTime(kMax), 1, TimeUnit::Second, RoundingMode::TowardZero, &status);
    EXPECT_EQ(-50175, status);
    status = 0;
    qv::cor::absTimeToCount(AbsTime(kMin), 1970, TimeUnit::Second, RoundingMode::TowardZero, &status);
    EXPECT_EQ(-50175, status);

    // Counts that do not fit 64 bits, whatever bits a truncated product would have left.
    const std::int64_t wholes[] = {10, 11, 1000, 1000000000000LL, -10, -1000000000000LL, std::int64_t{1} << 40};
    for (std::int64_t whole : wholes) {
        status = 0;
        EXPECT_EQ(0, qv::cor::absTimeToCount(unixTime(whole), 1970, TimeUnit::Attosecond, RoundingMode::TowardZero,
                                             &status))
            << whole;
        EXPECT_EQ(-50175, status) << whole;
    }
    status = 0;
    // 10^12 s is 10^21 ns, so a coarser unit overflows as well.
    qv::cor::absTimeToCount(unixTime(1000000000000LL), 1970, TimeUnit::Nanosecond, RoundingMode::TowardZero, &status);
    EXPECT_EQ(-50175, status);

    // Without a status the failure still gives 0; an earlier error stays.
    EXPECT_EQ(0, qv::cor::absTimeToCount(unixTime(5), 2000, TimeUnit::Second, RoundingMode::TowardZero));
    // With a non-zero status passed in, a successful call still returns its count of 5 and does
    // not clear the status.
    status = -7;
    EXPECT_EQ(5, qv::cor::absTimeToCount(unixTime(5), 1970, TimeUnit::Second, RoundingMode::TowardZero, &status));
    EXPECT_EQ(-7, status);
    qv::cor::absTimeToCount(unixTime(5), 2000, TimeUnit::Second, RoundingMode::TowardZero, &status);
    EXPECT_EQ(-7, status);
}

// With true the seconds since 1970 are rounded to nearest even; with false they are cut toward
// zero.
TEST(AbsTimeToTimeT, SecondsSince1970RoundedOrCut) {
    struct Case {
        AbsTime time;
        std::int64_t rounded;
        std::int64_t cut;
    };
    // Worked case: unixTime(-3, kQuarter) is -2.75 s, rounded to -3 and cut to -2. AbsTime(kMax,
    // kQuarter) stays in range once 2082844800 is subtracted, and its fraction is dropped either
    // way. AbsTime(kMin) minus that offset would wrap, so the result clamps to kMin.
    const Case cases[] = {
        {AbsTime(2082844800), 0, 0},
        {unixTime(2, kHalf), 2, 2},
        {unixTime(3, kHalf), 4, 3},
        {unixTime(-3, kHalf), -2, -2},  // -2.5
        {unixTime(-3, kQuarter), -3, -2},  // -2.75
        {unixTime(1700000000, kHalf + 1), 1700000001, 1700000000},
        {AbsTime(0), -2082844800, -2082844800},
        {AbsTime(kMax, kQuarter), kMax - 2082844800, kMax - 2082844800},
        // Beyond the 64-bit range the result saturates.
        {AbsTime(kMin), kMin, kMin},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.rounded, qv::cor::absTimeToTimeT(c.time, true)) << c.time.seconds;
        EXPECT_EQ(c.cut, qv::cor::absTimeToTimeT(c.time, false)) << c.time.seconds;
    }
}

}  // namespace
