// Name hashes: folding of case and separators, bytes from 0x80 up, the HET hash's own rules and
// the empty name.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Packages/Tesral/Format/FormatConstants.h"
#include "Packages/Tesral/Format/NameHash.h"
#include "Support/AssertRecorder.h"

namespace {

using namespace Kestrave::Tesral;

// Each pair differs only in letter case or in the kind of slash, so the four hash types, the
// 64-bit pair and the HET hash must each give both spellings one value.
TEST(NameHash, CaseAndSeparatorsChangeNoHash)
{
    const struct
    {
        const char* a;
        const char* b;
    } pairs[] = {
        {"(listfile)", "(LISTFILE)"},
        {"Data\\Maps\\Region.BIN", "data/maps/region.bin"},
        {"a/B\\c", "A\\b/C"},
        {"Zz09_-.~", "zZ09_-.~"},
    };
    for (const auto& p : pairs) {
        SCOPED_TRACE(p.a);
        for (uint32_t type = 0; type < 4; ++type)
            EXPECT_EQ(HashString(p.a, type), HashString(p.b, type)) << type;
        EXPECT_EQ(HashFileNamePair(p.a), HashFileNamePair(p.b));
        EXPECT_EQ(HashFileNameHET(p.a), HashFileNameHET(p.b));
    }
    // Characters next to the letters and the separators are not folded.
    EXPECT_NE(HashString("a@", 1), HashString("a`", 1));
    // '[' is 0x5B and '{' is 0x7B, one bit (0x20) apart just as 'A' and 'a' are. A fold that flips
    // that bit without checking the letter range would merge them.
    EXPECT_NE(HashString("a[", 1), HashString("a{", 1));
    EXPECT_NE(HashFileNameHET("a@"), HashFileNameHET("a`"));
    // The backslash (0x5C) is folded with '/', but never by the case bit, which would turn it into
    // '|' (0x7C).
    EXPECT_NE(HashString("a\\", 1), HashString("a|", 1));
}

TEST(NameHash, BytesFromHexEightyUpHashAsTheyAre)
{
    // Read through unsigned char: a signed index would leave the fold table (ASan reports it),
    // and a locale-aware fold would make these pairs equal.
    const char* pairs[][2] = {{"\xE9t\xE9", "\xC9T\xC9"}, {"\xFF", "\xDF"}, {"\x80", "\xA0"}};
    // Collects the type 1 hash of each single byte, so two bytes that were folded together would
    // leave the set short.
    std::set<uint32_t> seen;
    // The two names of a pair differ by 0x20 in their high bytes. The letter t folds, so any
    // difference in the first pair comes from 0xE9 against 0xC9.
    for (const auto& p : pairs) {
        for (uint32_t type = 0; type < 4; ++type)
            EXPECT_NE(HashString(p[0], type), HashString(p[1], type)) << p[0] << " " << type;
        EXPECT_NE(HashFileNameHET(p[0]), HashFileNameHET(p[1]));
    }
    // The counter is an int because an 8-bit one would wrap from 0xFF to 0 and the loop would
    // never end.
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        const char name[2] = {char(byte), 0};
        seen.insert(HashString(name, 1));
    }
    EXPECT_EQ(128u, seen.size());
}

TEST(NameHash, TypesUseTheirOwnRowsAndThePairJoinsTypesOneAndTwo)
{
    for (const char* name : {"a", "units\\human\\footman.mdx", "(attributes)"}) {
        std::set<uint32_t> values;
        for (uint32_t type = 0; type < 4; ++type)
            values.insert(HashString(name, type));
        EXPECT_EQ(4u, values.size()) << name;
        // Type 2 fills the upper 32 bits and type 1 the lower. The cast comes before the shift,
        // which would otherwise lose the value.
        EXPECT_EQ(uint64_t(HashString(name, 2)) << 32 | HashString(name, 1),
                  HashFileNamePair(name));
        EXPECT_NE(HashFileNamePair(name), HashFileNameHET(name)) << name;
    }
}

TEST(NameHash, HETHashReadsAtMost259Bytes)
{
    const std::string base258(258, 'q');
    // The differing character is byte 259, the last one that still counts.
    EXPECT_NE(HashFileNameHET((base258 + "X").c_str()), HashFileNameHET((base258 + "Y").c_str()));
    const std::string base259(259, 'q');
    // Here the first 259 bytes agree and only bytes from 260 on differ, so the hash can't change.
    EXPECT_EQ(HashFileNameHET(base259.c_str()), HashFileNameHET((base259 + "XYZ").c_str()));
    EXPECT_EQ(HashFileNameHET(base259.c_str()), HashFileNameHET((base259 + "Y").c_str()));
    // The classic hash reads the whole name.
    EXPECT_NE(HashString(base259.c_str(), 1), HashString((base259 + "Y").c_str(), 1));
}

TEST(NameHash, EmptyAndNullNamesGiveTheStartValue)
{
    for (uint32_t type = 0; type < 4; ++type) {
        EXPECT_EQ(Format::kNameHashStart, HashString("", type));
        EXPECT_EQ(Format::kNameHashStart, HashString(nullptr, type));
    }
    EXPECT_EQ(HashFileNameHET(""), HashFileNameHET(nullptr));
    EXPECT_NE(HashFileNameHET(""), HashFileNameHET("a"));
}

TEST(NameHash, UnknownTypeIsAnAssertion)
{
    TestSupport::AssertRecorder recorder;
    // Types run from 0 to 3, so 4 is the first value out of range. The call reports the assertion
    // and still returns, with 0.
    EXPECT_EQ(0u, HashString("name", 4));
    EXPECT_TRUE(recorder.Saw("type < 4"));
}

} // namespace
