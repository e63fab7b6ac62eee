// Writes a Timestamp as an RFC 1123 HTTP date, "Sat, 01 Jan 2000 00:00:00 GMT".
#include "System/Time/Time.h"

#include "System/String/String.h"
#include "System/Time/HttpDateNames.h"

namespace Kestrave::Time {

int FormatHttpDate(Timestamp t, char* buffer, int32_t size)
{
    Calendar calendar;
    ToCalendar(t, &calendar);
    return String::Format(buffer, size, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                          System_Time::k_WeekdayNames[calendar.weekday], calendar.day,
                          System_Time::k_MonthNames[calendar.month - 1], calendar.year,
                          calendar.hour, calendar.minute, calendar.second);
}

} // namespace Kestrave::Time
