// The HET: build, save, parse and lookup over seeded random block sets, the slot count and index
// width of small tables, duplicate names, and one crafted buffer per refusal.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Packages/Tesral/Format/ByteOrder.h"
#include "Packages/Tesral/Format/HetBet.h"
#include "Packages/Tesral/Format/NameHash.h"
#include "Support/TableFixtures.h"

namespace {

using namespace System_SFile;
using TesralTest::Put;
using TesralTest::Refusal;
using TesralTest::Shape;

// Builds a HET together with its BET, saves and parses both, and looks names up through the pair.
// A lookup needs the two tables: the HET supplies slot bytes and block indices, the BET the
// remaining hash bits that confirm a candidate. The parameterized test checks stored, case-folded
// and absent names over generated sets. The plain tests work out small layouts by hand, make
// builds fail, damage saved bytes, and pair a HET with a BET that is too small for it.
class HetTable : public testing::TestWithParam<Shape>
{};

TEST_P(HetTable, SavedTableParsesBackAndFindsEveryNameAndNoAbsentOne)
{
    const Shape& param = GetParam();
    const auto set = TesralTest::MakeBlockSet(param.shape, param.seed);
    const auto tables = TesralTest::BuildTables(set, param.shape.archiveFlags);
    ASSERT_TRUE(tables.built);

    HashEntryTable het;
    BlockEntryTable bet;
    ASSERT_TRUE(ParseHashEntryTable(tables.hetBytes.data(), tables.hetBytes.size(), &het));
    ASSERT_TRUE(ParseBlockEntryTable(tables.betBytes.data(), tables.betBytes.size(),
                                     param.shape.archiveFlags, &bet));
    EXPECT_EQ(het.m_numEntries, param.shape.count);
    // Slots are filled to about three quarters, with the division rounding down: 257 blocks give
    // 25700 / 75 = 342 slots.
    EXPECT_EQ(het.m_tableSize, param.shape.count * 100 / 75);
    EXPECT_EQ(het.m_hashBits, 64u);
    EXPECT_EQ(het.m_slotBytes, tables.het.m_slotBytes);
    // Equal sizes have to be asserted first, because memcmp reads that many bytes from both
    // arrays.
    ASSERT_EQ(het.m_indices.GetNumOfBytes(), tables.het.m_indices.GetNumOfBytes());
    EXPECT_EQ(0, std::memcmp(het.m_indices.Data(), tables.het.m_indices.Data(),
                             het.m_indices.GetNumOfBytes()));
    // The slot byte and these 56 bits together account for the 64 hash bits.
    EXPECT_EQ(bet.m_hashCheckLayout.fields[0].length, 56u);

    for (uint32_t i = 0; i < param.shape.count; ++i)
        ASSERT_EQ(FindHashEntry(het, bet, set.names[i].c_str()), int64_t(i)) << set.names[i];
    // Names differ from the stored ones in case and separator only: the hash folds both.
    std::string folded = set.names[0];
    // Turns a name such as a\b.txt into A/B.TXT. The cast matters because toupper is undefined for
    // negative char values.
    for (char& c : folded)
        c = c == '\\' ? '/' : char(toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(FindHashEntry(het, bet, folded.c_str()), 0);
    // A slot keeps one byte of the hash, so an absent name can match it by chance; the hash check
    // in the BET then has to turn it down.
    for (const std::string& name : TesralTest::AbsentNames(10000))
        ASSERT_EQ(FindHashEntry(het, bet, name.c_str()), -1) << name;
}

// Sets of one and two blocks get one and two slots, so those tables are full and a search for an
// absent name must end without meeting a free slot. From three blocks on there are free slots.
INSTANTIATE_TEST_SUITE_P(
    RandomSets, HetTable,
    testing::Values(Shape{{1, 1, 0, 0}, 1}, Shape{{2, 1, 1000, 0}, 2},
                    Shape{{3, 2, uint64_t(1) << 40, SFILE_ARCHIVE_CRC_ARRAY}, 3},
                    Shape{{4, 3, 1 << 20, SFILE_ARCHIVE_CHECK_MD5_VALUES}, 4},
                    Shape{{257, 4, uint64_t(1) << 33, SFILE_ARCHIVE_MD5_ARRAY}, 5},
                    Shape{{5000, 5, uint64_t(1) << 40, 0x13C0}, 6}),
    TesralTest::ShapeName);

// One expected row. The index width is that of the count itself, not of the last index: 3 is
// binary 11 and takes 2 bits, 4 is 100 and takes 3.
struct SmallTable
{
    uint32_t count;
    uint32_t slots;
    uint32_t indexBits;
};

TEST(HetTable, SlotCountAndIndexWidthFollowTheBlockCount)
{
    for (const SmallTable& row :
         {SmallTable{3, 4, 2}, SmallTable{4, 5, 3}, SmallTable{1, 1, 1}, SmallTable{8, 10, 4}}) {
        const auto set = TesralTest::MakeBlockSet({row.count, 1, 100, 0}, row.count);
        const auto tables = TesralTest::BuildTables(set, 0);
        ASSERT_TRUE(tables.built) << row.count;
        EXPECT_EQ(tables.het.m_tableSize, row.slots) << row.count;
        EXPECT_EQ(tables.het.m_layout.fields[0].length, row.indexBits) << row.count;
        // A 32-byte header, one byte per slot, then the packed indices rounded up to whole bytes.
        // Four blocks: 5 slots of 3 bits are 15 bits, so 2 bytes, and 32 + 5 + 2 = 39.
        EXPECT_EQ(tables.hetBytes.size(), 32 + row.slots + (row.slots * row.indexBits + 7) / 8);
        // Free slots keep all ones, which no block index reaches.
        for (uint32_t slot = 0; slot < row.slots; ++slot) {
            // A slot byte of 0 marks a free slot. With 3 blocks its index reads 3, while the last
            // block is 2.
            if (tables.het.m_slotBytes[slot] == 0) {
                EXPECT_EQ(GetSlotIndex(tables.het, slot), (1u << row.indexBits) - 1);
            }
        }
    }
}

TEST(HetTable, DuplicateNameAndEmptyTableFailTheBuild)
{
    BlockEntry blocks[2] = {};
    BlockEntryTable bet;
    HashEntryTable het;
    ASSERT_TRUE(BuildBlockEntryTable(blocks, 2, 0, &bet));
    // The hash ignores case, so both spellings are one name.
    const char* twice[] = {"same.txt", "SAME.TXT"};
    EXPECT_FALSE(BuildHashEntryTable(twice, 2, &het, &bet));

    BlockEntryTable none;
    // A BET of no blocks can be built, so the failure that follows comes from the HET.
    ASSERT_TRUE(BuildBlockEntryTable(blocks, 0, 0, &none));
    EXPECT_FALSE(BuildHashEntryTable(0, &het, &none));
    // The BET must describe as many blocks as the HET indexes.
    EXPECT_FALSE(BuildHashEntryTable(3, &het, &bet));
}

TEST(HetTable, CraftedBuffersAreRefused)
{
    // Ten blocks give 1000 / 75 = 13 slots, which is why a count of 14 is off by one below.
    const auto set = TesralTest::MakeBlockSet({10, 1, 100, 0}, 7);
    const auto tables = TesralTest::BuildTables(set, 0);
    ASSERT_TRUE(tables.built);
    HashEntryTable het;
    ASSERT_TRUE(ParseHashEntryTable(tables.hetBytes.data(), tables.hetBytes.size(), &het));

    const Refusal refusals[] = {
        {"shorter than the header", [](auto& b) { b.resize(31); }},
        {"shorter than its total size", [](auto& b) { Put(b, 0, uint32_t(b.size() + 1)); }},
        {"trailing byte", [](auto& b) { b.push_back(0); }},
        {"missing byte", [](auto& b) { b.pop_back(); }},
        {"hash width 8", [](auto& b) { Put(b, 12, 8); }},
        {"hash width 65", [](auto& b) { Put(b, 12, 65); }},
        {"slot count off by one", [](auto& b) { Put(b, 8, 14); }},
        {"no entries, no slots",
         [](auto& b) {
             // Counts, packed size and total size all agree on an empty table, leaving the
             // emptiness itself as the reason to refuse.
             Put(b, 4, 0);
             Put(b, 8, 0);
             Put(b, 28, 0);
             b.resize(32);
             Put(b, 0, 32);
         }},
        {"index of 33 bits",
         [](auto& b) {
             // Slot width and index width rise together, so the index still fits its slot and only
             // the limit of 32 bits is broken.
             Put(b, 16, 33);
             Put(b, 24, 33);
         }},
        {"index of 0 bits", [](auto& b) { Put(b, 24, 0); }},
        {"index past its slot", [](auto& b) { Put(b, 20, 1); }},
        {"packed size disagrees", [](auto& b) { Put(b, 28, LoadLE32(b.data() + 28) + 1); }},
        // 0x30000000 entries: 0x40000000 slots of 32 bits are 2^32 bytes, 0 in 32 bits.
        {"packed size overflowing 32 bits",
         [](auto& b) {
             Put(b, 4, 0x30000000);
             // 0x30000000 * 100 / 75 is exactly 0x40000000, so the slot count passes its own
             // check. That product also needs more than 32 bits on the way.
             Put(b, 8, 0x40000000);
             Put(b, 16, 32);
             Put(b, 24, 32);
             Put(b, 28, 0);
         }},
    };
    for (const Refusal& refusal : refusals) {
        std::vector<uint8_t> bytes = tables.hetBytes;
        refusal.change(bytes);
        HashEntryTable parsed;
        EXPECT_FALSE(ParseHashEntryTable(bytes.data(), bytes.size(), &parsed)) << refusal.what;
    }
}

TEST(HetTable, LookupStaysInsideTablesWhoseIndicesPointPastTheBet)
{
    // A parsed HET whose slots name blocks the BET does not have never matches them.
    const auto set = TesralTest::MakeBlockSet({10, 1, 100, 0}, 9);
    auto tables = TesralTest::BuildTables(set, 0);
    ASSERT_TRUE(tables.built);
    BlockEntry few[2] = {};
    BlockEntryTable smallBet;
    ASSERT_TRUE(BuildBlockEntryTable(few, 2, 0, &smallBet));
    // No HET is built over this small BET, so it gets its hash-check layout by hand, with room for
    // two checks of 56 bits.
    smallBet.m_hashCheckLayout = tables.bet.m_hashCheckLayout;
    smallBet.m_hashChecks.Allocate(2 * 56, 0);
    // Starts at 2 because blocks 0 and 1 do exist in the small BET; the names from 2 to 9 lead to
    // indices past its end.
    for (uint32_t i = 2; i < 10; ++i)
        EXPECT_EQ(FindHashEntry(tables.het, smallBet, set.names[i].c_str()), -1);
}

} // namespace
