// Broken-down local time to absolute time, through the C run-time's 64-bit calendar time.
#include "foundation/qv/cor/AbsTime.h"
#include "foundation/qv/cor/Exception.h"
#include "platform/win32/win32.h"

namespace qv::cor {

AbsTime localDateTimeToAbsTime(const std::tm& localTime) {
    std::tm record = localTime;  // the run-time normalises the record it is given
    const std::int64_t sinceUnixEpoch = _mktime64(&record);
    // -1 is the run-time's failure; 0, 1970-01-01 00:00:00 UTC, is a time like any other.
    if (sinceUnixEpoch < 0 || sinceUnixEpoch > _MAX__TIME64_T) {
        throw exception::OutOfRange("qv/cor/osdep/LocalDateTimeToAbsTime", 44);
    }
    return AbsTime(sinceUnixEpoch + kSeconds1904To1970);
}

}  // namespace qv::cor
