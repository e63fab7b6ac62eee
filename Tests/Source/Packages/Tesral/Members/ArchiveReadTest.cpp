// Finding, opening and reading the files of archives built field by field: the lookup chain over
// loose files, views and the open archives, member opens and their refusals, reads with their end
// rules and retries, whole-file loads, the listfile and "(attributes)".
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Packages/Tesral/Archive/ArchiveOpen.h"
#include "Packages/Tesral/Archive/ArchiveTables.h"
#include "Packages/Tesral/Archive/Attributes.h"
#include "Packages/Tesral/Archive/Listfile.h"
#include "Packages/Tesral/ArchiveFunctions.h"
#include "Packages/Tesral/ArchiveTable.h"
#include "Packages/Tesral/Members/FileLookup.h"
#include "Packages/Tesral/Members/FileRead.h"
#include "Packages/Tesral/StreamingSeam.h"
#include "Packages/Tesral/TesralErrors.h"
#include "Packages/Tesral/TesralGlobals.h"
#include "Support/ArchiveTestBase.h"
#include "Support/ArchiveWrites.h"
#include "Support/AssertRecorder.h"
#include "Support/MemberFixtures.h"
#include "Support/MemberReads.h"
#include "Support/TsrFixture.h"
#include "System/Debug/ErrorStack.h"

using namespace System_SFile;
using TesralTest::FixtureMember;
using TesralTest::MemberLayout;
using TesralTest::OpenResult;
using TesralTest::ReadText;
using TesralTest::TsrFixture;
using Codec = MemberLayout::Codec;

namespace {

// For the long forms of the lookup calls, which take an MD5 before the hint and offset arguments
// that these tests are after.
const uint8_t kAnyMD5[16] = {};

// Takes the characters without a terminating zero, so sizes match the text: "user data bytes"
// gives 15 bytes.
std::vector<uint8_t> Bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// The suites' base: the archive test base, with the base path put back at the end.
class ReadSuite : public TesralTest::ArchiveTest
{
protected:
    struct Opened
    {
        HSArchive handle = INVALID_ARCHIVE_HANDLE;
        bool opened = false;
    };

    // The base goes first, so the archives are done with before the base path changes. The base
    // path and the error stack belong to no archive, and without the reset they would reach into
    // the next test.
    void TearDown() override
    {
        TesralTest::ArchiveTest::TearDown();
        SFileSetBasePath("");
        Kestrave::Debug::ErrorStackSetTop(nullptr);
    }

    // Stores the bytes under the name and opens them; closed at the end of the test.
    Opened OpenArchive(const std::string& name, const std::vector<uint8_t>& storage,
                       uint32_t flags = 0, uint32_t priority = 0)
    {
        Opened result;
        const std::string path = Store(storage, name);
        // SFileOpenArchive takes the priority before the flags, the other way round from this
        // helper: OpenArchive(name, bytes, 0, 2) means no flags and priority 2.
        result.opened = SFileOpenArchive(path.c_str(), priority, flags, &result.handle);
        // Only a handle that really opened is kept for closing. A failed open is reported through
        // the opened field, so that the test decides what it means.
        if (result.opened)
            m_opened.push_back(result.handle);
        return result;
    }
};

// The empty classes give TEST_F three suite names over one base, so each group can be run by
// itself with a test filter.
class FileLookup : public ReadSuite
{};
class MemberRead : public ReadSuite
{};
class Listfile : public ReadSuite
{};

std::vector<uint8_t> Noise(size_t size, uint32_t seed)
{
    return TesralTest::NoiseBytes(size, seed);
}

} // namespace

// ---------------------------------------------------------------- FileLookup

TEST_F(FileLookup, DeleteMarkerInHigherArchiveHidesLowerCopy)
{
    TsrFixture low;
    low.Add("shared.txt", Bytes("low copy")).Add("low-only.txt", Bytes("only low"));
    TsrFixture high;
    high.Add("shared.txt", {});
    // The marker is set on the member added last, so this has to stand right after its Add. After
    // the next Add it would mark "high-only.txt" instead.
    high.members.back().extraFlags = TSR_FILE_DELETE_MARKER;
    high.Add("high-only.txt", Bytes("only high"));
    // The larger number is the higher priority, so a search over the open archives asks high.tsr,
    // with 2, before low.tsr, with 1.
    const Opened lower = OpenArchive("low.tsr", low.Build(), 0, 1);
    const Opened higher = OpenArchive("high.tsr", high.Build(), 0, 2);
    ASSERT_TRUE(lower.opened && higher.opened);

    // No archive is named, so the open ones are asked in order of priority. The marker ends the
    // search: the result is "not found" even though the archive below holds a copy.
    EXPECT_EQ(OpenResult(INVALID_ARCHIVE_HANDLE, "shared.txt"),
              std::make_pair(0, Kestrave::Tesral::SFILE_ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(TestSupport::NewestErrorText(), "SFileOpenFileEx - shared.txt");
    // Asking the lower archive by its handle passes the marker by, because the higher archive has
    // no part in that lookup.
    EXPECT_EQ(ReadText(lower.handle, "shared.txt"), "low copy");
    EXPECT_EQ(ReadText(INVALID_ARCHIVE_HANDLE, "low-only.txt"), "only low");
    // The marked entry does not count as a file, and a lookup bound to this archive does not go on
    // to the lower one.
    EXPECT_EQ(SFileHasFile(higher.handle, "shared.txt", 0), 0);

    // The archive list after the higher archive starts below it.
    EXPECT_EQ(ReadText(higher.handle, "shared.txt", kLookupAfterArchive), "low copy");
    // A name found in the higher archive beats one found in the lower. A name that is found beats
    // a missing one, and a missing one beats nothing.
    EXPECT_TRUE(SFileIsHigherPriority("high-only.txt", "low-only.txt"));
    EXPECT_FALSE(SFileIsHigherPriority("low-only.txt", "high-only.txt"));
    EXPECT_TRUE(SFileIsHigherPriority("low-only.txt", "nowhere.txt"));
    EXPECT_FALSE(SFileIsHigherPriority("nowhere.txt", "low-only.txt"));
}

TEST_F(FileLookup, DiskFlagsFindLooseFilesBeforeTheArchive)
{
    // Loose files use the slash of the disk, while the archive names below use backslashes. The
    // lookup has to match the two.
    m_folder.File("Data/file.txt", "from disk");
    m_folder.File("base.txt", "base name on disk");
    ASSERT_TRUE(SFileSetBasePath(m_folder.Root().c_str()));
    TsrFixture fixture;
    fixture.Add("Data\\file.txt", Bytes("from archive")).Add("Deep\\base.txt", Bytes("deep"));
    const Opened archive = OpenArchive("a.tsr", fixture.Build());
    ASSERT_TRUE(archive.opened);

    // Without a disk flag the loose file is passed over, though the base path is set and it has
    // the same name.
    EXPECT_EQ(ReadText(archive.handle, "Data\\file.txt"), "from archive");
    // The first value tells where the file came from: 2 for a loose file, 1 for an archive member,
    // 0 for none.
    EXPECT_EQ(OpenResult(archive.handle, "Data\\file.txt", kLookupDiskPath).first, 2);
    EXPECT_EQ(ReadText(archive.handle, "Data\\file.txt", kLookupDiskPath), "from disk");
    // Only the last part of the name is looked for on disk, so "Deep\\base.txt" finds base.txt
    // directly under the base path, where there is no folder Deep.
    EXPECT_EQ(ReadText(archive.handle, "Deep\\base.txt", kLookupDiskBaseName), "base name on disk");
    // Disk only: the archive is not asked.
    EXPECT_EQ(OpenResult(archive.handle, "Deep\\base.txt", kLookupDiskPath | kLookupDiskOnly),
              std::make_pair(0, Kestrave::Tesral::SFILE_ERROR_FILE_NOT_FOUND));
}

TEST_F(FileLookup, ViewsPrefixTheirSubPath)
{
    TsrFixture fixture;
    // Two members that differ only in the folder, so the text read shows whether the view's prefix
    // was put in front.
    fixture.Add("Data\\inner.txt", Bytes("inside")).Add("inner.txt", Bytes("outside"));
    const Opened archive = OpenArchive("a.tsr", fixture.Build());
    ASSERT_TRUE(archive.opened);
    HSArchive view = INVALID_ARCHIVE_HANDLE;
    ASSERT_TRUE(SFileOpenArchiveView(archive.handle, "Data", 0, &view));
    EXPECT_EQ(ReadText(view, "inner.txt"), "inside");
    EXPECT_EQ(ReadText(archive.handle, "inner.txt"), "outside");

    // The member remembers the view it was found through.
    HSFile file = nullptr;
    ASSERT_TRUE(SFileOpenFile(view, "inner.txt", 0, &file));
    HSArchive parent = INVALID_ARCHIVE_HANDLE;
    HSArchive owner = INVALID_ARCHIVE_HANDLE;
    EXPECT_TRUE(SFileGetFileParentArchive(file, &parent));
    EXPECT_TRUE(SFileGetFileArchive(file, &owner));
    EXPECT_EQ(parent, view);
    EXPECT_EQ(owner, archive.handle);
    SFileCloseFile(file);

    // A prefixed name past the 1024-character buffer is not found, and nothing asserts.
    TestSupport::AssertRecorder asserts;
    // The view adds "Data\\", 5 characters, so 1020 become 1025 and pass the 1024 limit, while the
    // name alone would still fit. The 1100 characters in the next lookup are too long without a
    // prefix.
    const std::string longName(1020, 'n');
    EXPECT_EQ(OpenResult(view, longName.c_str()).first, 0);
    EXPECT_EQ(OpenResult(archive.handle, std::string(1100, 'm').c_str()).first, 0);
    EXPECT_EQ(asserts.Count(), 0u);
    // Views are closed by hand: only the archives opened through OpenArchive are on the list for
    // the end of the test.
    SFileCloseArchive(view);
}

TEST_F(FileLookup, FiltersStatesAndLocales)
{
    TsrFixture fixture;
    // Makes the fixture record attributes, which the MD5 filter below needs to compare with.
    fixture.attributes = true;
    fixture.Add("same.txt", Bytes("neutral"));
    fixture.Add("same.txt", Bytes("localised"));
    // Two members now share one name and differ only in the locale, 0x409 against the neutral 0.
    fixture.members.back().locale = 0x409;
    fixture.Add("other.txt", Bytes("other"));
    const Opened archive = OpenArchive("a.tsr", fixture.Build());
    ASSERT_TRUE(archive.opened);

    EXPECT_EQ(ReadText(archive.handle, "same.txt"), "neutral");
    SFileSetLocale(archive.handle, 0x409);
    EXPECT_EQ(ReadText(archive.handle, "same.txt"), "localised");
    // No copy has the locale 0x407, so the lookup falls back to the neutral one rather than to the
    // copy for 0x409.
    SFileSetLocale(archive.handle, 0x407);
    EXPECT_EQ(ReadText(archive.handle, "same.txt"), "neutral");
    SFileSetLocale(archive.handle, 0);

    // The MD5 filter: the recorded MD5 matches, any other does not, all zero matches all.
    HSFile file = nullptr;
    ASSERT_TRUE(SFileOpenFile(archive.handle, "other.txt", 0, &file));
    uint8_t md5[16];
    ASSERT_TRUE(SFileGetFileMD5(file, md5));
    SFileCloseFile(file);
    // The null hint and the offset -1 switch those two filters off, so only the MD5 decides.
    EXPECT_EQ(SFileOpenFileEx(archive.handle, "other.txt", md5, 0, &file, nullptr, -1), 1);
    SFileCloseFile(file);
    // One changed bit is enough to make the filter refuse the member, also in the lookup by path,
    // while the lookup without an MD5 still finds it.
    md5[3] ^= 1;
    EXPECT_EQ(SFileOpenFileEx(archive.handle, "other.txt", md5, 0, &file, nullptr, -1), 0);
    EXPECT_EQ(SFileOpenFileByPathMD5("other.txt", md5, &file), false);
    EXPECT_TRUE(SFileOpenFileByPath("other.txt", &file));
    SFileCloseFile(file);

    // A disabled archive is skipped unless closed and disabled archives are asked for too.
    SFileEnableArchive(archive.handle, false);
    EXPECT_EQ(OpenResult(archive.handle, "other.txt").first, 0);
    EXPECT_EQ(ReadText(archive.handle, "other.txt", kLookupAnyArchiveState), "other");
    SFileEnableArchive(archive.handle, true);
    EXPECT_EQ(ReadText(archive.handle, "other.txt"), "other");

    // So is a closed archive that an open member still holds.
    ASSERT_TRUE(SFileOpenFile(archive.handle, "other.txt", 0, &file));
    // The open member keeps the closed archive alive. Ordinary lookups pass it by, but
    // kLookupAnyArchiveState still reaches it until that member is closed. After that no flag
    // brings it back.
    ASSERT_TRUE(SFileCloseArchive(archive.handle));
    Forget(archive.handle);
    EXPECT_EQ(OpenResult(INVALID_ARCHIVE_HANDLE, "other.txt").first, 0);
    EXPECT_EQ(ReadText(INVALID_ARCHIVE_HANDLE, "other.txt", kLookupAnyArchiveState), "other");
    SFileCloseFile(file);
    EXPECT_EQ(OpenResult(INVALID_ARCHIVE_HANDLE, "other.txt", kLookupAnyArchiveState).first, 0);
}

TEST_F(FileLookup, UserDataOpensAsAFile)
{
    TsrFixture plain;
    plain.Add("a.txt", Bytes("a"));
    const Opened without = OpenArchive("plain.tsr", plain.Build());
    ASSERT_TRUE(without.opened);
    HSFile file = nullptr;
    // Clears what earlier calls left, so the error read below has to come from this call.
    SFileSetLastError(0);
    EXPECT_FALSE(SFileOpenArchiveUserData(without.handle, &file));
    EXPECT_EQ(SFileGetLastError(), Kestrave::Tesral::SFILE_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(TestSupport::NewestErrorText(),
              "SFileOpenArchiveUserData - SFILE_ERROR_FILE_NOT_FOUND");

    TsrFixture withData;
    withData.userData = Bytes("user data bytes");
    withData.Add("a.txt", Bytes("a"));
    const Opened with = OpenArchive("user.tsr", withData.Build());
    ASSERT_TRUE(with.opened);
    ASSERT_TRUE(SFileOpenArchiveUserData(with.handle, &file));
    // The buffer is zero-filled and larger than the data: 15 bytes arrive, and the rest ends the
    // string for the comparison.
    char text[40] = {};
    uint32_t got = 0;
    EXPECT_TRUE(SFileReadFile(file, text, sizeof text, &got));
    EXPECT_EQ(got, 15u);
    EXPECT_STREQ(text, "user data bytes");
    EXPECT_STREQ(SFileGetFileName(file), "(user data)");
    SFileCloseFile(file);
    // User data in the storage must not shift the members: their names and offsets still lead to
    // the right bytes.
    EXPECT_EQ(ReadText(with.handle, "a.txt"), "a");
}

TEST_F(FileLookup, HandlesReopenHintsSignaturesAndOffsets)
{
    TsrFixture fixture;
    fixture.Add("one.txt", Bytes("first")).Add("two.txt", Bytes("second"));
    const Opened archive = OpenArchive("a.tsr", fixture.Build());
    ASSERT_TRUE(archive.opened);

    HSFile file = nullptr;
    ASSERT_TRUE(SFileOpenFile(archive.handle, "two.txt", 0, &file));
    HSFile again = nullptr;
    // The copy is found again through the name of the open file. Equal offsets show that both
    // handles stand on the same block.
    ASSERT_TRUE(SFileReopenFileByName(file, &again));
    EXPECT_EQ(SFileGetFileOffset(again), SFileGetFileOffset(file));
    SFileCloseFile(again);

    // A block index hint opens that block whatever the name.
    int64_t hint = -1;
    // Fills the hint with the index of the block that holds "one.txt", which the next call uses in
    // place of the name.
    ASSERT_EQ(SFileHasFile(archive.handle, "one.txt", kAnyMD5, 0, nullptr, &hint, -1), 1);
    ASSERT_EQ(SFileOpenFileEx(archive.handle, "any name", kAnyMD5, 0, &again, &hint, -1), 1);
    // Five characters are read and the sixth byte stays zero, so the text can be compared as a
    // string.
    char text[6] = {};
    uint32_t got = 0;
    EXPECT_TRUE(SFileReadFile(again, text, 5, &got));
    EXPECT_STREQ(text, "first");
    SFileCloseFile(again);

    // The expected offset must match the block's.
    const int64_t offset = SFileGetFileOffset(file);
    EXPECT_EQ(SFileOpenFileEx(archive.handle, "two.txt", kAnyMD5, 0, &again, nullptr, offset), 1);
    SFileCloseFile(again);
    EXPECT_EQ(SFileOpenFileEx(archive.handle, "two.txt", kAnyMD5, 0, &again, nullptr, offset + 1),
              0);

    // The pointer comes with an internal reference. RemoveInternalArchiveRef below gives it back,
    // and nothing may use the object after that.
    System_SFile::Archive* object = System_Tesral::GetArchivePtr(archive.handle, true);
    ASSERT_NE(object, nullptr);
    int64_t twoIndex = -1;
    SFileHasFile(archive.handle, "two.txt", kAnyMD5, 0, nullptr, &twoIndex, -1);
    // With -1 as the last argument the block is found by its offset alone. With an index other
    // than the block's own, the same offset gives -1. An offset inside the member, one past its
    // start, finds nothing either.
    EXPECT_EQ(SFileFindBlockByOffset(object, offset, -1), twoIndex);
    EXPECT_EQ(SFileFindBlockByOffset(object, offset, twoIndex + 1), -1);
    EXPECT_EQ(SFileFindBlockByOffset(object, offset + 1, -1), -1);
    System_Tesral::RemoveInternalArchiveRef(object);

    // Signatures mark the block; a reset clears the mark.
    const uint8_t signature[16] = {1, 2, 3};
    EXPECT_FALSE(SFileIsFileSignatureChecked("two.txt"));
    EXPECT_TRUE(SetFileSignature("two.txt", signature));
    EXPECT_TRUE(SFileIsFileSignatureChecked("two.txt"));
    EXPECT_FALSE(SetFileSignature("missing.txt", signature));
    EXPECT_EQ(TestSupport::NewestErrorText(), "SetFileSignature - GetFileBlockEntry returns 0");
    SFileResetSignatureChecks();
    EXPECT_FALSE(SFileIsFileSignatureChecked("two.txt"));
    SFileCloseFile(file);
}

// ---------------------------------------------------------------- MemberRead

TEST_F(MemberRead, MembersOfEveryKindReadBack)
{
    struct Kind
    {
        const char* name;
        MemberLayout layout;
        size_t size;
    };
    // Sets the fields by name, so the table below does not depend on the order in which
    // MemberLayout declares them.
    auto layout = [](Codec codec, bool encrypted, bool single, bool checksums) {
        MemberLayout l;
        l.codec = codec;
        l.encrypted = encrypted;
        l.singleUnit = single;
        l.checksums = checksums;
        return l;
    };
    // The kinds cross the codec with encryption, a single unit and sector checksums, and include
    // an empty member. The size also serves as the seed, so the expected bytes can be made again
    // below.
    const Kind kinds[] = {
        {"Stored\\plain.bin", layout(Codec::Stored, false, false, false), 10000},
        {"Stored\\empty.bin", layout(Codec::Stored, false, false, false), 0},
        {"Zlib\\sectors.bin", layout(Codec::Zlib, false, false, true), 20000},
        {"Zlib\\encrypted.bin", layout(Codec::Zlib, true, false, false), 9000},
        {"Zlib\\single.bin", layout(Codec::Zlib, false, true, false), 7000},
        {"Dict\\sectors.bin", layout(Codec::PKWare, false, false, false), 6000},
    };
    TsrFixture fixture;
    for (const Kind& kind : kinds)
        fixture.Add(kind.name, TesralTest::CompressibleBytes(kind.size, uint32_t(kind.size)),
                    kind.layout);
    const Opened archive = OpenArchive("a.tsr", fixture.Build());
    ASSERT_TRUE(archive.opened);
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const std::vector<uint8_t> expected =
            TesralTest::CompressibleBytes(kind.size, uint32_t(kind.size));
        void* buffer = nullptr;
        // Starts at -1, so that a size of 0 for the empty member must have been written by the
        // call.
        int64_t size = -1;
        ASSERT_TRUE(SFileLoadFile(archive.handle, kind.name, &buffer, &size, 0, 0));
        ASSERT_EQ(size, int64_t(kind.size));
        // The empty member skips the comparison, because memcmp must not be given a null pointer
        // even for a length of zero.
        EXPECT_TRUE(kind.size == 0 || memcmp(buffer, expected.data(), kind.size) == 0);
        SFileFreeFileBuffer(buffer);
        // In 1000-byte reads from the middle on.
        HSFile file = nullptr;
        ASSERT_TRUE(SFileOpenFile(archive.handle, kind.name, 0, &file));
        // Only the Zlib kinds count as compressed here. The PKWare member answers no, although its
        // bytes are coded too.
        EXPECT_EQ(SFileFileIsCompressed(file), kind.layout.codec == Codec::Zlib);
        EXPECT_EQ(SFileGetFileSectorSize(file), 512u << fixture.sectorShift);
        // A third of the size puts the reads off the sector edges. For 20000 bytes they start at
        // 6666, and the second runs from 7666 to 8666, across the edge at 8192, so pieces of two
        // sectors have to be joined.
        const int64_t start = int64_t(kind.size / 3);
        EXPECT_EQ(SFileSetFilePointer(file, start, 0), start);
        std::vector<uint8_t> tail;
        uint8_t piece[1000];
        uint32_t got = 0;
        // The end shows as a read that succeeds with 0 bytes. A failed read would end the loop as
        // well, which is why the length of the tail is checked afterwards.
        while (SFileReadFile(file, piece, sizeof piece, &got) && got > 0)
            tail.insert(tail.end(), piece, piece + got);
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), expected.begin() + start, expected.end()));
        EXPECT_EQ(tail.size(), kind.size - size_t(start));
        SFileCloseFile(file);
    }
}

TEST_F(MemberRead, EndRulesAndFilePointer)
{
    TsrFixture fixture;
    fixture.Add("hundred.bin", Noise(100, 3)).Add("five.bin", Bytes("12345"));
    const Opened archive = OpenArchive("a.tsr", fixture.Build());
    ASSERT_TRUE(archive.opened);

    HSFile file = nullptr;
    ASSERT_TRUE(SFileOpenFile(archive.handle, "hundred.bin", 0, &file));
    // Five bytes are left and ten are asked for. The read succeeds with the five, sets
    // SFILE_ERROR_HANDLE_EOF and leaves the position at 100, the end.
    SFileSetFilePosition(file, 95);
    uint8_t buffer[10];
    // A value that no read here can return, so an untouched count would be noticed.
    uint32_t got = 99;
    SFileSetLastError(0);
    EXPECT_TRUE(SFileReadFile(file, buffer, 10, &got));
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(SFileGetLastError(), Kestrave::Tesral::SFILE_ERROR_HANDLE_EOF);
    EXPECT_EQ(SFileGetFilePointer(file), 100);
    EXPECT_EQ(memcmp(buffer, Noise(100, 3).data() + 95, 5), 0);
    SFileSetLastError(0);
    // At the end a read still succeeds. The count 0 and the last error tell the caller that there
    // is no more.
    EXPECT_TRUE(SFileReadFile(file, buffer, 10, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(SFileGetLastError(), Kestrave::Tesral::SFILE_ERROR_HANDLE_EOF);
    // Without a place for the count the caller could not learn that bytes are missing, so the same
    // read fails.
    EXPECT_FALSE(SFileReadFile(file, buffer, 10, nullptr));
    SFileCloseFile(file);

    ASSERT_TRUE(SFileOpenFile(archive.handle, "five.bin", 0, &file));
    struct Move
    {
        int64_t distance;
        int32_t method;
        int64_t expected;
    };
    // Method 0 counts from the start, 1 from the current position, 2 from the end at 5, and the
    // unknown 9 acts like 0. Each row starts where the one before stopped: after 3, one step on
    // gives 4, and 5 back from there stops at 0. Positions past the end are kept, as 7 shows, and
    // INT64_MAX from the end stays at INT64_MAX instead of overflowing.
    const Move moves[] = {{-10, 0, 0}, {-2, 2, 3}, {1, 1, 4},
                          {-5, 1, 0},  {-5, 2, 0}, {7, 0, 7},
                          {2, 2, 7},   {3, 9, 3},  {INT64_MAX, 2, INT64_MAX}};
    for (const Move& move : moves) {
        SCOPED_TRACE(move.distance);
        EXPECT_EQ(SFileSetFilePointer(file, move.distance, move.method), move.expected);
        EXPECT_EQ(SFileGetFilePointer(file), move.expected);
    }
    SFileCloseFile(file);

    // Null handles answer as documented.
    EXPECT_EQ(SFileGetFileSize(nullptr), -1);
    EXPECT_EQ(SFileGetFilePointer(nullptr), -1);
    EXPECT_EQ(SFileGetFileFlags(nullptr), 0u);
    EXPECT_STREQ(SFileGetFileName(nullptr), "");
    // Closing or flushing nothing counts as success, unlike the questions above, which answer with
    // -1, 0 or an empty name.
    EXPECT_TRUE(SFileCloseFile(nullptr));
    EXPECT_TRUE(SFileFlushFile(nullptr));
}

TEST_F(MemberRead, LoadFileTerminatesAndBoundsItsBuffer)
{
    TsrFixture fixture;
    fixture.Add("text.txt", Bytes("some text"), MemberLayout{Codec::Zlib});
    const Opened archive = OpenArchive("a.tsr", fixture.Build());
    ASSERT_TRUE(archive.opened);

    void* buffer = nullptr;
    int64_t size = 0;
    // The 1 asks for one zero byte behind the contents, so the buffer can be read as a string. The
    // size stays 9 and does not count it.
    ASSERT_TRUE(SFileLoadFile(archive.handle, "text.txt", &buffer, &size, 1, 0));
    EXPECT_EQ(size, 9);
    EXPECT_STREQ(static_cast<const char*>(buffer), "some text");
    SFileFreeFileBuffer(buffer);
    EXPECT_FALSE(SFileLoadFile(archive.handle, "missing.txt", &buffer, &size, 1, 0));
    // The variable still held the address of the freed buffer. The failed load has to set it to
    // null, or a caller that frees it in any case would free it twice.
    EXPECT_EQ(buffer, nullptr);

    char room[12];
    // Filled with 'x', so that the zeros found behind the text must have been written by the load.
    memset(room, 'x', sizeof room);
    // 9 bytes of text and 3 zeros fill the 12 bytes exactly. With room for 11 the same load has to
    // fail.
    EXPECT_TRUE(SFileLoadFileToBuffer(archive.handle, "text.txt", room, sizeof room, &size, 3, 0));
    EXPECT_EQ(std::string(room, 12), std::string("some text\0\0\0", 12));
    EXPECT_FALSE(SFileLoadFileToBuffer(archive.handle, "text.txt", room, 11, &size, 3, 0));
}

namespace {

// Counts the repairs asked for and makes every one succeed.
std::atomic<int32_t> s_repairs{0};

// Reports success but leaves the storage as it is, so the next read meets the same damage and the
// retries run to their end.
bool CountedRepair(Kestrave::File::StreamRecord*, int64_t, int64_t)
{
    ++s_repairs;
    return true;
}

} // namespace

TEST_F(MemberRead, FailingReadIsRepairedAndRetriedWithWaits)
{
    TsrFixture fixture;
    fixture.Add("broken.bin", TesralTest::CompressibleBytes(3000, 9), MemberLayout{Codec::Zlib});
    std::vector<uint8_t> storage = fixture.Build();
    // Damage the sector's compressed bytes (behind the 3-entry sector table and the type byte).
    const BlockEntry& block = fixture.blocks[0];
    // The block's offset counts from the archive header, so the header's own place in the storage
    // is added.
    const uint64_t memberStart = fixture.headerOffset + uint64_t(block.offset);
    // Skips 4 * 3 + 1 = 13 bytes. The table and the type byte stay intact, so the read gets as far
    // as unpacking the sector and fails there.
    for (uint64_t i = memberStart + 4 * 3 + 1; i < memberStart + uint64_t(block.sizealloc); ++i)
        storage[i] ^= 0x5A;
    const Opened archive = OpenArchive("a.tsr", storage);
    ASSERT_TRUE(archive.opened);

    // Starts from the seam in place and changes one function, so the others keep working. The null
    // at the end takes the change back.
    System_Tesral::StreamingSeam seam = System_Tesral::GetStreamingSeam();
    seam.markRangeRemote = CountedRepair;
    System_Tesral::SetStreamingSeam(&seam);
    // Repair and retry are both needed for the loop under test. They are switches for the whole
    // program, so the test sets them back when it is done.
    SFileDisableRepair(false);
    SFileEnableReadRetry(true);
    s_repairs = 0;
    HSFile file = nullptr;
    ASSERT_TRUE(SFileOpenFile(archive.handle, "broken.bin", 0, &file));
    uint8_t buffer[3000];
    uint32_t got = 0;
    // The steady clock does not jump when the system time is changed, so the measured wait can be
    // trusted as a lower bound.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(SFileReadFile(file, buffer, sizeof buffer, &got));
    const auto waited = std::chrono::steady_clock::now() - start;
    System_Tesral::SetStreamingSeam(nullptr);
    // Five repairs: before the second read and before the third to sixth.
    EXPECT_EQ(s_repairs.load(), 5);
    // Only a lower limit: the waits between the tries add up to it, and a slow machine may take
    // longer.
    EXPECT_GE(waited, std::chrono::milliseconds(2800));
    // A result of 0 from rfind, started at position 0, means that the text begins with this
    // prefix. What follows depends on the error and is left open.
    EXPECT_EQ(TestSupport::NewestErrorText().rfind("SFileReadFile - broken.bin - ", 0), 0u);
    SFileCloseFile(file);
    SFileDisableRepair(true);
    SFileEnableReadRetry(false);
    Kestrave::Debug::ErrorStackSetTop(nullptr);
}

namespace {

// Says that the range cannot be fetched again. With no repair to wait for, the reader has to look
// for another copy of the member.
bool RepairUnavailable(Kestrave::File::StreamRecord*, int64_t, int64_t)
{
    return false;
}

} // namespace

TEST_F(MemberRead, UnfetchableMemberIsPurgedForTheNextCopyDownTheList)
{
    const std::vector<uint8_t> good = TesralTest::CompressibleBytes(3000, 9);
    // The intact copy sits at priority 1, below the damaged caches at 2, so it is the next one
    // down the list.
    TsrFixture lower;
    lower.Add("cached.bin", good, MemberLayout{Codec::Zlib});
    const Opened low = OpenArchive("low.tsr", lower.Build(), 0, 1);
    ASSERT_TRUE(low.opened);
    System_Tesral::StreamingSeam seam = System_Tesral::GetStreamingSeam();
    seam.markRangeRemote = RepairUnavailable;
    System_Tesral::SetStreamingSeam(&seam);
    SFileDisableRepair(false);
    // A cache that cannot be changed keeps its damaged copy and the read fails.
    for (const uint32_t flags : {uint32_t(SFILE_ARCHIVE_WRITE_PERMISSION), 0u}) {
        SCOPED_TRACE(flags);
        TsrFixture cache;
        cache.Add("cached.bin", good, MemberLayout{Codec::Zlib}).Add("other.txt", Bytes("stays"));
        std::vector<uint8_t> storage = cache.Build();
        const BlockEntry& block = cache.blocks[0];
        const uint64_t memberStart = cache.headerOffset + uint64_t(block.offset);
        // The same damage as in the retry test: the table and the type byte are spared, the
        // compressed bytes are not.
        for (uint64_t i = memberStart + 4 * 3 + 1; i < memberStart + uint64_t(block.sizealloc); ++i)
            storage[i] ^= 0x5A;
        const Opened high =
            OpenArchive("cache" + std::to_string(flags) + ".tsr", storage, flags, 2);
        ASSERT_TRUE(high.opened);
        HSFile file = nullptr;
        ASSERT_TRUE(SFileOpenFile(high.handle, "cached.bin", 0, &file));
        std::vector<uint8_t> read(good.size());
        uint32_t got = 0;
        const bool writable = flags != 0;
        // The one expectation covers both rounds: the read succeeds where the cache can be changed
        // and fails where it cannot.
        EXPECT_EQ(SFileReadFile(file, read.data(), uint32_t(read.size()), &got), writable);
        HSArchive owner = INVALID_ARCHIVE_HANDLE;
        EXPECT_TRUE(SFileGetFileArchive(file, &owner));
        SFileCloseFile(file);
        if (writable) {
            EXPECT_EQ(read, good);
            // The open file has moved to the lower archive during the read. The caller's handle
            // stays the same, but its owner is now another archive.
            EXPECT_EQ(owner, low.handle);
            // The damaged entry is gone from the cache, so later lookups do not meet it again.
            EXPECT_EQ(SFileHasFile(high.handle, "cached.bin", 0u), 0);
        } else {
            EXPECT_EQ(owner, high.handle);
            // The read-only cache keeps its entry and stays the owner, although the read has
            // failed.
            EXPECT_EQ(SFileHasFile(high.handle, "cached.bin", 0u), 1);
        }
        // The purge takes out one member only; its neighbour is still readable in both rounds.
        EXPECT_EQ(ReadText(high.handle, "other.txt"), "stays");
    }
    System_Tesral::SetStreamingSeam(nullptr);
    SFileDisableRepair(true);
    Kestrave::Debug::ErrorStackSetTop(nullptr);
}

// ---------------------------------------------------------------- Listfile

TEST_F(Listfile, SplitsLinesAtEveryBreakKind)
{
    struct Case
    {
        std::string text;
        std::vector<std::string> lines;
    };
    // A '\n' right behind another break character belongs to the same break, while a second '\r'
    // makes a new one and so an empty line. Text after the last break is dropped: "x\r\ny\nz"
    // gives x and y, and "no break" gives nothing.
    const Case cases[] = {
        {std::string("x\r\ny\nz"), {"x", "y"}},
        {std::string("x\n\ny\r\n"), {"x", "y"}},
        {std::string("a\rb\r\rc\n"), {"a", "b", "", "c"}},
        {std::string(""), {}},
        {std::string("no break"), {}},
        {std::string("\n"), {""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ListfileState state;
        SetListfileText(&state, c.text.data(), c.text.size());
        std::vector<std::string> lines(state.lines.begin(), state.lines.end());
        EXPECT_EQ(lines, c.lines);
    }
    // Names added later stay where they are while more arrive.
    ListfileState state;
    const char* first = AddListfileName(&state, "first");
    // Each name takes 21 characters, so 30000 of them come to more than 600000 and need more than
    // one block. Moving the first block while growing would leave the pointer in first dangling.
    for (int i = 0; i < 30000; ++i)
        AddListfileName(&state, "a name of some length");
    EXPECT_STREQ(first, "first");
    // Without a second block the check of the first name would prove nothing.
    EXPECT_GT(state.blocks.size(), 1u);
    // Equal names are all kept: the list does not look for duplicates.
    EXPECT_EQ(state.lines.size(), 30001u);
}

TEST_F(Listfile, IteratorMarksReservedAndPatchMetadataNames)
{
    // The patch metadata name counts as the last part of a path, behind either slash. The last
    // line only begins with it and stays an ordinary name.
    const std::vector<const char*> lines = {"a.txt", "Sub\\(patch_metadata)", "(listfile)",
                                            "x/(patch_metadata)", "(patch_metadata)x"};
    ListfileIterator items(lines);
    std::vector<std::pair<std::string, bool>> seen;
    const char* name = nullptr;
    bool special = false;
    while (items.Next(&name, &special))
        seen.emplace_back(name, special);
    // After the given lines the iterator adds "(signature)" and "(attributes)" by itself.
    // "(listfile)" is among the lines and comes only once.
    const std::vector<std::pair<std::string, bool>> expected = {{"a.txt", false},
                                                                {"Sub\\(patch_metadata)", true},
                                                                {"(listfile)", true},
                                                                {"x/(patch_metadata)", true},
                                                                {"(patch_metadata)x", false},
                                                                {"(signature)", true},
                                                                {"(attributes)", true}};
    EXPECT_EQ(seen, expected);
}

TEST_F(Listfile, AttributesSizesByFlags)
{
    struct Case
    {
        const char* what;
        uint32_t flags;
        size_t size;
        bool read;
    };
    // All sizes are for three blocks: 8 for the header, 12 for the CRCs, 24 for the times, 48 for
    // the MD5s. The delta part takes 1 byte or 12, hence 21 or 32 with the CRCs, and 30 fits
    // neither. Extra bytes are accepted only with an unknown flag, 0x10, because they may belong
    // to it.
    const Case cases[] = {
        {"crc and short delta", 1 | 8, 21, true},
        {"crc and long delta", 1 | 8, 32, true},
        {"between the forms", 1 | 8, 30, false},
        {"header only, no flags", 0, 8, true},
        {"shorter than the header", 0, 7, false},
        {"every block", 1 | 2 | 4 | 8, 8 + 12 + 24 + 48 + 1, true},
        {"one byte short", 1 | 2 | 4, 8 + 12 + 24 + 47, false},
        {"longer without unknown flags", 1, 8 + 12 + 1, false},
        {"longer with an unknown flag", 1 | 0x10, 8 + 12 + 9, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes(c.size, 0);
        // The case of 7 bytes has no room for the two header words and stays zero, as writing them
        // would run past the vector.
        if (c.size >= 8) {
            TesralTest::PutLE(&bytes, 0, 100, 4);
            TesralTest::PutLE(&bytes, 4, c.flags, 4);
        }
        // With flags 1 | 8 the delta part begins at 8 + 12 = 20. Its bits run from the top: 0xC0
        // sets the first two.
        if ((c.flags & 8) && c.size > 20)
            bytes[20] = 0xC0; // blocks 0 and 1 are deltas
        AttributesData data;
        EXPECT_EQ(ParseAttributes(bytes.data(), bytes.size(), 3, &data), c.read);
        // Only here does byte 20 belong to the delta part; with all four flags it falls into the
        // times. Block 2 is not marked and the expected result ends with block 1.
        if (c.read && (c.flags & 8) && c.flags == (1 | 8)) {
            EXPECT_EQ(data.delta, (std::vector<uint8_t>{1, 1}));
        }
    }
    // The product does not fit in 32 bits, so the largest block count shows that the size is
    // worked out in 64.
    EXPECT_EQ(MaxAttributesSize(0xFFFFFFFFu), uint64_t(0xFFFFFFFFu) * 512 + 8);
}

TEST_F(Listfile, AttributesReachTheBlockEntries)
{
    TsrFixture fixture;
    fixture.attributes = true;
    fixture.Add("one.txt", Bytes("one")).Add("two.txt", Bytes("two"));
    const Opened archive = OpenArchive("a.tsr", fixture.Build());
    ASSERT_TRUE(archive.opened);
    HSFile file = nullptr;
    ASSERT_TRUE(SFileOpenFile(archive.handle, "two.txt", 0, &file));
    // The test sets no checksum itself. A value other than 0 must have come from the
    // "(attributes)" member when the archive was opened.
    EXPECT_NE(SFileGetFileCRC(file), 0u);
    uint8_t md5[16];
    EXPECT_TRUE(SFileGetFileMD5(file, md5));
    SFileCloseFile(file);
}

TEST_F(Listfile, CommitWritesTheNamesSortedWithoutSpecialMembers)
{
    const std::string path = m_folder.Path("written.tsr");
    HSArchive handle = INVALID_ARCHIVE_HANDLE;
    ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &handle, nullptr));
    // The names are out of order, differ in case and use a slash, so that sorting and the change
    // to a backslash both show in the written list.
    for (const char* name : {"b.txt", "Sub/z.bin", "A.txt", "gone.txt", "c.txt"})
        ASSERT_TRUE(TesralTest::AddMember(handle, name, Bytes(name), 0)) << name;
    EXPECT_EQ(SFileRemoveFile(handle, "gone.txt", 0), 1);
    ASSERT_TRUE(
        TesralTest::AddMember(handle, "B.TXT", Bytes("again"), Kestrave::Tesral::TSR_ADD_REPLACE));
    ASSERT_TRUE(SFileCloseArchive(handle));

    const std::string reopenedPath = path;
    handle = INVALID_ARCHIVE_HANDLE;
    ASSERT_TRUE(SFileOpenArchive(reopenedPath.c_str(), 0, 0, &handle));
    // Opened without the OpenArchive helper, so the handle is put on the list by hand to be closed
    // at the end.
    m_opened.push_back(handle);
    // Names compared without case, each ending in CR LF; the replaced name as last given.
    EXPECT_EQ(ReadText(handle, "(listfile)"), "A.txt\r\nB.TXT\r\nc.txt\r\nSub\\z.bin\r\n");
    HSFile file = nullptr;
    ASSERT_TRUE(SFileOpenFile(handle, "(listfile)", 0, &file));
    // The commit stores its own listfile compressed, though none of the members added above asked
    // for that.
    EXPECT_NE(SFileGetFileFlags(file) & Kestrave::Tesral::TSR_COMPRESSED_SCOMP, 0u);
    SFileCloseFile(file);
}

TEST_F(Listfile, CommitWritesTheAttributesThatHoldValues)
{
    struct Case
    {
        const char* label;
        uint32_t checksumFlags;
        bool members;
        bool fileTime;
        uint32_t expectedFlags; // 0: no "(attributes)"
    };
    // The commit's own listfile always carries its CRC-32.
    const Case cases[] = {
        {"nothing recorded", 0, true, false, 1}, {"CRC", 1, true, false, 1},
        {"MD5", 4, true, false, 1 | 4},          {"both and a time", 5, true, true, 1 | 2 | 4},
        {"no members", 5, false, false, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = m_folder.Path("attributes" + std::to_string(n++) + ".tsr");
        HSArchive handle = INVALID_ARCHIVE_HANDLE;
        ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &handle, nullptr)) << c.label;
        ASSERT_TRUE(SFileSetChecksumFlags(handle, c.checksumFlags));
        if (c.members) {
            ASSERT_TRUE(TesralTest::AddMember(handle, "one.txt", Bytes("first"), 0));
            ASSERT_TRUE(TesralTest::AddMember(handle, "two.txt", Bytes("second"), 0x200));
        }
        // The time goes to one member only, yet the whole block of times is expected for all of
        // them.
        if (c.fileTime) {
            HSFile file = nullptr;
            ASSERT_TRUE(SFileOpenFile(handle, "two.txt", 0, &file));
            EXPECT_TRUE(SFileSetFileTime(file, 0x0102030405060708ull));
            SFileCloseFile(file);
        }
        ASSERT_TRUE(SFileCloseArchive(handle)) << c.label;
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &handle));
        m_opened.push_back(handle);
        const bool present =
            SFileHasFile(handle, "(attributes)", kAnyMD5, 0, nullptr, nullptr, -1) == 1;
        EXPECT_EQ(present, c.expectedFlags != 0) << c.label;
        if (!present)
            continue;
        const std::string text = ReadText(handle, "(attributes)");
        const std::vector<uint8_t> bytes(text.begin(), text.end());
        ASSERT_GE(bytes.size(), 8u) << c.label;
        uint32_t header[2];
        memcpy(header, bytes.data(), 8);
        EXPECT_EQ(header[0], 100u) << c.label;
        EXPECT_EQ(header[1], c.expectedFlags) << c.label;
        // One value per block of the reopened archive, the attributes' own included.
        const size_t count = SFileGetBlockCount(handle);
        size_t expected = 8;
        // Each flag adds one value per block: 4 bytes for the CRC, 8 for the time, 16 for the MD5.
        // Four blocks with all three would give 8 + 4 * 28 = 120 bytes.
        for (const auto& [flag, width] : {std::pair{1u, 4u}, {2u, 8u}, {4u, 16u}})
            if (c.expectedFlags & flag)
                expected += count * width;
        EXPECT_EQ(bytes.size(), expected) << c.label;
    }
}

TEST_F(Listfile, UnknownAndMissingNamesLeaveAnIncompleteList)
{
    TsrFixture fixture;
    fixture.Add("known.txt", Bytes("k")).Add("unlisted.txt", Bytes("u"));
    // The text is wrong in both directions: it names ghost.txt, which is not there, and leaves out
    // unlisted.txt, which is. Each error has its own message.
    fixture.listfileText = "known.txt\r\nghost.txt\r\n";
    const Opened archive = OpenArchive("a.tsr", fixture.Build());
    ASSERT_TRUE(archive.opened);
    System_SFile::Archive* object = System_Tesral::GetArchivePtr(archive.handle, true);
    ASSERT_NE(object, nullptr);
    // The messages go to the error output, so the capture has to start before the list is read and
    // end right after it.
    testing::internal::CaptureStderr();
    const bool complete = AcquireListfile(object);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(complete);
    EXPECT_NE(errors.find("Listfile references unknown file \"ghost.txt\"!\n"), std::string::npos);
    EXPECT_NE(errors.find("has an incomplete listfile!\n"), std::string::npos);
    std::vector<std::string> names;
    for (const NameListEntry& entry : object->m_nameList)
        names.emplace_back(entry.name);
    // Only names that are both listed and present are kept, together with the listfile's own.
    EXPECT_EQ(names, (std::vector<std::string>{"(listfile)", "known.txt"}));
    // A nested user shares the list.
    EXPECT_FALSE(AcquireListfile(object));
    // One release for each acquire, also for those that returned false. The names may be used
    // until the last of them.
    ReleaseListfile(object);
    ReleaseListfile(object);
    EXPECT_TRUE(object->m_nameList.empty());
    System_Tesral::RemoveInternalArchiveRef(object);
}

TEST_F(Listfile, PatchMetadataIsReadWholeOnce)
{
    TsrFixture fixture;
    fixture.Add("(patch_metadata)", Bytes("meta bytes"), MemberLayout{Codec::Zlib});
    const Opened archive = OpenArchive("a.tsr", fixture.Build());
    ASSERT_TRUE(archive.opened);
    std::vector<uint8_t> metadata;
    ASSERT_TRUE(SFileGetPatchMetadata(archive.handle, &metadata));
    EXPECT_EQ(metadata, Bytes("meta bytes"));
    // The vector still holds the first answer, so the second call must replace the contents and
    // not append to them.
    ASSERT_TRUE(SFileGetPatchMetadata(archive.handle, &metadata));
    EXPECT_EQ(metadata, Bytes("meta bytes"));

    TsrFixture none;
    none.Add("a.txt", Bytes("a"));
    const Opened other = OpenArchive("b.tsr", none.Build());
    // An archive without the member answers false, so a caller can tell this from empty metadata.
    EXPECT_FALSE(SFileGetPatchMetadata(other.handle, &metadata));
}

TEST_F(Listfile, NewTablesAreBuiltFromTheListfile)
{
    // A version-3 header without stored new-format tables.
    TsrFixture fixture;
    fixture.version = 3;
    fixture.Add("Data\\one.txt", Bytes("one")).Add("Data\\two.txt", Bytes("two"));
    // The flag asks for the new tables at the open. As none are stored, they have to be built from
    // names, and the listfile is the source of these.
    const Opened archive = OpenArchive("a.tsr", fixture.Build(), SFILE_ARCHIVE_NEW_FORMAT_TABLES);
    ASSERT_TRUE(archive.opened);
    EXPECT_EQ(ReadText(archive.handle, "Data\\two.txt"), "two");
    System_SFile::Archive* object = System_Tesral::GetArchivePtr(archive.handle, true);
    ASSERT_NE(object, nullptr);
    // The new table takes the place of the classic one, which is emptied. Lookups then depend on
    // the new table alone.
    EXPECT_TRUE(object->m_newHashTable != nullptr);
    EXPECT_TRUE(object->m_hashTable.empty());
    // The listfile can still be read and matched in full after the change of tables.
    EXPECT_TRUE(AcquireListfile(object));
    ReleaseListfile(object);
    System_Tesral::RemoveInternalArchiveRef(object);

    // A listfile naming what the archive does not hold keeps the classic tables.
    fixture.listfileText = "Data\\one.txt\r\nData\\ghost.txt\r\n";
    // Keeps the expected complaints about the listfile out of the test's output. The captured text
    // is fetched below only to end the capture.
    testing::internal::CaptureStderr();
    const Opened classic = OpenArchive("b.tsr", fixture.Build(), SFILE_ARCHIVE_NEW_FORMAT_TABLES);
    ASSERT_TRUE(classic.opened);
    // The list does not name two.txt. Had the table been built from it, this member could no
    // longer be found.
    EXPECT_EQ(ReadText(classic.handle, "Data\\two.txt"), "two");
    testing::internal::GetCapturedStderr();
    object = System_Tesral::GetArchivePtr(classic.handle, true);
    ASSERT_NE(object, nullptr);
    EXPECT_FALSE(object->m_hashTable.empty());
    System_Tesral::RemoveInternalArchiveRef(object);

    // So does an archive without a listfile: no names, no table built from them.
    fixture.listfile = false;
    fixture.listfileText.reset();
    const Opened unnamed = OpenArchive("c.tsr", fixture.Build(), SFILE_ARCHIVE_NEW_FORMAT_TABLES);
    ASSERT_TRUE(unnamed.opened);
    EXPECT_EQ(ReadText(unnamed.handle, "Data\\one.txt"), "one");
    object = System_Tesral::GetArchivePtr(unnamed.handle, true);
    ASSERT_NE(object, nullptr);
    EXPECT_FALSE(object->m_newHashTable);
    System_Tesral::RemoveInternalArchiveRef(object);
}
