// Unix seconds and FILETIME: exact values, flooring of negative times, and the edges of the
// Timestamp range, past which a conversion fails with a reason instead of giving a wrong time.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "System/Debug/ErrorStack.h"
#include "System/Time/Time.h"

namespace {

using Kestrave::Time::Timestamp;

// Checks Timestamp against Unix seconds and FILETIME in both directions. Conversions out of
// Timestamp are compared with exact floored values up to both int64 ends; conversions into it run
// through tables whose failing rows go to ExpectOutOfRange. That helper reads the top of the error
// stack, so it has to follow the failed call directly, and its caller must have set the output to
// 12345 beforehand.
constexpr int64_t k_Second = 1000000000LL;

// A failure leaves the output alone and pushes a reason that names the conversion.
void ExpectOutOfRange(bool ok, Timestamp out, const char* what)
{
    EXPECT_FALSE(ok);
    EXPECT_EQ(out, 12345);
    const Kestrave::Debug::ErrorEntry* top = Kestrave::Debug::GetErrorStack();
    // Leaves only this helper when it fails; the caller's loop goes on with the next row.
    ASSERT_NE(top, nullptr);
    EXPECT_NE(std::strstr(top->text, what), nullptr) << top->text;
    EXPECT_NE(std::strstr(top->text, "outside the Timestamp range"), nullptr) << top->text;
}

TEST(Time, UnixSecondsFloorAndRange)
{
    EXPECT_EQ(Kestrave::Time::ToUnixSeconds(0), 946684800);
    EXPECT_EQ(Kestrave::Time::ToUnixSeconds(-1), 946684799);
    // This is Unix time -0.5 s, which floors to -1; truncation would give 0.
    EXPECT_EQ(Kestrave::Time::ToUnixSeconds(-946684800LL * k_Second - k_Second / 2), -1);
    EXPECT_EQ(Kestrave::Time::ToUnixSeconds(INT64_MAX), 10170056836LL);
    EXPECT_EQ(Kestrave::Time::ToUnixSeconds(INT64_MIN), -8276687237LL);

    // The range is narrower than what ToUnixSeconds returns: INT64_MIN floors to -8276687237, but
    // that whole second lies 145224192 ns below INT64_MIN and cannot be converted back.
    struct
    {
        int64_t seconds;
        bool ok;
        int64_t expected;
    } const cases[] = {
        {0, true, -946684800LL * k_Second},
        {946684800, true, 0},
        {-1, true, -946684801LL * k_Second},
        {4102444800LL, true, 3155760000LL * k_Second}, // 2100-01-01
        {10170056836LL, true, 9223372036LL * k_Second},
        {10170056837LL, false, 0},
        {-8276687236LL, true, -9223372036LL * k_Second},
        {-8276687237LL, false, 0},
        {INT64_MAX, false, 0},
        {INT64_MIN, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        Timestamp out = 12345;
        bool ok = Kestrave::Time::FromUnixSeconds(c.seconds, &out);
        if (c.ok) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(out, c.expected);
        } else {
            ExpectOutOfRange(ok, out, "FromUnixSeconds");
        }
    }
}

TEST(Time, FileTimeFloorAndRange)
{
    // FILETIME counts units of 100 ns from 1601, and 2000 begins 12591158400 s later.
    EXPECT_EQ(Kestrave::Time::ToFileTime(0), 125911584000000000ULL);
    EXPECT_EQ(Kestrave::Time::ToFileTime(-1), 125911583999999999ULL);
    EXPECT_EQ(Kestrave::Time::ToFileTime(199), 125911584000000001ULL);
    EXPECT_EQ(Kestrave::Time::ToFileTime(INT64_MAX), 218145304368547758ULL);
    EXPECT_EQ(Kestrave::Time::ToFileTime(INT64_MIN), 33677863631452241ULL);

    // The last unit that fits is 92233720368547758 on either side of 2000, giving
    // 9223372036854775800 ns; one more passes the int64 limit. UINT64_MAX would look like -1 if it
    // were read as signed.
    struct
    {
        uint64_t fileTime;
        bool ok;
        int64_t expected;
    } const cases[] = {
        {0, false, 0},
        {33677863631452241ULL, false, 0},
        {33677863631452242ULL, true, -9223372036854775800LL},
        {125911584000000000ULL, true, 0},
        {125911584000000001ULL, true, 100},
        {218145304368547758ULL, true, 9223372036854775800LL},
        {218145304368547759ULL, false, 0},
        {UINT64_MAX, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileTime);
        Timestamp out = 12345;
        bool ok = Kestrave::Time::FromFileTime(c.fileTime, &out);
        if (c.ok) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(out, c.expected);
        } else {
            ExpectOutOfRange(ok, out, "FromFileTime");
        }
    }
}

} // namespace
