// Timestamps to broken-down UTC calendars and back.
//
// ToCalendar floors the Timestamp to whole seconds before it moves them to the Unix epoch, so no
// Timestamp can overflow and a time just before 1970 still falls on 1969-12-31. Both directions
// are plain day-and-second arithmetic in 64 bits: every Timestamp, from 1707 to 2292, gets its own
// date, none is clamped to the 32-bit range of Unix time, and a time zone's leap-second table
// (the "right/" zones) changes nothing, as the Timestamp counts no leap seconds. FromCalendar
// fails for a time beyond the Timestamp range.
#include "System/Time/Time.h"

#include <cstdio>

#include "System/Time/CivilTime.h"

namespace Kestrave::Time {

using System_Time::k_NsPerSecond;
using System_Time::k_UnixEpochOffsetSeconds;

void ToCalendar(Timestamp t, Calendar* out)
{
    if (!out)
        return;
    const int64_t seconds = System_Time::FloorDiv(t, k_NsPerSecond) + k_UnixEpochOffsetSeconds;
    const int64_t days = System_Time::FloorDiv(seconds, 86400);
    const int64_t secondOfDay = seconds - days * 86400;
    int64_t year = 0;
    System_Time::CivilFromDays(days, &year, &out->month, &out->day);
    out->year = static_cast<int32_t>(year);
    out->hour = static_cast<int32_t>(secondOfDay / 3600);
    out->minute = static_cast<int32_t>(secondOfDay / 60 % 60);
    out->second = static_cast<int32_t>(secondOfDay % 60);
    int64_t nanosecond = t % k_NsPerSecond;
    if (nanosecond < 0)
        nanosecond += k_NsPerSecond;
    out->nanosecond = static_cast<int32_t>(nanosecond);
    // 1970-01-01 was a Thursday.
    const int64_t fromThursday = days + 4;
    out->weekday = static_cast<int32_t>(fromThursday - System_Time::FloorDiv(fromThursday, 7) * 7);
    out->dayOfYear = static_cast<int32_t>(days - System_Time::DaysFromCivil(year, 1, 1));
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
