// New files besides plain members: loose files on disk (made and removed), members made and
// removed through a view or in a directory archive, the user-data area written, the compressor
// handle, and archives created in a preallocated storage file.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "Packages/Tesral/Archive/ArchiveWrite.h"
#include "Packages/Tesral/Members/FileLookup.h"
#include "Support/ArchiveTestBase.h"
#include "Support/ArchiveWrites.h"
#include "System/Debug/ErrorStack.h"
#include "System/File/File.h"

using namespace TesralTest;
using Kestrave::Tesral::TSR_ADD_REPLACE;
using Kestrave::Tesral::TSR_COMPRESSED_SCOMP;
using Kestrave::Tesral::TSR_CREATE_LOOSE;
using System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION;

namespace {

// The MD5 of the bytes by Crypto++.
std::vector<uint8_t> ReferenceMD5(const std::vector<uint8_t>& bytes)
{
    std::vector<uint8_t> digest(CryptoPP::Weak::MD5::DIGESTSIZE);
    // The name Weak exists in Crypto++ only because CRYPTOPP_ENABLE_NAMESPACE_WEAK is defined
    // ahead of the md5.h include, so that define has to stay above it.
    CryptoPP::Weak::MD5().CalculateDigest(digest.data(), bytes.data(), bytes.size());
    return digest;
}

// Fixture for archives whose one known member, "kept", is read back after other writes. A wrong
// offset or a damaged table in the reopened archive then shows as changed bytes of "kept", even
// when the newly written data itself reads well.
class MemberCreate : public ArchiveTest
{
protected:
    void TearDown() override
    {
        ArchiveTest::TearDown();
        // The base path is set without an archive handle, so it belongs to no single archive and
        // would carry over into the next test. TearDown also runs after a failed ASSERT_, which a
        // line at the end of a test body would not.
        SFileSetBasePath("");
    }
    // A committed archive with one member "kept".
    void MakeArchive(uint32_t userDataSize = 0)
    {
        // A failed ASSERT_ leaves only this helper, not the test that called it; the test goes on
        // and fails at its own open or read.
        HSArchive handle = INVALID_ARCHIVE_HANDLE;
        ASSERT_TRUE(SFileCreateArchive(m_path.c_str(), 0, userDataSize, &handle, nullptr));
        ASSERT_TRUE(AddMember(handle, "kept", m_kept, TSR_COMPRESSED_SCOMP));
        ASSERT_TRUE(SFileCloseArchive(handle));
    }
    HSArchive OpenWritable()
    {
        // ASSERT_ cannot be used in a function that returns a value, so a failed open is recorded
        // by EXPECT_ and the handle is returned all the same.
        HSArchive handle = INVALID_ARCHIVE_HANDLE;
        EXPECT_TRUE(SFileOpenArchive(m_path.c_str(), 0, SFILE_ARCHIVE_WRITE_PERMISSION, &handle));
        return handle;
    }
    // Writes the bytes into a file just made; false when either step fails.
    static bool WriteNew(HSFile file, const std::vector<uint8_t>& data)
    {
        // All bytes go in one write, so callers give the create call the same size: 5 for "first",
        // 2 for "2!". The result is that of the write, and the file is closed either way, so the
        // caller's handle is spent afterwards.
        const bool ok = SFileWriteFile(file, data.data(), uint32_t(data.size()));
        SFileCloseFile(file);
        return ok;
    }
    static std::vector<uint8_t> Text(const std::string& text)
    {
        // The iterator range leaves out the string's closing zero, so Text("view") is 4 bytes and
        // matches the size passed to the create call.
        return std::vector<uint8_t>(text.begin(), text.end());
    }

    std::string m_path = m_folder.Path("c.tsr");
    std::vector<uint8_t> m_kept = CompressibleBytes(9000, 1);
};

TEST_F(MemberCreate, LooseFilesAreMadeOnDiskAndLeaveTheArchive)
{
    MakeArchive();
    // Taken after the commit and compared once the archive is closed again, so a change made as
    // late as the close would show too.
    const std::vector<uint8_t> before = FileBytes(m_path);
    ASSERT_TRUE(SFileSetBasePath(m_folder.Path("base").c_str()));
    const HSArchive archive = Open(m_path);
    ASSERT_NE(archive, INVALID_ARCHIVE_HANDLE);
    const char* name = "Sub\\deeper\\loose.txt";
    // The test makes neither Sub nor deeper. Finding the bytes here shows that missing folders are
    // made and that the name's backslashes become folder separators on disk.
    const std::string disk = m_folder.Path("base/Sub/deeper/loose.txt");

    HSFile file = nullptr;
    ASSERT_TRUE(SFileCreateFile(archive, name, 5, TSR_CREATE_LOOSE, &file));
    EXPECT_TRUE(WriteNew(file, Text("first")));
    EXPECT_EQ(FileBytes(disk), Text("first"));
    // An existing file is replaced only when asked.
    EXPECT_FALSE(SFileCreateFile(archive, name, 2, TSR_CREATE_LOOSE, &file));
    EXPECT_EQ(SFileGetLastError(), Kestrave::Tesral::SFILE_ERROR_FILE_INVALID);
    // WriteNew takes the handle by value, so file still held the one closed above; null here shows
    // that a refused create clears it.
    EXPECT_EQ(file, nullptr);
    ASSERT_TRUE(SFileCreateFile(archive, name, 2, TSR_CREATE_LOOSE | TSR_ADD_REPLACE, &file));
    EXPECT_TRUE(WriteNew(file, Text("2!")));
    // The new text is shorter than the old on purpose: a replacement that did not cut the file
    // would leave "2!rst".
    EXPECT_EQ(FileBytes(disk), Text("2!"));
    // An absolute name is taken as it is, and no archive is needed for it.
    const std::string absolute = m_folder.Path("elsewhere/abs.bin");
    ASSERT_TRUE(
        SFileCreateFile(INVALID_ARCHIVE_HANDLE, absolute.c_str(), 3, TSR_CREATE_LOOSE, &file));
    EXPECT_TRUE(WriteNew(file, {1, 2, 3}));
    EXPECT_EQ(FileBytes(absolute), (std::vector<uint8_t>{1, 2, 3}));
    // Removed from disk with the disk flags; then it is not found.
    constexpr uint32_t kDiskOnly = System_SFile::kLookupDiskPath | System_SFile::kLookupDiskOnly;
    // The result tells where the file was removed: 2 for one on disk, 1 for a member of an archive
    // (see "gone.txt" in the view test), 0 when nothing was found.
    EXPECT_EQ(SFileRemoveFile(INVALID_ARCHIVE_HANDLE, absolute.c_str(), kDiskOnly), 2);
    EXPECT_FALSE(FileExists(absolute));
    EXPECT_EQ(SFileRemoveFile(INVALID_ARCHIVE_HANDLE, absolute.c_str(), kDiskOnly), 0);
    EXPECT_EQ(SFileGetLastError(), Kestrave::Tesral::SFILE_ERROR_FILE_NOT_FOUND);

    // A member copied out as a loose file.
    HSFile kept = nullptr;
    ASSERT_TRUE(SFileOpenFile(archive, "kept", 0, &kept));
    EXPECT_TRUE(SFileCopyFile(kept, archive, "copies\\kept.bin", TSR_CREATE_LOOSE, 0));
    SFileCloseFile(kept);
    // The source is stored compressed, so equality with m_kept shows that the copy holds the plain
    // 9000 bytes.
    EXPECT_EQ(FileBytes(m_folder.Path("base/copies/kept.bin")), m_kept);

    // The loose file is still on disk under the base path here, yet a lookup without the disk
    // flags must not report it as a member.
    EXPECT_EQ(SFileHasFile(archive, name, 0u), 0);
    SFileCloseArchive(archive);
    // A handle from Open that a test closes itself is also passed to Forget; handles from
    // OpenWritable are closed without it.
    Forget(archive);
    EXPECT_EQ(FileBytes(m_path), before);
}

TEST_F(MemberCreate, DirectoryArchivesTakeLooseFiles)
{
    const std::string folder = m_folder.Path("tree");
    ASSERT_TRUE(Kestrave::File::CreateDirectory(folder.c_str(), true));
    const HSArchive directory = Open(folder);
    ASSERT_NE(directory, INVALID_ARCHIVE_HANDLE);
    HSFile file = nullptr;
    // No TSR_CREATE_LOOSE is needed: in an archive opened on a folder, flags of 0 already put the
    // file on disk, and the removal below answers 2 as for any loose file.
    ASSERT_TRUE(SFileCreateFile(directory, "a\\b.txt", 4, 0, &file));
    EXPECT_TRUE(WriteNew(file, Text("data")));
    EXPECT_EQ(FileBytes(folder + "/a/b.txt"), Text("data"));
    EXPECT_EQ(ReadMember(directory, "a\\b.txt"), Text("data"));
    EXPECT_EQ(SFileRemoveFile(directory, "a\\b.txt", 0), 2);
    EXPECT_FALSE(FileExists(folder + "/a/b.txt"));
    EXPECT_EQ(SFileRemoveFile(directory, "a\\b.txt", 0), 0);

    ASSERT_TRUE(SFileCreateArchiveUserData(directory, 3, &file));
    EXPECT_TRUE(WriteNew(file, Text("usr")));
    ASSERT_TRUE(SFileOpenArchiveUserData(directory, &file));
    uint8_t read[3] = {};
    uint32_t got = 0;
    EXPECT_TRUE(SFileReadFile(file, read, sizeof read, &got));
    // The string is built from got, not from the buffer's size, so a short read fails the
    // comparison.
    EXPECT_EQ(std::string(read, read + got), "usr");
    SFileCloseFile(file);
}

TEST_F(MemberCreate, ViewMembersGoIntoTheParentUnderTheSubPath)
{
    MakeArchive();
    const HSArchive parent = OpenWritable();
    HSArchive view = INVALID_ARCHIVE_HANDLE;
    // Names given to the view are relative to "Data": "x.txt" here is "Data\x.txt" in the parent.
    ASSERT_TRUE(SFileOpenArchiveView(parent, "Data", 0, &view));
    const std::vector<uint8_t> data = CompressibleBytes(12000, 2);
    HSFile file = nullptr;
    ASSERT_TRUE(SFileCreateFile(view, "x.txt", int64_t(data.size()), TSR_COMPRESSED_SCOMP, &file));
    EXPECT_TRUE(WriteNew(file, data));
    // The parent was made with a user-data size of 0. The view's user data does not need that
    // area, since it is kept as the member "Data\(user data)", which is read by that name after
    // the reopen.
    ASSERT_TRUE(SFileCreateArchiveUserData(view, 4, &file));
    EXPECT_TRUE(WriteNew(file, Text("view")));
    // Read back through the view before anything is committed, so the new member must be visible
    // within the same session.
    EXPECT_EQ(ReadMember(view, "x.txt"), data);
    ASSERT_TRUE(SFileCreateFile(view, "gone.txt", 2, 0, &file));
    EXPECT_TRUE(WriteNew(file, Text("go")));
    EXPECT_EQ(SFileRemoveFile(view, "gone.txt", 0), 1);
    EXPECT_TRUE(SFileCreateDeleteMarker(view, "marker.txt"));
    ASSERT_TRUE(SFileOpenArchiveUserData(view, &file));
    EXPECT_EQ(SFileGetFileSize(file), 4);
    SFileCloseFile(file);
    // The view goes first, while the parent it writes into is still open. Everything checked
    // afterwards comes from a fresh open of the file.
    ASSERT_TRUE(SFileCloseArchive(view));
    ASSERT_TRUE(SFileCloseArchive(parent));

    const HSArchive reopened = Open(m_path);
    ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE);
    EXPECT_EQ(ReadMember(reopened, "Data\\x.txt"), data);
    EXPECT_EQ(ReadMember(reopened, "Data\\(user data)"), Text("view"));
    EXPECT_EQ(SFileHasFile(reopened, "Data\\gone.txt", 0u), 0);
    HSArchive found = INVALID_ARCHIVE_HANDLE;
    System_SFile::Archive* owner = nullptr;
    int64_t index = -1;
    char resolved[System_SFile::kLookupPathChars];
    // A delete marker is an outcome of its own, unlike "gone.txt", which is simply absent, so the
    // lookup's result code is checked directly.
    EXPECT_EQ(System_SFile::GetFileBlockEntry(reopened, "Data\\marker.txt", nullptr, 0, &found,
                                              &owner, &index, resolved, -1),
              System_SFile::kFoundDeleteMarker);
    // The lookup can hand back the owning archive with an internal reference held for the caller;
    // it has to be given back here.
    if (owner != nullptr)
        System_Tesral::RemoveInternalArchiveRef(owner);
    EXPECT_EQ(ReadMember(reopened, "kept"), m_kept);
    EXPECT_TRUE(SFileCheckArchive(reopened));
}

TEST_F(MemberCreate, UserDataAreaIsWrittenWithinItsSize)
{
    MakeArchive(500);
    const HSArchive writable = OpenWritable();
    HSFile file = nullptr;
    // One byte over the 500 reserved at creation is refused, and the same handle must still take a
    // write of exactly 500 below.
    EXPECT_FALSE(SFileCreateArchiveUserData(writable, 501, &file));
    EXPECT_EQ(SFileGetLastError(), Kestrave::Tesral::SFILE_ERROR_INVALID_PARAMETER);
    const std::vector<uint8_t> data = NoiseBytes(500, 3);
    ASSERT_TRUE(SFileCreateArchiveUserData(writable, 500, &file));
    EXPECT_TRUE(WriteNew(file, data));
    ASSERT_TRUE(SFileCloseArchive(writable));

    const HSArchive reopened = Open(m_path);
    ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE);
    ASSERT_TRUE(SFileOpenArchiveUserData(reopened, &file));
    std::vector<uint8_t> read(data.size());
    uint32_t got = 0;
    EXPECT_TRUE(SFileReadFile(file, read.data(), uint32_t(read.size()), &got));
    SFileCloseFile(file);
    EXPECT_EQ(read, data);
    // The area was filled to its last byte, so an intact "kept" shows that the write did not run
    // into the member data.
    EXPECT_EQ(ReadMember(reopened, "kept"), m_kept);
    EXPECT_TRUE(SFileCheckArchive(reopened));
}

TEST_F(MemberCreate, CompressorStoresThroughTheArchiveWithoutAMember)
{
    MakeArchive();
    // An archive opened for reading takes no stored bytes.
    const HSArchive readOnly = Open(m_path);
    HSFile file = nullptr;
    EXPECT_FALSE(SFileOpenTesralCompressor(readOnly, 100, TSR_COMPRESSED_SCOMP, &file));
    EXPECT_EQ(SFileGetLastError(), Kestrave::Tesral::SFILE_ERROR_FILE_INVALID);
    SFileCloseArchive(readOnly);
    Forget(readOnly);

    const HSArchive writable = OpenWritable();
    EXPECT_FALSE(SFileOpenTesralCompressor(writable, 100,
                                           System_Tesral::SFILE_OPENFLAG_READWRITE_ONLY, &file));
    // The text is the asserted expression as written in the source, spaces included, so rewording
    // that assertion means changing this string.
    EXPECT_TRUE(
        m_assertions.Saw("( flags & Kestrave::Tesral::SFILE_OPENFLAG_READWRITE_ONLY ) == 0"));
    m_assertions.Clear();
    const std::vector<uint8_t> data = CompressibleBytes(20000, 4);
    ASSERT_TRUE(
        SFileOpenTesralCompressor(writable, int64_t(data.size()), TSR_COMPRESSED_SCOMP, &file));
    // WriteNew is not used because it closes the file, and the sizes, sums and flags below are
    // asked of the open handle.
    ASSERT_TRUE(SFileWriteFile(file, data.data(), uint32_t(data.size())));
    EXPECT_EQ(SFileGetFileSize(file), int64_t(data.size()));
    // Its sums are taken as for a new member (zlib's CRC-32 and a known MD5 as references).
    EXPECT_EQ(SFileGetFileCRC(file), uint32_t(crc32(0, data.data(), uInt(data.size()))));
    uint8_t md5[16] = {};
    ASSERT_TRUE(SFileGetFileMD5(file, md5));
    EXPECT_EQ(std::vector<uint8_t>(md5, md5 + 16), ReferenceMD5(data));
    EXPECT_GT(SFileGetFileCompressedSize(file), 0u);
    // Between 1 and 9999 bytes for 20000 bytes of input: something was stored, and it was really
    // compressed.
    EXPECT_LT(SFileGetFileCompressedSize(file), data.size() / 2);
    EXPECT_TRUE(SFileGetFileFlags(file) & TSR_COMPRESSED_SCOMP);
    SFileCloseFile(file);
    ASSERT_TRUE(SFileCloseArchive(writable));

    const HSArchive reopened = Open(m_path);
    ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE);
    EXPECT_EQ(ReadMember(reopened, "kept"), m_kept);
    const std::vector<uint8_t> listfile = ReadMember(reopened, "(listfile)");
    // The compressor was given no name, so the committed listfile still names "kept" alone.
    EXPECT_EQ(std::string(listfile.begin(), listfile.end()), "kept\r\n");
    EXPECT_TRUE(SFileCheckArchive(reopened));
}

// The hash table grows only with every live entry's name in hand: a listfile that lacks one
// leaves the table as it was (no assertion), one that has them all places every entry again.
TEST_F(MemberCreate, HashTableGrowsOnlyWithAllItsNames)
{
    for (const bool complete : {false, true}) {
        SCOPED_TRACE(complete);
        // Built anew in each pass, since the incomplete pass overwrites the listfile text.
        TsrFixture fixture = SmallFixture();
        if (!complete)
            fixture.listfileText = "Data\\one.txt\r\nData\\two.bin\r\n";
        const HSArchive handle = OpenBytes(fixture.Build(), 0x800);
        ASSERT_NE(handle, INVALID_ARCHIVE_HANDLE);
        System_SFile::Archive* archive = ArchiveOf(handle);
        // A copy, because growing replaces the archive's own table; the incomplete pass compares
        // against its old size.
        const std::vector<System_SFile::HashEntry> before = archive->m_hashTable;
        EXPECT_EQ(System_SFile::GrowHashTable(archive, 64), complete);
        // Growing needs the listfile only for a while, so no reference to it may remain, whether
        // the table grew or not.
        EXPECT_EQ(archive->m_listfileRefcount, 0);
        EXPECT_EQ(archive->m_hashTable.size(), complete ? 64u : before.size());
        // The header's count must follow the table's real size in both outcomes.
        EXPECT_EQ(archive->m_header.hashTableCount, complete ? 64u : before.size());
        // Members are found by name through the hash table, so the one missing from the listfile
        // must be readable too, and after growing each must be found in its new place.
        for (const FixtureMember& member : fixture.members)
            EXPECT_EQ(ReadMember(handle, member.name.c_str()), member.data) << member.name;
    }
}

TEST_F(MemberCreate, CreateArchiveExMakesAPreallocatedStorage)
{
    for (uint32_t mode : {Kestrave::File::Mode::preallocFast, Kestrave::File::Mode::preallocSlow}) {
        SCOPED_TRACE(mode);
        const std::string path = m_folder.Path("pre" + std::to_string(mode) + ".tsr");
        SFileCreateArchiveParams params;
        params.mode = mode;
        // The mode is set before this call, which must keep it. The state is 1 from here on,
        // becomes 2 once the storage is made, and stays 1 when creation fails, as the end of this
        // test shows.
        SFileInitCreateArchiveParams(&params);
        EXPECT_EQ(params.mode, mode);
        EXPECT_EQ(params.prealloc.state, 1);
        params.prealloc.size = 1 << 20;
        HSArchive handle = INVALID_ARCHIVE_HANDLE;
        ASSERT_TRUE(SFileCreateArchiveEx(path.c_str(), &handle, &params));
        EXPECT_EQ(params.prealloc.state, 2);
        // The word struct is needed because the function stat hides the type of the same name.
        struct stat info = {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        // Measured before any member is added: the file already has its full 1048576 bytes.
        EXPECT_EQ(info.st_size, 1 << 20);
        ASSERT_TRUE(AddMember(handle, "kept", m_kept, TSR_COMPRESSED_SCOMP));
        ASSERT_TRUE(SFileCloseArchive(handle));
        // The commit sets the storage's size to the archive's.
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_LT(info.st_size, 1 << 20);
        const HSArchive reopened = Open(path);
        ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE);
        EXPECT_EQ(ReadMember(reopened, "kept"), m_kept);
    }
    SFileCreateArchiveParams params;
    SFileInitCreateArchiveParams(&params);
    HSArchive handle = INVALID_ARCHIVE_HANDLE;
    // /dev/null is a device and not a folder, so no file can be made beneath it, whatever rights
    // the test runs with.
    EXPECT_FALSE(SFileCreateArchiveEx("/dev/null/no.tsr", &handle, &params));
    EXPECT_EQ(Kestrave::Debug::GetLastError(), 3);
    EXPECT_EQ(TestSupport::NewestErrorText(), "SFileCreateArchive - /dev/null/no.tsr");
    EXPECT_EQ(params.prealloc.state, 1);
    EXPECT_FALSE(SFileCreateArchiveEx("", &handle, &params));
    EXPECT_EQ(handle, INVALID_ARCHIVE_HANDLE);
}

} // namespace
