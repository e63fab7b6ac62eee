// HTTP dates: the three forms of one instant, two-digit years, writing, and unreadable texts
// (overflowing fields among them).
#include <gtest/gtest.h>

#include <cstring>

#include "System/Time/Time.h"

namespace {

using Kestrave::Time::Timestamp;

Timestamp FromUnix(int64_t seconds)
{
    Timestamp t = 0;
    EXPECT_TRUE(Kestrave::Time::FromUnixSeconds(seconds, &t));
    return t;
}

const Timestamp k_Nov1994 = FromUnix(784111777);

TEST(Time, ParseHttpDateReadsAllThreeForms)
{
    EXPECT_EQ(Kestrave::Time::ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), k_Nov1994);
    EXPECT_EQ(Kestrave::Time::ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), k_Nov1994);
    EXPECT_EQ(Kestrave::Time::ParseHttpDate("Sun Nov  6 08:49:37 1994"), k_Nov1994);
    // Month names are read without regard to case; the weekday is not checked.
    EXPECT_EQ(Kestrave::Time::ParseHttpDate("mon, 06 NOV 1994 08:49:37 GMT"), k_Nov1994);
}

TEST(Time, ParseHttpDateTwoDigitYears)
{
    EXPECT_EQ(Kestrave::Time::ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), k_Nov1994);
    EXPECT_EQ(Kestrave::Time::ParseHttpDate("Tuesday, 06-Nov-68 08:49:37 GMT"),
              FromUnix(3119417377LL));
    EXPECT_EQ(Kestrave::Time::ParseHttpDate("Thursday, 06-Nov-69 08:49:37 GMT"),
              FromUnix(-4806623LL));
}

TEST(Time, FormatHttpDateWritesRfc1123)
{
    char buffer[64];
    EXPECT_EQ(Kestrave::Time::FormatHttpDate(0, buffer, sizeof(buffer)), 29);
    EXPECT_STREQ(buffer, "Sat, 01 Jan 2000 00:00:00 GMT");
    Kestrave::Time::FormatHttpDate(k_Nov1994 + 999999999, buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(Kestrave::Time::ParseHttpDate(buffer), k_Nov1994);
    // Before 1970 the second is floored, not rounded toward zero.
    Kestrave::Time::FormatHttpDate(FromUnix(0) - 1, buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "Wed, 31 Dec 1969 23:59:59 GMT");

    // A short buffer is cut and terminated; no room at all writes nothing.
    char small[8];
    std::memset(small, 'x', sizeof(small));
    Kestrave::Time::FormatHttpDate(0, small, sizeof(small));
    EXPECT_STREQ(small, "Sat, 01");
    EXPECT_EQ(Kestrave::Time::FormatHttpDate(0, small, 0), 0);
    EXPECT_EQ(small[0], 'S');
}

TEST(Time, ParseHttpDateUnreadableTextsGiveZero)
{
    const char* const texts[] = {
        nullptr,
        "",
        "Sun",
        "Sun,",
        "Sun, 06 Nov",
        "Sun, 06 Nov 1994 08:49",
        "Sun Nov  6 08:49:37 19",
        "Sun, 06 Xyz 1994 08:49:37 GMT",
        "Sun Xyz  6 08:49:37 1994",
        "Sunday, 06-Foo-94 08:49:37 GMT",
        "Sunday 06-Nov-94 08:49:37 GMT",
        "Sunday, 06-Nov-94 08:49:37 GMT ",
        "Sunday, 06-Nov-94 08:49:37",
        "Sun, ab Nov cdef gh:ij:kl GMT",
        "Sun Nov  x 08:49:37 1994",
        "Sun, 06 Nov 1994 08:49:xx GMT",
        "not a date at all, honestly",
        // Numbers too large for a calendar field.
        "Sun Nov  6 08:49:37 2147483648",
        "Sun Nov  6 08:49:37 99999999999999999999999",
        "Sun, 06 Nov 1994 08:49:3799999999999 GMT",
    };
    for (const char* text : texts)
        EXPECT_EQ(Kestrave::Time::ParseHttpDate(text), 0) << (text ? text : "(null)");

    // The largest field value reads without overflow, and its date, far beyond the Timestamp
    // range, is none; the last year of the range still reads.
    EXPECT_EQ(Kestrave::Time::ParseHttpDate("Sun Nov  6 08:49:37 2147483647"), 0);
    Kestrave::Time::Calendar calendar = {2292, 4, 10, 8, 49, 37, 0, 0, 0};
    Timestamp last = 0;
    ASSERT_TRUE(Kestrave::Time::FromCalendar(&calendar, &last));
    EXPECT_EQ(Kestrave::Time::ParseHttpDate("Thu Apr 10 08:49:37 2292"), last);
}

} // namespace
