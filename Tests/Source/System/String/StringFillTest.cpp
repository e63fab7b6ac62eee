// Pattern fills and in-place case changes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "System/String/String.h"

namespace {

namespace S = Kestrave::String;

// Rows pass patternSize apart from the text, so one can claim size 0 for "xy" and expect its first
// byte repeated. The expected text must be exactly dstSize characters long, because the whole of
// it is compared.
struct FillCase
{
    size_t dstSize;
    const char* pattern;
    size_t patternSize;
    const char* expected; // the first dstSize bytes
};

TEST(String, FillPatternTable)
{
    const FillCase cases[] = {
        {7, "abc", 3, "abcabca"},
        {2, "abc", 3, "ab"},
        {3, "abc", 3, "abc"},
        {5, "xy", 0, "xxxxx"},
        {4, "\xDE\xAD", 2, "\xDE\xAD\xDE\xAD"},
        {1, "abc", 3, "a"},
        {9, "abcd", 4, "abcdabcda"},
    };
    for (const FillCase& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " x " + std::to_string(c.dstSize));
        char dst[32];
        // The '#' filler has to be in place before the call, since the loop at the end takes a
        // surviving '#' as proof that a byte was not written.
        memset(dst, '#', sizeof(dst));
        S::FillPattern(dst, c.dstSize, c.pattern, c.patternSize);
        EXPECT_EQ(std::string(dst, c.dstSize), std::string(c.expected));
        // No terminator is added and nothing past dstSize is touched.
        for (size_t i = c.dstSize; i < sizeof(dst); ++i)
            ASSERT_EQ(dst[i], '#');
    }
}

TEST(String, FillPatternLargeBufferStaysInPhase)
{
    // 10007 is 7 * 1429 + 4, so the last copy of the pattern is partial and the buffer must end on
    // '3'.
    std::string dst(10007, '#');
    S::FillPattern(dst.data(), dst.size(), "0123456", 7);
    for (size_t i = 0; i < dst.size(); ++i)
        ASSERT_EQ(dst[i], char('0' + i % 7)) << i;
}

TEST(String, FillPatternIgnoresMissingInput)
{
    char dst[4] = {'#', '#', '#', '#'};
    S::FillPattern(dst, 0, "abc", 3);
    S::FillPattern(nullptr, 4, "abc", 3);
    EXPECT_EQ(std::string(dst, 4), "####");
    // A null pattern counts as the empty string: its first byte is the terminator.
    S::FillPattern(dst, 4, nullptr, 3);
    EXPECT_EQ(std::string(dst, 4), std::string(4, '\0'));
}

TEST(String, CaseChangesInPlace)
{
    // A writable array is needed because both calls change the text where it lies. Digits, the
    // underscore and the byte 0xC9 must come through unchanged.
    char text[] = "MiXeD 123 _z\xC9";
    S::ToLower(text);
    EXPECT_STREQ(text, "mixed 123 _z\xC9");
    S::ToUpper(text);
    EXPECT_STREQ(text, "MIXED 123 _Z\xC9");
    S::ToLower(nullptr);
    S::ToUpper(nullptr);
}

} // namespace
