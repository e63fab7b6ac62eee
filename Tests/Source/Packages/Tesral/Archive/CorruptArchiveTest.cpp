// Damaged archives: every header rule broken by one unit, counts and shifts past their limits,
// user-data headers that would hold the scan, refused new-format tables, damaged members,
// attributes and listfile lines, and storage files cut short or with flipped bytes. Each gives its
// error or loads what is sound; none may crash, assert, hang or allocate without bound.
#include <functional>
#include <random>
#include <string>

#include "Packages/Tesral/Format/Cipher.h"
#include "Packages/Tesral/Format/FormatConstants.h"
#include "Support/ArchiveTestBase.h"
#include "Support/AssertRecorder.h"
#include "Support/MemberReads.h"

using namespace TesralTest;
using Kestrave::Tesral::SFILE_ERROR_NOT_ARCHIVE;
using System_SFile::Archive;
using System_SFile::InitializeTables;

namespace {

constexpr uint32_t kNewFormat = System_SFile::SFILE_ARCHIVE_NEW_FORMAT_TABLES;

enum class Outcome
{
    NotArchive, // no header
    Refused,    // opens, the tables do not load
};

// One broken header rule. The case is run by changing the header of an archive that was first
// shown to load, so a refusal can only come from that change.
struct HeaderCase
{
    // Also serves as the test's name suffix, so it has to be unique among the cases and made of
    // letters, digits or underscores, as gtest demands.
    const char* what;
    Outcome outcome;
    // Edits the fixture's header in place. The storage size and the number of block entries are
    // those of the built archive, so a case can place a value exactly one unit past a limit.
    std::function<void(System_SFile::ArchiveHeader&, uint64_t storageSize, uint64_t blocks)> change;
};

// The TEST_P body and the TEST_F tests share this fixture. The latter run without a parameter, so
// GetParam must stay out of them and out of Exercise: gtest ends the program when there is none.
class CorruptArchive : public ArchiveTest, public testing::WithParamInterface<HeaderCase>
{
protected:
    // Opens with the flags, loads and checks the tables and reads every block record, with
    // standard error captured; whether the open succeeded.
    bool Exercise(const std::vector<uint8_t>& bytes, uint32_t flags)
    {
        // gtest allows one capture of standard error at a time, so Exercise must not be called
        // while a caller is capturing. No path may return before the matching GetCapturedStderr
        // either.
        testing::internal::CaptureStderr();
        HSArchive handle = INVALID_ARCHIVE_HANDLE;
        const std::string path = Store(bytes, "damaged.tsr");
        const bool opened = SFileOpenArchive(path.c_str(), 0, flags, &handle);
        if (opened) {
            Archive* archive = ArchiveOf(handle);
            // The results of the load, the check and the reads are dropped on purpose. Damage may
            // or may not touch what they use, and the tests ask only that the calls come back.
            InitializeTables(archive);
            SFileCheckArchive(handle);
            const uint32_t count = System_SFile::GetBlockCount(archive);
            for (uint32_t i = 0; i < count; ++i)
                System_SFile::GetBlockEntry(archive, i);
            // Closed on each pass, as the byte-flip test alone calls this two thousand times and
            // open handles would pile up.
            SFileCloseArchive(handle);
        }
        testing::internal::GetCapturedStderr();
        return opened;
    }
};

// A valid archive with something in every structure.
TsrFixture RichFixture(bool newFormat)
{
    // The same members go into both formats, so the cut and flip tests damage comparable archives
    // with and without the new tables.
    TsrFixture fixture;
    fixture.version = newFormat ? 3 : 1;
    fixture.newFormatTables = newFormat;
    fixture.compressNewTables = newFormat;
    fixture.compressTables = true;
    fixture.extendedTable = true;
    fixture.attributes = true;
    // User data puts a header of its own in front, so the archive header does not lie at offset 0
    // and table positions have to be taken relative to headerOffset.
    fixture.userData = CompressibleBytes(40, 7);
    fixture.Add("Data\\plain.txt", CompressibleBytes(700, 1));
    fixture.Add("Data\\packed.bin", CompressibleBytes(20000, 2), {MemberLayout::Codec::Zlib});
    MemberLayout sealed{MemberLayout::Codec::Zlib};
    sealed.encrypted = true;
    sealed.checksums = true;
    fixture.Add("Data\\sealed.bin", NoiseBytes(9000, 3), sealed);
    // Twelve small members of 50 to 193 bytes (50 + 11 x 13), each from its own seed, give the
    // tables more entries to damage.
    for (int i = 0; i < 12; ++i)
        fixture.Add("More\\f" + std::to_string(i), CompressibleBytes(50 + i * 13, 10 + i));
    return fixture;
}

TEST_P(CorruptArchive, EachRuleBrokenByOneUnit)
{
    const HeaderCase& c = GetParam();
    TsrFixture fixture = SmallFixture(3);
    fixture.extendedTable = true;
    // Build has to run before the change: it fills in the header positions and the block list that
    // the cases calculate from.
    std::vector<uint8_t> bytes = fixture.Build();
    // Unchanged, the archive loads.
    ASSERT_NE(OpenBytes(bytes), INVALID_ARCHIVE_HANDLE);
    // The change reaches only the fixture's copy of the header; the storage follows with Rewrite.
    // The size passed is that of the sound archive, so "s + 1" is one byte past its end.
    c.change(fixture.header, bytes.size(), fixture.blocks.size());
    fixture.Rewrite(&bytes);
    testing::internal::CaptureStderr();
    const HSArchive handle = OpenBytes(bytes);
    bool loaded = false;
    // Tables are loaded only on a valid handle. When the open fails no further library call runs,
    // so the last error read below is still the one the open left.
    if (handle != INVALID_ARCHIVE_HANDLE)
        loaded = InitializeTables(ArchiveOf(handle));
    testing::internal::GetCapturedStderr();
    if (c.outcome == Outcome::NotArchive) {
        EXPECT_EQ(handle, INVALID_ARCHIVE_HANDLE);
        EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_NOT_ARCHIVE);
    } else {
        ASSERT_NE(handle, INVALID_ARCHIVE_HANDLE);
        EXPECT_FALSE(loaded);
        EXPECT_EQ(System_SFile::GetBlockCount(ArchiveOf(handle)), 0u);
    }
}

using H = System_SFile::ArchiveHeader;

// In the lambdas s is the storage size and n the number of block entries. A case that moves one
// position may have to move another with it: HashPastStorage sets both tables to s + 1, so that
// the block table does not also lie before the hash table.
INSTANTIATE_TEST_SUITE_P(
    Header, CorruptArchive,
    testing::Values(
        HeaderCase{"HashAtZero", Outcome::NotArchive,
                   [](H& h, uint64_t, uint64_t) { h.hashTablePos = 0; }},
        HeaderCase{"HashPastStorage", Outcome::NotArchive,
                   [](H& h, uint64_t s, uint64_t) { h.hashTablePos = h.blockTablePos = s + 1; }},
        HeaderCase{"BlockBeforeHash", Outcome::NotArchive,
                   [](H& h, uint64_t, uint64_t) { h.blockTablePos = h.hashTablePos - 1; }},
        HeaderCase{"BlockPastStorage", Outcome::NotArchive,
                   [](H& h, uint64_t s, uint64_t) { h.blockTablePos = s + 1; }},
        HeaderCase{"BlockBeyondHashEntries", Outcome::NotArchive,
                   [](H& h, uint64_t, uint64_t) {
                       // A hash entry takes 16 bytes, so the block table may start at most count x
                       // 16 bytes behind the hash table. With 16 entries at position 1000 the
                       // limit is 1256 and this writes 1257. The cast keeps the product in 64
                       // bits.
                       h.blockTablePos = h.hashTablePos + uint64_t(h.hashTableCount) * 16 + 1;
                   }},
        HeaderCase{"ExtendedPastStorage", Outcome::NotArchive,
                   [](H& h, uint64_t s, uint64_t) { h.extBlockTablePos = s + 1; }},
        HeaderCase{
            "ExtendedBeyondBlockEntries", Outcome::NotArchive,
            [](H& h, uint64_t, uint64_t n) { h.extBlockTablePos = h.blockTablePos + n * 16 + 1; }},
        HeaderCase{"ExtendedBeforeBlock", Outcome::NotArchive,
                   [](H& h, uint64_t, uint64_t) { h.extBlockTablePos = h.blockTablePos - 1; }},
        HeaderCase{"ExtendedEntriesPastStorage", Outcome::NotArchive,
                   [](H& h, uint64_t s, uint64_t n) { h.extBlockTablePos = s - n * 2 + 1; }},
        HeaderCase{"ArchiveSizePastStorage", Outcome::NotArchive,
                   [](H& h, uint64_t s, uint64_t) { h.archiveSize64 = s + 1; }},
        HeaderCase{"SectorShift23", Outcome::NotArchive,
                   [](H& h, uint64_t, uint64_t) { h.sectorSizeShift = 23; }},
        HeaderCase{"SectorShift30", Outcome::NotArchive,
                   [](H& h, uint64_t, uint64_t) { h.sectorSizeShift = 30; }},
        HeaderCase{"BlockCountAllOnes", Outcome::NotArchive,
                   [](H& h, uint64_t, uint64_t) { h.blockTableCount = 0xFFFFFFFF; }},
        // More entries than the bytes up to the block table could inflate to (the sum
        // P + count x 16 needs 64 bits).
        HeaderCase{"HashCountAllOnes", Outcome::NotArchive,
                   [](H& h, uint64_t, uint64_t) { h.hashTableCount = 0xFFFFFFFF; }},
        HeaderCase{"HashCountPastInflation", Outcome::NotArchive,
                   [](H& h, uint64_t, uint64_t) { h.hashTableCount = 0x40000000; }},
        // Chunk positions are signed 32-bit values: a raw-chunk size from 2^31 on is no header.
        HeaderCase{"RawChunkSize2To31", Outcome::NotArchive,
                   [](H& h, uint64_t, uint64_t) { h.rawChunkSize = 0x80000000u; }},
        HeaderCase{"RawChunkSizeAllOnes", Outcome::NotArchive,
                   [](H& h, uint64_t, uint64_t) { h.rawChunkSize = 0xFFFFFFFFu; }},
        HeaderCase{"HashTableSizePastStorage", Outcome::NotArchive,
                   [](H& h, uint64_t s, uint64_t) { h.hashTableSize = s + 1; }},
        HeaderCase{"BlockTableSizePastStorage", Outcome::NotArchive,
                   [](H& h, uint64_t s, uint64_t) { h.blockTableSize = s + 1; }},
        HeaderCase{"ExtendedTableSizePastStorage", Outcome::NotArchive,
                   [](H& h, uint64_t s, uint64_t) { h.extBlockTableSize = s + 1; }},
        HeaderCase{"HetPastStorage", Outcome::NotArchive,
                   [](H& h, uint64_t, uint64_t) { h.hetSize = 0xFFFFFFFFFFull; }},
        // Position and size each inside the storage, their sum past it (and past 2^64).
        HeaderCase{"BetEndPastStorage", Outcome::NotArchive,
                   [](H& h, uint64_t s, uint64_t) {
                       // The position alone is valid, with 8 bytes left behind it; the size of 9
                       // makes the end s + 1.
                       h.betPos = s - 8;
                       h.betSize = 9;
                   }},
        HeaderCase{"BetEndWrapsAround", Outcome::NotArchive,
                   [](H& h, uint64_t s, uint64_t) {
                       // The size becomes 2^64 - s, so position plus size is exactly 2^64 and
                       // wraps to 0 in 64 bits. A check that merely added the two would find an
                       // end inside the storage.
                       h.betPos = s;
                       h.betSize = ~uint64_t(0) - s + 1;
                   }},
        HeaderCase{"HashCountZero", Outcome::NotArchive,
                   [](H& h, uint64_t, uint64_t) { h.hashTableCount = 0; }},
        // The extended table then lies behind the block entries, or its entries past the end.
        HeaderCase{"BlockCountZero", Outcome::NotArchive,
                   [](H& h, uint64_t, uint64_t) { h.blockTableCount = 0; }},
        HeaderCase{"BlockCountPlusOne", Outcome::NotArchive,
                   [](H& h, uint64_t, uint64_t) { h.blockTableCount += 1; }}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.what); });

TEST_F(CorruptArchive, SectorShift22IsTheLargestTaken)
{
    TsrFixture fixture = SmallFixture();
    fixture.sectorShift = 22;
    const HSArchive handle = OpenBytes(fixture.Build());
    ASSERT_NE(handle, INVALID_ARCHIVE_HANDLE);
    // 512 x 2^22 is 2^31, which still fits an unsigned 32-bit value; a shift of 23 would give 2^32
    // and wrap to 0. The unsigned literal matters, as 2^31 does not fit a signed int.
    EXPECT_EQ(SFileGetSectorSize(handle), 512u << 22);
}

TEST_F(CorruptArchive, UserDataHeadersThatWouldHoldTheScan)
{
    // Distance 0 leads back to the same header, 100 is short of the next 512-byte step, 513 is one
    // byte beyond it, and the last value points far past the storage.
    for (uint32_t distance : {0u, 100u, 513u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(distance);
        TsrFixture fixture = SmallFixture();
        fixture.userData = CompressibleBytes(30, 1);
        std::vector<uint8_t> bytes = fixture.Build();
        // The four bytes at offset 8 of a user-data header hold the distance to the archive
        // header; the four at offset 4, changed further down, hold the size of the user-data area.
        PutLE(&bytes, fixture.userDataOffset + 8, distance, 4);
        // The header is no user-data header; the scan meets the archive at 512.
        const HSArchive handle = OpenBytes(bytes);
        ASSERT_NE(handle, INVALID_ARCHIVE_HANDLE);
        EXPECT_EQ(ArchiveOf(handle)->m_headerOffset, 512);
        // With the header demanded at the start there is no scan to go on to 512, so the same
        // bytes do not open.
        EXPECT_EQ(OpenBytes(bytes, System_SFile::SFILE_ARCHIVE_HEADER_AT_START),
                  INVALID_ARCHIVE_HANDLE);
    }
    // An area that would end past the storage makes no user-data header either.
    for (const bool pastEnd : {false, true}) {
        SCOPED_TRACE(pastEnd);
        TsrFixture fixture = SmallFixture();
        fixture.userData = CompressibleBytes(30, 1);
        std::vector<uint8_t> bytes = fixture.Build();
        // The largest area that still fits: what remains behind the 12 bytes of the user-data
        // header. In a storage of 2000 bytes with that header at 0 it is 1988, and 1989 would end
        // one byte past the storage.
        const uint64_t room = bytes.size() - fixture.userDataOffset - 12;
        PutLE(&bytes, fixture.userDataOffset + 4, pastEnd ? room + 1 : room, 4);
        const HSArchive handle = OpenBytes(bytes);
        ASSERT_NE(handle, INVALID_ARCHIVE_HANDLE);
        EXPECT_EQ(ArchiveOf(handle)->m_headerOffset, 512);
        // The archive is found at 512 either way, so only the recorded size shows whether the
        // user-data header was accepted.
        EXPECT_EQ(ArchiveOf(handle)->m_userDataSize, pastEnd ? 0u : room);
    }
    // A chain of user-data headers pointing at each other's positions ends at the file's end.
    std::vector<uint8_t> chain(8192, 0);
    // Sixteen headers, each naming the next one 512 bytes on. The last, at 7680, names 8192, which
    // is the end of the storage, and no archive header lies anywhere between.
    for (size_t at = 0; at < chain.size(); at += 512) {
        PutLE(&chain, at, System_SFile::kUserDataMagic, 4);
        PutLE(&chain, at + 8, 512, 4);
    }
    EXPECT_EQ(OpenBytes(chain), INVALID_ARCHIVE_HANDLE);
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_NOT_ARCHIVE);
}

TEST_F(CorruptArchive, ArchiveSizeZeroWithLastArchiveStillEnds)
{
    TsrFixture fixture = SmallFixture();
    std::vector<uint8_t> bytes = fixture.Build();
    // An archive of size 0 has no entries either.
    fixture.header.archiveSize32 = 0;
    fixture.header.hashTableCount = 0;
    fixture.header.blockTableCount = 0;
    // With no hash entries the table takes no room, so the block table may start where the hash
    // table does without breaking the order of positions.
    fixture.header.blockTablePos = fixture.header.hashTablePos;
    fixture.Rewrite(&bytes);
    // A search for the last archive has to move on past the one it found. Moving by a size of 0
    // would leave it at the same place, so this open must come back, with the archive at 0.
    const HSArchive handle = OpenBytes(bytes, System_SFile::SFILE_ARCHIVE_LAST_ARCHIVE);
    ASSERT_NE(handle, INVALID_ARCHIVE_HANDLE);
    EXPECT_EQ(ArchiveOf(handle)->m_headerOffset, 0);
}

// Changes to the stored HET or BET (decoded, changed, encoded again) that the loader refuses; it
// then keeps the classic tables.
struct NewTableCase
{
    // Names the case in failure output and also steers the test: the text "Unchanged" marks the
    // one case whose tables must be taken, so it cannot be reworded here alone.
    const char* what;
    // Picks the table that is decoded, changed and stored again, and with it the key: true for the
    // BET, false for the HET.
    bool bet;
    // Gets the whole stored table with everything behind its first 12 bytes decrypted, and the
    // header for cases that change where the table lies or how long it is.
    std::function<void(std::vector<uint8_t>& data, System_SFile::ArchiveHeader& h)> change;
};

// Offsets below 12 are in the plain start of a table; those written as 12 + x are in the encrypted
// part. For a table of 100 bytes that part has 88: HetUncompressedSizeOneShort claims 87 (size -
// 13), HetTotalSizePastData 89 (size - 11) and BetTotalSizePastData 100.
const NewTableCase kNewTableChanges[] = {
    NewTableCase{"Unchanged", true, [](std::vector<uint8_t>&, H&) {}},
    NewTableCase{"BetSignature", true, [](std::vector<uint8_t>& d, H&) { d[3] = 0; }},
    NewTableCase{"HetSignature", false, [](std::vector<uint8_t>& d, H&) { d[0] = 'X'; }},
    NewTableCase{"BetClaimsHugeInflation", true,
                 [](std::vector<uint8_t>& d, H&) { PutLE(&d, 8, 0xFFFFFFFF, 4); }},
    NewTableCase{"HetUncompressedSizeOneShort", false,
                 [](std::vector<uint8_t>& d, H&) { PutLE(&d, 8, d.size() - 13, 4); }},
    NewTableCase{"BetTotalSizePastData", true,
                 [](std::vector<uint8_t>& d, H&) { PutLE(&d, 12, d.size(), 4); }},
    NewTableCase{"BetNoFlagWords", true,
                 [](std::vector<uint8_t>& d, H&) { PutLE(&d, 12 + 72, 0, 4); }},
    NewTableCase{"BetOffsetFieldEmpty", true,
                 [](std::vector<uint8_t>& d, H&) { PutLE(&d, 12 + 36, 0, 4); }},
    NewTableCase{"BetHashCheckEmpty", true,
                 [](std::vector<uint8_t>& d, H&) { PutLE(&d, 12 + 64, 0, 4); }},
    NewTableCase{"HetSlotCount", false,
                 [](std::vector<uint8_t>& d, H&) { PutLE(&d, 12 + 8, 0xFFFFFFFF, 4); }},
    NewTableCase{"HetHashWidth", false,
                 [](std::vector<uint8_t>& d, H&) { PutLE(&d, 12 + 12, 65, 4); }},
    NewTableCase{"HetIndexWidth", false,
                 [](std::vector<uint8_t>& d, H&) { PutLE(&d, 12 + 24, 40, 4); }},
    NewTableCase{"HetTotalSizePastData", false,
                 [](std::vector<uint8_t>& d, H&) { PutLE(&d, 12, d.size() - 11, 4); }},
    NewTableCase{"HetPackedSize", false,
                 [](std::vector<uint8_t>& d, H&) { PutLE(&d, 12 + 28, 1, 4); }},
    NewTableCase{"BetPhysicalSizeEmpty", true,
                 [](std::vector<uint8_t>& d, H&) { PutLE(&d, 12 + 40, 0, 4); }},
    NewTableCase{"BetLogicalSizeEmpty", true,
                 [](std::vector<uint8_t>& d, H&) { PutLE(&d, 12 + 44, 0, 4); }},
    NewTableCase{"BetFlagsFieldEmptyWithTwoFlagWords", true,
                 [](std::vector<uint8_t>& d, H&) { PutLE(&d, 12 + 48, 0, 4); }},
    NewTableCase{"BetOldDigestCheckLength", true,
                 [](std::vector<uint8_t>& d, H&) { PutLE(&d, 12 + 52, 1, 4); }},
    NewTableCase{"BetHashCheckSize", true,
                 [](std::vector<uint8_t>& d, H&) { PutLE(&d, 12 + 68, 3, 4); }},
    NewTableCase{"BetAtZero", true, [](std::vector<uint8_t>&, H& h) { h.betPos = 0; }},
    NewTableCase{"BetShorterThanItsHeader", true,
                 [](std::vector<uint8_t>&, H& h) { h.betSize = 11; }}};

TEST_F(CorruptArchive, RefusedTablesFallBackToTheClassicOnes)
{
    for (const NewTableCase& param : kNewTableChanges) {
        SCOPED_TRACE(param.what);
        // A failed ASSERT returns from the function it stands in. Inside this lambda it ends one
        // case only, and the loop goes on to the next.
        [&] {
            const NewTableCase& c = param;
            TsrFixture fixture = SmallFixture(3);
            fixture.newFormatTables = true;
            std::vector<uint8_t> bytes = fixture.Build();
            // Position and size are read before the change runs, because some cases overwrite
            // betPos or betSize. The table must go back to the place it was taken from, not to the
            // altered one.
            const uint64_t position =
                fixture.headerOffset + (c.bet ? fixture.header.betPos : fixture.header.hetPos);
            const uint64_t size = c.bet ? fixture.header.betSize : fixture.header.hetSize;
            // The new tables share the keys of the classic ones: the BET uses the block table's,
            // the HET the hash table's.
            const uint32_t key = c.bet ? Kestrave::Tesral::Format::kBlockTableKey
                                       : Kestrave::Tesral::Format::kHashTableKey;
            std::vector<uint8_t> stored(bytes.begin() + position, bytes.begin() + position + size);
            // The first 12 bytes are stored plain, so both decoding and encoding start behind
            // them; including them would spoil the signature and the sizes.
            Kestrave::Tesral::DecryptBlock(stored.data() + 12, uint32_t(size - 12), key);
            c.change(stored, fixture.header);
            Kestrave::Tesral::EncryptBlock(stored.data() + 12, uint32_t(stored.size() - 12), key);
            // The copy is held to the table's original length, so a change that made the data
            // longer could not run over what is stored behind it.
            std::copy(stored.begin(), stored.begin() + std::min<size_t>(stored.size(), size),
                      bytes.begin() + position);
            fixture.Rewrite(&bytes);

            const HSArchive handle = OpenBytes(bytes, kNewFormat);
            ASSERT_NE(handle, INVALID_ARCHIVE_HANDLE);
            Archive* archive = ArchiveOf(handle);
            testing::internal::CaptureStderr();
            // Refused HET or BET tables are no failure of the load as long as the classic tables
            // are sound.
            EXPECT_TRUE(InitializeTables(archive));
            testing::internal::GetCapturedStderr();
            // The unchanged tables, decoded and encoded again here, are taken.
            const bool taken = std::string(c.what) == "Unchanged";
            EXPECT_EQ(StoredNewTablesTaken(archive), taken);
            // The count is the same whichever tables were used, so this shows that the fallback
            // loses no entry, while the check above tells which set was taken.
            EXPECT_EQ(System_SFile::GetBlockCount(archive), fixture.blocks.size());
        }();
    }
}

TEST_F(CorruptArchive, CutAtEveryBoundaryAndAtSeededLengths)
{
    for (bool newFormat : {false, true}) {
        TsrFixture fixture = RichFixture(newFormat);
        const std::vector<uint8_t> bytes = fixture.Build();
        const uint32_t flags = newFormat ? kNewFormat : 0;
        // The uncut archive must open with the same flags; otherwise the cuts below would prove
        // nothing.
        ASSERT_TRUE(Exercise(bytes, flags));
        std::vector<size_t> lengths;
        // Headers are looked for at steps of 512, so these cuts fall on the places where one may
        // start. The first cut, 0, leaves an empty storage.
        for (size_t cut = 0; cut < bytes.size(); cut += 512)
            lengths.push_back(cut);
        // Fixed seeds, one for each format, give the same lengths on every run. The remainder by
        // the size keeps each length below the full archive.
        std::mt19937 random(newFormat ? 29 : 17);
        for (int i = 0; i < 100; ++i)
            lengths.push_back(random() % bytes.size());
        for (size_t length : lengths) {
            SCOPED_TRACE(length);
            const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + length);
            // Whether a cut archive opens depends on where it was cut, so the answer is ignored.
            // The second call loads the tables during the open and looks for the last archive,
            // which takes other paths through the same bytes.
            Exercise(cut, flags);
            Exercise(cut, flags | System_SFile::SFILE_ARCHIVE_LOAD_TABLES |
                              System_SFile::SFILE_ARCHIVE_LAST_ARCHIVE);
        }
    }
}

TEST_F(CorruptArchive, SeededByteFlips)
{
    const uint32_t flagSets[] = {0, kNewFormat, System_SFile::SFILE_ARCHIVE_LOAD_TABLES,
                                 kNewFormat | System_SFile::SFILE_ARCHIVE_LAST_ARCHIVE};
    // One generator feeds all rounds, so a failing round can be repeated only by running those
    // before it, and one draw more or less changes all that follow.
    std::mt19937 random(2029);
    for (bool newFormat : {false, true}) {
        TsrFixture fixture = RichFixture(newFormat);
        const std::vector<uint8_t> bytes = fixture.Build();
        for (int i = 0; i < 1000; ++i) {
            // Each round starts from fresh copies of the bytes and the fixture, so damage does not
            // add up from round to round.
            std::vector<uint8_t> damaged = bytes;
            TsrFixture plain = fixture;
            const int flips = 1 + int(random() % 4);
            for (int f = 0; f < flips; ++f) {
                // Half of the flips reach the plain fields of the tables (stored again under
                // their keys), the others any stored byte.
                if (i % 2 == 0) {
                    // The mask lies between 1 and 255, so a flip always changes its byte. Only a
                    // later flip on the same byte can undo it.
                    damaged[random() % damaged.size()] ^= uint8_t(1 + random() % 255);
                } else if (random() % 2 == 0) {
                    auto& entry = plain.hashEntries[random() % plain.hashEntries.size()];
                    reinterpret_cast<uint8_t*>(&entry)[random() % 16] ^=
                        uint8_t(1 + random() % 255);
                } else {
                    // A block record is damaged across 28 bytes in memory, but is stored as 16
                    // bytes in the block table and 2 in the extended table, so some of these flips
                    // may not reach the storage.
                    auto& block = plain.blocks[random() % plain.blocks.size()];
                    reinterpret_cast<uint8_t*>(&block)[random() % 28] ^=
                        uint8_t(1 + random() % 255);
                }
            }
            if (i % 2 == 1) {
                // Compressed tables are stored again plain, in the room the header gives them.
                plain.storedHash.assign(plain.hashEntries.size() * 16, 0);
                plain.storedBlock.assign(plain.blocks.size() * 16, 0);
                std::vector<uint8_t> hash = EncodeHashTable(plain.hashEntries, false);
                std::vector<uint8_t> block = EncodeBlockTable(plain.blocks, false);
                // Drops the old block table and all behind it. The new tables are then appended as
                // hash, block and extended, the order the header rules ask for.
                damaged.resize(plain.headerOffset + plain.header.blockTablePos);
                // Header positions count from the archive header, not from the start of the
                // storage: with the header at 512 and 9000 bytes so far, the position is 8488.
                plain.header.hashTablePos = damaged.size() - plain.headerOffset;
                damaged.insert(damaged.end(), hash.begin(), hash.end());
                plain.header.blockTablePos = damaged.size() - plain.headerOffset;
                damaged.insert(damaged.end(), block.begin(), block.end());
                plain.header.extBlockTablePos = damaged.size() - plain.headerOffset;
                damaged.resize(damaged.size() + plain.blocks.size() * 2, 0);
                // Both size fields follow the new length, since a size past the storage would make
                // the open fail before the damaged tables are read.
                plain.header.archiveSize32 = uint32_t(damaged.size() - plain.headerOffset);
                plain.header.archiveSize64 = damaged.size() - plain.headerOffset;
                plain.header.rawChunkSize = 0;
                plain.builtHashPos = plain.header.hashTablePos;
                plain.builtBlockPos = plain.header.blockTablePos;
                // Must come last, when the positions and sizes in the header are final.
                plain.Rewrite(&damaged);
            }
            Exercise(damaged, flagSets[random() % 4]);
        }
    }
}

// Bytes of a text.
std::vector<uint8_t> Text(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

TEST_F(CorruptArchive, DamagedMembersAreRefusedAtOpen)
{
    using System_SFile::BlockEntry;
    // Members: 0 plain, 1 in sectors, 2 one compressed unit.
    const char* const names[] = {"plain.bin", "packed.bin", "unit.bin"};
    struct Case
    {
        const char* what;
        int member;
        std::function<void(BlockEntry*)> change;
        int32_t error;
    };
    // Each case has to miss the other rules. The span case therefore sets both sizes to 0x100000,
    // far more than the 17000 bytes of all members, since unequal sizes would already be refused
    // for a plain member. The unit case's 0xF0000000 is above 2^31, the largest sector size.
    const Case cases[] = {
        {"stored size other than the file size", 0,
         [](BlockEntry* b) { b->sizealloc = b->size - 1; }, 1006},
        {"offset past the archive", 0, [](BlockEntry* b) { b->offset = 0x7FFFFFF0; }, 1006},
        {"stored span across the archive's end", 0,
         [](BlockEntry* b) {
             b->sizealloc = 0x100000;
             b->size = 0x100000;
         },
         1006},
        {"sector table larger than the stored size", 1,
         [](BlockEntry* b) { b->size = int64_t(b->sizealloc) * 4096; }, 1006},
        {"unit larger than the largest sector", 2, [](BlockEntry* b) { b->size = 0xF0000000; },
         1006},
        {"no file bit", 0, [](BlockEntry* b) { b->flags &= ~System_SFile::TSR_FILE_EXISTS; }, 2},
    };
    MemberLayout unit{MemberLayout::Codec::Zlib};
    unit.singleUnit = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TsrFixture fixture;
        fixture.Add(names[0], NoiseBytes(3000, 1));
        fixture.Add(names[1], CompressibleBytes(9000, 2), MemberLayout{MemberLayout::Codec::Zlib});
        fixture.Add(names[2], CompressibleBytes(5000, 3), unit);
        std::vector<uint8_t> storage = fixture.Build();
        c.change(&fixture.blocks[size_t(c.member)]);
        fixture.Rewrite(&storage);
        const HSArchive archive = OpenBytes(storage);
        // The damage is in one block record, so the archive itself still opens and the error comes
        // with the member.
        ASSERT_NE(archive, INVALID_ARCHIVE_HANDLE);
        EXPECT_EQ(OpenResult(archive, names[c.member]), std::make_pair(0, c.error));
        // The other members stay readable.
        const int other = c.member == 0 ? 1 : 0;
        EXPECT_EQ(ReadText(archive, names[other]).size(), other == 0 ? 3000u : 9000u);
    }
}

TEST_F(CorruptArchive, DamagedAttributesAndLongListfileLines)
{
    struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // An 8-byte header, one 4-byte value for each of four blocks, and 5 bytes too many: 29 where
    // 24 would match the single kind named at offset 4.
    std::vector<uint8_t> tooLong(8 + 4 * 4 + 5, 0);
    PutLE(&tooLong, 4, 1, 4);
    std::vector<uint8_t> huge(8, 0);
    PutLE(&huge, 4, 0xFFFFFFFF, 4);
    // The limit for four blocks is 4 x 512 + 8 = 2056 bytes; this makes 2057.
    huge.resize(4 * 512 + 9);
    const Case cases[] = {
        {"shorter than its header", {1, 2, 3}},
        {"blocks longer than named", tooLong},
        {"larger than count x 512 + 8", huge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TsrFixture fixture;
        fixture.Add("a.txt", Text("a")).Add("b.txt", Text("b"));
        fixture.attributesBytes = c.bytes;
        testing::internal::CaptureStderr();
        const HSArchive archive = OpenBytes(fixture.Build());
        ASSERT_NE(archive, INVALID_ARCHIVE_HANDLE);
        // Damaged attributes are reported but do not keep the members from being read.
        EXPECT_EQ(ReadText(archive, "b.txt"), "b");
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_NE(errors.find("Unable to read extra attributes: \""), std::string::npos);
    }

    // Lines of 1100 and 2000 characters are names like any other: not found, nothing asserts.
    TestSupport::AssertRecorder asserts;
    TsrFixture fixture;
    fixture.Add("a.txt", Text("a"));
    // The lines also differ in their endings: two close with a carriage return and line feed, the
    // last with a line feed alone.
    fixture.listfileText =
        "a.txt\r\n" + std::string(1100, 'L') + "\r\n" + std::string(2000, 'M') + "\n";
    testing::internal::CaptureStderr();
    const HSArchive archive = Open(Store(fixture.Build(), "long.tsr"), kNewFormat);
    ASSERT_NE(archive, INVALID_ARCHIVE_HANDLE);
    EXPECT_EQ(ReadText(archive, "a.txt"), "a");
    // Every entry has a name; the long lines are reported and passed over.
    EXPECT_TRUE(SFileCheckArchive(archive));
    EXPECT_EQ(OpenResult(archive, std::string(2000, 'M').c_str()).first, 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(asserts.Count(), 0u);
}

} // namespace
