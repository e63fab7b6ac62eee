// Tables that name space in unusual ways and still read: two live hash entries naming one block
// (an alias), and a block that holds no file but still owns stored bytes. A change of such an
// archive loses nothing: the aliased block stays with the entry that still names it, the bytes
// of the block without a file are free space, and the committed archive reads back, passes its
// check and can be changed again.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Support/ArchiveTestBase.h"
#include "Support/ArchiveWrites.h"

using namespace TesralTest;
using System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION;

namespace {

uint32_t BlockOf(const TsrFixture& fixture, const std::string& name)
{
    const auto found = std::find(fixture.blockNames.begin(), fixture.blockNames.end(), name);
    EXPECT_NE(found, fixture.blockNames.end()) << name;
    return uint32_t(found - fixture.blockNames.begin());
}

class SharedAndOrphanBlocks : public ArchiveTest
{
protected:
    // Every member of the fixture but `skipped` reads back, and the archive checks.
    void ExpectMembers(HSArchive handle, const TsrFixture& fixture, const std::string& skipped)
    {
        for (const FixtureMember& member : fixture.members) {
            if (member.name == skipped || member.name[0] == '(')
                continue;
            EXPECT_EQ(ReadMember(handle, member.name), member.data) << member.name;
        }
        EXPECT_TRUE(SFileCheckArchive(handle));
    }

    // Opens the stored archive for writing, adds a member and commits; then checks it, changes
    // it again and checks it again.
    void ChangeTwice(const std::string& path, const TsrFixture& fixture, const std::string& skipped)
    {
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            const std::string name = "added" + std::to_string(round) + ".bin";
            const HSArchive writer = Open(path, SFILE_ARCHIVE_WRITE_PERMISSION);
            ASSERT_NE(writer, INVALID_ARCHIVE_HANDLE);
            ASSERT_TRUE(AddMember(writer, name, NoiseBytes(6000, 40 + round), 0))
                << TestSupport::NewestErrorText();
            ASSERT_TRUE(SFileCloseArchive(writer));
            Forget(writer);
            const HSArchive reopened = Open(path);
            ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE);
            ExpectMembers(reopened, fixture, skipped);
            for (int r = 0; r <= round; ++r)
                EXPECT_EQ(ReadMember(reopened, "added" + std::to_string(r) + ".bin"),
                          NoiseBytes(6000, 40 + r));
            SFileCloseArchive(reopened);
            Forget(reopened);
        }
    }
};

// "(attributes)" names the block of Data\two.bin: the archive reads, and the change (which
// removes "(attributes)" to write it again) keeps Data\two.bin's block.
TEST_F(SharedAndOrphanBlocks, ABlockNamedTwiceStaysWithTheOtherNameWhenOneIsRemoved)
{
    TsrFixture fixture = SmallFixture();
    fixture.attributes = true;
    std::vector<uint8_t> bytes = fixture.Build();
    const uint32_t attributes = BlockOf(fixture, "(attributes)");
    const uint32_t two = BlockOf(fixture, "Data\\two.bin");
    int changed = 0;
    for (System_SFile::HashEntry& entry : fixture.hashEntries)
        if (entry.blockIndex == attributes) {
            entry.blockIndex = two;
            ++changed;
        }
    ASSERT_EQ(changed, 1);
    fixture.Rewrite(&bytes);
    const std::string path = Store(bytes);
    {
        const HSArchive handle = Open(path);
        ASSERT_NE(handle, INVALID_ARCHIVE_HANDLE);
        ExpectMembers(handle, fixture, "");
        SFileCloseArchive(handle);
        Forget(handle);
    }
    ChangeTwice(path, fixture, "");
}

// A block with flags 0 (no file) that keeps its offset and stored size, and that no hash entry
// names, lies behind the tables at the archive's end: its bytes are no member's, so a change may
// place new members over them, and every member still reads.
TEST_F(SharedAndOrphanBlocks, ABlockWithoutFlagsThatOwnsBytesIsFreeSpace)
{
    TsrFixture fixture = SmallFixture();
    fixture.Add("orphan.bin", NoiseBytes(5000, 9));
    fixture.members.back().hashEntry = false;
    std::vector<uint8_t> bytes = fixture.Build();
    const uint32_t orphan = BlockOf(fixture, "orphan.bin");
    System_SFile::BlockEntry& block = fixture.blocks[orphan];
    ASSERT_GT(int64_t(block.sizealloc), 0);
    const int64_t offset = block.offset, size = block.sizealloc;
    const auto start = bytes.begin() + ptrdiff_t(fixture.headerOffset + uint64_t(offset));
    const std::vector<uint8_t> stored(start, start + ptrdiff_t(size));
    // The archive ends at its tables: they are stored again behind the moved bytes.
    auto relative = [&] { return uint32_t(bytes.size() - fixture.headerOffset); };
    block.offset = relative();
    block.flags = 0;
    bytes.insert(bytes.end(), stored.begin(), stored.end());
    fixture.header.hashTablePos = relative();
    const std::vector<uint8_t> hash = EncodeHashTable(fixture.hashEntries, false);
    bytes.insert(bytes.end(), hash.begin(), hash.end());
    fixture.header.blockTablePos = relative();
    const std::vector<uint8_t> table = EncodeBlockTable(fixture.blocks, false);
    bytes.insert(bytes.end(), table.begin(), table.end());
    fixture.header.archiveSize32 = relative();
    const std::vector<uint8_t> header = fixture.HeaderBytes();
    std::copy(header.begin(), header.end(), bytes.begin() + ptrdiff_t(fixture.headerOffset));
    const std::string path = Store(bytes);
    {
        const HSArchive handle = Open(path);
        ASSERT_NE(handle, INVALID_ARCHIVE_HANDLE);
        ExpectMembers(handle, fixture, "orphan.bin");
        Forget(handle);
    }
    ChangeTwice(path, fixture, "orphan.bin");
}

} // namespace
