// The writing handlers of new members: sequential writes only, never past the member's size, and
// a failed write places nothing; a compressed member of one sector, or one finished short within
// its first sector, ends stored as one unit. Members rewritten in place keep their place, and a
// rewrite that does not fit under the old stored bytes leaves the member as it was.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "Packages/Tesral/Archive/ArchiveWrite.h"
#include "Support/ArchiveTestBase.h"
#include "Support/ArchiveWrites.h"
#include "Support/MemberFixtures.h"

using namespace TesralTest;
using Kestrave::Tesral::TSR_COMPRESSED_SCOMP;
using System_SFile::TSR_FILE_SECTOR_COMPRESSED;
using System_SFile::TSR_FILE_SINGLESECTOR;

namespace {

// Create, OpenWritable and Reopen work on the one path in m_path, so a test can write an archive,
// commit it by closing it and then check what reached storage. Handles from Create and
// OpenWritable are closed by the test itself, because that close is the step under test.
class WriteHandler : public ArchiveTest
{
protected:
    HSArchive Create()
    {
        // EXPECT is used here and in OpenWritable because gtest's ASSERT macros return without a
        // value and cannot stand in a function that returns a handle. A failure is recorded and
        // the test goes on.
        HSArchive handle = INVALID_ARCHIVE_HANDLE;
        EXPECT_TRUE(SFileCreateArchive(m_path.c_str(), 0, 0, &handle, nullptr));
        return handle;
    }
    HSArchive OpenWritable()
    {
        HSArchive handle = INVALID_ARCHIVE_HANDLE;
        EXPECT_TRUE(SFileOpenArchive(m_path.c_str(), 0,
                                     System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION, &handle));
        return handle;
    }
    // Closes (commits) the archive and opens its storage again for reading.
    HSArchive Reopen(HSArchive handle)
    {
        EXPECT_TRUE(SFileCloseArchive(handle));
        return Open(m_path);
    }
    // Not const: a test that builds its archive from a fixture points this at the stored file, and
    // OpenWritable and Reopen then use that one.
    std::string m_path = m_folder.Path("w.tsr");
};

// Given as the flags of SFileOpenFile. It opens an existing member for rewriting, where
// SFileCreateFile would make a new one.
constexpr uint32_t kInPlace = System_Tesral::kOpenWriteInPlace;

uint32_t Crc(const std::vector<uint8_t>& data)
{
    // The inner call with a null buffer returns zlib's starting value, and the outer one runs it
    // over the bytes. This gives the CRC the archive is expected to record for the same contents.
    return uint32_t(crc32(crc32(0, nullptr, 0), data.data(), uInt(data.size())));
}

TEST_F(WriteHandler, OutOfOrderOrOversizedWritesFailAndPlaceNothing)
{
    HSArchive handle = Create();
    const std::vector<uint8_t> data = CompressibleBytes(10000, 1);
    // The stored and the compressed writer have to keep the same rules, so both go through the
    // same steps.
    for (uint32_t flags : {0u, TSR_COMPRESSED_SCOMP}) {
        // The flag value becomes part of the name: 0 gives "m0" and TSR_COMPRESSED_SCOMP, 0x200,
        // gives "m512", the two names read back at the end.
        const std::string name = "m" + std::to_string(flags);
        HSFile file = nullptr;
        ASSERT_TRUE(SFileCreateFile(handle, name.c_str(), 10000, flags, &file));
        // Taken after the create, so that the comparison below covers the refused writes alone.
        const int64_t cursor = ArchiveOf(handle)->m_appendCursor;
        // Nothing is written yet, so the next byte due is 0. Ten bytes at 100 would fit in the
        // 10000 but leave a gap, which a sequential writer has to refuse.
        SFileSetFilePosition(file, 100);
        EXPECT_FALSE(SFileWriteFile(file, data.data(), 10)) << flags;
        // Back at the position that is due, so that the next refusal can come from the size alone:
        // 10001 bytes against the 10000 given at the create.
        SFileSetFilePosition(file, 0);
        EXPECT_FALSE(SFileWriteFile(file, data.data(), 10001)) << flags;
        EXPECT_EQ(ArchiveOf(handle)->m_appendCursor, cursor) << flags;
        // The refusals must not spoil the handle. The same file still takes 4000 and then 6000
        // bytes, which fill the promised 10000 exactly.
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
    // 9000 bytes make three sectors, so a sector holds at least 3000 bytes. The members of 3000
    // and 2000 bytes therefore fit in one, while the sectored member needs more.
    const std::vector<uint8_t> small = CompressibleBytes(3000, 2);
    const std::vector<uint8_t> shortened = CompressibleBytes(2000, 3);
    const std::vector<uint8_t> sectored = CompressibleBytes(9000, 4);
    ASSERT_TRUE(AddMember(handle, "small", small, TSR_COMPRESSED_SCOMP));
    ASSERT_TRUE(AddMember(handle, "sectored", sectored, TSR_COMPRESSED_SCOMP));
    // Created for three sectors, finished within the first.
    HSFile file = nullptr;
    ASSERT_TRUE(SFileCreateFile(handle, "short", 9000, TSR_COMPRESSED_SCOMP, &file));
    ASSERT_TRUE(SFileWriteFile(file, shortened.data(), uint32_t(shortened.size())));
    // The close finishes the member at the 2000 bytes written, not at the 9000 it was created for.
    // Only here can the handler know that one sector was enough.
    SFileCloseFile(file);
    // Finished members hold no promised room, also the one finished short.
    EXPECT_EQ(ArchiveOf(handle)->m_outstandingReservation, 0);
    ASSERT_TRUE(SFileCloseArchive(handle));

    const HSArchive reopened = Open(m_path);
    ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE);
    // Opens the member anew for each question, so the flags come from the reopened archive and not
    // from the handles that wrote it.
    const auto flagsOf = [&](const char* name) {
        HSFile member = nullptr;
        EXPECT_TRUE(SFileOpenFile(reopened, name, 0, &member)) << name;
        const uint32_t flags = SFileGetFileFlags(member);
        SFileCloseFile(member);
        return flags;
    };
    for (const char* name : {"small", "short"}) {
        // Both members asked for TSR_COMPRESSED_SCOMP. The handler picks the single unit itself
        // once the final size is known, and the two flags must not be set together.
        EXPECT_TRUE(flagsOf(name) & TSR_FILE_SINGLESECTOR) << name;
        EXPECT_FALSE(flagsOf(name) & TSR_FILE_SECTOR_COMPRESSED) << name;
    }
    EXPECT_FALSE(flagsOf("sectored") & TSR_FILE_SINGLESECTOR);
    EXPECT_EQ(ReadMember(reopened, "small"), small);
    EXPECT_EQ(ReadMember(reopened, "short"), shortened);
    EXPECT_EQ(ReadMember(reopened, "sectored"), sectored);
    EXPECT_TRUE(SFileCheckArchive(reopened));
}

TEST_F(WriteHandler, InPlaceRewritesReplaceMembersWhereTheyAre)
{
    // The three forms a rewrite has to keep. 20000 bytes are more than one sector here, so "unit"
    // is a single unit because its flag asks for it, not because it is small.
    const struct
    {
        const char* name;
        uint32_t flags;
    } rows[] = {{"plain", 0},
                {"sectored", TSR_COMPRESSED_SCOMP},
                {"unit", TSR_COMPRESSED_SCOMP | TSR_FILE_SINGLESECTOR}};
    HSArchive handle = Create();
    for (const auto& row : rows)
        ASSERT_TRUE(AddMember(handle, row.name, CompressibleBytes(20000, 1), row.flags));
    // Added after the members to be rewritten. A rewrite that ran past its room could damage these
    // bytes, which are compared at the end.
    const std::vector<uint8_t> last = NoiseBytes(700, 2);
    ASSERT_TRUE(AddMember(handle, "last", last, 0));
    ASSERT_TRUE(SFileCloseArchive(handle));

    // Shorter than the old 20000 bytes so that it fits, and from another seed so that leftover old
    // contents cannot pass for the new.
    const std::vector<uint8_t> fresh = CompressibleBytes(15000, 7);
    HSArchive writable = OpenWritable();
    std::vector<int64_t> offsets;
    for (const auto& row : rows) {
        offsets.push_back(OffsetOf(writable, row.name));
        HSFile file = nullptr;
        ASSERT_TRUE(SFileOpenFile(writable, row.name, kInPlace, &file)) << row.name;
        EXPECT_TRUE(SFileWriteFile(file, fresh.data(), uint32_t(fresh.size()))) << row.name;
        // The open handle reports the new length, 15000, before the member is closed and the
        // archive committed.
        EXPECT_EQ(SFileGetFileSize(file), int64_t(fresh.size())) << row.name;
        SFileCloseFile(file);
    }
    const HSArchive reopened = Reopen(writable);
    ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE);
    for (size_t i = 0; i < std::size(rows); ++i) {
        const char* name = rows[i].name;
        EXPECT_EQ(ReadMember(reopened, name), fresh) << name;
        EXPECT_EQ(OffsetOf(reopened, name), offsets[i]) << name;
        HSFile file = nullptr;
        ASSERT_TRUE(SFileOpenFile(reopened, name, 0, &file));
        EXPECT_EQ(SFileGetFileCRC(file), Crc(fresh)) << name;
        // The mask compares bits 8 to 15, where TSR_COMPRESSED_SCOMP lies. Flags outside it are
        // not compared.
        EXPECT_EQ(SFileGetFileFlags(file) & 0xFF00, rows[i].flags & 0xFF00) << name;
        SFileCloseFile(file);
    }
    EXPECT_EQ(ReadMember(reopened, "last"), last);
    EXPECT_TRUE(SFileCheckArchive(reopened));
}

TEST_F(WriteHandler, InPlaceRewritesStoreTheirOwnForm)
{
    // Members stored encrypted or dictionary-coded are rewritten in the writers' own form.
    using Codec = MemberLayout::Codec;
    const struct
    {
        const char* name;
        MemberLayout layout;
    } rows[] = {{"dictionary.bin", {Codec::PKWare}},
                {"encrypted.bin", {Codec::Zlib, true, true, true}},
                {"stored.bin", {Codec::Stored, false, true}}};
    TsrFixture fixture;
    for (const auto& row : rows)
        fixture.Add(row.name, CompressibleBytes(12000, 5), row.layout);
    // The fixture supplies the whole archive as bytes. Storing them and taking over the path lets
    // OpenWritable and Reopen work on it as on a created one.
    m_path = Store(fixture.Build());
    const std::vector<uint8_t> fresh = CompressibleBytes(8000, 6);
    HSArchive writable = OpenWritable();
    for (const auto& row : rows) {
        HSFile file = nullptr;
        ASSERT_TRUE(SFileOpenFile(writable, row.name, kInPlace, &file)) << row.name;
        EXPECT_TRUE(SFileWriteFile(file, fresh.data(), uint32_t(fresh.size()))) << row.name;
        SFileCloseFile(file);
    }
    const HSArchive reopened = Reopen(writable);
    ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE);
    for (const auto& row : rows)
        EXPECT_EQ(ReadMember(reopened, row.name), fresh) << row.name;
    EXPECT_TRUE(SFileCheckArchive(reopened));
}

TEST_F(WriteHandler, InPlaceWritesThatDoNotFitFailAndLeaveTheMember)
{
    HSArchive handle = Create();
    const std::vector<uint8_t> text = CompressibleBytes(20000, 3);
    const std::vector<uint8_t> plain = NoiseBytes(5000, 4);
    ASSERT_TRUE(AddMember(handle, "packed", text, TSR_COMPRESSED_SCOMP));
    ASSERT_TRUE(AddMember(handle, "plain", plain, 0));
    ASSERT_TRUE(SFileCloseArchive(handle));

    // An archive opened for reading opens no member for rewriting.
    HSArchive readOnly = Open(m_path);
    HSFile file = nullptr;
    EXPECT_FALSE(SFileOpenFile(readOnly, "packed", kInPlace, &file));
    SFileCloseArchive(readOnly);
    // The test has closed this handle itself, ahead of the end of the test, so the base is told to
    // let go of it.
    Forget(readOnly);

    HSArchive writable = OpenWritable();
    ASSERT_TRUE(SFileOpenFile(writable, "packed", kInPlace, &file));
    // Until it is rewritten the member reads as it is.
    std::vector<uint8_t> read(text.size());
    uint32_t got = 0;
    EXPECT_TRUE(SFileReadFile(file, read.data(), uint32_t(read.size()), &got));
    EXPECT_EQ(read, text);
    // Noise of the same size does not compress: it cannot fit under the compressed bytes.
    const std::vector<uint8_t> noise = NoiseBytes(text.size(), 5);
    // The read moved the position to the end. From 0 the refusal below is a matter of room, not of
    // order.
    SFileSetFilePosition(file, 0);
    EXPECT_FALSE(SFileWriteFile(file, noise.data(), uint32_t(noise.size())));
    SFileSetFilePosition(file, 0);
    EXPECT_FALSE(SFileWriteFile(file, text.data(), uint32_t(text.size()) + 1));
    SFileCloseFile(file);

    // The second member is stored as it is, so its room is its size: 5001 bytes are one too many
    // for 5000.
    ASSERT_TRUE(SFileOpenFile(writable, "plain", kInPlace, &file));
    const std::vector<uint8_t> longer = NoiseBytes(plain.size() + 1, 6);
    EXPECT_FALSE(SFileWriteFile(file, longer.data(), uint32_t(longer.size())));
    // 100 bytes at position 10 would lie well within the member, but a rewrite has to begin at 0
    // like other sequential writes.
    SFileSetFilePosition(file, 10);
    EXPECT_FALSE(SFileWriteFile(file, longer.data(), 100));
    SFileCloseFile(file);
    const HSArchive reopened = Reopen(writable);
    ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE);
    EXPECT_EQ(ReadMember(reopened, "packed"), text);
    EXPECT_EQ(ReadMember(reopened, "plain"), plain);
    EXPECT_TRUE(SFileCheckArchive(reopened));
}

TEST_F(WriteHandler, ExpectedSizeGoesToWritersOnly)
{
    HSArchive handle = Create();
    const std::vector<uint8_t> data = NoiseBytes(4000, 8);
    ASSERT_TRUE(AddMember(handle, "read", data, 0));
    HSFile reader = nullptr;
    ASSERT_TRUE(SFileOpenFile(handle, "read", 0, &reader));
    // Only a writer takes an expected size. On a reading handle the call asserts, and the recorded
    // assertion is cleared so that it is not taken for one of the later calls.
    SFileForwardToHandler(reader, 4000);
    EXPECT_TRUE(m_assertions.Saw("false"));
    m_assertions.Clear();
    SFileCloseFile(reader);
    SFileForwardToHandler(nullptr, 4000);

    // Both are created for 10000 bytes and get 4000. The writer that was not told ends at the
    // bytes written; the one told that it ends at 4000 leaves its entry to its caller.
    for (const char* name : {"told", "untold"}) {
        HSFile file = nullptr;
        ASSERT_TRUE(SFileCreateFile(handle, name, 10000, 0, &file));
        ASSERT_TRUE(SFileWriteFile(file, data.data(), uint32_t(data.size())));
        if (std::string(name) == "told")
            SFileForwardToHandler(file, 4000);
        SFileCloseFile(file);
    }
    EXPECT_EQ(ReadMember(handle, "untold"), data);
    // The close made no entry for "told" and the test, as its caller, adds none, so the name is
    // not found although its bytes were written.
    EXPECT_EQ(SFileHasFile(handle, "told", 0u), 0);
    const HSArchive reopened = Reopen(handle);
    ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE);
    EXPECT_EQ(ReadMember(reopened, "untold"), data);
    EXPECT_TRUE(SFileCheckArchive(reopened));
}

} // namespace
