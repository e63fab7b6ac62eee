// Timestamps to broken-down UTC calendars and back.
//
// ToCalendar floors the Timestamp to whole seconds before it moves them to the Unix epoch, so no
// Timestamp can overflow and a time just before 1970 still falls on 1969-12-31. The seconds stay
// 64-bit all the way (time_t is 64-bit here), so every Timestamp, from 1707 to 2292, gets its own
// date: none is clamped to the 32-bit range of Unix time. FromCalendar counts in 64-bit seconds,
// so dates after 2038 keep their value, and fails for a time beyond the Timestamp range.
#include "System/Time/Time.h"

#include <time.h>

#include <cstdio>

#include "System/Time/CivilTime.h"

namespace Kestrave::Time {

using System_Time::k_NsPerSecond;
using System_Time::k_UnixEpochOffsetSeconds;

void ToCalendar(Timestamp t, Calendar* out)
{
    if (!out)
        return;
    static_assert(sizeof(time_t) == sizeof(int64_t), "Unix seconds of every Timestamp fit time_t");
    int64_t seconds = System_Time::FloorDiv(t, k_NsPerSecond) + k_UnixEpochOffsetSeconds;

    time_t unixSeconds = static_cast<time_t>(seconds);
    tm parts = {};
    gmtime_r(&unixSeconds, &parts);
    out->year = parts.tm_year + 1900;
    out->month = parts.tm_mon + 1;
    out->day = parts.tm_mday;
    out->hour = parts.tm_hour;
    out->minute = parts.tm_min;
    out->second = parts.tm_sec;
    int64_t nanosecond = t % k_NsPerSecond;
    if (nanosecond < 0)
        nanosecond += k_NsPerSecond;
    out->nanosecond = static_cast<int32_t>(nanosecond);
    out->weekday = parts.tm_wday;
    out->dayOfYear = parts.tm_yday;
}

bool FromCalendar(const Calendar* calendar, Timestamp* out)
{
    if (!calendar)
        return System_Time::FailOutOfRange("FromCalendar", nullptr);
    int64_t seconds =
        System_Time::SecondsFromCivil(calendar->year, calendar->month, calendar->day,
                                      calendar->hour, calendar->minute, calendar->second) -
        k_UnixEpochOffsetSeconds;
    // 128 bits hold any seconds-and-nanosecond sum of int32 fields; only the end result is checked.
    __int128 result = static_cast<__int128>(seconds) * k_NsPerSecond + calendar->nanosecond;
    if (result > INT64_MAX || result < INT64_MIN) {
        char value[96];
        std::snprintf(value, sizeof value, "%d-%02d-%02d %02d:%02d:%02d.%09d", calendar->year,
                      calendar->month, calendar->day, calendar->hour, calendar->minute,
                      calendar->second, calendar->nanosecond);
        return System_Time::FailOutOfRange("FromCalendar", value);
    }
    if (out)
        *out = static_cast<Timestamp>(result);
    return true;
}

bool CalendarEqual(const Calendar* a, const Calendar* b)
{
    if (!a || !b)
        return a == b;
    return a->year == b->year && a->month == b->month && a->day == b->day && a->hour == b->hour &&
           a->minute == b->minute && a->second == b->second && a->nanosecond == b->nanosecond &&
           a->weekday == b->weekday && a->dayOfYear == b->dayOfYear;
}

} // namespace Kestrave::Time
