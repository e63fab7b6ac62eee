// The writing handlers of new members: sequential writes only, never past the member's size, and
// a failed write places nothing; a compressed member of one sector, or one finished short within
// its first sector, ends stored as one unit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Packages/Tesral/ArchiveWrite.h"
#include "Support/ArchiveTestBase.h"
#include "Support/ArchiveWrites.h"

using namespace TesralTest;
using Kestrave::Tesral::TSR_COMPRESSED_SCOMP;
using System_SFile::TSR_FILE_SECTOR_COMPRESSED;
using System_SFile::TSR_FILE_SINGLESECTOR;

namespace {

// Each test creates an archive at the fixture's path, writes members into it, closes it and opens
// it again, so that the final checks see what reached the storage and not what the writing handle
// remembers. File handles are closed before their archive, and the archive before it is reopened.
// The first test mixes refused writes with good ones, and the second reads the block flags of the
// finished members.
class WriteHandler : public ArchiveTest
{
protected:
    HSArchive Create()
    {
        HSArchive handle = INVALID_ARCHIVE_HANDLE;
        // An ASSERT macro returns without a value and cannot stand in a function with a result, so
        // a failure is recorded here and the caller gets the handle as it is.
        EXPECT_TRUE(SFileCreateArchive(m_path.c_str(), 0, 0, &handle, nullptr));
        return handle;
    }
    std::string m_path = m_folder.Path("w.tsr");
};

TEST_F(WriteHandler, OutOfOrderOrOversizedWritesFailAndPlaceNothing)
{
    HSArchive handle = Create();
    const std::vector<uint8_t> data = CompressibleBytes(10000, 1);
    // Flags of 0 store the data plain and the other value compresses it. The number becomes part
    // of the name, which gives "m0" and "m512" below.
    for (uint32_t flags : {0u, TSR_COMPRESSED_SCOMP}) {
        const std::string name = "m" + std::to_string(flags);
        HSFile file = nullptr;
        ASSERT_TRUE(SFileCreateFile(handle, name.c_str(), 10000, flags, &file));
        // Taken after the creation, so that the refused writes alone are measured.
        const int64_t cursor = ArchiveOf(handle)->m_appendCursor;
        // Nothing is written yet, so the next byte due is byte 0 and a write at 100 would leave a
        // gap.
        SFileSetFilePosition(file, 100);
        EXPECT_FALSE(SFileWriteFile(file, data.data(), 10)) << flags;
        SFileSetFilePosition(file, 0);
        // One byte more than the member was created for: the whole write is refused, not cut to
        // 10000.
        EXPECT_FALSE(SFileWriteFile(file, data.data(), 10001)) << flags;
        EXPECT_EQ(ArchiveOf(handle)->m_appendCursor, cursor) << flags;
        // The refused writes leave the member usable: 4000 and 6000 bytes follow each other and
        // fill it exactly.
        EXPECT_TRUE(SFileWriteFile(file, data.data(), 4000)) << flags;
        EXPECT_TRUE(SFileWriteFile(file, data.data() + 4000, 6000)) << flags;
        SFileCloseFile(file);
    }
    ASSERT_TRUE(SFileCloseArchive(handle));
    const HSArchive reopened = Open(m_path);
    ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE);
    EXPECT_EQ(ReadMember(reopened, "m0"), data);
    EXPECT_EQ(ReadMember(reopened, "m512"), data);
    EXPECT_TRUE(SFileCheckArchive(reopened));
}

TEST_F(WriteHandler, OneSectorMembersEndAsOneUnit)
{
    HSArchive handle = Create();
    // 3000 and 2000 bytes fit into one sector, while 9000 need three.
    const std::vector<uint8_t> small = CompressibleBytes(3000, 2);
    const std::vector<uint8_t> shortened = CompressibleBytes(2000, 3);
    const std::vector<uint8_t> sectored = CompressibleBytes(9000, 4);
    ASSERT_TRUE(AddMember(handle, "small", small, TSR_COMPRESSED_SCOMP));
    ASSERT_TRUE(AddMember(handle, "sectored", sectored, TSR_COMPRESSED_SCOMP));
    // Created for three sectors, finished within the first.
    HSFile file = nullptr;
    ASSERT_TRUE(SFileCreateFile(handle, "short", 9000, TSR_COMPRESSED_SCOMP, &file));
    ASSERT_TRUE(SFileWriteFile(file, shortened.data(), uint32_t(shortened.size())));
    SFileCloseFile(file);
    ASSERT_TRUE(SFileCloseArchive(handle));

    const HSArchive reopened = Open(m_path);
    ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE);
    // Opens the member just long enough to read its flags.
    const auto flagsOf = [&](const char* name) {
        HSFile member = nullptr;
        EXPECT_TRUE(SFileOpenFile(reopened, name, 0, &member)) << name;
        const uint32_t flags = SFileGetFileFlags(member);
        SFileCloseFile(member);
        return flags;
    };
    for (const char* name : {"small", "short"}) {
        EXPECT_TRUE(flagsOf(name) & TSR_FILE_SINGLESECTOR) << name;
        // The sector flag is absent although compression was asked for at creation.
        EXPECT_FALSE(flagsOf(name) & TSR_FILE_SECTOR_COMPRESSED) << name;
    }
    EXPECT_FALSE(flagsOf("sectored") & TSR_FILE_SINGLESECTOR);
    EXPECT_EQ(ReadMember(reopened, "small"), small);
    EXPECT_EQ(ReadMember(reopened, "short"), shortened);
    EXPECT_EQ(ReadMember(reopened, "sectored"), sectored);
    EXPECT_TRUE(SFileCheckArchive(reopened));
}

} // namespace
