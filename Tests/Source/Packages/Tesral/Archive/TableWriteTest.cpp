// Writing the classic tables: the commit over storage that fails one table's write or the flush
// prints the line of what failed and reports the failure, and the block table rewritten in
// place (with its extended table) reads back, or fails with its line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Packages/Tesral/Archive/ArchiveWrite.h"
#include "Packages/Tesral/Format/TsrFormat.h"
#include "Packages/Tesral/IO/StackedTesral.h"
#include "Support/ArchiveTestBase.h"
#include "Support/ArchiveWrites.h"

using namespace TesralTest;
using System_Tesral::IOStackLayer;
using System_Tesral::StackParms;

namespace {

// A layer put on top of an archive's storage stack that fails every write at one archive
// position, or every flush.
class FailingStorage
{
public:
    FailingStorage(System_SFile::Archive* archive, int64_t failWritesAt, bool failFlush)
    {
        s_failWritesAt = failWritesAt;
        s_failFlush = failFlush;
        const IOStackLayer* below = archive->m_storageHandle->stack;
        m_layer = {below->flags, below, {}};
        m_layer.slots[System_Tesral::SlotOfRequest(System_Tesral::kOpWrite)] = Write;
        m_layer.slots[System_Tesral::SlotOfRequest(System_Tesral::kOpFlush)] = Flush;
        archive->m_storageHandle->stack = &m_layer;
    }

private:
    static bool Write(const IOStackLayer* layer, StackParms* parms)
    {
        return parms->offset != s_failWritesAt && System_Tesral::PassDown(layer, parms);
    }
    static bool Flush(const IOStackLayer* layer, StackParms* parms)
    {
        return !s_failFlush && System_Tesral::PassDown(layer, parms);
    }

    static inline int64_t s_failWritesAt = -1;
    static inline bool s_failFlush = false;
    // Lives as long as the test, past the archive's close.
    IOStackLayer m_layer;
};

class TableWrite : public ArchiveTest
{
protected:
    // A new archive with the same members each time, so that its tables land at the same places.
    HSArchive CreateFilled(const std::string& path)
    {
        HSArchive handle = INVALID_ARCHIVE_HANDLE;
        EXPECT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &handle, nullptr));
        EXPECT_TRUE(AddMember(handle, "a.txt", CompressibleBytes(9000, 1),
                              Kestrave::Tesral::TSR_COMPRESSED_SCOMP));
        EXPECT_TRUE(AddMember(handle, "b.bin", NoiseBytes(3000, 2), 0));
        return handle;
    }
};

TEST_F(TableWrite, CommitPrintsTheLineOfWhatFailed)
{
    const std::string reference = m_folder.Path("reference.tsr");
    ASSERT_TRUE(SFileCloseArchive(CreateFilled(reference)));
    const HSArchive committed = Open(reference);
    ASSERT_NE(committed, INVALID_ARCHIVE_HANDLE);
    const System_SFile::ArchiveHeader header = ArchiveOf(committed)->m_header;

    const struct
    {
        const char* what;
        int64_t failWritesAt;
        bool failFlush;
        const char* line;
    } cases[] = {
        {"hash table", int64_t(header.hashTablePos), false,
         "*** WriteArchiveChanges: writing hash table failed\n"},
        {"block table", int64_t(header.blockTablePos), false,
         "*** WriteArchiveChanges: writing block table failed\n"},
        {"header", 0, false, "*** WriteArchiveChanges: writing archive header failed\n"},
        {"flush", -1, true, "*** WriteArchiveChanges: flushing archive failed\n"},
    };
    for (const auto& c : cases) {
        const std::string path = m_folder.Path(std::string(c.what) + ".tsr");
        const HSArchive handle = CreateFilled(path);
        FailingStorage storage(ArchiveOf(handle), c.failWritesAt, c.failFlush);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(SFileCloseArchive(handle)) << c.what;
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_NE(errors.find(c.line), std::string::npos) << c.what << ": " << errors;
    }
}

TEST_F(TableWrite, BlockTableIsRewrittenInPlace)
{
    TsrFixture fixture = SmallFixture();
    fixture.extendedTable = true;
    const std::vector<uint8_t> bytes = fixture.Build();
    const uint32_t flags =
        System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION | System_SFile::SFILE_ARCHIVE_LOAD_TABLES;
    const int64_t high = int64_t(1) << 32;

    // An entry with offset bits above 32 reaches the extended table; the rest stays in place.
    const std::string path = Store(bytes, "rewritten.tsr");
    HSArchive handle = Open(path, flags);
    ASSERT_NE(handle, INVALID_ARCHIVE_HANDLE);
    System_SFile::Archive* archive = ArchiveOf(handle);
    archive->m_blockTable[1].offset += high;
    archive->m_blockTable[2].flags |= 0x00010000;
    const std::vector<System_SFile::BlockEntry> expected = archive->m_blockTable;
    ASSERT_TRUE(System_SFile::WriteArchiveBlockTable(archive));
    ASSERT_TRUE(SFileCloseArchive(handle));
    Forget(handle);
    EXPECT_EQ(FileBytes(path).size(), bytes.size());
    const HSArchive reopened = Open(path, System_SFile::SFILE_ARCHIVE_LOAD_TABLES);
    ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE);
    const std::vector<System_SFile::BlockEntry>& read = ArchiveOf(reopened)->m_blockTable;
    ASSERT_EQ(read.size(), expected.size());
    for (size_t i = 0; i < read.size(); ++i) {
        // The entries are packed: their fields are compared as copies.
        EXPECT_EQ(int64_t(read[i].offset), int64_t(expected[i].offset)) << i;
        EXPECT_EQ(int64_t(read[i].sizealloc), int64_t(expected[i].sizealloc)) << i;
        EXPECT_EQ(int64_t(read[i].size), int64_t(expected[i].size)) << i;
        EXPECT_EQ(uint32_t(read[i].flags), uint32_t(expected[i].flags)) << i;
    }

    // Failures: a failing write of either table, a failing flush, and offset bits that an
    // archive without an extended table has no place for.
    TsrFixture plain = SmallFixture();
    const std::vector<uint8_t> plainBytes = plain.Build();
    const struct
    {
        const char* what;
        bool extended;
        int64_t failWritesAt;
        bool failFlush;
        const char* line;
    } cases[] = {
        {"block table", true, int64_t(fixture.header.blockTablePos), false,
         "*** WriteArchiveChanges: writing block table failed\n"},
        {"extended table", true, int64_t(fixture.header.extBlockTablePos), false,
         "*** WriteArchiveChanges: writing extended block table failed\n"},
        {"flush", true, -1, true, "*** WriteArchiveBlockTable: flushing archive failed\n"},
        {"no extended table", false, -1, false,
         "*** WriteArchiveChanges: writing extended block table failed\n"},
    };
    for (const auto& c : cases) {
        const HSArchive failing =
            Open(Store(c.extended ? bytes : plainBytes, std::string(c.what) + ".tsr"), flags);
        ASSERT_NE(failing, INVALID_ARCHIVE_HANDLE) << c.what;
        System_SFile::Archive* target = ArchiveOf(failing);
        target->m_blockTable[1].offset += high;
        FailingStorage storage(target, c.failWritesAt, c.failFlush);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(System_SFile::WriteArchiveBlockTable(target)) << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.what;
        SFileCloseArchive(failing);
        Forget(failing);
    }
}

} // namespace
