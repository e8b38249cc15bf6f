// Calendar time of the platform layer: file times split into calendar fields, shifted into local
// time, and the C run-time's 64-bit local-time conversions with their range.
#include "platform/win32/win32.h"
#include "tests/support/qvtest.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace {

// Splits a 64-bit count of 100-nanosecond ticks into the low and high halves of a FILETIME;
// ticksOf below joins them back.
FILETIME fileTime(std::uint64_t ticks) {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ticks);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return ft;
}

std::uint64_t ticksOf(const FILETIME& ft) {
    return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// File times count 100-nanosecond ticks, so one second is ten million of them.
constexpr std::uint64_t kTicksPerSecond = 10000000;
// Tick count of 1970-01-01 00:00 UTC; the second case below shows FileTimeToSystemTime reading it
// as that day, a Thursday.
constexpr std::uint64_t kTicks1970 = 116444736000000000ULL;

// Each test that calls zone runs under this fixture, so its TZ changes do not leak into later
// tests.
class PlatformTime : public ::testing::Test {
protected:
    // The layer reads TZ again at every call: no tzset here.
    static void zone(const char* tz) { ::setenv("TZ", tz, 1); }

private:
    qvtest::ScopedTimeZone restore_;  // puts the process's own zone back
};

TEST_F(PlatformTime, FileTimeToSystemTimeSplitsTheCalendar) {
    struct Case {
        std::uint64_t ticks;
        WORD year, month, dayOfWeek, day, hour, minute, second, milliseconds;
    };
    // The third case adds 1234567 ticks, 0.1234567 seconds, to 2024-01-01 and expects 123
    // milliseconds, so the fraction is truncated, not rounded; the fourth lands 86399 seconds into
    // 2000-02-29, a leap day, at 23:59:59; the last is the largest value with the top bit clear.
    const Case cases[] = {
        {0, 1601, 1, 1, 1, 0, 0, 0, 0},
        {kTicks1970, 1970, 1, 4, 1, 0, 0, 0, 0},
        {133485408000000000ULL + 1234567, 2024, 1, 1, 1, 0, 0, 0, 123},
        {kTicks1970 + 951782400ULL * kTicksPerSecond + 86399 * kTicksPerSecond, 2000, 2, 2, 29, 23, 59, 59, 0},
        {0x7FFFFFFFFFFFFFFFULL, 30828, 9, 4, 14, 2, 48, 5, 477},
    };
    for (const Case& c : cases) {
        const FILETIME ft = fileTime(c.ticks);
        SYSTEMTIME st{};
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &st)) << c.ticks;
        EXPECT_EQ(c.year, st.wYear) << c.ticks;
        EXPECT_EQ(c.month, st.wMonth) << c.ticks;
        EXPECT_EQ(c.dayOfWeek, st.wDayOfWeek) << c.ticks;
        EXPECT_EQ(c.day, st.wDay) << c.ticks;
        EXPECT_EQ(c.hour, st.wHour) << c.ticks;
        EXPECT_EQ(c.minute, st.wMinute) << c.ticks;
        EXPECT_EQ(c.second, st.wSecond) << c.ticks;
        EXPECT_EQ(c.milliseconds, st.wMilliseconds) << c.ticks;
    }
    // Any tick count with the top bit set is refused with ERROR_INVALID_PARAMETER, as is a null
    // input.
    const FILETIME top = fileTime(0x8000000000000000ULL);
    SYSTEMTIME st{};
    SetLastError(0);
    EXPECT_FALSE(FileTimeToSystemTime(&top, &st));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_FALSE(FileTimeToSystemTime(nullptr, &st));
}

TEST_F(PlatformTime, FileTimeToLocalFileTimeUsesTheZoneOffsetOfThatInstant) {
    const std::uint64_t july = kTicks1970 + 1720094400ULL * kTicksPerSecond;    // 2024-07-04 12:00 UTC
    const std::uint64_t january = kTicks1970 + 1705320000ULL * kTicksPerSecond;  // 2024-01-15 12:00 UTC
    struct Case {
        const char* tz;
        std::uint64_t utc;
        std::int64_t offsetSeconds;
    };
    // The two EST5EDT cases show the offset is chosen by the instant converted: daylight time,
    // minus four hours, in July and standard time, minus five, in January.
    const Case cases[] = {
        {"UTC0", july, 0},
        {"JST-9", july, 9 * 3600},
        {"EST5EDT,M3.2.0,M11.1.0", july, -4 * 3600},
        {"EST5EDT,M3.2.0,M11.1.0", january, -5 * 3600},
    };
    for (const Case& c : cases) {
        zone(c.tz);
        // The extra 42 ticks check that sub-second ticks pass through unchanged next to the
        // whole-hour offset.
        const FILETIME in = fileTime(c.utc + 42);
        FILETIME out;
        ASSERT_TRUE(FileTimeToLocalFileTime(&in, &out)) << c.tz;
        EXPECT_EQ(static_cast<std::int64_t>(c.utc + 42) + c.offsetSeconds * 10000000, static_cast<std::int64_t>(ticksOf(out)))
            << c.tz;
    }

    // West of Greenwich the first hours of 1601 have no local file time; the top bit is refused.
    zone("EST5");
    FILETIME out;
    // One hour after the 1601 start, minus the five hours of EST5, would be four hours before the
    // start of file time, so there is no local file time.
    const FILETIME early = fileTime(3600 * kTicksPerSecond);
    SetLastError(0);
    EXPECT_FALSE(FileTimeToLocalFileTime(&early, &out));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    const FILETIME top = fileTime(0x8000000000000000ULL);
    EXPECT_FALSE(FileTimeToLocalFileTime(&top, &out));
    EXPECT_FALSE(FileTimeToLocalFileTime(nullptr, &out));
}

TEST_F(PlatformTime, LocalTime64CoversOnlyTheRunTimeRange) {
    zone("UTC0");
    struct Case {
        std::int64_t time;
        bool ok;
        int year;
    };
    // Only times from 0 to _MAX__TIME64_T convert; -1, one second before 1970, is already refused.
    // tm_year counts from 1900, so 1100 is the year 3000.
    const Case cases[] = {
        {-1, false, 0},
        {std::numeric_limits<std::int64_t>::min(), false, 0},
        {0, true, 70},
        {_MAX__TIME64_T, true, 1100},
        {_MAX__TIME64_T + 1, false, 0},
    };
    for (const Case& c : cases) {
        std::tm t{};
        const errno_t rc = _localtime64_s(&t, &c.time);
        if (c.ok) {
            EXPECT_EQ(0, rc) << c.time;
            EXPECT_EQ(c.year, t.tm_year) << c.time;
        } else {
            EXPECT_EQ(EINVAL, rc) << c.time;
            // A refused conversion fills the fields with -1 rather than leaving the zeroed tm.
            EXPECT_EQ(-1, t.tm_year) << c.time;
            EXPECT_EQ(-1, t.tm_mday) << c.time;
        }
    }
    // now stays 0 and is reused after the zone change below, where the epoch reads as 09:00 local
    // time.
    std::int64_t now = 0;
    EXPECT_EQ(EINVAL, _localtime64_s(nullptr, &now));

    // A zone set after the first call is seen by the next one.
    zone("JST-9");
    std::tm t{};
    ASSERT_EQ(0, _localtime64_s(&t, &now));
    EXPECT_EQ(9, t.tm_hour);
}

TEST_F(PlatformTime, MkTime64NormalisesAndKeepsToItsRange) {
    zone("EST5EDT,M3.2.0,M11.1.0");
    std::tm t{};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 6;
    t.tm_mday = 4;
    t.tm_hour = 8;
    // tm_isdst -1 lets _mktime64 decide daylight time itself; 08:00 EDT is 12:00 UTC, the July
    // instant used above, and the call writes back isdst 1 and weekday 4, a Thursday.
    t.tm_isdst = -1;
    EXPECT_EQ(1720094400, _mktime64(&t));
    EXPECT_EQ(1, t.tm_isdst);
    EXPECT_EQ(4, t.tm_wday);

    t = std::tm{};
    t.tm_year = 2023 - 1900;
    t.tm_mon = 12;  // January of the next year
    t.tm_mday = 1;
    t.tm_isdst = -1;
    EXPECT_EQ(1704085200, _mktime64(&t));  // 2024-01-01 00:00 EST
    // The normalised year 124, that is 2024, and month 0 are written back into t.
    EXPECT_EQ(124, t.tm_year);
    EXPECT_EQ(0, t.tm_mon);

    zone("UTC0");
    t = std::tm{};
    t.tm_year = 69;
    t.tm_mon = 11;
    t.tm_mday = 31;
    t.tm_hour = 23;
    t.tm_min = 59;
    t.tm_sec = 59;
    // One second before 1970 yields -1; one more second, given as tm_sec 60, normalises to the
    // epoch and yields 0.
    EXPECT_EQ(-1, _mktime64(&t));
    t.tm_sec = 60;  // 1970-01-01 00:00:00
    EXPECT_EQ(0, _mktime64(&t));
    t = std::tm{};
    // The year 3001 lies past the year 3000 that _MAX__TIME64_T reaches above, so _mktime64
    // refuses it too.
    t.tm_year = 3001 - 1900;
    t.tm_mday = 1;
    EXPECT_EQ(-1, _mktime64(&t));
    EXPECT_EQ(-1, _mktime64(nullptr));
}

}  // namespace
