// Unix seconds and FILETIME: exact values, flooring of negative times and the saturation edges.
#include <gtest/gtest.h>

#include <climits>

#include "System/Time/Time.h"

namespace {

constexpr int64_t k_Second = 1000000000LL;

TEST(Time, UnixSecondsFloorAndSaturate)
{
    EXPECT_EQ(Kestrave::Time::ToUnixSeconds(0), 946684800);
    EXPECT_EQ(Kestrave::Time::ToUnixSeconds(-1), 946684799);
    EXPECT_EQ(Kestrave::Time::ToUnixSeconds(-946684800LL * k_Second - k_Second / 2), -1);
    EXPECT_EQ(Kestrave::Time::ToUnixSeconds(INT64_MAX), 10170056836LL);
    EXPECT_EQ(Kestrave::Time::ToUnixSeconds(INT64_MIN), -8276687237LL);

    struct
    {
        int64_t seconds;
        int64_t expected;
    } const cases[] = {
        {0, -946684800LL * k_Second},  {946684800, 0},
        {-1, -946684801LL * k_Second}, {10170056836LL, 9223372036LL * k_Second},
        {10170056837LL, INT64_MAX},    {-8276687236LL, -9223372036LL * k_Second},
        {-8276687237LL, INT64_MIN},    {INT64_MAX, INT64_MAX},
        {INT64_MIN, INT64_MIN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Kestrave::Time::FromUnixSeconds(c.seconds), c.expected) << c.seconds;
}

TEST(Time, FileTimeFloorAndSaturate)
{
    EXPECT_EQ(Kestrave::Time::ToFileTime(0), 125911584000000000ULL);
    EXPECT_EQ(Kestrave::Time::ToFileTime(-1), 125911583999999999ULL);
    EXPECT_EQ(Kestrave::Time::ToFileTime(199), 125911584000000001ULL);
    EXPECT_EQ(Kestrave::Time::ToFileTime(INT64_MAX), 218145304368547758ULL);
    EXPECT_EQ(Kestrave::Time::ToFileTime(INT64_MIN), 33677863631452241ULL);

    struct
    {
        uint64_t fileTime;
        int64_t expected;
    } const cases[] = {
        {0, INT64_MIN},
        {33677863631452241ULL, INT64_MIN},
        {33677863631452242ULL, -9223372036854775800LL},
        {125911584000000000ULL, 0},
        {125911584000000001ULL, 100},
        {218145304368547758ULL, 9223372036854775800LL},
        {218145304368547759ULL, INT64_MAX},
        {UINT64_MAX, INT64_MAX},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Kestrave::Time::FromFileTime(c.fileTime), c.expected) << c.fileTime;
}

} // namespace
