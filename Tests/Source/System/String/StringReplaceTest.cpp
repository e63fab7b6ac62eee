// Replace into a bounded buffer: results, return values and the cases where the output fills up.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "System/String/String.h"

namespace {

namespace S = Kestrave::String;

// Even a row that expects src back checks the text in dst, because a call without any replacement
// still copies the source there, cut to size.
struct ReplaceCase
{
    const char* src;
    const char* find;
    const char* replacement;
    // The size includes the terminator. With 5 bytes, "aaa" with "a" replaced by "bb" yields
    // "bbbb" and the third match is lost; with 7 bytes all three fit.
    uint32_t dstSize;
    bool caseSensitive;
    // Underscores and letters count as parts of a word, so "concat" and "cat_x" keep their "cat",
    // while a full stop or a bracket ends a word.
    bool wholeWord;
    const char* expected;
    bool returnsDst; // false: src is returned
};

TEST(String, ReplaceTable)
{
    const ReplaceCase cases[] = {
        {"aaa", "a", "bb", 5, true, false, "bbbb", true},
        {"aaa", "a", "bb", 7, true, false, "bbbbbb", true},
        {"abc", "x", "yy", 8, true, false, "abc", false},
        {"abcdef", "x", "yy", 4, true, false, "abc", false},
        {"a-b-c", "-", nullptr, 8, true, false, "abc", true},
        {"a-b-c", "-", "", 8, true, false, "abc", true},
        {"a-b-c", nullptr, "+", 8, true, false, "a-b-c", false},
        {"a-b-c", "", "+", 8, true, false, "a-b-c", false},
        {"Hello HELLO hello", "hello", "x", 32, false, false, "x x x", true},
        {"Hello HELLO hello", "hello", "x", 32, true, false, "Hello HELLO x", true},
        {"cat concat cat_x cat. (cat)", "cat", "dog", 64, true, true, "dog concat cat_x dog. (dog)",
         true},
        {"Cat concat CAT", "cat", "dog", 64, false, true, "dog concat dog", true},
        {"concat", "cat", "dog", 64, true, true, "concat", false},
        {"%I64d and %I64u", "%I64", "%ll", 64, true, false, "%lld and %llu", true},
        // The output fills up: the replacement is cut to what fits.
        {"ab", "b", "XYZ", 4, true, false, "aXY", true},
        {"ab", "b", "XY", 4, true, false, "aXY", true},
        {"abcb", "b", "XY", 6, true, false, "aXYcX", true},
        // The output fills up exactly at the match: remaining equals the prefix.
        {"abcdX", "X", "YY", 4, true, false, "abc", false},
        {"XabX", "X", "12", 4, true, false, "12a", true},
        {"abcX", "X", "YY", 4, true, false, "abc", false},
        // Remaining is below the prefix.
        {"abcdefX", "X", "YY", 4, true, false, "abc", false},
        // A one-byte destination only ever holds the terminator.
        {"aaa", "a", "b", 1, true, false, "", false},
        {"xyz", "a", "b", 1, true, false, "", false},
    };
    for (const ReplaceCase& c : cases) {
        // Building a std::string from a null pointer is undefined, so null arguments are named in
        // the trace instead.
        SCOPED_TRACE(std::string(c.src) + " / " + (c.find ? c.find : "(null)") + " -> " +
                     (c.replacement ? c.replacement : "(null)") + " in " +
                     std::to_string(c.dstSize));
        // The array is larger than the biggest dstSize in the table, 64, so each row leaves filler
        // behind the limit to inspect.
        char dst[80];
        memset(dst, '#', sizeof(dst));
        const char* result =
            S::Replace(c.src, dst, c.dstSize, c.find, c.replacement, c.caseSensitive, c.wholeWord);
        EXPECT_STREQ(dst, c.expected);
        // This compares addresses, not text: a row that expects src passes only if the caller's
        // own pointer comes back.
        EXPECT_EQ(result, c.returnsDst ? static_cast<const char*>(dst) : c.src);
        for (size_t i = c.dstSize; i < sizeof(dst); ++i)
            ASSERT_EQ(dst[i], '#') << "written past dstSize at " << i;
    }
}

TEST(String, ReplaceWithoutSourceOrDestination)
{
    char dst[8];
    memset(dst, '#', sizeof(dst));
    EXPECT_EQ(S::Replace(nullptr, dst, sizeof(dst), "a", "b", true, false), nullptr);
    const char* src = "aaa";
    EXPECT_EQ(S::Replace(src, nullptr, 8, "a", "b", true, false), src);
    EXPECT_EQ(S::Replace(src, dst, 0, "a", "b", true, false), src);
    // Checked after all three calls, so the call with a null source must also have left the first
    // byte alone.
    EXPECT_EQ(dst[0], '#');
}

TEST(String, ReplaceAllIsCaseSensitiveAndNotWholeWord)
{
    char dst[32];
    const char* src = "catcat Cat";
    EXPECT_EQ(S::ReplaceAll(src, dst, sizeof(dst), "cat", "x"), dst);
    // The search resumes directly behind a match, so the adjacent "catcat" gives two replacements.
    // "Cat" differs in case and stays.
    EXPECT_STREQ(dst, "xx Cat");
    // The same dst is reused on purpose: without a match, the earlier result must be replaced by a
    // full copy of src.
    EXPECT_EQ(S::ReplaceAll(src, dst, sizeof(dst), "dog", "x"), src);
    EXPECT_STREQ(dst, src);
}

} // namespace
