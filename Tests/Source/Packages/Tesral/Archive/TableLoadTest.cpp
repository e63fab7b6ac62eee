// Loading an archive's tables on first need: classic tables plain and compressed over the header
// versions, the extended block table, the new-format tables and when they are used, raw-chunk
// digests of the tables, refusals that leave empty tables, the block records and their setters,
// and the consistency check.
#include <cstring>
#include <functional>
#include <string>

#include "Packages/Tesral/Format/NameHash.h"
#include "Support/ArchiveTestBase.h"

using namespace TesralTest;
using System_SFile::Archive;
using System_SFile::BlockEntry;
using System_SFile::GetBlockEntry;
using System_SFile::InitializeTables;

namespace {

// One combination of header version and table storage for the round-trip test. The text in `what`
// becomes part of the test's name, so it has to be unique and made of letters, digits or
// underscores, as googletest demands.
struct ClassicCase
{
    const char* what;
    uint16_t version;
    bool compressed;
    bool extended;
};

// Serves both the parameterised round trip and the plain TEST_F cases. GetParam may be called only
// from the TEST_P body, because a TEST_F case has no parameter and googletest stops the run when
// it is asked for one.
class TableLoad : public ArchiveTest, public testing::WithParamInterface<ClassicCase>
{
protected:
    // Opens the bytes and loads the tables, capturing standard error; the archive or null.
    Archive* Load(const std::vector<uint8_t>& bytes, uint32_t flags = 0, bool* loaded = nullptr)
    {
        const HSArchive handle = OpenBytes(bytes, flags);
        if (handle == INVALID_ARCHIVE_HANDLE)
            return nullptr;
        Archive* archive = ArchiveOf(handle);
        // The capture spans just InitializeTables, so m_stderr holds what the table load printed
        // and nothing from the opening. googletest allows one capture of a stream at a time, so a
        // caller must not have its own running.
        testing::internal::CaptureStderr();
        const bool result = InitializeTables(archive);
        m_stderr = testing::internal::GetCapturedStderr();
        // A refused load still returns the archive; the answer of InitializeTables travels through
        // this flag alone. It stays untouched when the archive did not open, which is why tests
        // start it at the opposite of what they expect.
        if (loaded)
            *loaded = result;
        return archive;
    }

    // Reads through GetBlockEntry rather than from m_blockTable, so the same check serves archives
    // on the classic tables and on the new-format ones. The ASSERT on the count leaves this helper
    // only; the calling test goes on.
    static void ExpectBlocks(const Archive* archive, const TsrFixture& fixture)
    {
        ASSERT_EQ(System_SFile::GetBlockCount(archive), fixture.blocks.size());
        for (uint32_t i = 0; i < fixture.blocks.size(); ++i) {
            const BlockEntry got = GetBlockEntry(archive, i);
            const BlockEntry& want = fixture.blocks[i];
            // The casts make copies: the entries are packed, and the macro would otherwise bind a
            // reference to a field that may not be aligned.
            EXPECT_EQ(uint64_t(got.offset), uint64_t(want.offset)) << i;
            EXPECT_EQ(uint64_t(got.sizealloc), uint64_t(want.sizealloc)) << i;
            EXPECT_EQ(uint64_t(got.size), uint64_t(want.size)) << i;
            EXPECT_EQ(uint64_t(got.flags), uint64_t(want.flags)) << i;
        }
    }

    std::string m_stderr;
};

TEST_P(TableLoad, TablesReadBackAsWritten)
{
    const ClassicCase& c = GetParam();
    TsrFixture fixture = SmallFixture(c.version);
    // Forty more members of 20 to 59 bytes, each filled from its own seed, so that the tables hold
    // more than the small fixture's few entries.
    for (int i = 0; i < 40; ++i)
        fixture.Add("Many\\file" + std::to_string(i), CompressibleBytes(20 + i, i));
    fixture.compressTables = c.compressed;
    fixture.extendedTable = c.extended;
    bool loaded = false;
    Archive* archive = Load(fixture.Build(), 0, &loaded);
    ASSERT_NE(archive, nullptr) << TestSupport::NewestErrorText();
    ASSERT_TRUE(loaded) << m_stderr;
    EXPECT_EQ(m_stderr, "");
    // Checks the fixture itself. A hash entry takes 16 bytes, so 64 entries stored plain take
    // 1024; a different stored size means the table really was compressed. Without this, a
    // compressed case could pass on a plain table.
    EXPECT_EQ(fixture.storedHash.size() != fixture.hashEntries.size() * 16, c.compressed);
    EXPECT_EQ(archive->m_options.compressTables, c.compressed ? 1 : 0);
    ExpectBlocks(archive, fixture);
    ASSERT_EQ(archive->m_hashTable.size(), fixture.hashEntries.size());
    // Compares whole 16-byte records slot by slot, so an entry that is right but sits in the wrong
    // slot fails too.
    for (size_t i = 0; i < fixture.hashEntries.size(); ++i)
        EXPECT_EQ(0, std::memcmp(&archive->m_hashTable[i], &fixture.hashEntries[i], 16)) << i;
    EXPECT_TRUE(SFileCheckArchive(archive->m_handle));
}

// The extended table is paired only with versions 1 and 3, never with version 0. Compression is
// tried on its own and together with the extended table.
INSTANTIATE_TEST_SUITE_P(Classic, TableLoad,
                         testing::Values(ClassicCase{"V0Plain", 0, false, false},
                                         ClassicCase{"V0Compressed", 0, true, false},
                                         ClassicCase{"V1Plain", 1, false, false},
                                         ClassicCase{"V1Compressed", 1, true, false},
                                         ClassicCase{"V1Extended", 1, false, true},
                                         ClassicCase{"V1CompressedExtended", 1, true, true},
                                         ClassicCase{"V3Plain", 3, false, false},
                                         ClassicCase{"V3Compressed", 3, true, true}),
                         [](const testing::TestParamInfo<ClassicCase>& info) {
                             return std::string(info.param.what);
                         });

TEST_F(TableLoad, ExtendedTableGivesTheHighOffsetBits)
{
    TsrFixture fixture = SmallFixture();
    fixture.extendedTable = true;
    std::vector<uint8_t> bytes = fixture.Build();
    // Extended entries are two bytes each, so +2 reaches the entry of block 1. Its value 1 stands
    // for bit 32 of the offset: a block at 0x200 would read back at 0x100000200. The bytes are
    // patched after Build, so fixture.blocks still holds the low offset.
    PutLE(&bytes, fixture.headerOffset + fixture.header.extBlockTablePos + 2, 0x0001, 2);
    Archive* archive = Load(bytes);
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(uint64_t(GetBlockEntry(archive, 1).offset),
              uint64_t(fixture.blocks[1].offset + (int64_t(1) << 32)));
    EXPECT_EQ(uint64_t(GetBlockEntry(archive, 0).offset), uint64_t(fixture.blocks[0].offset));
}

TEST_F(TableLoad, NoEntriesLeavesEmptyTablesAndSaysSoOnce)
{
    TsrFixture fixture = SmallFixture();
    std::vector<uint8_t> bytes = fixture.Build();
    // Changed after Build, so the tables are still in the bytes and the header alone claims that
    // there are no blocks. Rewrite carries the header into the bytes.
    fixture.header.blockTableCount = 0;
    fixture.Rewrite(&bytes);
    const std::string path = Store(bytes);
    bool loaded = true;
    Archive* archive = Load(bytes, 0, &loaded);
    ASSERT_NE(archive, nullptr) << "opens without 0x800";
    EXPECT_FALSE(loaded);
    EXPECT_EQ(m_stderr, "Unable to read archive hash/block table: \"" +
                            std::string(archive->m_name) + "\"\n");
    EXPECT_TRUE(archive->m_tablesInitialised);
    EXPECT_EQ(System_SFile::GetBlockCount(archive), 0u);
    EXPECT_EQ(archive->m_hashTable.size(), 1u);
    EXPECT_EQ(archive->m_hashTable[0].blockIndex, System_SFile::kHashEntryFree);
    testing::internal::CaptureStderr();
    // The first call marked the tables as initialised although it failed, so this one returns true
    // at once and prints nothing. A true answer here therefore does not mean that the tables were
    // read; the check below still fails.
    EXPECT_TRUE(InitializeTables(archive));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(SFileCheckArchive(archive->m_handle));
}

struct RefusalCase
{
    const char* what;
    const char* line; // the standard-error line's start
    // Gets the fixture and the bytes already built from it. A change to the fixture alone has no
    // effect: each damage must end in Rewrite to reach the bytes.
    std::function<void(TsrFixture&, std::vector<uint8_t>&)> damage;
};

// Redirects the first hash entry that points at block 1 and leaves the others alone. With n blocks
// the valid indexes run from 0 to n - 1, so passing n tests the first value out of range.
void SetIndex(TsrFixture& f, std::vector<uint8_t>& bytes, uint32_t index)
{
    for (auto& entry : f.hashEntries)
        if (entry.blockIndex == 1) {
            entry.blockIndex = index;
            break;
        }
    f.Rewrite(&bytes);
}

const RefusalCase kRefusals[] = {
    RefusalCase{"DeletedIndex", "Unable to read archive hash table",
                [](TsrFixture& f, std::vector<uint8_t>& b) { SetIndex(f, b, 0xFFFFFFFE); }},
    RefusalCase{
        "IndexAtBlockCount", "Unable to read archive hash table",
        [](TsrFixture& f, std::vector<uint8_t>& b) { SetIndex(f, b, uint32_t(f.blocks.size())); }},
    // One byte short of the entries: taken as compressed, and it does not decompress.
    RefusalCase{"HashTableShort", "Unable to read archive hash table",
                [](TsrFixture& f, std::vector<uint8_t>& b) {
                    // The hash table's stored size is the gap up to the block table, so moving
                    // that position back by one turns, say, 256 bytes into 255. The archive size
                    // shrinks by the same byte, which keeps the block table's own length whole and
                    // leaves the hash table as the one at fault.
                    f.header.blockTablePos -= 1;
                    f.header.archiveSize32 -= 1;
                    f.Rewrite(&b);
                }},
    // The block table's stored size comes from the archive size.
    RefusalCase{"BlockTableCut", "Unable to read archive block table",
                [](TsrFixture& f, std::vector<uint8_t>& b) {
                    f.header.version = 3;
                    f.header.headerSize = 208;
                    // Taking 16 bytes off the archive's end shortens the block table's stored
                    // length while the hash table in front of it stays whole, so the error line
                    // names the block table.
                    f.header.archiveSize64 -= 16;
                    f.Rewrite(&b);
                }}};

TEST_F(TableLoad, RefusedTablesLeaveTheArchiveEmpty)
{
    for (const RefusalCase& param : kRefusals) {
        SCOPED_TRACE(param.what);
        // The lambda gives each case a scope of its own: a failing ASSERT returns from the lambda,
        // and the loop still runs the remaining cases.
        [&] {
            TsrFixture fixture = SmallFixture();
            std::vector<uint8_t> bytes = fixture.Build();
            param.damage(fixture, bytes);
            bool loaded = true;
            Archive* archive = Load(bytes, 0, &loaded);
            ASSERT_NE(archive, nullptr) << TestSupport::NewestErrorText();
            EXPECT_FALSE(loaded);
            EXPECT_EQ(m_stderr, std::string(param.line) + ": \"" + archive->m_name + "\"\n");
            EXPECT_EQ(System_SFile::GetBlockCount(archive), 0u);
            EXPECT_EQ(SFileGetBlockCount(archive->m_handle), 0u);
            EXPECT_EQ(archive->m_hashTable.size(), 1u);
        }();
    }
}

TEST_F(TableLoad, TableDigestsAreCheckedOnlyWithRawChunkDigests)
{
    TsrFixture fixture = SmallFixture(3);
    fixture.rawChunkSize = 4096;
    std::vector<uint8_t> bytes = fixture.Build();
    bool loaded = false;
    Archive* archive = Load(bytes, 0, &loaded);
    ASSERT_NE(archive, nullptr);
    EXPECT_TRUE(loaded);
    EXPECT_EQ(SFileGetRawChunkSize(archive->m_handle), 4096u);
    EXPECT_EQ(archive->m_rawChunkMD5Size, 4096u);

    // Flips one bit of the digest in the header and leaves the hash table itself intact, so the
    // refusal can come only from comparing digests.
    fixture.header.md5HashTable[3] ^= 1;
    fixture.Rewrite(&bytes);
    archive = Load(bytes, 0, &loaded);
    ASSERT_NE(archive, nullptr);
    EXPECT_FALSE(loaded);
    EXPECT_EQ(m_stderr,
              "Unable to read archive hash table: \"" + std::string(archive->m_name) + "\"\n");

    // The wrong digest is still in the header. With a raw chunk size of zero it is not compared,
    // and the same tables load.
    fixture.header.rawChunkSize = 0;
    fixture.Rewrite(&bytes);
    ASSERT_NE(Load(bytes, 0, &loaded), nullptr);
    EXPECT_TRUE(loaded);

    // A fresh fixture each time, so that the hash table's digest is right and loading gets as far
    // as the table under test. The extended table must exist for its digest to matter.
    for (bool blockTable : {true, false}) {
        TsrFixture extended = SmallFixture(3);
        extended.rawChunkSize = 4096;
        extended.extendedTable = true;
        std::vector<uint8_t> stored = extended.Build();
        (blockTable ? extended.header.md5BlockTable : extended.header.md5ExtBlockTable)[0] ^= 1;
        extended.Rewrite(&stored);
        archive = Load(stored, 0, &loaded);
        ASSERT_NE(archive, nullptr);
        EXPECT_FALSE(loaded);
        EXPECT_EQ(m_stderr, std::string(blockTable ? "Unable to read archive block table"
                                                   : "Unable to read extended block table") +
                                ": \"" + archive->m_name + "\"\n");
    }
}

TEST_F(TableLoad, NewFormatTablesAreUsedOnlyWhenAskedAndReadOnly)
{
    for (const bool param : {false, true}) {
        SCOPED_TRACE(param ? "compressed" : "plain");
        [&] {
            TsrFixture fixture = SmallFixture(3);
            fixture.newFormatTables = true;
            fixture.compressNewTables = param;
            const std::vector<uint8_t> bytes = fixture.Build();

            Archive* archive = Load(bytes, System_SFile::SFILE_ARCHIVE_NEW_FORMAT_TABLES);
            ASSERT_NE(archive, nullptr) << TestSupport::NewestErrorText();
            ASSERT_TRUE(StoredNewTablesTaken(archive));
            // The classic tables stay empty while the new ones serve, so code that reads
            // m_blockTable directly sees no blocks here. ExpectBlocks passes because GetBlockEntry
            // picks the table in use.
            EXPECT_TRUE(archive->m_blockTable.empty());
            EXPECT_TRUE(archive->m_hashTable.empty());
            EXPECT_EQ(archive->m_options.compressTables, param ? 1 : 0);
            ExpectBlocks(archive, fixture);
            // A lookup by name answers the block's index, so the name of block i must give i.
            for (uint32_t i = 0; i < fixture.blockNames.size(); ++i)
                EXPECT_EQ(System_SFile::FindHashEntry(*archive->m_newHashTable,
                                                      *archive->m_newBlockTable,
                                                      fixture.blockNames[i].c_str()),
                          int64_t(i));
            EXPECT_TRUE(SFileCheckArchive(archive->m_handle));

            // Not asking for the new tables, and asking for them together with write permission,
            // both end on the classic tables.
            for (uint32_t flags : {0u, System_SFile::SFILE_ARCHIVE_NEW_FORMAT_TABLES |
                                           System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION}) {
                Archive* classic = Load(bytes, flags);
                ASSERT_NE(classic, nullptr);
                EXPECT_FALSE(classic->m_newBlockTable) << flags;
                ExpectBlocks(classic, fixture);
            }
        }();
    }
}

TEST_F(TableLoad, ADamagedNewFormatTableFallsBackToTheClassicTables)
{
    TsrFixture fixture = SmallFixture(3);
    fixture.newFormatTables = true;
    std::vector<uint8_t> bytes = fixture.Build();
    // Inverting all eight bits is certain to change the byte. Damage to this one table is enough
    // to drop the new format as a whole.
    bytes[fixture.headerOffset + fixture.header.betPos] ^= 0xFF; // the signature
    Archive* archive = Load(bytes, System_SFile::SFILE_ARCHIVE_NEW_FORMAT_TABLES);
    ASSERT_NE(archive, nullptr);
    EXPECT_FALSE(StoredNewTablesTaken(archive));
    ExpectBlocks(archive, fixture);
}

TEST_F(TableLoad, BlockRecordsAndTheirSettersOverBothTables)
{
    TsrFixture fixture = SmallFixture(3);
    fixture.newFormatTables = true;
    const std::vector<uint8_t> bytes = fixture.Build();
    const uint8_t md5[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // These flags give the archive arrays beside the new block table for the values that it does
    // not keep itself. Without them the setters have no effect and the values read back as zero,
    // as the third case shows.
    const uint32_t sides =
        System_SFile::SFILE_ARCHIVE_CRC_ARRAY | System_SFile::SFILE_ARCHIVE_MD5_ARRAY |
        System_SFile::SFILE_ARCHIVE_TIME_ARRAY | System_SFile::SFILE_ARCHIVE_DELTA_ARRAY |
        System_SFile::SFILE_ARCHIVE_CHECK_MD5_VALUES;
    struct Case
    {
        const char* what;
        uint32_t flags;
        bool stored; // the values can be kept
    };
    for (const Case& c :
         {Case{"classic", 0, true},
          Case{"bet with side arrays", System_SFile::SFILE_ARCHIVE_NEW_FORMAT_TABLES | sides, true},
          Case{"bet without", System_SFile::SFILE_ARCHIVE_NEW_FORMAT_TABLES, false}}) {
        SCOPED_TRACE(c.what);
        Archive* archive = Load(bytes, c.flags);
        ASSERT_NE(archive, nullptr);
        // Block 2 has neighbours on both sides, so a setter that wrote to the wrong index would
        // show in block 1 or block 3.
        System_SFile::SetBlockCRC32(archive, 2, 0xCAFEF00D);
        System_SFile::SetBlockFileTime(archive, 2, 0x1122334455667788ull);
        System_SFile::SetBlockMD5(archive, 2, md5);
        System_SFile::SetBlockPatch(archive, 2, true);
        System_SFile::SetBlockMD5Checked(archive, 2, 1);
        const BlockEntry entry = GetBlockEntry(archive, 2);
        EXPECT_EQ(uint64_t(entry.crc32), uint64_t(c.stored ? 0xCAFEF00D : 0u));
        EXPECT_EQ(uint64_t(entry.fileTime), uint64_t(c.stored ? 0x1122334455667788ull : 0u));
        EXPECT_EQ(std::memcmp(entry.md5, md5, 16) == 0, c.stored);
        EXPECT_EQ(uint64_t(entry.patch), uint64_t(c.stored ? 1 : 0));
        EXPECT_EQ(uint64_t(entry.md5Checked), uint64_t(c.stored ? 1 : 0));
        EXPECT_EQ(uint64_t(entry.size), uint64_t(fixture.blocks[2].size));
        // Neighbours keep their values.
        EXPECT_EQ(uint64_t(GetBlockEntry(archive, 1).crc32), uint64_t(0u));
        EXPECT_EQ(uint64_t(GetBlockEntry(archive, 3).patch), uint64_t(0));
        // An index past the last block gives a zeroed record, not a read outside the table.
        EXPECT_EQ(uint64_t(GetBlockEntry(archive, 99).size), uint64_t(0));
    }
    Archive* classic = Load(bytes);
    BlockEntry entry = GetBlockEntry(classic, 0);
    entry.flags |= System_SFile::TSR_FILE_DELETE_MARKER;
    // SetBlockEntry takes a whole record, so the entry is read first and one flag added; a record
    // built from scratch would wipe the other fields.
    System_SFile::SetBlockEntry(classic, 0, entry);
    EXPECT_EQ(uint64_t(GetBlockEntry(classic, 0).flags), uint64_t(entry.flags));
}

// The check takes blocks in offset order; each case changes the block table of a good archive.
struct CheckCase
{
    const char* what;
    bool passes;
    // Edits the fixture only. Unlike the damage of a refusal case, it leaves the Rewrite to the
    // test body.
    std::function<void(TsrFixture&)> change;
};

const CheckCase kLayoutChanges[] = {
    CheckCase{"Unchanged", true, [](TsrFixture&) {}},
    // Block 0 moved behind block 1 into free space: out of block order, still sound.
    CheckCase{"ReusedFreeBlock", true,
              [](TsrFixture& f) {
                  // If block 1 ends at 1000, block 0 takes 100 bytes and block 2 held 1000 to
                  // 1500, then block 0 now fills 1000 to 1100 and block 2 the rest, 1100 to 1500.
                  // The old place of block 0 becomes a gap, which the check accepts.
                  f.blocks[0].offset = f.blocks[1].offset + f.blocks[1].sizealloc;
                  f.blocks[2].offset += f.blocks[0].sizealloc;
                  f.blocks[2].sizealloc -= f.blocks[0].sizealloc;
                  f.blocks[2].size = f.blocks[2].sizealloc;
              }},
    CheckCase{"Overlap", false, [](TsrFixture& f) { f.blocks[1].offset -= 1; }},
    CheckCase{"PastTheEnd", false,
              [](TsrFixture& f) { f.blocks[3].sizealloc = int64_t(f.header.archiveSize64); }},
    CheckCase{"DeleteMarkerMayOverlap", true, [](TsrFixture& f) {
                  // The same one-byte overlap that fails above; the delete marker on the moved
                  // block is the sole difference, and it makes the layout pass.
                  f.blocks[1].offset -= 1;
                  f.blocks[1].flags |= System_SFile::TSR_FILE_DELETE_MARKER;
              }}};

TEST_F(TableLoad, CheckArchiveJudgesTheBlockLayout)
{
    for (const CheckCase& param : kLayoutChanges) {
        SCOPED_TRACE(param.what);
        [&] {
            TsrFixture fixture = SmallFixture();
            std::vector<uint8_t> bytes = fixture.Build();
            param.change(fixture);
            fixture.Rewrite(&bytes);
            // The tables are not loaded here: SFileCheckArchive has to load them itself.
            const HSArchive handle = OpenBytes(bytes);
            ASSERT_NE(handle, INVALID_ARCHIVE_HANDLE);
            // Keeps the check's messages out of the test output. The text is dropped, since only
            // the answer is judged, but the capture has to be ended before the next case starts
            // another.
            testing::internal::CaptureStderr();
            EXPECT_EQ(SFileCheckArchive(handle), param.passes);
            testing::internal::GetCapturedStderr();
        }();
    }
}

} // namespace
