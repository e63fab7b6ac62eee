// Tests of the six-part version record, the operating system's record and text, and the 64-bit
// processor test.
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <cstdio>
#include <string>

#include "Version/PlatformVersion.h"
#include "Version/VersionRecord.h"

namespace {

using Vellicor::VersionRecord;

// Checks how version records are built from text, ordered, printed and filled from the running
// system. ExpectParts compares the parts by index with a list; parts beyond a shorter list go
// unchecked, and the list must not be longer than the record.
void ExpectParts(const VersionRecord& record, std::initializer_list<int32_t> parts)
{
    int i = 0;
    for (int32_t part : parts)
        EXPECT_EQ(record.m_parts[i++], part) << "p" << i - 1;
}

TEST(VersionRecord, FromVersionAndBuildTexts)
{
    ExpectParts(VersionRecord(), {0, 0, 0, 0, 0, 0});
    ExpectParts(VersionRecord(1, 2, 3, 4, 5, 6), {1, 2, 3, 4, 5, 6});
    ExpectParts(VersionRecord("1.2", "345"), {1, 2, 345, 0, 0, 0});
    // The build number goes into the third part after the dotted text, so 99 replaces the 3.
    ExpectParts(VersionRecord("1.2.3.4", "99"), {1, 2, 99, 4, 0, 0});
    ExpectParts(VersionRecord("1.2.3", "x"), {1, 2, 0, 0, 0, 0}); // only two of "%d.%d"
    // One number is too few for the dotted text, which then stores nothing, while the build is
    // still taken.
    ExpectParts(VersionRecord("7", "8"), {0, 0, 8, 0, 0, 0});
    ExpectParts(VersionRecord(nullptr, nullptr), {0, 0, 0, 0, 0, 0});
    // Both texts exceed a 32-bit integer, and the bad first number also discards the valid 1 after
    // it.
    ExpectParts(VersionRecord("99999999999.1", "3000000000"), {0, 0, 0, 0, 0, 0});

    // Starting from ones shows that a refused text changes nothing: "1.2.3" would otherwise have
    // left a 2 in the second part.
    VersionRecord record(1, 1, 1, 1, 1, 1);
    EXPECT_FALSE(record.ParseDotted4("1.2.3"));
    EXPECT_FALSE(record.ParseDotted2("1"));
    EXPECT_FALSE(record.ParseSingle("."));
    ExpectParts(record, {1, 1, 1, 1, 1, 1});
    // Leading space, a sign and trailing text are accepted, and only the parts that the parser
    // covers change.
    EXPECT_TRUE(record.ParseDotted2(" 10.-4rest"));
    EXPECT_TRUE(record.ParseSingle("+12"));
    ExpectParts(record, {10, -4, 12, 1, 1, 1});
}

TEST(VersionRecord, OrderCountsThirdPartLeast)
{
    struct Case
    {
        VersionRecord a, b;
        int expected;
    };
    // Parts count in the order 0, 1, 2, 4, 5, 3. In the first row p5, 0 against 1, decides before
    // p3, 9 against 0, hence -1.
    const Case cases[] = {
        {{1, 2, 3, 9, 0, 0}, {1, 2, 3, 0, 0, 1}, -1}, // p5 before p3
        {{1, 2, 3, 0, 1, 0}, {1, 2, 3, 5, 0, 9}, 1},  // p4 before p5 and p3
        {{1, 2, 3, 1, 0, 0}, {1, 2, 3, 2, 0, 0}, -1}, // p3 last
        {{2, 0, 0, 0, 0, 0}, {1, 9, 9, 9, 9, 9}, 1},   {{1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, 0},
        {{-1, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, -1}, // signed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a.ToDotted4() + " vs " + c.b.ToDotted4());
        EXPECT_EQ(c.a.Compare(c.b), c.expected);
        // Swapping the operands must flip the sign exactly, so results are -1, 0 or 1 and not just
        // negative or positive.
        EXPECT_EQ(c.b.Compare(c.a), -c.expected);
        const int32_t* p = c.b.m_parts;
        EXPECT_EQ(c.a.Compare(p[0], p[1], p[2], p[3], p[4], p[5]), c.expected);
        EXPECT_EQ(c.a < c.b, c.expected < 0);
        EXPECT_EQ(c.a <= c.b, c.expected <= 0);
        EXPECT_EQ(c.a > c.b, c.expected > 0);
        EXPECT_EQ(c.a >= c.b, c.expected >= 0);
    }
    // Only the part at index 2 counts: 5 against 5 passes despite the smaller neighbours, and 4
    // against 5 fails despite the larger ones.
    EXPECT_TRUE(VersionRecord(0, 0, 5, 0, 0, 0).IsThirdAtLeast(VersionRecord(9, 9, 5, 9, 9, 9)));
    EXPECT_FALSE(VersionRecord(9, 9, 4, 9, 9, 9).IsThirdAtLeast(VersionRecord(0, 0, 5, 0, 0, 0)));
}

TEST(VersionRecord, TextForms)
{
    const VersionRecord record(10, 13, 6, -2, 7, 8);
    EXPECT_EQ(record.ToDotted4(), "10.13.6.-2");
    EXPECT_EQ(record.ToDotted2(), "10.13");
    EXPECT_EQ(record.ToSingle(), "6");
}

TEST(OSVersionRecord, RunningSystemAndText)
{
    struct utsname names;
    ASSERT_EQ(uname(&names), 0);
    // sscanf leaves unmatched numbers alone, so a release such as "6.8-rc1" is expected as 6, 8,
    // 0.
    int major = 0, minor = 0, patch = 0;
    std::sscanf(names.release, "%d.%d.%d", &major, &minor, &patch);

    const Vellicor::OSVersionRecord system;
    EXPECT_EQ(system.m_kind, 4);
    ExpectParts(system.m_version, {major, minor, patch, 0, 0, 0});
    EXPECT_EQ(Vellicor::GetOSVersionString(), "Linux " + std::to_string(major) + "." +
                                                  std::to_string(minor) + "." +
                                                  std::to_string(patch));

    const Vellicor::OSVersionRecord copy(7, VersionRecord(1, 2, 3, 4, 5, 6));
    EXPECT_EQ(copy.m_kind, 7);
    ExpectParts(copy.m_version, {1, 2, 3, 4, 5, 6});
}

TEST(OSVersionRecord, ProcessorIs64Bit)
{
    // A 64-bit build runs only on a 64-bit processor.
    if (sizeof(void*) == 8) {
        // A 32-bit build may run on a 64-bit processor too, so there nothing is checked.
        EXPECT_TRUE(Vellicor::IsProcessor64Bit());
    }
}

} // namespace
