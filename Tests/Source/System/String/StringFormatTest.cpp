// Formatting: the "I64" modifier with what stands around it, bounds and terminators, and formats
// longer than the scratch array, rewritten or not.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "System/String/String.h"

namespace {

namespace S = Kestrave::String;

int CallVFormat(char* buffer, uint32_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = S::VFormat(buffer, size, format, args);
    va_end(args);
    return result;
}

TEST(String, FormatReadsI64AsSixtyFourBit)
{
    char buffer[128];
    EXPECT_EQ(S::Format(buffer, "%I64d", INT64_MIN), 20);
    EXPECT_STREQ(buffer, "-9223372036854775808");
    EXPECT_EQ(S::Format(buffer, "%I64d", INT64_MAX), 19);
    EXPECT_STREQ(buffer, "9223372036854775807");
    S::Format(buffer, "%I64u|%I64x|%I64X", UINT64_MAX, uint64_t(0xDEADBEEFCAFEull),
              uint64_t(0xABCull));
    EXPECT_STREQ(buffer, "18446744073709551615|deadbeefcafe|ABC");
    // Mixed with ordinary conversions, and several times in one format.
    S::Format(buffer, "[%s] %d %I64d %5.2f %I64d", "tag", -7, int64_t(1) << 40, 2.5, INT64_MIN);
    EXPECT_STREQ(buffer, "[tag] -7 1099511627776  2.50 -9223372036854775808");
    EXPECT_EQ(CallVFormat(buffer, sizeof(buffer), "%I64d/%I64d", INT64_MAX, int64_t(-1)), 22);
    EXPECT_STREQ(buffer, "9223372036854775807/-1");
}

TEST(String, FormatCutsAndReportsFullLength)
{
    char buffer[16];
    memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(S::Format(buffer, 8, "%s-%d", "abcdef", 12345), 12);
    EXPECT_STREQ(buffer, "abcdef-");
    EXPECT_EQ(buffer[8], '#');

    memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(S::Format(buffer, 1, "%d", 42), 2);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], '#');

    char small[24];
    EXPECT_EQ(S::Format(small, "%I64d%I64d", INT64_MIN, INT64_MIN), 40);
    EXPECT_EQ(strlen(small), 23u);
    EXPECT_EQ(std::string(small), std::string("-9223372036854775808-92"));
}

TEST(String, FormatWithoutDestinationWritesNothing)
{
    char buffer[8];
    for (int32_t size : {0, -1, -1024, INT32_MIN}) {
        SCOPED_TRACE(size);
        memset(buffer, '#', sizeof(buffer));
        EXPECT_EQ(S::Format(buffer, size, "%d", 12345), 0);
        for (char c : buffer)
            EXPECT_EQ(c, '#');
    }
    EXPECT_EQ(S::Format(nullptr, 8, "%d", 1), 0);
    EXPECT_EQ(CallVFormat(nullptr, 8, "%d", 1), 0);
    memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(CallVFormat(buffer, 0, "%d", 1), 0);
    EXPECT_EQ(buffer[0], '#');
}

TEST(String, FormatWithNullFormatGivesEmptyString)
{
    char buffer[8];
    memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(S::Format(buffer, int32_t(sizeof(buffer)), nullptr), 0);
    EXPECT_STREQ(buffer, "");
    memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(CallVFormat(buffer, sizeof(buffer), nullptr), 0);
    EXPECT_STREQ(buffer, "");
}

TEST(String, FormatLeavesPercentSignsAndLookalikesAlone)
{
    char buffer[64];
    S::Format(buffer, "100%% I64 %%d");
    EXPECT_STREQ(buffer, "100% I64 %d");
    S::Format(buffer, "I64d %s %I64d", "x", int64_t(3));
    EXPECT_STREQ(buffer, "I64d x 3");
    S::Format(buffer, "%lld %llu", -5LL, 6ULL);
    EXPECT_STREQ(buffer, "-5 6");
}

// Flags, width and precision before "I64" stay, and only the modifier becomes "ll": the result is
// snprintf's for the same conversion, and the arguments after it are read where they lie (a
// misread one would make the "%s" that follows read an integer as a pointer).
TEST(String, FormatKeepsTheConversionAroundI64)
{
    const struct
    {
        const char* ours;
        const char* standard;
        int64_t value;
    } cases[] = {
        {"%5I64d", "%5lld", 42},
        {"%5I64d", "%5lld", INT64_MIN},
        {"%-8I64u", "%-8llu", 7},
        {"%016I64x", "%016llx", 0xdeadbeef},
        {"%#I64X", "%#llX", 0xabc},
        {"%+I64d", "%+lld", 5},
        {"% I64d", "% lld", 5},
        {"%.3I64d", "%.3lld", 7},
        {"%12.5I64d", "%12.5lld", -42},
        {"%-+#012.4I64o", "%-+#012.4llo", 8},
        {"%'I64d", "%'lld", 1234567},
        {"%I64i", "%lli", -1},
        {"%%I64d %I64d", "%%I64d %lld", 3},
        {"%5%%I64d", "%5%%lld", 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ours);
        const std::string ours = std::string(c.ours) + "|%s";
        const std::string standard = std::string(c.standard) + "|%s";
        char expected[128];
        const int length = snprintf(expected, sizeof expected, standard.c_str(), c.value, "tail");
        char buffer[128];
        EXPECT_EQ(S::Format(buffer, ours.c_str(), c.value, "tail"), length);
        EXPECT_STREQ(buffer, expected);
    }

    // Width and precision taken from the arguments, and numbered arguments.
    const struct
    {
        const char* ours;
        const char* standard;
    } starred[] = {
        {"%*I64d|%s", "%*lld|%s"},
        {"%.*I64d|%s", "%.*lld|%s"},
        {"%-*I64x|%s", "%-*llx|%s"},
    };
    for (const auto& c : starred) {
        SCOPED_TRACE(c.ours);
        char expected[128];
        const int length = snprintf(expected, sizeof expected, c.standard, 9, int64_t(-300), "t");
        char buffer[128];
        EXPECT_EQ(S::Format(buffer, c.ours, 9, int64_t(-300), "t"), length);
        EXPECT_STREQ(buffer, expected);
    }
    char buffer[64];
    S::Format(buffer, "%2$s=%1$6I64d", int64_t(77), "n");
    EXPECT_STREQ(buffer, "n=    77");
}

// Formats longer than the 2048-byte scratch array reach vsnprintf whole, whether they needed the
// "%I64" rewrite or not. The rewritten lengths straddle the scratch size: the first format fills
// it exactly at a padding of 2037, the last at 2039.
TEST(String, LongFormatsAreNeverCut)
{
    for (size_t padding : {2000u, 2036u, 2037u, 2038u, 2039u, 2040u, 2047u, 2048u, 5000u}) {
        SCOPED_TRACE(padding);
        const std::string pad(padding, 'p');
        std::vector<char> buffer(padding + 256);
        const uint32_t size = static_cast<uint32_t>(buffer.size());

        std::string rewritten = pad + "%I64d|%I64u<";
        std::string expected = pad + "-9223372036854775808|18446744073709551615<";
        int n = CallVFormat(buffer.data(), size, rewritten.c_str(), INT64_MIN, UINT64_MAX);
        EXPECT_EQ(n, int(expected.size()));
        EXPECT_EQ(std::string(buffer.data()), expected);

        std::string plain = pad + "%lld|%s<";
        expected = pad + "9223372036854775807|tail<";
        n = CallVFormat(buffer.data(), size, plain.c_str(), INT64_MAX, "tail");
        EXPECT_EQ(n, int(expected.size()));
        EXPECT_EQ(std::string(buffer.data()), expected);

        // The rewrite far behind the scratch array's end still applies.
        std::string late = "%I64d" + pad + "%I64d";
        expected = "-1" + pad + "9223372036854775807";
        n = CallVFormat(buffer.data(), size, late.c_str(), int64_t(-1), INT64_MAX);
        EXPECT_EQ(n, int(expected.size()));
        EXPECT_EQ(std::string(buffer.data()), expected);
    }
}

TEST(String, FixedArrayFormatUsesTheArraySize)
{
    char b40[40];
    char b32[32];
    char b24[24];
    const char* text = "0123456789012345678901234567890123456789ABC";
    EXPECT_EQ(S::Format(b40, "%s", text), 43);
    EXPECT_EQ(strlen(b40), 39u);
    EXPECT_EQ(S::Format(b32, "%s", text), 43);
    EXPECT_EQ(strlen(b32), 31u);
    EXPECT_EQ(S::Format(b24, "%s", text), 43);
    EXPECT_EQ(strlen(b24), 23u);
}

} // namespace
