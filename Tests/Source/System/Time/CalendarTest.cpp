// Timestamps to calendars and back: the epoch, both sides of 1970 and 2000, leap days, both sides
// of the 32-bit range of Unix seconds, the ends of the Timestamp range, and the carry-over of
// FromCalendar and its failure beyond that range.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "System/Debug/ErrorStack.h"
#include "System/Time/Time.h"

namespace {

using Kestrave::Time::Calendar;
using Kestrave::Time::Timestamp;

// Checks conversion between Timestamps and calendars against literal values. A table drives
// ToCalendar, and its result goes back through FromCalendar where the row allows it, so the two
// directions must agree. Further tests give FromCalendar unnormalized fields and instants at and
// just past the int64 nanosecond limits, and the last one compares calendars field by field. A
// failed conversion is judged by its return value, an untouched output and the newest error stack
// entry, which is read right after the call.
constexpr int64_t k_Second = 1000000000LL;
// Seconds from 1970 to 2000, 10957 days of 86400 s. Subtracting it turns a Unix second into
// seconds since the Timestamp epoch.
constexpr int64_t k_UnixOffset = 946684800LL;

// The Timestamp of a calendar in range.
Timestamp From(const Calendar& calendar)
{
    // A failed conversion is reported by the expectation but does not stop the test, so 0 is what
    // the caller then gets.
    Timestamp t = 0;
    EXPECT_TRUE(Kestrave::Time::FromCalendar(&calendar, &t));
    return t;
}

struct CalendarCase
{
    const char* name;
    Timestamp t;
    Calendar expected;
    bool roundTrips; // false where FromCalendar cannot give the Timestamp back
};

// Weekday counts from Sunday as 0, and dayOfYear starts at 0, so 29 February is 31 + 28 = 59.
// Times before an epoch are floored: half a second before 1970 is 23:59:59 plus 500000000 ns,
// never a negative nanosecond.
const CalendarCase k_Cases[] = {
    {"epoch", 0, {2000, 1, 1, 0, 0, 0, 0, 6, 0}, true},
    {"one ns before", -1, {1999, 12, 31, 23, 59, 59, 999999999, 5, 364}, true},
    {"half second before 1970",
     -k_UnixOffset* k_Second - k_Second / 2,
     {1969, 12, 31, 23, 59, 59, 500000000, 3, 364},
     true},
    {"leap day",
     (951827696LL - k_UnixOffset) * k_Second + 789,
     {2000, 2, 29, 12, 34, 56, 789, 2, 59},
     true},
    {"last second of int32",
     (INT32_MAX - k_UnixOffset) * k_Second + 999999999,
     {2038, 1, 19, 3, 14, 7, 999999999, 2, 18},
     true},
    {"just past int32",
     (INT32_MAX - k_UnixOffset + 1) * k_Second,
     {2038, 1, 19, 3, 14, 8, 0, 2, 18},
     true},
    {"2040-06-01", 1275436800LL * k_Second, {2040, 6, 1, 0, 0, 0, 0, 5, 152}, true},
    {"2100-01-01", 3155760000LL * k_Second + 5, {2100, 1, 1, 0, 0, 0, 5, 5, 0}, true},
    {"first second of int32",
     (INT32_MIN - k_UnixOffset) * k_Second,
     {1901, 12, 13, 20, 45, 52, 0, 5, 346},
     true},
    {"just before int32",
     (INT32_MIN - k_UnixOffset) * k_Second - 1,
     {1901, 12, 13, 20, 45, 51, 999999999, 5, 346},
     true},
    {"INT64_MAX", INT64_MAX, {2292, 4, 10, 23, 47, 16, 854775807, 0, 100}, true},
    {"INT64_MIN", INT64_MIN, {1707, 9, 22, 0, 12, 43, 145224192, 4, 264}, true},
};

TEST(Time, ToCalendarTable)
{
    for (const CalendarCase& c : k_Cases) {
        SCOPED_TRACE(c.name);
        Calendar out;
        Kestrave::Time::ToCalendar(c.t, &out);
        EXPECT_EQ(out.year, c.expected.year);
        EXPECT_EQ(out.month, c.expected.month);
        EXPECT_EQ(out.day, c.expected.day);
        EXPECT_EQ(out.hour, c.expected.hour);
        EXPECT_EQ(out.minute, c.expected.minute);
        EXPECT_EQ(out.second, c.expected.second);
        EXPECT_EQ(out.nanosecond, c.expected.nanosecond);
        EXPECT_EQ(out.weekday, c.expected.weekday);
        EXPECT_EQ(out.dayOfYear, c.expected.dayOfYear);
        // The single checks above name the field that differs; this one holds CalendarEqual to the
        // same verdict.
        EXPECT_TRUE(Kestrave::Time::CalendarEqual(&out, &c.expected));
        if (c.roundTrips) {
            EXPECT_EQ(From(out), c.t);
        }
    }
}

TEST(Time, FromCalendarBeyond2038AndCarryOver)
{
    // 2068 lies past the 32-bit Unix range and keeps its value.
    Calendar late = {2068, 4, 29, 8, 0, 0, 0, 0, 0};
    // 35913 days and 8 hours after 1970 make 3102912000 s, above the int32 limit of 2147483647.
    EXPECT_EQ(From(late), (3102912000LL - k_UnixOffset) * k_Second);

    // Out-of-range fields carry: month 13 is January of the next year, day 0 the last of before.
    Calendar carried = {1999, 13, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(From(carried), 0);
    // Day 0 of March 2000 is 29 February, and hour 24 carries that into 1 March 00:00.
    Calendar dayZero = {2000, 3, 0, 24, 0, 0, 0, 0, 0};
    Calendar leapDayEnd = {2000, 3, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(From(dayZero), From(leapDayEnd));
    // Month 0 of 2000 is December 1999, and second -1 steps back from its start D to D - 1 s. The
    // other calendar gives D - 1 ns, hence the + 1 in the comparison.
    Calendar backwards = {2000, 0, 1, 0, 0, -1, 0, 0, 0};
    Calendar december = {1999, 12, 1, 0, 0, 0, -1, 0, 0};
    EXPECT_EQ(From(backwards), From(december) - k_Second + 1);

    // Weekday and day of year are ignored.
    Calendar noise = {2000, 1, 1, 0, 0, 0, 0, 3, 200};
    EXPECT_EQ(From(noise), 0);
}

TEST(Time, FromCalendarFailsOutsideTimestampRange)
{
    // INT64_MAX is 9223372036 s and 854775807 ns after 2000. INT64_MIN is -9223372037 s plus
    // 145224192 ns, so at that end a smaller nanosecond field is the earlier, failing one.
    struct
    {
        const char* name;
        Calendar calendar;
        bool ok;
        Timestamp expected;
    } const cases[] = {
        {"last", {2292, 4, 10, 23, 47, 16, 854775807, 0, 0}, true, INT64_MAX},
        {"one past the last", {2292, 4, 10, 23, 47, 16, 854775808, 0, 0}, false, 0},
        {"first", {1707, 9, 22, 0, 12, 43, 145224192, 0, 0}, true, INT64_MIN},
        {"one before the first", {1707, 9, 22, 0, 12, 43, 145224191, 0, 0}, false, 0},
        {"after the first", {1707, 9, 22, 0, 12, 43, 145224193, 0, 0}, true, INT64_MIN + 1},
        {"largest year", {INT32_MAX, 12, 31, 23, 59, 59, 999999999, 0, 0}, false, 0},
        {"smallest year", {INT32_MIN, 1, 1, 0, 0, 0, 0, 0, 0}, false, 0},
        {"every field largest",
         {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, 0, 0},
         false,
         0},
        {"a year of the log readers' four digits", {9999, 1, 1, 0, 0, 0, 0, 0, 0}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No row expects 12345, so an output that was written to can be told from one left alone.
        Timestamp out = 12345;
        bool ok = Kestrave::Time::FromCalendar(&c.calendar, &out);
        if (c.ok) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(out, c.expected);
            continue;
        }
        // A failure, never a saturated time: the output is left alone and the reason is pushed.
        EXPECT_FALSE(ok);
        EXPECT_EQ(out, 12345);
        const Kestrave::Debug::ErrorEntry* top = Kestrave::Debug::GetErrorStack();
        ASSERT_NE(top, nullptr);
        EXPECT_NE(std::strstr(top->text, "outside the Timestamp range"), nullptr) << top->text;
    }
    Timestamp out = 12345;
    EXPECT_FALSE(Kestrave::Time::FromCalendar(nullptr, &out));
    EXPECT_EQ(out, 12345);
}

TEST(Time, CalendarEqualComparesEveryField)
{
    const Calendar base = {2024, 2, 29, 13, 14, 15, 16, 4, 59};
    Calendar same = base;
    EXPECT_TRUE(Kestrave::Time::CalendarEqual(&base, &same));
    // Reads the Calendar as nine int32_t values in a row. A new or wider field needs this loop
    // changed, or it goes unchecked.
    for (int field = 0; field < 9; ++field) {
        // A fresh copy each time keeps the difference to exactly one field.
        Calendar changed = base;
        reinterpret_cast<int32_t*>(&changed)[field] += 1;
        EXPECT_FALSE(Kestrave::Time::CalendarEqual(&base, &changed)) << "field " << field;
    }
    EXPECT_FALSE(Kestrave::Time::CalendarEqual(&base, nullptr));
}

} // namespace
