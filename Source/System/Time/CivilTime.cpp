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

void CivilFromDays(int64_t days, int64_t* year, int32_t* month, int32_t* day)
{
    // Counted from 0000-03-01 in 400-year eras, as DaysFromCivil counts.
    const int64_t z = days + 719468;
    const int64_t era = FloorDiv(z, 146097);
    const int64_t dayOfEra = z - era * 146097;
    const int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t shifted = (5 * dayOfYear + 2) / 153; // 0 = March
    *day = static_cast<int32_t>(dayOfYear - (153 * shifted + 2) / 5 + 1);
    *month = static_cast<int32_t>(shifted < 10 ? shifted + 3 : shifted - 9);
    *year = yearOfEra + era * 400 + (*month <= 2 ? 1 : 0);
}

int64_t SecondsFromCivil(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                         int64_t second)
{
    return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

} // namespace System_Time
