// Reads HTTP dates in their three forms:
//   RFC 1123  "Sun, 06 Nov 1994 08:49:37 GMT"
//   RFC 850   "Sunday, 06-Nov-94 08:49:37 GMT"
//   asctime   "Sun Nov  6 08:49:37 1994"
// The fourth character tells the forms apart; each field is then read at its fixed place. A text
// that is too short for its form, has an unknown month, no digits where a number belongs or a
// number too large for a calendar field is unreadable and gives 0.
#include "System/Time/Time.h"

#include <cctype>
#include <climits>
#include <cstring>

#include "System/Time/HttpDateNames.h"

namespace Kestrave::Time {
namespace {

// The shortest texts that hold every field of the RFC 1123 and asctime forms, and the exact length
// of the RFC 850 form from its comma on.
constexpr size_t k_Rfc1123MinLength = 25;
constexpr size_t k_AsctimeMinLength = 24;
constexpr size_t k_Rfc850TailLength = 24;

bool IsDigit(char c)
{
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// The month 1-12 of three letters, without regard to case; -1 when none matches.
int32_t MonthOf(const char* text)
{
    for (int32_t i = 0; i < 12; ++i) {
        const char* name = System_Time::k_MonthNames[i];
        bool same = true;
        for (int k = 0; k < 3 && same; ++k)
            same = std::tolower(static_cast<unsigned char>(text[k])) ==
                   std::tolower(static_cast<unsigned char>(name[k]));
        if (same)
            return i + 1;
    }
    return -1;
}

// The number at the text as atoi reads it (leading blanks skipped, digits up to the first other
// character); false when it does not fit a calendar field.
bool ReadNumber(const char* text, int32_t* out)
{
    while (*text == ' ')
        ++text;
    int32_t value = 0;
    for (; IsDigit(*text); ++text) {
        const int32_t digit = *text - '0';
        if (value > (INT32_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    *out = value;
    return true;
}

} // namespace

Timestamp ParseHttpDate(const char* text)
{
    if (!text)
        return 0;
    size_t length = std::strlen(text);
    if (length < 4)
        return 0;

    const char* day;
    const char* month;
    const char* year;
    const char* clock;
    if (text[3] == ' ') {
        if (length < k_AsctimeMinLength)
            return 0;
        month = text + 4;
        day = text + 8;
        clock = text + 11;
        year = text + 20;
    } else if (text[3] == ',') {
        if (length < k_Rfc1123MinLength)
            return 0;
        day = text + 5;
        month = text + 8;
        year = text + 12;
        clock = text + 17;
    } else {
        const char* comma = std::strchr(text, ',');
        if (!comma || std::strlen(comma) != k_Rfc850TailLength)
            return 0;
        day = comma + 2;
        month = comma + 5;
        year = comma + 9;
        clock = comma + 12;
    }

    // The asctime form pads a one-digit day with a blank.
    bool dayReadable = IsDigit(day[0]) || (day[0] == ' ' && IsDigit(day[1]));
    if (!dayReadable || !IsDigit(year[0]) || !IsDigit(year[1]) || !IsDigit(clock[0]) ||
        !IsDigit(clock[3]) || !IsDigit(clock[6]))
        return 0;

    Calendar calendar = {};
    calendar.month = MonthOf(month);
    if (calendar.month < 0)
        return 0;
    if (!ReadNumber(day, &calendar.day) || !ReadNumber(year, &calendar.year) ||
        !ReadNumber(clock, &calendar.hour) || !ReadNumber(clock + 3, &calendar.minute) ||
        !ReadNumber(clock + 6, &calendar.second))
        return 0;
    if (!IsDigit(year[2]))
        calendar.year += calendar.year < 69 ? 2000 : 1900;
    calendar.nanosecond = 0;
    Timestamp result = 0;
    if (!FromCalendar(&calendar, &result))
        return 0;
    return result;
}

} // namespace Kestrave::Time
