// Substring and character searches: limits, empty needles, null input and whole words.
#include <gtest/gtest.h>

#include <string>

#include "System/String/String.h"

namespace {

namespace S = Kestrave::String;

// A real offset is never negative, so -1 cannot be confused with a match at the start.
constexpr long kNotFound = -1;

// Turns a result pointer into an index that the tables can state. The pointer must lie in the same
// string as base, or the subtraction has no meaning; null becomes kNotFound.
long Offset(const char* found, const char* base)
{
    return found ? static_cast<long>(found - base) : kNotFound;
}

// One row drives four searches over the same input, so forward and backward results, with and
// without case, can be compared side by side.
struct FindCase
{
    const char* haystack;
    const char* needle;
    // The whole match must lie within the limit, not just its start. In "abcabc" the second "bc"
    // covers bytes 4 and 5, so a limit of 5 leaves the last match at 1 and a limit of 6 moves it
    // to 4.
    size_t limit;
    long find;
    long findNoCase;
    // Backward searches consider overlapping matches, so "aa" in "aaa" is found at 1. An empty
    // needle matches at the end of the searched range: at 3 in "abc", or at 2 when the limit is 2.
    long findLast;
    long findLastNoCase;
};

TEST(String, FindTable)
{
    const FindCase cases[] = {
        {"abab", "ab", 4, 0, 0, 2, 2},
        {"abab", "ab", 3, 0, 0, 0, 0},
        {"abab", "ab", 1, kNotFound, kNotFound, kNotFound, kNotFound},
        {"abab", "ab", 100, 0, 0, 2, 2},
        {"xxAbab", "ab", 100, 4, 2, 4, 4},
        {"xxABAB", "ab", 100, kNotFound, 2, kNotFound, 4},
        {"abc", "", 100, 0, 0, 3, 3},
        {"abc", "", 2, 0, 0, 2, 2},
        {"abc", "", 0, 0, 0, 0, 0},
        {"", "a", 100, kNotFound, kNotFound, kNotFound, kNotFound},
        {"ab", "abc", 100, kNotFound, kNotFound, kNotFound, kNotFound},
        {"aaa", "aa", 100, 0, 0, 1, 1},
        {"abcabc", "bc", 5, 1, 1, 1, 1},
        {"abcabc", "bc", 6, 1, 1, 4, 4},
    };
    for (const FindCase& c : cases) {
        SCOPED_TRACE(std::string(c.haystack) + " / " + c.needle + " n=" + std::to_string(c.limit));
        EXPECT_EQ(Offset(S::Find(c.haystack, c.needle, c.limit), c.haystack), c.find);
        EXPECT_EQ(Offset(S::FindNoCase(c.haystack, c.needle, c.limit), c.haystack), c.findNoCase);
        EXPECT_EQ(Offset(S::FindLast(c.haystack, c.needle, c.limit), c.haystack), c.findLast);
        EXPECT_EQ(Offset(S::FindLastNoCase(c.haystack, c.needle, c.limit), c.haystack),
                  c.findLastNoCase);
    }
}

TEST(String, SearchesWithNullGiveNull)
{
    EXPECT_EQ(S::Find(nullptr, "a", 10), nullptr);
    EXPECT_EQ(S::Find("a", nullptr, 10), nullptr);
    // Null takes precedence over the rule that an empty needle matches at the start.
    EXPECT_EQ(S::FindNoCase(nullptr, "", 10), nullptr);
    EXPECT_EQ(S::FindLast(nullptr, "a", 10), nullptr);
    EXPECT_EQ(S::FindLastNoCase("a", nullptr, 10), nullptr);
    EXPECT_EQ(S::FindLastChar(nullptr, 'a', 10), nullptr);
    EXPECT_EQ(S::FindCharNoCase(nullptr, 'a', 10), nullptr);
    EXPECT_EQ(S::FindLastCharNoCase(nullptr, 'a', 10), nullptr);
    EXPECT_EQ(S::FindFirstOf(nullptr, "a", 10), nullptr);
    EXPECT_EQ(S::FindFirstOf("a", nullptr, 10), nullptr);
    EXPECT_EQ(S::SkipChars(nullptr, "a", 10), nullptr);
    EXPECT_EQ(S::FindWholeWord(nullptr, "a", 10), nullptr);
    EXPECT_EQ(S::FindWholeWordNoCase("a", nullptr, 10), nullptr);
}

TEST(String, SearchesStopAtTheTerminator)
{
    // The needle behind the terminator lies within the limit but must not be found.
    const char text[] = "ab\0cd";
    EXPECT_EQ(S::Find(text, "cd", sizeof(text)), nullptr);
    EXPECT_EQ(S::FindLast(text, "cd", sizeof(text)), nullptr);
    EXPECT_EQ(S::FindLastChar(text, 'c', sizeof(text)), nullptr);
    EXPECT_EQ(S::FindCharNoCase(text, 'C', sizeof(text)), nullptr);
    EXPECT_EQ(S::FindFirstOf(text, "dc", int32_t(sizeof(text))), nullptr);
    // The run ends on the terminator at index 2, and that position is returned rather than null.
    EXPECT_EQ(S::SkipChars(text, "ab", int32_t(sizeof(text))), text + 2);
}

TEST(String, CharacterSearches)
{
    const char* s = "a/b\\C/d";
    EXPECT_EQ(Offset(S::FindLastChar(s, '/', 100), s), 5);
    // A limit of 5 covers indices 0 to 4. The slash at 5 falls outside, so the one at 1 is the
    // last.
    EXPECT_EQ(Offset(S::FindLastChar(s, '/', 5), s), 1);
    EXPECT_EQ(Offset(S::FindLastChar(s, 'x', 100), s), kNotFound);
    // Unlike strrchr, the search does not treat the terminator as a character that can be found.
    EXPECT_EQ(S::FindLastChar(s, '\0', 100), nullptr);
    EXPECT_EQ(Offset(S::FindCharNoCase(s, 'c', 100), s), 4);
    EXPECT_EQ(Offset(S::FindCharNoCase(s, 'B', 100), s), 2);
    EXPECT_EQ(Offset(S::FindCharNoCase(s, 'c', 4), s), kNotFound);
    EXPECT_EQ(S::FindCharNoCase(s, '\0', 100), nullptr);
    const char* mixed = "aAbAc";
    EXPECT_EQ(Offset(S::FindLastCharNoCase(mixed, 'a', 100), mixed), 3);
    EXPECT_EQ(Offset(S::FindLastCharNoCase(mixed, 'A', 3), mixed), 1);
    EXPECT_EQ(S::FindLastCharNoCase(s, '\0', 100), nullptr);
}

TEST(String, FindFirstOfAndSkipChars)
{
    const char* s = "  \tkey = value";
    EXPECT_EQ(Offset(S::FindFirstOf(s, "=:", 100), s), 7);
    // The '=' stands at index 7, and a limit of 7 ends at index 6.
    EXPECT_EQ(Offset(S::FindFirstOf(s, "=:", 7), s), kNotFound);
    EXPECT_EQ(S::FindFirstOf(s, "", 100), nullptr);
    EXPECT_EQ(S::FindFirstOf(s, "=", 0), nullptr);
    // The limit is signed here, and a negative one searches nothing, just like 0.
    EXPECT_EQ(S::FindFirstOf(s, "=", -5), nullptr);

    EXPECT_EQ(Offset(S::SkipChars(s, " \t", 100), s), 3);
    EXPECT_EQ(Offset(S::SkipChars(s, " \t", 2), s), 2);
    EXPECT_EQ(S::SkipChars(s, "", 100), s);
    // A null set skips nothing and returns the start, whereas FindFirstOf answers a null set with
    // null.
    EXPECT_EQ(S::SkipChars(s, nullptr, 100), s);
    EXPECT_EQ(S::SkipChars(s, " ", 0), s);
    const char* empty = "";
    EXPECT_EQ(S::SkipChars(empty, " ", 10), empty);
    // When every byte belongs to the set, the result is the end of the skipped run.
    const char* blank = "   ";
    EXPECT_EQ(S::SkipChars(blank, " ", 100), blank + 3);
}

// The two expected offsets differ when an earlier match has another case: "CAT cat" gives 4 with
// case and 0 without.
struct WordCase
{
    const char* haystack;
    const char* word;
    // The match at 7 in "concat cat" needs bytes 7 to 9, so a limit of 10 finds it and 9 does not.
    size_t limit;
    // A rejected candidate must not end the search. In "catcat cat" the one at 0 is followed by a
    // letter and the one at 3 is preceded by one, so the answer is 7. Digits and underscores also
    // count as word characters.
    long expected;
    long expectedNoCase;
};

TEST(String, WholeWordTable)
{
    const WordCase cases[] = {
        {"cat", "cat", 100, 0, 0},
        {"concat cat", "cat", 100, 7, 7},
        {"cat_x cat", "cat", 100, 6, 6},
        {"cats cat", "cat", 100, 5, 5},
        {"xcat", "cat", 100, kNotFound, kNotFound},
        {"cat1", "cat", 100, kNotFound, kNotFound},
        {"(cat)", "cat", 100, 1, 1},
        {"a.cat", "cat", 100, 2, 2},
        {"CAT cat", "cat", 100, 4, 0},
        {"concat cat", "cat", 9, kNotFound, kNotFound},
        {"concat cat", "cat", 10, 7, 7},
        {"catcat cat", "cat", 100, 7, 7},
        {"concatcat", "cat", 100, kNotFound, kNotFound},
    };
    for (const WordCase& c : cases) {
        SCOPED_TRACE(std::string(c.haystack) + " / " + c.word + " n=" + std::to_string(c.limit));
        EXPECT_EQ(Offset(S::FindWholeWord(c.haystack, c.word, c.limit), c.haystack), c.expected);
        EXPECT_EQ(Offset(S::FindWholeWordNoCase(c.haystack, c.word, c.limit), c.haystack),
                  c.expectedNoCase);
    }
}

} // namespace
