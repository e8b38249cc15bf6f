// Platform layer: calendar time. File times, system times and the C run-time's 64-bit local-time
// conversions.
#pragma once

#include "platform/win32/win32_types.h"

#include <ctime>

// --- System time -----------------------------------------------------------------------------
// A broken-down time: the full year (1601 to 30827), month 1 to 12, day of week 0 to 6 with 0
// Sunday, day of month 1 to 31.
typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

// Converts a file time (100-nanosecond intervals since 1601-01-01, taken as UTC) into the local
// file time of the time zone in effect (TZ), with the offset from UTC that the zone has at that
// instant. A null pointer, a time with its top bit set, or a local time that would fall outside
// [0, 2^63) fails with ERROR_INVALID_PARAMETER.
BOOL FileTimeToLocalFileTime(const FILETIME* utcFileTime, LPFILETIME localFileTime);

// Splits a file time into its calendar fields (no time zone is applied). A null pointer or a time
// with its top bit set fails with ERROR_INVALID_PARAMETER.
BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime);

// --- C run-time calendar conversions ---------------------------------------------------------
typedef int errno_t;

// The range of the run-time's 64-bit calendar time: 1970-01-01 00:00:00 UTC to
// 3000-12-31 23:59:59 UTC, in seconds since 1970-01-01 00:00:00 UTC.
#define _MAX__TIME64_T 32535215999LL

// The local calendar time of `time` (seconds since 1970-01-01 00:00:00 UTC) in the time zone in
// effect (TZ, read again at every call). 0 on success; EINVAL for a null pointer or a time outside
// [0, _MAX__TIME64_T], in which case every field of `result` is -1.
errno_t _localtime64_s(struct tm* result, const int64_t* time);

// The calendar time of a broken-down local time (fields out of their ranges are carried over,
// a negative daylight flag lets the time zone decide), normalising `record` on success. -1 when
// the time falls outside [0, _MAX__TIME64_T] or `record` is null.
int64_t _mktime64(struct tm* record);
