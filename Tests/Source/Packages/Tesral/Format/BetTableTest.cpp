// The BET: build, save, parse and unpack over seeded random block sets with and without side
// arrays and MD5-check bits, the field widths it derives, and one crafted buffer per refusal.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Packages/Tesral/Format/ByteOrder.h"
#include "Packages/Tesral/Format/HetBet.h"
#include "Support/TableFixtures.h"

namespace {

using namespace System_SFile;
using TesralTest::Put;
using TesralTest::Refusal;
using TesralTest::Shape;

// Takes blocks through building, saving, parsing and unpacking, and compares three copies of them:
// the source blocks, the table built in memory and the table parsed from its saved bytes. The
// parameterized test runs that round trip over generated sets. The plain tests pin the packed
// layout with hand-made blocks whose widths can be worked out on paper. The remaining ones start
// from a valid table, change its saved bytes or its flag words, and expect the parser or
// GetBlockEntry to return false.
class BetTable : public testing::TestWithParam<Shape>
{};

TEST_P(BetTable, SavedTableParsesBackToTheSameBlocks)
{
    const Shape& param = GetParam();
    const uint32_t flags = param.shape.archiveFlags;
    const auto set = TesralTest::MakeBlockSet(param.shape, param.seed);
    const auto tables = TesralTest::BuildTables(set, flags);
    ASSERT_TRUE(tables.built);
    BlockEntryTable bet;
    // The caller hands the archive flags to the parser, so they must be the ones the table was
    // built with.
    ASSERT_TRUE(ParseBlockEntryTable(tables.betBytes.data(), tables.betBytes.size(), flags, &bet));
    EXPECT_EQ(bet.m_numEntries, param.shape.count);
    EXPECT_EQ(bet.m_archiveFlags, flags);
    EXPECT_EQ(bet.m_uniqueFlags, tables.bet.m_uniqueFlags);
    // A set cannot show more distinct flag words than it has blocks, hence the smaller of the two
    // numbers.
    EXPECT_EQ(bet.m_uniqueFlags.size(), std::min(param.shape.flagWords, param.shape.count));
    EXPECT_EQ(bet.m_md5CheckLayout.GetNumOfBits(),
              (flags & SFILE_ARCHIVE_CHECK_MD5_VALUES) ? 1u : 0u);

    // Unpacks the same index from the parsed and the built table, so a difference can be placed:
    // if only the parsed copy is wrong, saving or parsing lost it. Unary plus passes gtest a copy
    // of the value, because its macros would otherwise bind a reference to the field itself.
    for (uint32_t i = 0; i < param.shape.count; ++i) {
        const BlockEntry& original = set.blocks[i];
        BlockEntry parsed{}, built{};
        ASSERT_TRUE(GetBlockEntry(bet, i, &parsed));
        ASSERT_TRUE(GetBlockEntry(tables.bet, i, &built));
        EXPECT_EQ(+parsed.offset, +original.offset);
        EXPECT_EQ(+parsed.size, +original.size);
        EXPECT_EQ(+parsed.sizealloc, +original.sizealloc);
        EXPECT_EQ(+parsed.flags, +original.flags);
        // The side arrays are not stored: a parsed table has them empty, a built one keeps
        // what the archive flags ask for.
        EXPECT_EQ(+parsed.crc32, 0u);
        EXPECT_EQ(+parsed.fileTime, 0u);
        EXPECT_EQ(+built.crc32, (flags & SFILE_ARCHIVE_CRC_ARRAY) ? +original.crc32 : 0u);
        EXPECT_EQ(+built.fileTime, (flags & SFILE_ARCHIVE_TIME_ARRAY) ? +original.fileTime : 0u);
        // Expected digest when the archive flags ask for no MD5 array.
        const uint8_t zero[16] = {};
        EXPECT_EQ(
            0, std::memcmp(built.md5, (flags & SFILE_ARCHIVE_MD5_ARRAY) ? original.md5 : zero, 16));
        EXPECT_EQ(+built.patch, (flags & SFILE_ARCHIVE_DELTA_ARRAY) ? +original.patch : 0);
        EXPECT_EQ(+built.md5Checked,
                  (flags & SFILE_ARCHIVE_CHECK_MD5_VALUES) ? +original.md5Checked : 0);
    }
    // The index equal to the count is the first one out of range. It must be refused before
    // anything is written, since the output pointer is null.
    EXPECT_FALSE(GetBlockEntry(bet, param.shape.count, nullptr));
}

// The sets with one flag word cover a FLAGS field of no bits, the others an index into several
// words. Values around 2^32 and 2^40 reach past 32-bit fields.
INSTANTIATE_TEST_SUITE_P(
    RandomSets, BetTable,
    testing::Values(Shape{{1, 1, 0, 0}, 11}, Shape{{3, 2, 7, SFILE_ARCHIVE_DELTA_ARRAY}, 12},
                    Shape{{64, 3, uint64_t(1) << 40, SFILE_ARCHIVE_CHECK_MD5_VALUES}, 13},
                    Shape{{1000, 4, uint64_t(1) << 32, 0x1FC0}, 14},
                    Shape{{5000, 5, uint64_t(1) << 40, SFILE_ARCHIVE_MD5_ARRAY}, 15},
                    Shape{{5000, 1, uint64_t(1) << 40, 0}, 16}),
    TesralTest::ShapeName);

// Sets only the fields that are packed into an entry; the value initialization leaves the
// side-array fields zero.
BlockEntry Block(int64_t offset, int64_t size, int64_t sizealloc, uint32_t flags)
{
    BlockEntry block{};
    block.offset = offset;
    block.size = size;
    block.sizealloc = sizealloc;
    block.flags = flags;
    return block;
}

TEST(BetTable, FieldWidthsComeFromTheLargestValuesAndTheFlagWords)
{
    // Two flag words, first met in block order: a 2-bit FLAGS field.
    const BlockEntry two[3] = {Block(0, 5, 3, 0x80000200), Block((int64_t(1) << 40), 300, 9, 1),
                               Block(7, 1, 1, 0x80000200)};
    BlockEntryTable bet;
    ASSERT_TRUE(BuildBlockEntryTable(two, 3, 0, &bet));
    const auto& f = bet.m_layout.fields;
    // 2^40 has bit 40 set, so it takes 41 bits. In the same way 300 lies between 256 and 511 and
    // takes 9, and 9 takes 4.
    EXPECT_EQ(f[OFFSET].length, 41u);
    EXPECT_EQ(f[PHY_SIZE].length, 9u); // the file size, 300
    EXPECT_EQ(f[LOG_SIZE].length, 4u); // the stored size, 9
    EXPECT_EQ(f[FLAGS].length, 2u);
    EXPECT_EQ(f[OLD_MD5_CHECK].length, 0u);
    // Fields lie back to back, each starting at the sum of the widths before it: 0 + 41 = 41, 41 +
    // 9 = 50, 50 + 4 = 54, and 54 + 2 = 56 bits for the whole entry.
    EXPECT_EQ(f[PHY_SIZE].offset, 41u);
    EXPECT_EQ(f[LOG_SIZE].offset, 50u);
    EXPECT_EQ(f[FLAGS].offset, 54u);
    EXPECT_EQ(bet.m_layout.GetNumOfBits(), 56u);
    // The third block repeats the first word and adds none, so blocks 0, 1 and 2 hold the indices
    // 0, 1 and 0.
    EXPECT_EQ(bet.m_uniqueFlags, (std::vector<uint32_t>{0x80000200, 1}));
    // The second block's fields, read straight from the packed bits.
    EXPECT_EQ(bet.m_entries.Get(56 + f[PHY_SIZE].offset, f[PHY_SIZE].length), 300u);
    EXPECT_EQ(bet.m_entries.Get(56 + f[LOG_SIZE].offset, f[LOG_SIZE].length), 9u);
    EXPECT_EQ(bet.m_entries.Get(56 + f[FLAGS].offset, f[FLAGS].length), 1u);

    // One flag word: no FLAGS bits, every block reads it. All-zero values still take one bit.
    const BlockEntry one[3] = {Block(0, 0, 0, 0x81000000), Block(0, 0, 0, 0x81000000),
                               Block(0, 0, 0, 0x81000000)};
    // The table object is used again, so these checks also need the build to replace the earlier
    // widths and flag words.
    ASSERT_TRUE(BuildBlockEntryTable(one, 3, 0, &bet));
    EXPECT_EQ(bet.m_layout.fields[FLAGS].length, 0u);
    // One bit each for the offset and the two sizes, none for FLAGS.
    EXPECT_EQ(bet.m_layout.GetNumOfBits(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        BlockEntry read{};
        ASSERT_TRUE(GetBlockEntry(bet, i, &read));
        EXPECT_EQ(+read.flags, 0x81000000u);
    }

    // A negative offset cannot go into an unsigned bit field, so the build fails.
    const BlockEntry unplaced[1] = {Block(-1, 0, 0, 0)};
    EXPECT_FALSE(BuildBlockEntryTable(unplaced, 1, 0, &bet));
}

TEST(BetTable, DeltaBitsRunMostSignificantFirst)
{
    // Bit i sits in byte i / 8 under the mask 0x80 >> (i % 8). Block 0 gives 0x80 in byte 0; block
    // 9 gives 0x80 >> 1 = 0x40 in byte 1. Ten blocks need two bytes.
    BlockEntry blocks[10] = {};
    blocks[0].patch = 1;
    blocks[9].patch = 1;
    BlockEntryTable bet;
    ASSERT_TRUE(BuildBlockEntryTable(blocks, 10, SFILE_ARCHIVE_DELTA_ARRAY, &bet));
    EXPECT_EQ(bet.m_deltaBits, (std::vector<uint8_t>{0x80, 0x40}));
}

// Header offsets of the field offsets and lengths.
constexpr size_t kOffsetOf = 16;
// Both arrays hold a 32-bit word for each of five fields, indexed by the field constants: 16 + 5 *
// 4 = 36, and the lengths end at 56, where the hash-check words start.
constexpr size_t kLengthOf = 36;

TEST(BetTable, CraftedBuffersAreRefused)
{
    const auto set = TesralTest::MakeBlockSet({10, 3, 1 << 20, 0}, 21);
    const auto tables = TesralTest::BuildTables(set, 0);
    ASSERT_TRUE(tables.built);
    BlockEntryTable valid;
    // The unchanged bytes must parse first; otherwise the refusals below would prove nothing.
    ASSERT_TRUE(ParseBlockEntryTable(tables.betBytes.data(), tables.betBytes.size(), 0, &valid));
    const uint32_t entryBits = valid.m_layout.GetNumOfBits();

    // Changes that alter the length also rewrite the total size at 0 where a later check is the
    // target, or the length check would refuse them first.
    const Refusal refusals[] = {
        {"shorter than the header", [](auto& b) { b.resize(75); }},
        {"shorter than its total size", [](auto& b) { Put(b, 0, uint32_t(b.size() + 1)); }},
        {"trailing byte", [](auto& b) { b.push_back(0); }},
        {"missing byte", [](auto& b) { b.pop_back(); }},
        {"OFFSET of 0 bits", [](auto& b) { Put(b, kLengthOf + 4 * OFFSET, 0); }},
        {"OFFSET of 64 bits", [](auto& b) { Put(b, kLengthOf + 4 * OFFSET, 64); }},
        {"PHY_SIZE of 64 bits", [](auto& b) { Put(b, kLengthOf + 4 * PHY_SIZE, 64); }},
        {"LOG_SIZE of 0 bits", [](auto& b) { Put(b, kLengthOf + 4 * LOG_SIZE, 0); }},
        {"FLAGS of 33 bits", [](auto& b) { Put(b, kLengthOf + 4 * FLAGS, 33); }},
        {"FLAGS of 0 bits with three flag words",
         [](auto& b) { Put(b, kLengthOf + 4 * FLAGS, 0); }},
        {"OLD_MD5_CHECK of 1 bit", [](auto& b) { Put(b, kLengthOf + 4 * OLD_MD5_CHECK, 1); }},
        {"field past its entry",
         [entryBits](auto& b) { Put(b, kOffsetOf + 4 * FLAGS, entryBits - 1); }},
        {"HASH_CHECK of 0 bits", [](auto& b) { Put(b, 64, 0); }},
        {"HASH_CHECK of 65 bits",
         [](auto& b) {
             // The bits per hash check at 56 grow along with the field width at 64, so the field
             // still fits its entry and only its width is out of range.
             Put(b, 56, 65);
             Put(b, 64, 65);
         }},
        {"HASH_CHECK past its bits", [](auto& b) { Put(b, 60, 1); }},
        {"hash-check size disagrees", [](auto& b) { Put(b, 68, LoadLE32(b.data() + 68) + 1); }},
        // 2^29 entries of 8 hash-check bits are 2^29 bytes; in 32 bits the product is 0.
        {"hash-check size overflowing 32 bits",
         [](auto& b) {
             Put(b, 4, 0x20000000);
             Put(b, 56, 8);
             Put(b, 64, 8);
             // Stores the wrapped product, so a size check done in 32 bits would find the header
             // consistent.
             Put(b, 68, 0);
         }},
        {"entries but no flag word", [](auto& b) { Put(b, 72, 0); }},
        {"flag words past the end", [](auto& b) { Put(b, 72, 0xFFFFFFFF); }},
        {"entries past the end",
         [](auto& b) {
             Put(b, 4, 0x01000000);
             // Seven bytes are one 56-bit hash check, so the stored size agrees with the raised
             // count and only the buffer is too short.
             Put(b, 68, 0x01000000 * 7);
         }},
        // One flag word left (the other two cut out) while entries still name them.
        {"FLAGS index past the flag words",
         [](auto& b) {
             // The flag words start at 76, so this keeps the first and removes the second and
             // third. Total size and word count are corrected to match, while the FLAGS field
             // keeps its width and its old indices.
             b.erase(b.begin() + 80, b.begin() + 88);
             Put(b, 0, uint32_t(b.size()));
             Put(b, 72, 1);
         }},
    };
    for (const Refusal& refusal : refusals) {
        // A fresh copy for each case keeps one change from hiding behind another.
        std::vector<uint8_t> bytes = tables.betBytes;
        refusal.change(bytes);
        BlockEntryTable parsed;
        EXPECT_FALSE(ParseBlockEntryTable(bytes.data(), bytes.size(), 0, &parsed)) << refusal.what;
    }
}

TEST(BetTable, UnpackingRefusesFlagIndicesPastTheFlagWords)
{
    const BlockEntry blocks[3] = {Block(1, 1, 1, 1), Block(2, 2, 2, 2), Block(3, 3, 3, 3)};
    BlockEntryTable bet;
    ASSERT_TRUE(BuildBlockEntryTable(blocks, 3, 0, &bet));
    BlockEntry read{};
    // Three different words give the blocks the indices 0, 1 and 2. With two words left, index 1
    // is still the last valid one and index 2 is past the end.
    bet.m_uniqueFlags.resize(2);
    EXPECT_TRUE(GetBlockEntry(bet, 1, &read));
    EXPECT_FALSE(GetBlockEntry(bet, 2, &read));
    // With no words at all even index 0 has to be refused.
    bet.m_uniqueFlags.clear();
    EXPECT_FALSE(GetBlockEntry(bet, 0, &read));
}

} // namespace
