// Day counts of proleptic Gregorian dates; see CivilTime.h.
#include "System/Time/CivilTime.h"

namespace System_Time {

int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day)
{
    // Carry the month into the year, then count from 0000-03-01 so that the leap day is last.
    year += FloorDiv(month - 1, 12);
    month -= FloorDiv(month - 1, 12) * 12;
    if (month <= 2)
        year -= 1;
    int64_t era = FloorDiv(year, 400);
    int64_t yearOfEra = year - era * 400;
    int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;
    int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 719468 days lie between 0000-03-01 and 1970-01-01.
    return era * 146097 + dayOfEra - 719468 + (day - 1);
}

int64_t SecondsFromCivil(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                         int64_t second)
{
    return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

} // namespace System_Time
