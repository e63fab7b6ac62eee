// Internal name tables of the HTTP date: the weekday and month abbreviations in English.
#pragma once

namespace System_Time {

inline constexpr const char* k_WeekdayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
inline constexpr const char* k_MonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

} // namespace System_Time
