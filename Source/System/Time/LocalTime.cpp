// The offset of local time from UTC and the conversions that apply it.
//
// The offset is the difference between the local and the UTC breakdown of the current second for
// GetLocalOffset (taken afresh on every call). LocalTimeOf takes the local breakdown of the instant
// itself, so that a time in summer gets the summer offset whatever the season is now.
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

// The offset at that Unix second. Both breakdowns come from the C library, so a zone that counts
// leap seconds (the "right/" zones) moves both alike and the offset is the zone's own.
int64_t OffsetAt(time_t seconds)
{
    tm utc = {};
    tm local = {};
    if (!gmtime_r(&seconds, &utc) || !localtime_r(&seconds, &local))
        return 0;
    return (SecondsOf(local) - SecondsOf(utc)) * System_Time::k_NsPerSecond;
}

} // namespace

int64_t GetLocalOffset()
{
    return OffsetAt(time(nullptr));
}

Timestamp LocalTimeOf(Timestamp t)
{
    // The distance from the instant's plain seconds to the C library's local breakdown of it:
    // its summer time or not, and under a zone that counts leap seconds (the "right/" zones)
    // those too, so that the calendar of the result is what localtime gives for the instant.
    const int64_t seconds = ToUnixSeconds(t);
    const time_t unixSeconds = static_cast<time_t>(seconds);
    tm local = {};
    if (!localtime_r(&unixSeconds, &local))
        return t;
    return AddSaturating(t, (SecondsOf(local) - seconds) * System_Time::k_NsPerSecond);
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
