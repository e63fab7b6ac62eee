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
    int32_t year;  // full year
    int32_t month; // 1-12
    int32_t day;   // 1-31
    int32_t hour;
    int32_t minute;
    int32_t second;
    int32_t nanosecond; // 0-999,999,999
    int32_t weekday;    // 0 = Sunday
    int32_t dayOfYear;  // 0-based
};

// Sets the clock anchor once per process; every clock function below does it on first use.
void Initialize();

// The current wall-clock time: the anchor advanced by the monotonic counter.
Timestamp Now();

// Monotonic clocks counted from the system counter's origin (not from the anchor).
uint64_t GetTicksNs();
uint64_t GetTicksUs();
// The clock of the core's time-outs and intervals.
uint64_t GetTicksMs();
uint64_t GetTicksSeconds();
// The raw monotonic counter, its rate and its conversion to nanoseconds.
uint64_t GetRawTicks();
uint64_t GetTicksPerSecond();
uint64_t TicksToNs(uint64_t ticks);

// Broken-down UTC form, exact for every Timestamp (1707 to 2292): nothing is clamped to the 32-bit
// range of Unix seconds.
void ToCalendar(Timestamp t, Calendar* out);
// Year to nanosecond of the calendar (weekday and dayOfYear are ignored); out-of-range fields are
// carried over as by timegm. A time beyond the Timestamp range (or a null calendar) fails with
// the reason on the error stack and leaves *out alone.
bool FromCalendar(const Calendar* calendar, Timestamp* out);
// True when all nine fields are equal.
bool CalendarEqual(const Calendar* a, const Calendar* b);

// Unix seconds (floored) and back; FromUnixSeconds fails as FromCalendar does beyond the range.
int64_t ToUnixSeconds(Timestamp t);
bool FromUnixSeconds(int64_t seconds, Timestamp* out);
// FILETIME (100 ns units since 1601-01-01) and back; FromFileTime fails as FromCalendar does.
uint64_t ToFileTime(Timestamp t);
bool FromFileTime(uint64_t fileTime, Timestamp* out);

// The current offset of local time from UTC in nanoseconds, recomputed on every call.
int64_t GetLocalOffset();
Timestamp UTCToLocal(Timestamp t);
Timestamp LocalToUTC(Timestamp t);
// The local time of the instant: t plus the offset the time zone has at t itself (its summer
// time or not), as the C library's localtime gives it; saturating at the Timestamp's ends.
Timestamp LocalTimeOf(Timestamp t);

// Writes the RFC 1123 form "Sun, 06 Nov 1994 08:49:37 GMT"; the result of String::Format.
int FormatHttpDate(Timestamp t, char* buffer, int32_t size);
// Reads an HTTP date in the RFC 1123, RFC 850 or asctime form; 0 when the text is none of them.
Timestamp ParseHttpDate(const char* text);

} // namespace Kestrave::Time
