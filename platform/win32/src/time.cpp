// Calendar time: file times, system times and the C run-time's 64-bit local-time conversions.
#include "platform/win32/win32_time.h"
#include "platform/win32/win32_sync.h"

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace {

// FILETIME counts 100-nanosecond ticks, so one second is 10^7 ticks.
constexpr int64_t kTicksPerSecond = 10000000;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kSeconds1601To1970 = 11644473600LL;
// Tick counts with this bit set would turn negative as int64_t, so both conversions reject them
// with ERROR_INVALID_PARAMETER.
constexpr uint64_t kTopBit = uint64_t{1} << 63;

uint64_t ticksOf(const FILETIME& ft) {
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

void setTicks(FILETIME& ft, uint64_t ticks) {
    ft.dwLowDateTime = static_cast<DWORD>(ticks);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

// Year, month (1..12) and day (1..31) of a count of days since 1970-01-01 in the proleptic
// Gregorian calendar.
void civilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
    days += 719468;  // shift the era to begin on 0000-03-01
    // Floor division, so negative day counts land in the earlier 400-year era.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
    // Removes the leap days inside the era to get a year from 0 to 399, where each year starts on
    // 1 March. Example: day 0 becomes 719468, era 4, dayOfEra 135080, yearOfEra 369, dayOfYear
    // 306, mp 10, giving 1970-01-01.
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Month index counted from March, so 0 is March and 11 is February; that puts the leap day at
    // the end of the year.
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the next civil year, which is why one is added for them.
    year = static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

// Sets every field to -1 so that a failed conversion leaves no plausible date behind.
void invalidate(struct tm& t) {
    t.tm_sec = t.tm_min = t.tm_hour = t.tm_mday = t.tm_mon = t.tm_year = -1;
    t.tm_wday = t.tm_yday = t.tm_isdst = -1;
}

}  // namespace

// Finds the local UTC offset in force at this instant, daylight saving included, through
// localtime_r's tm_gmtoff, and adds it in ticks. Example: an offset of +3600 s adds 36,000,000,000
// ticks. The sub-second part of the input is kept.
BOOL FileTimeToLocalFileTime(const FILETIME* utcFileTime, LPFILETIME localFileTime) {
    if (utcFileTime == nullptr || localFileTime == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const uint64_t ticks = ticksOf(*utcFileTime);
    if ((ticks & kTopBit) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The sub-second ticks are dropped here because they only serve to look up the offset.
    const time_t seconds = static_cast<time_t>(static_cast<int64_t>(ticks / kTicksPerSecond) - kSeconds1601To1970);
    ::tzset();
    struct tm local {};
    if (::localtime_r(&seconds, &local) == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const int64_t offset = static_cast<int64_t>(local.tm_gmtoff) * kTicksPerSecond;
    const int64_t result = static_cast<int64_t>(ticks) + offset;  // |offset| is far below 2^62
    // A time close to 1601 shifted west of UTC would fall before the FILETIME epoch.
    if (result < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    setTicks(*localFileTime, static_cast<uint64_t>(result));
    return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime) {
    if (fileTime == nullptr || systemTime == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const uint64_t ticks = ticksOf(*fileTime);
    if ((ticks & kTopBit) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // totalSeconds is never negative, so the divisions and remainders below are never negative
    // either.
    const int64_t totalSeconds = static_cast<int64_t>(ticks / kTicksPerSecond);
    const int64_t daysSince1601 = totalSeconds / 86400;
    const int64_t secondOfDay = totalSeconds % 86400;
    int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    // 11644473600 / 86400 is exactly 134774 days, which turns the 1601-based day count into the
    // 1970-based count that civilFromDays expects.
    civilFromDays(daysSince1601 - kSeconds1601To1970 / 86400, year, month, day);
    systemTime->wYear = static_cast<WORD>(year);
    systemTime->wMonth = static_cast<WORD>(month);
    systemTime->wDayOfWeek = static_cast<WORD>((daysSince1601 + 1) % 7);  // 1601-01-01 was a Monday
    systemTime->wDay = static_cast<WORD>(day);
    systemTime->wHour = static_cast<WORD>(secondOfDay / 3600);
    systemTime->wMinute = static_cast<WORD>(secondOfDay / 60 % 60);
    systemTime->wSecond = static_cast<WORD>(secondOfDay % 60);
    // The remainder is the sub-second part in ticks; dividing it by 10000 gives 0 to 999
    // milliseconds.
    systemTime->wMilliseconds = static_cast<WORD>(ticks % kTicksPerSecond / 10000);
    return TRUE;
}

// Rejects a null result outright, and rejects a null pointer, negative times or times above
// _MAX__TIME64_T after setting *result to all -1.
errno_t _localtime64_s(struct tm* result, const int64_t* time) {
    if (result == nullptr) {
        return EINVAL;
    }
    if (time == nullptr || *time < 0 || *time > _MAX__TIME64_T) {
        invalidate(*result);
        return EINVAL;
    }
    ::tzset();
    const time_t seconds = static_cast<time_t>(*time);
    struct tm local {};
    if (::localtime_r(&seconds, &local) == nullptr) {
        invalidate(*result);
        return EINVAL;
    }
    *result = local;
    return 0;
}

// mktime runs on a copy, so *record is left untouched on failure; on success it gets back the
// normalised fields, including tm_wday and tm_yday.
int64_t _mktime64(struct tm* record) {
    if (record == nullptr) {
        return -1;
    }
    struct tm copy = *record;
    const time_t result = ::mktime(&copy);  // reads TZ again
    // mktime's error value of -1 is caught by the negative test.
    if (result < 0 || static_cast<int64_t>(result) > _MAX__TIME64_T) {
        return -1;
    }
    *record = copy;
    return static_cast<int64_t>(result);
}
