// Three-way and boolean comparisons, with their rules for null and the case tie-break.
#include <gtest/gtest.h>

#include <string>

#include "System/String/String.h"

namespace {

namespace S = Kestrave::String;

// Makes null printable for the traces, since a std::string cannot be built from a null pointer.
const char* Show(const char* s)
{
    return s ? s : "(null)";
}

// The expected results are compared exactly, so the functions must return -1, 0 or 1 and not just
// a value of the right sign.
struct ThreeWayCase
{
    const char* a;
    const char* b;
    int compare;
    int compareNoCase;
};

TEST(String, CompareTable)
{
    // Bytes count as unsigned: "\xE9" sorts after "e", which signed characters would reverse. "a"
    // against "B" gives 1 by byte value but -1 once case is ignored.
    const ThreeWayCase cases[] = {
        {nullptr, nullptr, 0, 0}, {nullptr, "", -1, -1}, {"", nullptr, 1, 1},
        {"", "", 0, 0},           {"abc", "abc", 0, 0},  {"abc", "abd", -1, -1},
        {"abd", "abc", 1, 1},     {"abc", "ABC", 1, 0},  {"ab", "abc", -1, -1},
        {"abc", "ab", 1, 1},      {"a", "B", 1, -1},     {"\xE9", "e", 1, 1},
    };
    for (const ThreeWayCase& c : cases) {
        SCOPED_TRACE(std::string(Show(c.a)) + " vs " + Show(c.b));
        EXPECT_EQ(S::Compare(c.a, c.b), c.compare);
        EXPECT_EQ(S::CompareNoCase(c.a, c.b), c.compareNoCase);
        // Derived from the compare column, except that null equals nothing: two nulls compare as 0
        // and are still not equal.
        EXPECT_EQ(S::Equal(c.a, c.b), c.a && c.b && c.compare == 0);
        EXPECT_EQ(S::EqualNoCase(c.a, c.b), c.a && c.b && c.compareNoCase == 0);
    }
    const char* same = "text";
    EXPECT_EQ(S::Compare(same, same), 0);
    EXPECT_TRUE(S::Equal(same, same));
    EXPECT_FALSE(S::Equal(nullptr, nullptr));
    EXPECT_FALSE(S::EqualNoCase(nullptr, nullptr));
}

struct BoundedCase
{
    const char* a;
    const char* b;
    size_t n;
    int compareN;
    // Unlike compareNoCase, a difference in case alone is not 0 here. Lowercase then sorts first,
    // so "abc" against "ABC" gives -1, the reverse of compareN. A differing letter outranks case:
    // "Abc" against "aBD" is -1 because c precedes d.
    int compareNoCaseN;
};

TEST(String, BoundedCompareTable)
{
    const BoundedCase cases[] = {
        {"abc", "ABC", 3, 1, -1},
        {"ABC", "abc", 3, -1, 1},
        {"abc", "abd", 2, 0, 0},
        {"abc", "abd", 3, -1, -1},
        {"abc", "abd", 0, 0, 0},
        {"aBc", "AbC", 3, 1, -1},
        {"Abc", "aBD", 3, -1, -1},
        {"ABc", "abC", 2, -1, 1},
        {"ab", "abc", 10, -1, -1},
        {"abc", "ab", 10, 1, 1},
        {"abc", "abc", 100, 0, 0},
        {nullptr, "a", 1, -1, -1},
        {"a", nullptr, 1, 1, 1},
        {nullptr, nullptr, 1, 0, 0},
        // The first case difference decides, even when a later one points the other way.
        {"aB", "Ab", 2, 1, -1},
    };
    for (const BoundedCase& c : cases) {
        SCOPED_TRACE(std::string(Show(c.a)) + " vs " + Show(c.b) + " n=" + std::to_string(c.n));
        EXPECT_EQ(S::CompareN(c.a, c.b, c.n), c.compareN);
        EXPECT_EQ(S::CompareNoCaseN(c.a, c.b, c.n), c.compareNoCaseN);
    }
}

TEST(String, CompareNoCaseNStopsAtTheTerminators)
{
    // Bytes behind the terminators must not take part.
    const char a[] = {'x', '\0', 'A'};
    // The limit of 3 reaches past both terminators, where 'A' and 'b' differ, so reading on would
    // give a nonzero result.
    const char b[] = {'x', '\0', 'b'};
    EXPECT_EQ(S::CompareNoCaseN(a, b, 3), 0);
    EXPECT_EQ(S::CompareN(a, b, 3), 0);
}

} // namespace
