// Absolute time to and from broken-down local time, with the time zone fixed by TZ. Times from 1970
// to 3000 go through the C run-time (daylight flag known), others through file times (flag -1).
#include "foundation/qv/cor/AbsTime.h"
#include "foundation/qv/cor/Exception.h"
#include "tests/support/qvtest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <string>

using qv::cor::AbsTime;

namespace {

// Fractions count units of 2^-64 second, as the rounding cases use them: kHalf is half a second
// and 3 * kQuarter three quarters.
constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
constexpr std::uint64_t kQuarter = std::uint64_t{1} << 62;
// The AbsTime seconds of 1970-01-01 00:00 UTC, the value the Unix-epoch case below expects; utc()
// adds whole days and seconds to it.
constexpr std::int64_t k1970 = 2082844800;

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Counts years from March, so January and February belong to the year before and a leap day
    // falls last in its year; for 2024-03-15 y stays 2024 and the function returns 19797.
    y -= m <= 2;
    // Floors the division for negative years, so each era is a full 400-year block even before
    // year 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    // Year of the era, 0 to 399; 24 for 2024 in era 5.
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year: (153 * month index + 2) / 5 gives the first day of each month,
    // with March as 0; 15 March gives 14.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    // Day of the era, 0 to 146096: 365 days a year plus a leap day every fourth year except
    // centuries not divisible by 400; 8780 for 2024-03-15.
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Subtracts the day of the era count that 1970-01-01 falls on, so that date returns 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The absolute time of a UTC date and time.
AbsTime utc(std::int64_t year, unsigned month, unsigned day, int hour = 0, int minute = 0, int second = 0,
            std::uint64_t fraction = 0) {
    // The fraction goes into the AbsTime unchanged, so rounding cases can place a time just before
    // a second, day or year boundary.
    return AbsTime(k1970 + daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second, fraction);
}

// Expected fields in calendar form: full year, month 1 to 12, and isdst -1 where only the
// file-time path runs.
struct Fields {
    int year, month, day, hour, minute, second, wday, yday, isdst;
};

// Converts the calendar-form expectation to std::tm's base-1900 year and 0-based month before
// comparing.
void expectFields(const Fields& f, const std::tm& t, const std::string& label) {
    EXPECT_EQ(f.year - 1900, t.tm_year) << label;
    EXPECT_EQ(f.month - 1, t.tm_mon) << label;
    EXPECT_EQ(f.day, t.tm_mday) << label;
    EXPECT_EQ(f.hour, t.tm_hour) << label;
    EXPECT_EQ(f.minute, t.tm_min) << label;
    EXPECT_EQ(f.second, t.tm_sec) << label;
    EXPECT_EQ(f.wday, t.tm_wday) << label;
    EXPECT_EQ(f.yday, t.tm_yday) << label;
    EXPECT_EQ(f.isdst, t.tm_isdst) << label;
}

// The other fields start at zero; tm_isdst -1 leaves it to the conversion to decide whether
// daylight saving applies.
std::tm localRecord(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return t;
}

// Runs each test in a fixed time zone and puts the process's own back afterwards.
class LocalTime : public ::testing::Test {
protected:
    // Replaces the zone for the following calls; tests with several zones call it before each
    // case.
    void zone(const char* tz) { timeZone_.set(tz); }

private:
    qvtest::ScopedTimeZone timeZone_;
};

// POSIX rule: five hours behind UTC, daylight saving from the second Sunday of March to the first
// Sunday of November.
const char* const kEastern = "EST5EDT,M3.2.0,M11.1.0";

// The kind, code, text and source position of an OutOfRange thrown by `convert`.
template <class F>
void expectOutOfRange(F convert, const char* file, std::int32_t line, const std::string& label) {
    // Exceptions not derived from Exception are not caught here and fail the test through gtest
    // itself.
    try {
        convert();
        ADD_FAILURE() << label << ": no exception";
    } catch (const qv::cor::exception::Exception& e) {
        EXPECT_NE(nullptr, dynamic_cast<const qv::cor::exception::OutOfRange*>(&e)) << label;
        // Besides the type, the code, message, file and line must all match the case.
        EXPECT_EQ(0x8ABC7007u, e.code()) << label;
        EXPECT_STREQ("Out of range", e.what()) << label;
        EXPECT_STREQ(file, e.file()) << label;
        EXPECT_EQ(line, e.line()) << label;
    }
}

TEST_F(LocalTime, FieldsOnBothPathsInSeveralZones) {
    struct Case {
        const char* tz;
        AbsTime time;
        Fields fields;
    };
    const Case cases[] = {
        {"UTC0", utc(2024, 3, 15, 12, 34, 56), {2024, 3, 15, 12, 34, 56, 5, 74, 0}},
        {"UTC0", utc(1970, 1, 1), {1970, 1, 1, 0, 0, 0, 4, 0, 0}},
        {kEastern, utc(2024, 7, 4, 12), {2024, 7, 4, 8, 0, 0, 4, 185, 1}},
        {kEastern, utc(2024, 1, 15, 12), {2024, 1, 15, 7, 0, 0, 1, 14, 0}},
        {"JST-9", utc(2024, 12, 31, 20), {2025, 1, 1, 5, 0, 0, 3, 0, 0}},
        // Before 1970: the file-time path, daylight flag unknown.
        {"EST5", utc(1969, 7, 20, 20, 17, 40), {1969, 7, 20, 15, 17, 40, 0, 200, -1}},
        {"JST-9", utc(1900, 2, 28, 15), {1900, 3, 1, 0, 0, 0, 4, 59, -1}},  // 1900 is no leap year
        {"UTC0", utc(1968, 3, 1), {1968, 3, 1, 0, 0, 0, 5, 60, -1}},
        {"UTC0", utc(1601, 1, 1), {1601, 1, 1, 0, 0, 0, 1, 0, -1}},
        {"UTC0", utc(1969, 12, 31, 23, 59, 59), {1969, 12, 31, 23, 59, 59, 3, 364, -1}},
        // The last second of the run-time's range, and the first one after it.
        {"UTC0", utc(3000, 12, 31, 23, 59, 59), {3000, 12, 31, 23, 59, 59, 3, 364, 0}},
        {"UTC0", utc(3001, 1, 1), {3001, 1, 1, 0, 0, 0, 4, 0, -1}},
        {"UTC0", utc(4000, 3, 1), {4000, 3, 1, 0, 0, 0, 3, 60, -1}},  // divisible by 400: leap
        {"UTC0", utc(5000, 3, 1), {5000, 3, 1, 0, 0, 0, 6, 59, -1}},  // divisible by 100 only
        {"UTC0", utc(9999, 12, 31, 23, 59, 59), {9999, 12, 31, 23, 59, 59, 5, 364, -1}},
    };
    for (const Case& c : cases) {
        zone(c.tz);
        // The raw seconds in the label tell failing cases apart.
        const std::string label = std::string(c.tz) + " " + std::to_string(c.time.seconds);
        // No rounding, so the fields come from the whole second the time lies in.
        expectFields(c.fields, qv::cor::absTimeToLocalTime(c.time, false), label);
    }
}

TEST_F(LocalTime, SecondsAreRoundedOrCutAlikeOnBothPaths) {
    zone("UTC0");
    struct Case {
        AbsTime time;
        bool round;
        Fields fields;
    };
    // Rounding ties go to the even second (56.5 stays 56, 57.5 becomes 58), and a carry may cross
    // into the next day, year or path: 1969-12-31 23:59:59.5 rounds to 1970 and gets flag 0.
    const Case cases[] = {
        {utc(2024, 3, 15, 12, 34, 56, kHalf), true, {2024, 3, 15, 12, 34, 56, 5, 74, 0}},  // tie to even
        {utc(2024, 3, 15, 12, 34, 57, kHalf), true, {2024, 3, 15, 12, 34, 58, 5, 74, 0}},
        {utc(2024, 3, 15, 12, 34, 57, kHalf), false, {2024, 3, 15, 12, 34, 57, 5, 74, 0}},
        {utc(2024, 12, 31, 23, 59, 59, 3 * kQuarter), true, {2025, 1, 1, 0, 0, 0, 3, 0, 0}},
        {utc(1969, 12, 31, 23, 59, 57, 3 * kQuarter), true, {1969, 12, 31, 23, 59, 58, 3, 364, -1}},
        {utc(1969, 12, 31, 23, 59, 57, 3 * kQuarter), false, {1969, 12, 31, 23, 59, 57, 3, 364, -1}},
        // Less than a second before 1970: cut to the second it lies in, which is still in 1969.
        {utc(1969, 12, 31, 23, 59, 59, 3 * kQuarter), false, {1969, 12, 31, 23, 59, 59, 3, 364, -1}},
        {utc(1969, 12, 31, 23, 59, 59, kHalf), true, {1970, 1, 1, 0, 0, 0, 4, 0, 0}},
        {utc(3000, 12, 31, 23, 59, 59, 3 * kQuarter), true, {3001, 1, 1, 0, 0, 0, 4, 0, -1}},
        {utc(3000, 12, 31, 23, 59, 59, 3 * kQuarter), false, {3000, 12, 31, 23, 59, 59, 3, 364, 0}},
    };
    for (const Case& c : cases) {
        const std::string label = std::to_string(c.time.seconds) + (c.round ? " rounded" : " cut");
        expectFields(c.fields, qv::cor::absTimeToLocalTime(c.time, c.round), label);
    }
}

TEST_F(LocalTime, TimesWithoutALocalCalendarFormThrowOutOfRange) {
    const char* const file = "qv/cor/osdep/AbsTimeToString";
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* tz;
        AbsTime time;
        bool round;
        std::int32_t line;
    };
    // Each case names the source line its throw is expected to report.
    const Case cases[] = {
        {"UTC0", utc(10000, 1, 1), false, 245},
        {"UTC0", utc(9999, 12, 31, 23, 59, 59, kHalf + 1), true, 245},
        {"JST-9", utc(9999, 12, 31, 20), false, 245},  // already 10000 in Tokyo
        {"UTC0", utc(1600, 12, 31, 23, 59, 59), false, 260},
        {"EST5", utc(1601, 1, 1, 3), false, 260},  // 1600 in local time
        {"UTC0", utc(30828, 9, 14, 2, 48, 5), false, 245},
        {"UTC0", AbsTime(kMax), false, 260},
        {"UTC0", AbsTime(kMax, kHalf + 1), true, 260},
        {"UTC0", AbsTime(kMin), false, 260},
        {"UTC0", AbsTime(kMin + 1000), true, 260},
    };
    for (const Case& c : cases) {
        zone(c.tz);
        expectOutOfRange([&] { qv::cor::absTimeToLocalTime(c.time, c.round); }, file, c.line,
                         std::string(c.tz) + " " + std::to_string(c.time.seconds));
    }
    // Just inside the edges, in the same zones.
    zone("EST5");
    // 05:00 UTC is midnight of 1 January 1601 in EST5, the first local second accepted.
    EXPECT_NO_THROW(qv::cor::absTimeToLocalTime(utc(1601, 1, 1, 5), false));
    zone("JST-9");
    // 14:59:59 UTC is 23:59:59 in Tokyo; with a zero fraction, rounding adds nothing and the year
    // stays 9999.
    EXPECT_NO_THROW(qv::cor::absTimeToLocalTime(utc(9999, 12, 31, 14, 59, 59), true));
}

TEST_F(LocalTime, LocalDateTimesBecomeAbsoluteTimes) {
    struct Case {
        const char* tz;
        std::tm local;
        AbsTime expected;
    };
    const Case cases[] = {
        {kEastern, localRecord(2024, 7, 4, 8, 0, 0), utc(2024, 7, 4, 12)},
        {kEastern, localRecord(2024, 1, 15, 7, 0, 0), utc(2024, 1, 15, 12)},
        {"JST-9", localRecord(2025, 1, 1, 5, 0, 0), utc(2024, 12, 31, 20)},
        {"UTC0", localRecord(1970, 1, 1, 0, 0, 0), AbsTime(k1970)},  // the Unix epoch itself
        {"UTC0", localRecord(3000, 12, 31, 23, 59, 59), utc(3000, 12, 31, 23, 59, 59)},
        // Fields beyond their ranges carry over: month 13 of 2023 and 1 January 25:61:61.
        {"UTC0", localRecord(2023, 13, 1, 0, 0, 0), utc(2024, 1, 1)},
        {"UTC0", localRecord(2024, 1, 1, 25, 61, 61), utc(2024, 1, 2, 2, 2, 1)},
    };
    for (const Case& c : cases) {
        zone(c.tz);
        const AbsTime t = qv::cor::localDateTimeToAbsTime(c.local);
        EXPECT_EQ(c.expected, t) << c.tz << " " << c.expected.seconds << " got " << t.seconds;
    }

    const char* const file = "qv/cor/osdep/LocalDateTimeToAbsTime";
    zone("UTC0");
    expectOutOfRange([] { qv::cor::localDateTimeToAbsTime(localRecord(1969, 12, 31, 23, 59, 59)); }, file, 44,
                     "before 1970");
    expectOutOfRange([] { qv::cor::localDateTimeToAbsTime(localRecord(3001, 1, 1, 0, 0, 0)); }, file, 44,
                     "after 3000");
    zone("JST-9");
    // 05:00 in Tokyo on 1 January 1970 is 20:00 UTC the day before, outside the range even though
    // the local date is inside it.
    expectOutOfRange([] { qv::cor::localDateTimeToAbsTime(localRecord(1970, 1, 1, 5, 0, 0)); }, file, 44,
                     "1969 in UTC");
}

TEST_F(LocalTime, RoundTripsThroughLocalTime) {
    zone(kEastern);
    // Whole seconds from 1970 to 3000, including both daylight-saving changes of 2024.
    const AbsTime times[] = {utc(1970, 1, 1, 5),      utc(2024, 3, 10, 6, 59, 59), utc(2024, 3, 10, 7),
                             utc(2024, 11, 3, 5, 59, 59), utc(2024, 11, 3, 6),     utc(2999, 6, 30, 12, 1, 2)};
    for (const AbsTime& t : times) {
        // The record keeps the daylight flag the forward conversion set, which is all that tells
        // the two 01:00 hours of 3 November apart.
        std::tm local = qv::cor::absTimeToLocalTime(t, false);
        EXPECT_EQ(t, qv::cor::localDateTimeToAbsTime(local)) << t.seconds;
    }
}

}  // namespace
