// Internal arithmetic of the time module: floored division and the day count of a proleptic
// Gregorian date, in 64 bits so that no int32 calendar field can overflow it.
#pragma once

#include <cstdint>

namespace System_Time {

constexpr int64_t k_NsPerSecond = 1000000000;
// Seconds from 1970-01-01 to 2000-01-01.
constexpr int64_t k_UnixEpochOffsetSeconds = 946684800;

// Division rounding toward minus infinity (divisor > 0).
constexpr int64_t FloorDiv(int64_t value, int64_t divisor)
{
    int64_t quotient = value / divisor;
    return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

// Days from 1970-01-01 to the given date. Months outside 1-12 carry into the year and days outside
// the month carry into the following or previous months, as timegm does.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day);

// The proleptic Gregorian date of a day counted from 1970-01-01 (the inverse of DaysFromCivil).
void CivilFromDays(int64_t days, int64_t* year, int32_t* month, int32_t* day);

// Seconds from 1970-01-01 00:00:00 of the given broken-down time, carried over as above.
int64_t SecondsFromCivil(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                         int64_t second);

// Pushes "<what>: <value> lies outside the Timestamp range (1707-09-22 to 2292-04-10)" and
// answers false; a null value pushes "<what>: no time given".
bool FailOutOfRange(const char* what, const char* value);

} // namespace System_Time
