// Where new bytes of a changed archive go: the append cursor, which a removal of the last member
// moves back, and the space earlier members left, taken by new members that fit it, but not
// before the commit of the change that freed it; and the split of a free span into data and
// chunk MD5s. Space the old tables still name stays off the free list until the commit, so that
// a change replacing many members does not step over it on every reservation.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Packages/Tesral/Archive/ArchiveTables.h"
#include "Packages/Tesral/ArchiveLock.h"
#include "Packages/Tesral/ArchiveObject/Archive.h"
#include "Packages/Tesral/ArchiveObject/Reservation.h"
#include "Support/ArchiveTestBase.h"
#include "Support/ArchiveWrites.h"

using namespace TesralTest;
using System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION;

namespace {

class Reservation : public ArchiveTest
{};

TEST(ReservationSplit, ChunkedSpansSplitOnlyWhenDataAndMD5sFillThem)
{
    struct Case
    {
        int64_t span;
        uint32_t chunk;
        bool splits;
        int64_t md5Bytes;
    };
    const Case cases[] = {
        {1040, 1024, true, 16},
        {1041, 1024, false, 0},
        {1048, 1024, false, 0},
        {1056, 1024, false, 0},
        {1057, 1024, true, 32},
        {17, 1024, true, 16},
        {16, 1024, false, 0},
        {0, 1024, true, 0},
        {5000, 0, true, 0},
        {1, 1, false, 0},
        {17, 1, true, 16},
        {34, 1, true, 32},
        // b x K does not fit 64 bits.
        {int64_t(1) << 62, 0xFFFFFFFFu, true, 17179869136},
    };
    for (const Case& c : cases) {
        int64_t md5Bytes = -1;
        const bool splits = System_SFile::SplitChunkedSize(c.span, &md5Bytes, c.chunk);
        EXPECT_EQ(splits, c.splits) << c.span << " " << c.chunk;
        if (splits) {
            EXPECT_EQ(md5Bytes, c.md5Bytes) << c.span << " " << c.chunk;
            EXPECT_EQ(System_SFile::ChunkedSize(uint64_t(c.span - md5Bytes), c.chunk),
                      uint64_t(c.span))
                << c.span;
        }
    }
}

TEST_F(Reservation, CursorAndFreeBlocksTakeNewMembers)
{
    const std::string path = m_folder.Path("reuse.tsr");
    HSArchive handle = INVALID_ARCHIVE_HANDLE;
    ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &handle, nullptr));
    const std::vector<uint8_t> data = NoiseBytes(1000, 4);
    for (const char* name : {"first", "second", "third", "fourth"})
        ASSERT_TRUE(AddMember(handle, name, data, 0));
    // The last member's space goes back to the cursor; the earlier ones' become free blocks.
    EXPECT_EQ(SFileRemoveFile(handle, "fourth", 0), 1);
    EXPECT_EQ(SFileRemoveFile(handle, "first", 0), 1);
    EXPECT_EQ(SFileRemoveFile(handle, "second", 0), 1);
    const std::vector<uint8_t> exact = NoiseBytes(1000, 5), part = NoiseBytes(600, 6),
                               large = NoiseBytes(1500, 7);
    ASSERT_TRUE(AddMember(handle, "exact", exact, 0)); // a free block of its size
    ASSERT_TRUE(AddMember(handle, "part", part, 0));   // the lower part of the other
    ASSERT_TRUE(AddMember(handle, "large", large, 0)); // fits none: at the cursor
    ASSERT_TRUE(SFileCloseArchive(handle));

    const HSArchive reopened = Open(path);
    ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE);
    EXPECT_TRUE(SFileCheckArchive(reopened));
    const int64_t exactAt = OffsetOf(reopened, "exact"), partAt = OffsetOf(reopened, "part");
    EXPECT_TRUE((exactAt == 44 && partAt == 1044) || (exactAt == 1044 && partAt == 44))
        << exactAt << " " << partAt;
    EXPECT_EQ(OffsetOf(reopened, "third"), 44 + 2000);
    EXPECT_EQ(OffsetOf(reopened, "large"), 44 + 3000);
    EXPECT_EQ(ReadMember(reopened, "exact"), exact);
    EXPECT_EQ(ReadMember(reopened, "part"), part);
    EXPECT_EQ(ReadMember(reopened, "large"), large);
    EXPECT_EQ(ReadMember(reopened, "third"), data);
}

// Commits "first" to "fourth", each of the bytes given, one behind the other from offset 44, the
// special members behind them.
bool CommitFourMembers(const std::string& path, const std::vector<uint8_t>& data)
{
    HSArchive handle = INVALID_ARCHIVE_HANDLE;
    if (!SFileCreateArchive(path.c_str(), 0, 0, &handle, nullptr))
        return false;
    bool ok = true;
    for (const char* name : {"first", "second", "third", "fourth"})
        ok = AddMember(handle, name, data, 0) && ok;
    return SFileCloseArchive(handle) && ok;
}

TEST_F(Reservation, SpaceFreedInAChangeIsTakenOnlyAfterItsCommit)
{
    const std::string path = m_folder.Path("later.tsr");
    HSArchive handle = INVALID_ARCHIVE_HANDLE;
    const std::vector<uint8_t> data = NoiseBytes(1000, 4);
    ASSERT_TRUE(CommitFourMembers(path, data));
    const std::vector<uint8_t> before = FileBytes(path);
    ASSERT_GE(before.size(), 44u + 4000u);

    // Until the commit the old tables still name the removed members' bytes: the new members,
    // which would fit the space of "first" and of "fourth" (the last before the cursor), go
    // behind the old data, and the old bytes stay as they were.
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, SFILE_ARCHIVE_WRITE_PERMISSION, &handle));
    EXPECT_EQ(SFileRemoveFile(handle, "first", 0), 1);
    EXPECT_EQ(SFileRemoveFile(handle, "fourth", 0), 1);
    const std::vector<uint8_t> a = NoiseBytes(1000, 5), b = NoiseBytes(600, 6);
    ASSERT_TRUE(AddMember(handle, "a", a, 0));
    ASSERT_TRUE(AddMember(handle, "b", b, 0));
    const std::vector<uint8_t> during = FileBytes(path);
    ASSERT_GE(during.size(), 44u + 4000u);
    EXPECT_TRUE(std::equal(before.begin() + 44, before.begin() + 44 + 4000, during.begin() + 44));
    ASSERT_TRUE(SFileCloseArchive(handle));
    HSArchive reopened = Open(path);
    ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE);
    EXPECT_GE(OffsetOf(reopened, "a"), 44 + 4000);
    EXPECT_GE(OffsetOf(reopened, "b"), 44 + 4000);
    SFileCloseArchive(reopened);
    Forget(reopened);

    // The next change takes that space.
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, SFILE_ARCHIVE_WRITE_PERMISSION, &handle));
    const std::vector<uint8_t> c = NoiseBytes(1000, 7), d = NoiseBytes(1000, 8);
    ASSERT_TRUE(AddMember(handle, "c", c, 0));
    ASSERT_TRUE(AddMember(handle, "d", d, 0));
    ASSERT_TRUE(SFileCloseArchive(handle));
    reopened = Open(path);
    ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE);
    EXPECT_TRUE(SFileCheckArchive(reopened));
    const int64_t cAt = OffsetOf(reopened, "c"), dAt = OffsetOf(reopened, "d");
    EXPECT_TRUE((cAt == 44 && dAt == 44 + 3000) || (cAt == 44 + 3000 && dAt == 44))
        << cAt << " " << dAt;
    EXPECT_EQ(ReadMember(reopened, "a"), a);
    EXPECT_EQ(ReadMember(reopened, "b"), b);
    EXPECT_EQ(ReadMember(reopened, "c"), c);
    EXPECT_EQ(ReadMember(reopened, "d"), d);
    EXPECT_EQ(ReadMember(reopened, "second"), data);
    EXPECT_EQ(ReadMember(reopened, "third"), data);
}

// The starts of the archive's free spans.
std::vector<int64_t> FreeOffsets(HSArchive handle)
{
    System_Tesral::ArchiveLock holder(handle);
    std::vector<int64_t> offsets;
    if (holder)
        for (const auto& [start, end] : holder->m_freeSpans)
            offsets.push_back(start);
    return offsets;
}

TEST_F(Reservation, RemovedMembersTheOldTablesNameStayOffTheFreeListUntilTheCommit)
{
    const std::string path = m_folder.Path("listed.tsr");
    HSArchive handle = INVALID_ARCHIVE_HANDLE;
    const std::vector<uint8_t> data = NoiseBytes(1000, 4);
    ASSERT_TRUE(CommitFourMembers(path, data));

    // Removed: two committed members and one of this change, not the last. Only the last one's
    // space is listed, and taken again.
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, SFILE_ARCHIVE_WRITE_PERMISSION, &handle));
    const std::vector<uint8_t> fresh = NoiseBytes(1000, 5), tail = NoiseBytes(300, 6);
    ASSERT_TRUE(AddMember(handle, "fresh", fresh, 0));
    ASSERT_TRUE(AddMember(handle, "tail", tail, 0));
    const int64_t freshAt = OffsetOf(handle, "fresh");
    ASSERT_GE(freshAt, 44 + 4000);
    EXPECT_EQ(SFileRemoveFile(handle, "first", 0), 1);
    EXPECT_EQ(SFileRemoveFile(handle, "second", 0), 1);
    EXPECT_EQ(SFileRemoveFile(handle, "fresh", 0), 1);
    EXPECT_EQ(FreeOffsets(handle), std::vector<int64_t>{freshAt});
    const std::vector<uint8_t> again = NoiseBytes(1000, 7);
    ASSERT_TRUE(AddMember(handle, "again", again, 0));
    EXPECT_EQ(OffsetOf(handle, "again"), freshAt);
    EXPECT_TRUE(FreeOffsets(handle).empty());
    ASSERT_TRUE(SFileCloseArchive(handle));

    // The commit finds the committed members' space free: the next change takes it.
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, SFILE_ARCHIVE_WRITE_PERMISSION, &handle));
    const std::vector<uint8_t> both = NoiseBytes(2000, 8);
    ASSERT_TRUE(AddMember(handle, "both", both, 0));
    EXPECT_EQ(OffsetOf(handle, "both"), 44);
    ASSERT_TRUE(SFileCloseArchive(handle));
    const HSArchive reopened = Open(path);
    ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE);
    EXPECT_TRUE(SFileCheckArchive(reopened));
    EXPECT_EQ(ReadMember(reopened, "both"), both);
    EXPECT_EQ(ReadMember(reopened, "again"), again);
    EXPECT_EQ(ReadMember(reopened, "tail"), tail);
    EXPECT_EQ(ReadMember(reopened, "third"), data);
    EXPECT_EQ(ReadMember(reopened, "fourth"), data);
}

} // namespace
