// The offset of local time from UTC and the conversions that apply it.
//
// The offset is the difference between the local and the UTC breakdown of the current second, so
// it follows the time zone's daylight-saving rules; it is taken afresh on every call.
#include "System/Time/Time.h"

#include <time.h>

#include <climits>

#include "System/Time/CivilTime.h"

namespace Kestrave::Time {
namespace {

int64_t SecondsOf(const tm& parts)
{
    return System_Time::SecondsFromCivil(static_cast<int64_t>(parts.tm_year) + 1900,
                                         parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                                         parts.tm_min, parts.tm_sec);
}

Timestamp AddSaturating(Timestamp t, int64_t offset)
{
    Timestamp result;
    if (__builtin_add_overflow(t, offset, &result))
        return offset < 0 ? INT64_MIN : INT64_MAX;
    return result;
}

} // namespace

int64_t GetLocalOffset()
{
    time_t now = time(nullptr);
    tm utc = {};
    tm local = {};
    gmtime_r(&now, &utc);
    localtime_r(&now, &local);
    return (SecondsOf(local) - SecondsOf(utc)) * System_Time::k_NsPerSecond;
}

Timestamp UTCToLocal(Timestamp t)
{
    return AddSaturating(t, GetLocalOffset());
}

Timestamp LocalToUTC(Timestamp t)
{
    return AddSaturating(t, -GetLocalOffset());
}

} // namespace Kestrave::Time
