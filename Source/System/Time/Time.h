// Wall-clock time, calendar form, monotonic tick clocks and time-scale conversions.
//
// Timestamp counts nanoseconds since 2000-01-01 00:00:00 UTC. The wall clock is read once and then
// advanced by the monotonic counter, so Now never jumps when the system clock is set.
#pragma once

#include <cstdint>

namespace Kestrave::Time {

using Timestamp = int64_t;

struct Calendar
{
    int32_t year;       // full year
    int32_t month;      // 1-12
    int32_t day;        // 1-31
    int32_t hour;
    int32_t minute;
    int32_t second;
    int32_t nanosecond; // 0-999,999,999
    int32_t weekday;    // 0 = Sunday
    int32_t dayOfYear;  // 0-based
};

void Initialize();
Timestamp Now();
uint64_t GetTicksNs();
uint64_t GetTicksUs();
uint64_t GetTicksMs();
uint64_t GetTicksSeconds();

void ToCalendar(Timestamp t, Calendar* out);
Timestamp FromCalendar(const Calendar* calendar);
Timestamp UTCToLocal(Timestamp t);

} // namespace Kestrave::Time
