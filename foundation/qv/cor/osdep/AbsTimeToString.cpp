// Absolute time to broken-down local time, through the C run-time where its 64-bit calendar time
// reaches, through the operating system's file times elsewhere.
#include "foundation/qv/cor/AbsTime.h"
#include "foundation/qv/cor/Exception.h"
#include "platform/win32/win32.h"

#include <limits>

namespace qv::cor {

namespace {

constexpr const char* kSource = "qv/cor/osdep/AbsTimeToString";

[[noreturn]] void throwOutOfRange(std::int32_t line) {
    throw exception::OutOfRange(kSource, line);
}

bool isLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Days of the year before each month (non-leap year).
constexpr int kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

std::tm fromSystemTime(const SYSTEMTIME& st) {
    std::tm record{};
    record.tm_sec = st.wSecond;
    record.tm_min = st.wMinute;
    record.tm_hour = st.wHour;
    record.tm_mday = st.wDay;
    record.tm_mon = st.wMonth - 1;
    record.tm_year = st.wYear - 1900;
    record.tm_wday = st.wDayOfWeek;
    record.tm_yday = st.wDay - 1 + kDaysBeforeMonth[st.wMonth - 1] + (st.wMonth > 2 && isLeapYear(st.wYear) ? 1 : 0);
    record.tm_isdst = -1;
    return record;
}

}  // namespace

std::tm absTimeToLocalTime(const AbsTime& t, bool round) {
    // The whole second shown: the nearest one, or the one the time lies in. Both conversion paths
    // start from it, so a time converts alike on either side of their boundaries.
    Int128 value = t.toInt128();
    std::int32_t status = 0;
    roundToInteger(round ? RoundingMode::ToNearestEven : RoundingMode::TowardNegative,
                   std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(), value, status);
    if (status < 0) {
        throwOutOfRange(260);
    }
    const std::int64_t whole = value.whole();

    // The C run-time covers 1970 to 3000.
    if (whole >= std::numeric_limits<std::int64_t>::min() + kSeconds1904To1970) {
        const std::int64_t sinceUnixEpoch = whole - kSeconds1904To1970;
        std::tm record{};
        if (_localtime64_s(&record, &sinceUnixEpoch) == 0) {
            return record;
        }
    }

    // Elsewhere the operating system's file times (1601 onward) give the local calendar fields.
    const std::int64_t ticks = absTimeToCount(AbsTime(whole), 1601, TimeUnit::Nanoseconds100,
                                              RoundingMode::ToNearestEven, &status);
    if (status < 0 || ticks < 0) {
        throwOutOfRange(260);
    }
    FILETIME utc;
    utc.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks));
    utc.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
    FILETIME local;
    if (!FileTimeToLocalFileTime(&utc, &local)) {
        throwOutOfRange(260);
    }
    SYSTEMTIME st;
    if (!FileTimeToSystemTime(&local, &st)) {
        throwOutOfRange(240);
    }
    if (st.wYear > 9999) {
        throwOutOfRange(245);
    }
    return fromSystemTime(st);
}

}  // namespace qv::cor
