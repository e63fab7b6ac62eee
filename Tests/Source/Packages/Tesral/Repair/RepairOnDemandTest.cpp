// Repair on demand through a fake streaming storage: marked ranges are recorded and, when the
// fake has a clean copy of the storage file, restored from it, as fetching them again would.
// Members carry hand-made chunk MD5s behind their data where a chunk repair is tested; the
// handler is called as the chunk check, the member read and the archive open call it.
#include <fstream>
#include <optional>
#include <sstream>
#include <tuple>

#include "Packages/Tesral/Archive/ArchiveWrite.h"
#include "Packages/Tesral/IO/TsrErrorHandler.h"
#include "Packages/Tesral/Members/FileLookup.h"
#include "Packages/Tesral/Repair/RepairOnDemand.h"
#include "Packages/Tesral/StreamingSeam.h"
#include "Packages/Util/MD5.h"
#include "Support/ArchiveTestBase.h"
#include "Support/ArchiveWrites.h"
#include "Support/MemberReads.h"
#include "Support/RepairLog.h"

using namespace TesralTest;
using Kestrave::Tesral::TsrRepairOnDemandErrorHandler;
using System_Tesral::StackedHandle;

namespace {

// Chunk size for both the hand-made MD5s and the archives written with the library. The songs are
// 2 * 4096 + 100 = 8292 bytes, so they split into chunks of 4096, 4096 and 100. Many expected
// texts spell out 4096, 12288 or 16 as literals, so changing this value means changing them too.
constexpr uint32_t kChunk = 4096;
// Because the archive does not start at byte 0, an offset counted from the archive header and one
// counted from the start of the storage file differ by 1024. Code that mixes the two up then fails
// the mark comparisons. The header tests repeat the value as the literal 1024.
constexpr uint32_t kPrefix = 1024; // bytes in front of the archive header

// One call to FakeMark. The offset counts from the start of the storage file, not from the archive
// header or the member. Equality is defaulted so that whole mark lists can be compared in one
// expectation.
struct Mark
{
    int64_t offset;
    int64_t length;
    bool operator==(const Mark&) const = default;
};

// Lets GoogleTest print the offsets and lengths when a mark comparison fails, instead of raw
// bytes.
std::ostream& operator<<(std::ostream& out, const Mark& mark)
{
    return out << "{" << mark.offset << ", " << mark.length << "}";
}

// The fake streaming storage.
struct FakeStorage
{
    // Holds failed marks as well as successful ones, in call order. Clearing it also restarts the
    // count that failFromMark is compared with.
    std::vector<Mark> marks;
    std::string path;           // the storage file that marks restore
    std::vector<uint8_t> clean; // what they restore from; empty: nothing is restored
    // Read when the seam is asked, not when it is installed, so a test may change it or readOnly
    // between calls on an archive that is already open.
    bool streamed = true;
    bool readOnly = false;
    size_t failFromMark = 0; // the first mark (counted from 1) that fails; 0: none fails
};

// Global because the seam and the repair callbacks are plain function pointers and cannot carry
// state of their own. SetUp replaces it before each test, so nothing leaks from one test to the
// next.
FakeStorage s_fake;
std::vector<std::string> s_notes;

// Records the range, decides whether the mark fails, and then copies the range from the clean
// bytes into the storage file. The bytes are on disk when it returns, so the repair code's next
// read sees them. Success does not mean that anything was restored: with an empty clean copy it
// still returns true, which plays a fetch that brings the damage back.
bool FakeMark(Kestrave::File::StreamRecord*, int64_t offset, int64_t length)
{
    s_fake.marks.push_back({offset, length});
    // Checked after the push, so a failing mark is counted too. With failFromMark = 2 the first
    // call sees size 1 and goes on, and the second sees size 2 and fails, as does each later one
    // until marks is cleared.
    if (s_fake.failFromMark != 0 && s_fake.marks.size() >= s_fake.failFromMark)
        return false;
    // A range that starts at or past the end of the clean copy restores nothing and still
    // succeeds. Tests that aim past the end rely on this: the mark goes through and the read after
    // it is what fails.
    if (!s_fake.clean.empty() && offset < int64_t(s_fake.clean.size())) {
        // Cuts the range at the end of the clean copy: with 10000 clean bytes, a mark of 64 bytes
        // at 9990 writes 10 bytes. Without the cut the write would run past the vector.
        const int64_t end = std::min<int64_t>(offset + length, int64_t(s_fake.clean.size()));
        // Opening for both input and output keeps the rest of the file; output alone would
        // truncate it. The stream is closed at the end of this block, which flushes the bytes
        // before the caller reads the range again.
        std::fstream file(s_fake.path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(offset);
        file.write(reinterpret_cast<const char*>(s_fake.clean.data() + offset), end - offset);
    }
    return true;
}

// The lambdas capture nothing, so they convert to function pointers, and their answers come from
// s_fake at the time of the call. The seam is installed by address, so the table has static
// lifetime.
const System_Tesral::StreamingSeam kFakeSeam = {
    [] { return true; }, [](Kestrave::File::StreamRecord*) { return s_fake.streamed; },
    [](Kestrave::File::StreamRecord*, int64_t, int64_t) { return true; }, FakeMark,
    [](Kestrave::File::StreamRecord*) { return s_fake.readOnly; }};

// Builds the text form in which notifications are compared, for example "failed S-A-;F-x; 0 16
// read_error". The reason and the space before it are left out when it is null, as it is for
// detected and repaired notes.
std::string Note(const char* kind, const char* text, int64_t offset, int64_t length,
                 const char* reason = nullptr)
{
    std::ostringstream out;
    out << kind << " " << text << " " << offset << " " << length;
    if (reason != nullptr)
        out << " " << reason;
    return out.str();
}

// The three callbacks append to the same list, so the tests check the order of detection, repair
// and failure as well as their contents.
void OnDetected(const char* event, int64_t offset, int64_t length)
{
    s_notes.push_back(Note("detected", event, offset, length));
}
void OnFailed(const char* context, int64_t offset, int64_t length, const char* reason)
{
    s_notes.push_back(Note("failed", context, offset, length, reason));
}
void OnRepaired(const char* context, int64_t offset, int64_t length)
{
    s_notes.push_back(Note("repaired", context, offset, length));
}

// A member's data followed by the MD5 of each of its chunks.
std::vector<uint8_t> WithChunkMD5s(const std::vector<uint8_t>& data, uint32_t chunk)
{
    std::vector<uint8_t> out = data;
    for (size_t start = 0; start < data.size(); start += chunk) {
        uint8_t digest[16];
        // The last chunk's digest covers just the bytes that exist, with no padding. For 8292
        // bytes the lengths are 4096, 4096 and 100, giving three digests and 48 bytes behind the
        // data.
        const size_t length = std::min<size_t>(chunk, data.size() - start);
        Kestrave::Util::MD5::Compute(digest, data.data() + start, int32_t(length));
        out.insert(out.end(), digest, digest + 16);
    }
    return out;
}

// There is no range check: start + length must not exceed the size of the vector.
std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, uint64_t start, uint64_t length)
{
    return {bytes.begin() + int64_t(start), bytes.begin() + int64_t(start + length)};
}

// Writes an archive with chunk MD5s of kChunk bytes holding the members (name, data, flags).
void WriteChunkedArchive(
    const std::string& path,
    const std::vector<std::tuple<std::string, std::vector<uint8_t>, uint32_t>>& members)
{
    System_SFile::SFileArchiveOptions options;
    // Fills in the defaults first; the chunk size set below would be overwritten if the order were
    // reversed.
    SFileInitArchiveOptions(&options);
    options.rawChunkSize = int32_t(kChunk);
    HSArchive writer = INVALID_ARCHIVE_HANDLE;
    // A failed ASSERT leaves just this helper, not the test that called it. Callers therefore wrap
    // the call in ASSERT_NO_FATAL_FAILURE, or they would go on with a missing or incomplete file.
    ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &writer, &options));
    for (const auto& [name, data, flags] : members)
        ASSERT_TRUE(AddMember(writer, name, data, flags)) << name;
    // The callers read the file back or open it as soon as this helper returns, so the writer has
    // to be closed successfully first.
    ASSERT_TRUE(SFileCloseArchive(writer));
}

// Installs the fake seam, the recording callbacks and a repair log around each test, and offers
// helpers to open, damage and check archives. The usual order in a test is to take the clean copy,
// damage the file, call the repair, and then compare marks, notifications, pushed errors and log
// lines.
class RepairOnDemand : public ArchiveTest
{
protected:
    void SetUp() override
    {
        // Runs first because m_folder, which the log below needs, is set up by the base class.
        ArchiveTest::SetUp();
        s_fake = FakeStorage();
        s_notes.clear();
        System_Tesral::SetStreamingSeam(&kFakeSeam);
        SFileSetRepairCallbacks(OnDetected, OnFailed, OnRepaired);
        m_log.emplace(m_folder.Folder("log"));
        // Empties the thread's error stack, so errors pushed by earlier tests on the same thread
        // do not show up in Pushed1006 or PushedStartingWith.
        Kestrave::Debug::ErrorStackSetTop(nullptr);
    }
    void TearDown() override
    {
        // Members are closed while the seam and the callbacks are still installed, and before the
        // base class cleans up. Files opened through OpenMember, OpenFile or a test's own push
        // into m_files end here; a test that closes a file itself must not add it.
        for (HSFile file : m_files)
            SFileCloseFile(file);
        // The seam and the callbacks are process-wide. Left installed, they would make other test
        // suites run against this fake.
        System_Tesral::SetStreamingSeam(nullptr);
        SFileSetRepairCallbacks(nullptr, nullptr, nullptr);
        // Ends the log before the base class tears down the folder it lies in.
        m_log.reset();
        ArchiveTest::TearDown();
    }

    // The repair log's entries, without their time stamps.
    std::vector<std::string> LogLines() const { return m_log->Lines(); }
    // The texts of the 1006 errors on the thread's stack, oldest first.
    static std::vector<std::string> Pushed1006()
    {
        std::vector<Kestrave::Debug::ErrorEntry*> entries;
        Kestrave::Debug::CollectErrors(Kestrave::Debug::GetErrorStack(),
                                       Kestrave::Tesral::kErrorCategory,
                                       Kestrave::Tesral::SFILE_ERROR_FILE_INVALID, entries);
        std::vector<std::string> texts;
        // Walks the collected entries backwards to get oldest first. The tests depend on this
        // order: they compare whole lists and take back() as the newest error.
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
            texts.push_back((*it)->text);
        return texts;
    }

    // Stores the storage, keeps it as the fake's clean copy and opens it.
    HSArchive OpenClean(const std::vector<uint8_t>& storage, const std::string& name = "a.tsr",
                        uint32_t flags = 0)
    {
        // The file that is opened is also the one FakeMark writes to, so a restored range is
        // visible through the archive that is already open.
        s_fake.path = Store(storage, name);
        s_fake.clean = storage;
        return Open(s_fake.path, flags);
    }
    // Changes bytes of the stored file (the clean copy keeps them).
    static void Damage(uint64_t position, uint64_t count)
    {
        // Needs s_fake.path and a clean copy that covers the range, so it has to run before a test
        // clears or swaps the clean copy.
        std::fstream file(s_fake.path, std::ios::in | std::ios::out | std::ios::binary);
        for (uint64_t i = position; i < position + count; ++i) {
            file.seekp(int64_t(i));
            // The damaged byte is derived from the clean copy, not from the file, so damaging the
            // same range twice leaves it damaged instead of flipping it back. XOR with a nonzero
            // value changes the byte whatever it was.
            file.put(char(s_fake.clean[i] ^ 0x5A));
        }
    }
    StackedHandle* OpenMember(HSArchive archive, const char* name)
    {
        HSFile file = nullptr;
        // A failed open is reported here and then returned as null, so the caller still has to
        // stop with an ASSERT before using the handle.
        EXPECT_TRUE(SFileOpenFile(archive, name, 0, &file)) << name;
        if (file == nullptr)
            return nullptr;
        // Keeps the file open until TearDown; the stacked handle returned below belongs to it and
        // is used for the rest of the test.
        m_files.push_back(file);
        return System_Tesral::HandleOfFile(file);
    }
    static std::string Describe(HSArchive archive, const char* member)
    {
        // Gives the "archive # member" form in which the error texts and log lines name a member.
        return std::string(ArchiveOf(archive)->m_name) + " # " + member;
    }
    // The marks, notifications and log lines of one repair of chunk 1 of "Music\song.ogg"
    // (4096 bytes) whose data starts at dataStart in the storage file.
    void ExpectChunkOneRepaired(HSArchive archive, uint64_t dataStart, uint32_t dataLength)
    {
        // The MD5s follow the member's data at 16 bytes per chunk, so the MD5 of chunk 1 starts
        // one digest in. With 8292 data bytes that is dataStart + 8308.
        const uint64_t md5At = dataStart + dataLength + 16;
        // Order matters: the chunk is marked before its MD5. Marks carry storage positions, while
        // the notifications checked below carry the chunk index 1.
        EXPECT_EQ(s_fake.marks,
                  (std::vector<Mark>{{int64_t(dataStart + kChunk), kChunk}, {int64_t(md5At), 16}}));
        const std::string context =
            std::string("M-A-") + ArchiveOf(archive)->m_name + ";F-Music\\song.ogg;";
        EXPECT_EQ(s_notes, (std::vector<std::string>{"detected MD5block_corrupted 1 4096",
                                                     "repaired " + context + " 1 4096",
                                                     "repaired MD5block_repaired 1 16"}));
        const std::string name = Describe(archive, "Music\\song.ogg");
        EXPECT_EQ(LogLines(), ChunkOneRepairLines(name, int64_t(dataStart + kChunk), int64_t(md5At),
                                                  dataLength));
    }

    // Writes an archive with chunk MD5s holding "Music\song.ogg" (three chunks, the last one
    // short) and opens the member with repair on, the written file as the fake's clean copy.
    void OpenChunkedSong()
    {
        // Noise, so that a damaged or misplaced range cannot match by chance as it could with
        // repeating data.
        m_data = NoiseBytes(2 * kChunk + 100, 11);
        const std::string path = m_folder.Path("chunked.tsr");
        ASSERT_NO_FATAL_FAILURE(WriteChunkedArchive(path, {{"Music\\song.ogg", m_data, 0}}));
        std::ifstream file(path, std::ios::binary);
        // Taken right after writing, so the clean copy is in place before a test damages the file.
        s_fake.clean.assign(std::istreambuf_iterator<char>(file), {});
        s_fake.path = path;
        SFileDisableRepair(false); // the handler is chosen when the member opens
        m_archive = Open(path);
        ASSERT_NE(m_archive, INVALID_ARCHIVE_HANDLE);
        m_file = OpenFile("Music\\song.ogg");
        ASSERT_NE(m_file, nullptr);
        int64_t headerOffset = 0;
        SFileGetHeaderOffset(m_archive, &headerOffset);
        // The member's file offset counts from the archive header. Adding the header offset makes
        // it a position in the storage file, which is what Damage and the marks use.
        m_start = uint64_t(headerOffset + SFileGetFileOffset(m_file));
        m_md5Start = m_start + m_data.size();
        // Makes sure that the member is stored byte for byte. Then byte n of the song lies at
        // m_start + n, and the chunk MD5s begin directly behind the last one; a compressed member
        // would break both.
        ASSERT_EQ(SFileGetFileCompressedSize64(m_file), int64_t(m_data.size()));
    }
    // Unlike OpenMember it works on m_archive and reports nothing by itself: a null result is left
    // for the caller to judge.
    HSFile OpenFile(const char* name)
    {
        HSFile file = nullptr;
        if (!SFileOpenFile(m_archive, name, 0, &file))
            return nullptr;
        m_files.push_back(file);
        return file;
    }
    // The song's bytes read through its own stack (no read retries of the file functions).
    std::vector<uint8_t> ReadSong()
    {
        // Returns the bytes after a complete read and an empty vector after a failed or short one,
        // so the tests can use empty() as the sign of failure. This is unambiguous because the
        // song is not empty.
        std::vector<uint8_t> bytes(m_data.size());
        uint32_t amount = uint32_t(bytes.size());
        if (!System_Tesral::StackedRead(m_file, bytes.data(), 0, &amount) || amount != bytes.size())
            return {};
        return bytes;
    }

    std::vector<HSFile> m_files;
    std::vector<uint8_t> m_data;                  // the song's bytes
    HSArchive m_archive = INVALID_ARCHIVE_HANDLE; // its archive
    HSFile m_file = nullptr;                      // the song
    uint64_t m_start = 0;                         // absolute, of its data
    uint64_t m_md5Start = 0;                      // absolute, of its chunk MD5s
    // Optional because the log can be created only in SetUp, once m_folder is ready, and has to
    // end in TearDown ahead of the base class.
    std::optional<RepairLogFolder> m_log;
};

// An archive behind kPrefix bytes whose member "Music\song.ogg" holds three chunks (the last
// one short) and their MD5s.
struct ChunkedArchive
{
    std::vector<uint8_t> storage;
    std::vector<uint8_t> data;
    uint64_t memberStart = 0; // absolute
};

ChunkedArchive BuildChunkedArchive()
{
    ChunkedArchive built;
    built.data = NoiseBytes(2 * kChunk + 100, 7);
    TsrFixture fixture;
    fixture.prefix.assign(kPrefix, 0x11);
    // To the archive the MD5s are ordinary member bytes: the member is 8292 + 48 = 8340 bytes
    // long. The handler learns where the data ends from the dataLength that the tests pass to it.
    // The song has to be added first, since the start below is taken from blocks[0].
    fixture.Add("Music\\song.ogg", WithChunkMD5s(built.data, kChunk));
    fixture.Add("other.txt", CompressibleBytes(500, 2));
    built.storage = fixture.Build();
    // Read after Build, when the block offsets are known. The header offset already contains the
    // prefix, so the sum is a position in the storage file.
    built.memberStart = fixture.headerOffset + uint64_t(fixture.blocks[0].offset);
    return built;
}

} // namespace

TEST_F(RepairOnDemand, DamagedChunkAndItsMD5AreFetchedAgain)
{
    const ChunkedArchive built = BuildChunkedArchive();
    const HSArchive archive = OpenClean(built.storage);
    ASSERT_NE(archive, INVALID_ARCHIVE_HANDLE);
    StackedHandle* member = OpenMember(archive, "Music\\song.ogg");
    ASSERT_NE(member, nullptr);
    const uint32_t dataLength = uint32_t(built.data.size());
    const uint64_t md5Start = built.memberStart + dataLength;
    // Hits bytes 10 to 12 of chunk 1, and the next line hits the first byte of its MD5. With both
    // damaged, fetching the chunk alone would not be enough to make the two agree.
    Damage(built.memberStart + kChunk + 10, 3);
    Damage(md5Start + 16, 1);

    // What the chunk check holds: the damaged chunk and its damaged MD5.
    std::vector<uint8_t> chunk = Slice(built.storage, built.memberStart + kChunk, kChunk);
    chunk[10] ^= 0x5A;
    // Starts as zeros, so the comparison below passes only if the handler itself reads the MD5
    // back into this buffer.
    uint8_t stored[16] = {};
    TsrRepairOnDemandErrorHandler handler;
    ASSERT_TRUE(
        handler.HandleMD5BlockError(member, chunk.data(), dataLength, 1, kChunk, kChunk, stored));

    EXPECT_EQ(chunk, Slice(built.data, kChunk, kChunk));
    EXPECT_EQ(std::vector<uint8_t>(stored, stored + 16), Slice(built.storage, md5Start + 16, 16));
    // Positions in the storage file: the bytes in front of the archive count.
    ExpectChunkOneRepaired(archive, built.memberStart, dataLength);
    EXPECT_TRUE(Pushed1006().empty());
}

// Runs chunk repair through its stopping points on one open member: the chunk's mark, the MD5's
// mark, the chunk's read and the read-only refusal. Each case fixes how many marks were made,
// which notifications came and which error was pushed.
TEST_F(RepairOnDemand, ChunkRepairFailuresReportWhereTheyStopped)
{
    const ChunkedArchive built = BuildChunkedArchive();
    const uint32_t dataLength = uint32_t(built.data.size());
    const HSArchive archive = OpenClean(built.storage);
    ASSERT_NE(archive, INVALID_ARCHIVE_HANDLE);
    StackedHandle* member = OpenMember(archive, "Music\\song.ogg");
    ASSERT_NE(member, nullptr);
    const std::string context =
        std::string("M-A-") + ArchiveOf(archive)->m_name + ";F-Music\\song.ogg;";
    struct Case
    {
        const char* what;
        size_t failFromMark;
        bool readOnly;
        uint32_t chunkIndex;
        size_t marks;
        std::vector<std::string> notes;
        const char* pushed; // the start of the newest 1006 text, "" for none
    };
    // The notifications do not use one unit. A failed mark gives the chunk index, while the failed
    // read gives the byte offset: chunk 3 is reported as 3 * 4096 = 12288. When the MD5 cannot be
    // marked, the chunk has already been announced as repaired, and the failure that follows has
    // length 16. On read-only storage just the detection is announced.
    const Case cases[] = {
        {"the chunk cannot be marked",
         1,
         false,
         1,
         1,
         {"detected MD5block_corrupted 1 4096", "failed " + context + " 1 4096 make_remote_error"},
         "HandleMD5BlockError - MarkOffsetRemote error (file = "},
        {"the MD5 cannot be marked",
         2,
         false,
         1,
         2,
         {"detected MD5block_corrupted 1 4096", "repaired " + context + " 1 4096",
          "failed " + context + " 1 16 make_remote_error"},
         "HandleMD5BlockError - Failed to mark the MD5 as remote (file = "},
        // Chunk 3 lies past the member's stored bytes: its read fails.
        {"the chunk cannot be read",
         0,
         false,
         3,
         1,
         {"detected MD5block_corrupted 3 4096",
          "failed " + context + " 12288 4096 read_data_error"},
         "HandleMD5BlockError - Failed to re-read data (file = "},
        {"the storage is read-only", 0, true, 1, 0, {"detected MD5block_corrupted 1 4096"}, ""},
    };
    for (const Case& c : cases) {
        // The fake, the notes and the error stack are shared by the cases, so they are cleared
        // before each one. Clearing the marks also restarts the count for failFromMark.
        s_fake.marks.clear();
        s_fake.failFromMark = c.failFromMark;
        s_fake.readOnly = c.readOnly;
        s_notes.clear();
        Kestrave::Debug::ErrorStackSetTop(nullptr);
        std::vector<uint8_t> chunk(kChunk);
        uint8_t stored[16] = {};
        TsrRepairOnDemandErrorHandler handler;
        EXPECT_FALSE(handler.HandleMD5BlockError(member, chunk.data(), dataLength, c.chunkIndex,
                                                 kChunk, kChunk, stored))
            << c.what;
        EXPECT_EQ(s_fake.marks.size(), c.marks) << c.what;
        EXPECT_EQ(s_notes, c.notes) << c.what;
        const std::vector<std::string> pushed = Pushed1006();
        if (*c.pushed) {
            ASSERT_FALSE(pushed.empty()) << c.what;
            // rfind with position 0 tests whether the text starts with the expected part. The rest
            // of the text holds the file name and offsets and is left open.
            EXPECT_EQ(pushed.back().rfind(c.pushed, 0), 0u) << c.what << ": " << pushed.back();
        } else {
            EXPECT_TRUE(pushed.empty()) << c.what;
        }
    }
    s_fake.readOnly = false;
    // MarkOffsetRemote's own failure text, with its double space.
    s_fake.failFromMark = 1;
    Kestrave::Debug::ErrorStackSetTop(nullptr);
    // The offset passed in counts from the start of the member; the error text gives the storage
    // position, here memberStart + 5.
    EXPECT_FALSE(System_Tesral::MarkOffsetRemote(member, 5, 7));
    EXPECT_EQ(Pushed1006(),
              (std::vector<std::string>{"MarkOffsetRemote -  Failed to mark data (file = " +
                                        Describe(archive, "Music\\song.ogg") +
                                        ", offset = " + std::to_string(built.memberStart + 5) +
                                        ", length = 7) remote"}));
    // The MD5 re-read failure line keeps its stray "d".
    s_fake.failFromMark = 0;
    std::vector<uint8_t> chunk(kChunk);
    uint8_t stored[16] = {};
    TsrRepairOnDemandErrorHandler handler;
    // Passing the size of the whole storage as the data length sends the MD5 lookup past the
    // member's end. Chunk 0 is marked and read normally, and the mark for the MD5 succeeds without
    // restoring anything, so the MD5's read is the step that fails. The expected offset is that
    // size plus 0 * 16 for chunk 0.
    EXPECT_FALSE(handler.HandleMD5BlockError(member, chunk.data(), uint32_t(built.storage.size()),
                                             0, kChunk, kChunk, stored));
    const std::vector<std::string> lines = LogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "Failed to re-read MD5 (file = " + Describe(archive, "Music\\song.ogg") +
                  ", offset = " + std::to_string(built.storage.size()) + ", length = 16d)");
}

namespace {

// A version-3 archive behind kPrefix bytes.
std::vector<uint8_t> Version3Storage()
{
    TsrFixture fixture = SmallFixture(3);
    fixture.prefix.assign(kPrefix, 0x22);
    return fixture.Build();
}

} // namespace

TEST_F(RepairOnDemand, DamagedHeaderIsFetchedAgainWhenTheArchiveOpens)
{
    const std::vector<uint8_t> clean = Version3Storage();
    std::vector<uint8_t> damaged = clean;
    // Lies behind the version field at byte 12, so the header is still recognised as version 3 and
    // it is the MD5 check that rejects it.
    damaged[kPrefix + 40] ^= 0xFF; // inside the part the header's MD5 covers
    // Stored by hand instead of through OpenClean, because here the file must be damaged before
    // the archive is opened for the first time.
    s_fake.path = Store(damaged);
    s_fake.clean = clean;
    s_fake.streamed = false; // the open repairs plain storage only
    // Has to come before the open, which is where the header is checked and repaired.
    SFileDisableRepair(false);
    const HSArchive archive = Open(s_fake.path);
    ASSERT_NE(archive, INVALID_ARCHIVE_HANDLE) << TestSupport::NewestErrorText();
    // A single mark for the full 208-byte header: the first attempt brings it back, so no second
    // one follows.
    EXPECT_EQ(s_fake.marks, (std::vector<Mark>{{kPrefix, 208}}));
    EXPECT_EQ(ArchiveOf(archive)->m_headerOffset, int64_t(kPrefix));
    const std::string storage = s_fake.path;
    EXPECT_EQ(s_notes, (std::vector<std::string>{"detected Section_corrupted 1024 208",
                                                 "repaired S-A-;F-" + storage + "; 1024 208"}));
    EXPECT_EQ(
        LogLines(),
        (std::vector<std::string>{
            "Detected Tesral v3 header error: file = " + storage + ", offset = 1024, length = 208",
            "Detected bad section: file = " + storage + ", offset = 1024, length = 208",
            "Repaired bad section: file = " + storage + ", offset = 1024, length = 208",
            "Successfully re-read and verify the bad tsr header: file = " + storage +
                ", offset = 1024, length = 208"}));
    HSFile file = nullptr;
    // Reading a member checks that the repaired header leads to usable tables and data, and not
    // merely that the open succeeded. This file is closed below and so is kept out of m_files.
    ASSERT_TRUE(SFileOpenFile(archive, "Data\\two.bin", 0, &file));
    std::vector<uint8_t> read(5000);
    uint32_t got = 0;
    EXPECT_TRUE(SFileReadFile(file, read.data(), uint32_t(read.size()), &got));
    EXPECT_EQ(read, NoiseBytes(5000, 2));
    SFileCloseFile(file);
}

// Every candidate header whose MD5 fails is repaired on its own: a first one that cannot be
// restored does not keep the scan from repairing, and opening, a second one behind it.
TEST_F(RepairOnDemand, EveryDamagedVersion3HeaderOfTheScanIsRepaired)
{
    const std::vector<uint8_t> first = Version3Storage();
    TsrFixture second = SmallFixture(3);
    second.prefix = first;
    // The first archive becomes the prefix of the second, padded up to the next multiple of 512 so
    // that the second header lies on that boundary. A size of 1500, for example, gives (1500 +
    // 511) / 512 * 512 = 1536.
    second.prefix.resize((first.size() + 511) / 512 * 512, 0x33);
    const std::vector<uint8_t> clean = second.Build();
    const int64_t secondAt = int64_t(second.headerOffset);
    std::vector<uint8_t> damaged = clean;
    damaged[kPrefix + 40] ^= 0xFF;
    damaged[size_t(secondAt) + 40] ^= 0xFF;
    s_fake.path = Store(damaged);
    // The first header comes back as damaged as it was; the second one comes back whole.
    s_fake.clean = clean;
    // Puts the same wrong byte into the clean copy as into the stored file, so a mark on the first
    // header writes back exactly the damage that was there.
    s_fake.clean[kPrefix + 40] ^= 0xFF;
    s_fake.streamed = false;
    SFileDisableRepair(false);
    const HSArchive archive = Open(s_fake.path);
    ASSERT_NE(archive, INVALID_ARCHIVE_HANDLE) << TestSupport::NewestErrorText();
    EXPECT_EQ(ArchiveOf(archive)->m_headerOffset, secondAt);
    // Three marks are the attempts spent on the first header before the scan moves on; the single
    // one behind them is the second header, restored at once.
    EXPECT_EQ(s_fake.marks,
              (std::vector<Mark>{{kPrefix, 208}, {kPrefix, 208}, {kPrefix, 208}, {secondAt, 208}}));
    const std::vector<uint8_t> three = CompressibleBytes(9000, 3);
    EXPECT_EQ(ReadText(archive, "three.dat"), std::string(three.begin(), three.end()));
}

TEST_F(RepairOnDemand, HeaderRepairGivesUpAfterThreeAttemptsOrRefuses)
{
    const std::vector<uint8_t> clean = Version3Storage();
    // The archive is opened while it is still sound, to get a storage handle. The cases then
    // damage the file underneath it and call the header repair directly.
    const HSArchive archive = OpenClean(clean);
    ASSERT_NE(archive, INVALID_ARCHIVE_HANDLE);
    System_Tesral::StackedHandleRef holder(ArchiveOf(archive)->m_storageHandle);
    std::vector<uint8_t> versionOne = clean;
    // Changes the two version bytes at offset 12 of the header to 1 and leaves the rest as it is.
    PutLE(&versionOne, kPrefix + 12, 1, 2);
    const std::string storage = s_fake.path;
    const std::string failure = "HandleTSRHeaderV3Error - Failed to re-read and verify the bad tsr "
                                "header: file = " +
                                storage + ", offset = 1024, length = 208";
    struct Case
    {
        const char* what;
        const std::vector<uint8_t>* restoreFrom; // null: nothing is restored
        bool readOnly;
        size_t failFromMark;
        int64_t length;
        bool repaired;
        size_t marks;
        std::vector<std::string> pushed;
    };
    // The number of marks shows where each case stopped: 1 for a header restored at once or a mark
    // that failed, 3 when the attempts ran out, and 0 when the call was refused before marking. A
    // header one byte short of 208 belongs to the last group.
    const Case cases[] = {
        {"restored", &clean, false, 0, 208, true, 1, {}},
        // The re-read bytes are a version-1 header: the attempts follow one another silently.
        {"restored as version 1", &versionOne, false, 0, 208, false, 3, {}},
        {"never restored", nullptr, false, 0, 208, false, 3, {failure, failure, failure}},
        {"not marked",
         &clean,
         false,
         1,
         208,
         false,
         1,
         {"RepairChunk - Failed to repair bad section: file = " + storage +
          ", offset = 1024, length = 208"}},
        {"read-only storage", &clean, true, 0, 208, false, 0, {}},
        {"207 bytes", &clean, false, 0, 207, false, 0, {}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> damaged = clean;
        damaged[kPrefix + 100] ^= 1;
        // Rewrites the file before each case, because a case that restored the header would
        // otherwise leave nothing for the next one to repair.
        WriteStorage(storage, damaged);
        // An empty copy makes the marks succeed without changing the file, so each attempt reads
        // the same damaged header again.
        s_fake.clean = c.restoreFrom ? *c.restoreFrom : std::vector<uint8_t>();
        s_fake.readOnly = c.readOnly;
        s_fake.failFromMark = c.failFromMark;
        s_fake.marks.clear();
        Kestrave::Debug::ErrorStackSetTop(nullptr);
        // The caller's copy of the damaged header; a successful repair has to overwrite it with
        // the restored bytes.
        std::vector<uint8_t> buffer = Slice(damaged, kPrefix, 208);
        EXPECT_EQ(System_Tesral::HandleTSRHeaderV3Error(&holder, buffer.data(), kPrefix, c.length),
                  c.repaired)
            << c.what;
        EXPECT_EQ(s_fake.marks.size(), c.marks) << c.what;
        EXPECT_EQ(Pushed1006(), c.pushed) << c.what;
        if (c.repaired) {
            EXPECT_EQ(buffer, Slice(clean, kPrefix, 208)) << c.what;
        }
    }
    // The cases above are expected to raise an assertion. It is checked once for the whole run and
    // then cleared from the record.
    EXPECT_TRUE(m_assertions.Saw("false"));
    m_assertions.Clear();
    const std::vector<std::string> lines = LogLines();
    // The log has gathered the lines of the whole run, so the read-only line is searched for and
    // not expected at a fixed place.
    EXPECT_NE(
        std::find(lines.begin(), lines.end(),
                  "Could not repair because the storage file (\"" + storage + "\") is readonly."),
        lines.end());
}

namespace {

// An archive behind kPrefix bytes with stored members, "Data\table.bin" first.
struct PlainArchive
{
    std::vector<uint8_t> storage;
    std::vector<uint8_t> table;
    uint64_t tableStart = 0; // absolute
};

PlainArchive BuildPlainArchive(const std::vector<uint8_t>& table,
                               const std::vector<std::string>& others = {})
{
    PlainArchive built;
    built.table = table;
    TsrFixture fixture;
    fixture.prefix.assign(kPrefix, 0x33);
    // Added first so that blocks[0] describes it when tableStart is worked out below.
    fixture.Add("Data\\table.bin", table);
    // The seed depends on the position in the list: the first further name gets 41, the next 42.
    // Two archives built with the same name at the same position therefore hold equal bytes for
    // it, and only the table, which is passed in, tells their copies apart.
    uint32_t seed = 40;
    for (const std::string& name : others)
        fixture.Add(name, NoiseBytes(700, ++seed));
    built.storage = fixture.Build();
    built.tableStart = fixture.headerOffset + uint64_t(fixture.blocks[0].offset);
    return built;
}

} // namespace

TEST_F(RepairOnDemand, SectionOfAMemberIsFetchedAgainAndReadBack)
{
    const PlainArchive built = BuildPlainArchive(NoiseBytes(3000, 5));
    const HSArchive archive = OpenClean(built.storage);
    ASSERT_NE(archive, INVALID_ARCHIVE_HANDLE);
    StackedHandle* member = OpenMember(archive, "Data\\table.bin");
    ASSERT_NE(member, nullptr);
    Damage(built.tableStart, 64);
    // Holds zeros at first, so a match below shows that the section was read into it again after
    // the mark.
    std::vector<uint8_t> buffer(64);
    TsrRepairOnDemandErrorHandler handler;
    ASSERT_TRUE(handler.HandleInitSectorTableError(member, buffer.data(), 0, 64));
    EXPECT_EQ(buffer, Slice(built.table, 0, 64));
    // The mark has the storage position of the section, while the notifications and log lines give
    // its offset within the member, here 0.
    EXPECT_EQ(s_fake.marks, (std::vector<Mark>{{int64_t(built.tableStart), 64}}));
    const std::string context =
        std::string("S-A-") + ArchiveOf(archive)->m_name + ";F-Data\\table.bin;";
    EXPECT_EQ(s_notes, (std::vector<std::string>{"detected Section_corrupted 0 64",
                                                 "repaired " + context + " 0 64"}));
    const std::string name = Describe(archive, "Data\\table.bin");
    EXPECT_EQ(
        LogLines(),
        (std::vector<std::string>{
            "Detected TSR sector table error: file = " + name + ", offset = 0, length = 64",
            "Detected corruption of " + name + " in section: offset = 0, length = 64",
            "Successfully made remote the section: file = " + name + ", offset = 0, length = 64",
            "Successfully re-read the bad section: file = " + name + ", offset = 0, length = 64"}));
}

TEST_F(RepairOnDemand, SectionRepairFailuresAndRefusals)
{
    const PlainArchive built = BuildPlainArchive(NoiseBytes(3000, 5));
    const HSArchive archive = OpenClean(built.storage);
    ASSERT_NE(archive, INVALID_ARCHIVE_HANDLE);
    StackedHandle* member = OpenMember(archive, "Data\\table.bin");
    ASSERT_NE(member, nullptr);
    const std::string name = Describe(archive, "Data\\table.bin");
    // Used as an offset within the member, the size of the whole storage surely lies past the
    // member's end, so each read there fails although the marks succeed.
    const int64_t pastTheEnd = int64_t(built.storage.size());
    const std::string reread = "RepairFile - Failed to re-read the bad section: file = " + name +
                               ", offset = " + std::to_string(pastTheEnd) + ", length = 16";
    struct Case
    {
        const char* what;
        int64_t offset;
        size_t failFromMark;
        bool readOnly;
        uint32_t chunkSize; // the archive's raw-chunk MD5 size for the call
        size_t marks;
        std::vector<std::string> pushed;
        const char* lastNote; // the reason of the last notification, "" for none
    };
    const Case cases[] = {
        // Each failed read marks the section again: one mark and three more.
        {"the section cannot be read",
         pastTheEnd,
         0,
         false,
         0,
         4,
         {reread, reread, reread},
         "read_error"},
        // A section that cannot be marked makes it a cached file, which this archive cannot
        // delete.
        {"the section cannot be marked",
         0,
         1,
         false,
         0,
         1,
         {"RepairFile - Failed to make remote the section: file = " + name +
              ", offset = 0, length = 16",
          "RepairCacheFile -  Error in deleting " + name},
         "delete_file_error"},
        {"read-only storage", 0, 0, true, 0, 0, {}, ""},
        {"an archive with chunk MD5s", 0, 0, false, kChunk, 0, {}, ""},
    };
    for (const Case& c : cases) {
        s_fake.marks.clear();
        s_fake.failFromMark = c.failFromMark;
        s_fake.readOnly = c.readOnly;
        s_notes.clear();
        Kestrave::Debug::ErrorStackSetTop(nullptr);
        // Set directly on the open archive to make it look like one with chunk MD5s, whose members
        // refuse a section repair before any mark. It is put back to 0 right after the call so the
        // change does not outlive its case.
        ArchiveOf(archive)->m_rawChunkMD5Size = c.chunkSize;
        std::vector<uint8_t> buffer(16);
        EXPECT_FALSE(System_Tesral::RepairFile(member, buffer.data(), c.offset, 16)) << c.what;
        ArchiveOf(archive)->m_rawChunkMD5Size = 0;
        EXPECT_EQ(s_fake.marks.size(), c.marks) << c.what;
        EXPECT_EQ(Pushed1006(), c.pushed) << c.what;
        if (*c.lastNote) {
            ASSERT_FALSE(s_notes.empty()) << c.what;
            const std::string& last = s_notes.back();
            // The reason is the last part of a failure note, so comparing the tail is enough. The
            // ASSERT above protects back(); the tail must also be no longer than the note itself.
            EXPECT_EQ(last.substr(last.size() - strlen(c.lastNote)), c.lastNote) << c.what;
        } else {
            // Nothing was tried: at most the damage was announced.
            EXPECT_LE(s_notes.size(), 1u) << c.what;
        }
    }
    const std::vector<std::string> lines = LogLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Could not repair because the storage file (\"" + s_fake.path +
                            "\") is readonly."),
              lines.end());
}

// Compares what is marked for the same section without and with a chunk MD5 size, then tries a
// section one byte longer than the 3000 stored bytes.
TEST_F(RepairOnDemand, SectionMarksTakeTheChunkMD5sAlong)
{
    const PlainArchive built = BuildPlainArchive(NoiseBytes(3000, 5));
    const HSArchive archive = OpenClean(built.storage);
    ASSERT_NE(archive, INVALID_ARCHIVE_HANDLE);
    StackedHandle* member = OpenMember(archive, "Data\\table.bin");
    ASSERT_NE(member, nullptr);
    const int64_t start = int64_t(built.tableStart);
    EXPECT_TRUE(System_Tesral::MarkSectionRemote(member, 200, 100));
    // The archive has no real MD5s behind the member. That does no harm here: the marks are merely
    // recorded, and restoring from the clean copy writes back the bytes already there.
    ArchiveOf(archive)->m_rawChunkMD5Size = 1024;
    EXPECT_TRUE(System_Tesral::MarkSectionRemote(member, 200, 100));
    // A section longer than the stored bytes is refused.
    EXPECT_FALSE(System_Tesral::MarkSectionRemote(member, 0, 3001));
    ArchiveOf(archive)->m_rawChunkMD5Size = 0;
    // The MD5 run follows the stored bytes: three chunks of 1024, 16 bytes each.
    EXPECT_EQ(s_fake.marks,
              (std::vector<Mark>{{start + 200, 100}, {start + 200, 100}, {start + 3000, 48}}));
    EXPECT_TRUE(m_assertions.Saw("amount <= pEntry->sizealloc"));
    m_assertions.Clear();
}

TEST_F(RepairOnDemand, CachedMemberIsDeletedAndReadFromTheNextArchive)
{
    // The base archive holds the good copies; the writable cache holds copies of its own.
    const PlainArchive base = BuildPlainArchive(NoiseBytes(1000, 8), {"Sound\\Cue.WAV"});
    const PlainArchive cache =
        BuildPlainArchive(NoiseBytes(1000, 9), {"Sound\\Cue.WAV", "Data\\only.bin"});
    ASSERT_NE(Open(Store(base.storage, "base.tsr")), INVALID_ARCHIVE_HANDLE);
    // Write permission is what lets the repair delete the member. The sister test opens its
    // archive without it and expects the deletion to fail.
    const HSArchive writable =
        Open(Store(cache.storage, "cache.tsr"), System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION);
    ASSERT_NE(writable, INVALID_ARCHIVE_HANDLE);
    const std::string context = std::string("A-") + ArchiveOf(writable)->m_name + ";F-";
    TsrRepairOnDemandErrorHandler handler;

    StackedHandle* table = OpenMember(writable, "Data\\table.bin");
    ASSERT_NE(table, nullptr);
    std::vector<uint8_t> buffer(200);
    // The cached copy is deleted first, and the member is then opened again by name, which now
    // finds it in the base archive. The tables were made from different seeds, so the comparison
    // below can tell which archive the bytes came from.
    EXPECT_TRUE(handler.HandleNonStreamableFileError(table, buffer.data(), 100, 200));
    EXPECT_EQ(buffer, Slice(base.table, 100, 200));
    EXPECT_EQ(SFileHasFile(writable, "Data\\table.bin", 0), 0);
    EXPECT_EQ(s_notes,
              (std::vector<std::string>{"repaired " + context + "Data\\table.bin; 100 200"}));

    // A WAV file is deleted and not read again, though the base archive holds it.
    StackedHandle* cue = OpenMember(writable, "Sound\\Cue.WAV");
    ASSERT_NE(cue, nullptr);
    s_notes.clear();
    // A recognisable filling: were the WAV file read again after its deletion, these bytes would
    // change. The upper-case extension in its name shows that the WAV rule does not depend on
    // case.
    std::vector<uint8_t> untouched(200, 0xEE);
    buffer = untouched;
    EXPECT_FALSE(handler.HandleNonStreamableFileError(cue, buffer.data(), 0, 200));
    EXPECT_EQ(buffer, untouched);
    EXPECT_EQ(SFileHasFile(writable, "Sound\\Cue.WAV", 0), 0);
    EXPECT_TRUE(s_notes.empty());

    // No other archive holds it.
    StackedHandle* only = OpenMember(writable, "Data\\only.bin");
    ASSERT_NE(only, nullptr);
    // The deletion works, but no archive is left to open the member from, so the repair ends with
    // open_file_error. No 1006 error is pushed on this path.
    EXPECT_FALSE(handler.HandleNonStreamableFileError(only, buffer.data(), 0, 200));
    EXPECT_EQ(s_notes, (std::vector<std::string>{"failed " + context +
                                                 "Data\\only.bin; 0 200 open_file_error"}));
    EXPECT_TRUE(Pushed1006().empty());

    const std::string name = std::string(ArchiveOf(writable)->m_name) + " # ";
    // The WAV file leaves a single line, while a deleted member of another kind leaves two: one
    // for the deletion and one for the outcome of reopening it.
    EXPECT_EQ(LogLines(),
              (std::vector<std::string>{"Successfully deleted " + name + "Data\\table.bin",
                                        "Successfully reloaded " + name + "Data\\table.bin",
                                        "Deleted and skipped reloading cached WAV file " + name +
                                            "Sound\\Cue.WAV",
                                        "Successfully deleted " + name + "Data\\only.bin",
                                        "Failed to reopen " + name + "Data\\only.bin"}));
}

TEST_F(RepairOnDemand, CachedMemberOfAnArchiveThatCannotChangeStays)
{
    const PlainArchive base = BuildPlainArchive(NoiseBytes(1000, 8), {"Sound\\cue.wav"});
    // Opened without write permission, so neither member can be deleted.
    const HSArchive archive = Open(Store(base.storage, "base.tsr"));
    ASSERT_NE(archive, INVALID_ARCHIVE_HANDLE);
    TsrRepairOnDemandErrorHandler handler;
    std::vector<uint8_t> buffer(200);
    StackedHandle* table = OpenMember(archive, "Data\\table.bin");
    StackedHandle* cue = OpenMember(archive, "Sound\\cue.wav");
    ASSERT_TRUE(table != nullptr && cue != nullptr);
    EXPECT_FALSE(handler.HandleNonStreamableFileError(table, buffer.data(), 10, 200));
    EXPECT_FALSE(handler.HandleNonStreamableFileError(cue, buffer.data(), 10, 200));
    const std::string name = std::string(ArchiveOf(archive)->m_name) + " # ";
    // The two kinds of member fail with different texts: "Error in deleting" for the ordinary one
    // and "Failed to delete" for the WAV file. The WAV failure brings no notification and no log
    // line, as the two expectations below show.
    EXPECT_EQ(Pushed1006(), (std::vector<std::string>{
                                "RepairCacheFile -  Error in deleting " + name + "Data\\table.bin",
                                "RepairCacheFile -  Failed to delete " + name + "Sound\\cue.wav"}));
    EXPECT_EQ(s_notes,
              (std::vector<std::string>{"failed A-" + std::string(ArchiveOf(archive)->m_name) +
                                        ";F-Data\\table.bin; 10 200 delete_file_error"}));
    EXPECT_EQ(LogLines(),
              (std::vector<std::string>{"Failed to delete " + name + "Data\\table.bin"}));
    EXPECT_EQ(SFileHasFile(archive, "Data\\table.bin", 0), 1);
    EXPECT_EQ(SFileHasFile(archive, "Sound\\cue.wav", 0), 1);
}

TEST_F(RepairOnDemand, MembersOfArchivesWithChunkMD5sGetTheHandlerWhileRepairIsOn)
{
    TsrFixture fixture = SmallFixture(3);
    fixture.rawChunkSize = kChunk;
    const HSArchive archive = OpenClean(fixture.Build());
    ASSERT_NE(archive, INVALID_ARCHIVE_HANDLE) << TestSupport::NewestErrorText();
    ASSERT_EQ(ArchiveOf(archive)->m_rawChunkMD5Size, kChunk);
    // Opens the same member again with the given flags and returns the handler chosen for that
    // open. The file goes into m_files, so it stays open and the returned pointer stays usable for
    // the rest of the test.
    auto handlerOf = [&](uint32_t flags) -> Kestrave::Tesral::TsrErrorHandler* {
        HSFile file = nullptr;
        if (!SFileOpenFile(archive, "Data\\one.txt", flags, &file))
            return nullptr;
        m_files.push_back(file);
        return System_Tesral::HandleOfFile(file)->errorHandler;
    };
    SFileDisableRepair(false);
    Kestrave::Tesral::TsrErrorHandler* onDemand = handlerOf(0);
    Kestrave::Tesral::TsrErrorHandler* collecting =
        handlerOf(System_Tesral::kOpenCollectBadSectors);
    // Affects later opens only. The member opened first keeps its repair handler, which is still
    // called below while repair is switched off.
    SFileDisableRepair(true);
    Kestrave::Tesral::TsrErrorHandler* plain = handlerOf(0);
    ASSERT_TRUE(onDemand && collecting && plain);
    EXPECT_NE(dynamic_cast<TsrRepairOnDemandErrorHandler*>(onDemand), nullptr);
    EXPECT_NE(dynamic_cast<Kestrave::Tesral::TsrStandaloneRepairErrorHandler*>(collecting),
              nullptr);
    // Compares the exact type, because a dynamic_cast to the base class would succeed for a
    // derived repair handler as well.
    EXPECT_EQ(typeid(*plain), typeid(Kestrave::Tesral::TsrErrorHandler));

    // Such members are repaired chunk by chunk: a section repair is refused at once.
    StackedHandle* member = System_Tesral::HandleOfFile(m_files[0]);
    uint8_t buffer[16];
    // The detection is logged, but nothing is marked and no further log line follows: the refusal
    // comes before the repair starts.
    EXPECT_FALSE(onDemand->HandleInitSectorTableError(member, buffer, 0, 16));
    EXPECT_TRUE(s_fake.marks.empty());
    const std::string name = Describe(archive, "Data\\one.txt");
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"Detected TSR sector table error: file = " +
                                                    name + ", offset = 0, length = 16"}));
    // The operations it does not repair stay disabled, naming the member with its archive.
    EXPECT_FALSE(onDemand->HandleReadChecksumError(member));
    EXPECT_EQ(TestSupport::NewestErrorText(),
              "'HandleReadChecksumError' error handler disabled for '" + name + "'.");
}

TEST_F(RepairOnDemand, UnreadableCachedWavMemberIsDeletedAndItsReadFails)
{
    const std::string path = m_folder.Path("cache.tsr");
    ASSERT_NO_FATAL_FAILURE(WriteChunkedArchive(
        path,
        {{"Sound\\Cue.WAV", CompressibleBytes(3000, 4), Kestrave::Tesral::TSR_COMPRESSED_SCOMP},
         {"other.txt", CompressibleBytes(300, 5), 0}}));
    s_fake.path = path;
    s_fake.streamed = false;
    // With the first mark already failing, fetching the data again is ruled out, and the repair
    // falls back to treating the member as a cached file and deleting it.
    s_fake.failFromMark = 1; // nothing can be fetched again
    SFileDisableRepair(false);
    const HSArchive archive = Open(path, System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION);
    ASSERT_NE(archive, INVALID_ARCHIVE_HANDLE) << TestSupport::NewestErrorText();
    HSFile file = nullptr;
    ASSERT_TRUE(SFileOpenFile(archive, "Sound\\Cue.WAV", 0, &file));
    m_files.push_back(file);
    int64_t headerOffset = 0;
    SFileGetHeaderOffset(archive, &headerOffset);
    const uint64_t start = uint64_t(headerOffset + SFileGetFileOffset(file));
    std::ifstream stored(path, std::ios::binary);
    // Needed only as the source for Damage. As the marks fail, nothing is restored from this copy.
    s_fake.clean.assign(std::istreambuf_iterator<char>(stored), {});
    // Aims at the middle of the compressed bytes, well inside the stored data.
    Damage(start + uint64_t(SFileGetFileCompressedSize64(file)) / 2, 1);

    std::vector<uint8_t> buffer(3000);
    uint32_t got = 0;
    // The read fails even though the repair deleted the member, because a WAV file is not reloaded
    // and the buffer has no good data to return.
    EXPECT_FALSE(SFileReadFile(file, buffer.data(), uint32_t(buffer.size()), &got));
    EXPECT_EQ(SFileHasFile(archive, "Sound\\Cue.WAV", 0), 0);
    const std::vector<std::string> lines = LogLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Deleted and skipped reloading cached WAV file " +
                            Describe(archive, "Sound\\Cue.WAV")),
              lines.end());
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.rfind("Successfully reloaded", 0) == 0;
                            }),
              0);
}

namespace {

// The texts of the thread's errors that start with the prefix, oldest first.
std::vector<std::string> PushedStartingWith(const std::string& prefix)
{
    std::vector<std::string> texts;
    // Walks the stack from the newest entry down and inserts each match at the front, which yields
    // oldest first. Unlike Pushed1006 it goes by the text alone and looks at neither category nor
    // error code.
    for (const Kestrave::Debug::ErrorEntry* entry = Kestrave::Debug::GetErrorStack();
         entry != nullptr; entry = entry->next)
        if (std::string(entry->text).rfind(prefix, 0) == 0)
            texts.insert(texts.begin(), entry->text);
    return texts;
}

} // namespace

TEST_F(RepairOnDemand, CorruptedChunkReadsCorrectlyAfterOneRepair)
{
    ASSERT_NO_FATAL_FAILURE(OpenChunkedSong());
    // Damages bytes 77 and 78 of chunk 1 in the file, so the whole path runs: the read finds the
    // bad chunk, the handler fetches it and its MD5 again, and the read goes on with the repaired
    // data.
    Damage(m_start + kChunk + 77, 2);
    std::vector<uint8_t> read(m_data.size());
    uint32_t got = 0;
    ASSERT_TRUE(SFileReadFile(m_file, read.data(), uint32_t(read.size()), &got));
    EXPECT_EQ(read, m_data);
    ExpectChunkOneRepaired(m_archive, m_start, uint32_t(m_data.size()));
    // One entry means that the chunk failed its check once and passed after the first repair.
    EXPECT_EQ(PushedStartingWith("ValidateBlock"),
              (std::vector<std::string>{"ValidateBlock - ValidateBlock fail 1 4096 1 1"}));
    // The chunk is sound again: the next read asks for nothing.
    s_notes.clear();
    EXPECT_EQ(ReadSong(), m_data);
    EXPECT_TRUE(s_notes.empty());
}

TEST_F(RepairOnDemand, ChunkThatIsNeverRestoredFailsTheReadAfterThreeAttempts)
{
    ASSERT_NO_FATAL_FAILURE(OpenChunkedSong());
    Damage(m_start + 5, 1);
    // Comes after Damage, which reads the clean copy and would run past an empty one.
    s_fake.clean.clear(); // marks succeed, nothing comes back
    EXPECT_TRUE(ReadSong().empty());
    // Each attempt marks the chunk and its MD5 and reads both again.
    EXPECT_EQ(s_fake.marks.size(), 6u);
    EXPECT_EQ(std::count(s_notes.begin(), s_notes.end(), "detected MD5block_corrupted 0 4096"), 3);
    EXPECT_EQ(PushedStartingWith("ValidateBlock"),
              (std::vector<std::string>{"ValidateBlock - ValidateBlock fail 0 4096 1 0",
                                        "ValidateBlock - ValidateBlock fail 0 4096 2 0",
                                        "ValidateBlock - ValidateBlock fail 0 4096 3 0"}));
}

TEST_F(RepairOnDemand, ReadOnlyStorageIsNeverRepaired)
{
    ASSERT_NO_FATAL_FAILURE(OpenChunkedSong());
    Damage(m_start + kChunk, 1);
    // Set after the member was opened with its repair handler, so the refusal comes from the
    // question asked during the repair and not from the choice of handler.
    s_fake.readOnly = true;
    EXPECT_TRUE(ReadSong().empty());
    EXPECT_TRUE(s_fake.marks.empty());
    // The chunk check still makes its three attempts, although none of them leads to a mark.
    EXPECT_EQ(PushedStartingWith("ValidateBlock").size(), 3u);
    // With repair off the chunk check has nobody to ask for the chunk again.
    s_fake.readOnly = false;
    SFileDisableRepair(true);
    // Opened anew because the handler is chosen at the open: m_file would still have the repairing
    // one.
    HSFile plain = OpenFile("Music\\song.ogg");
    ASSERT_NE(plain, nullptr);
    std::vector<uint8_t> bytes(m_data.size());
    uint32_t amount = uint32_t(bytes.size());
    EXPECT_FALSE(System_Tesral::StackedRead(plain, bytes.data(), 0, &amount));
    EXPECT_TRUE(s_fake.marks.empty());
}

TEST_F(RepairOnDemand, DamagedTableOfAnArchiveWithChunkMD5sIsFetchedAgain)
{
    const std::string path = m_folder.Path("tables.tsr");
    ASSERT_NO_FATAL_FAILURE(WriteChunkedArchive(path, {{"a.bin", NoiseBytes(5000, 3), 0}}));
    std::ifstream file(path, std::ios::binary);
    s_fake.clean.assign(std::istreambuf_iterator<char>(file), {});
    s_fake.path = path;
    // Opens the sound archive just to learn where its hash table lies, and closes it again before
    // the damage is done.
    HSArchive probe = Open(path);
    ASSERT_NE(probe, INVALID_ARCHIVE_HANDLE);
    const System_SFile::ArchiveHeader header = ArchiveOf(probe)->m_header;
    const int64_t tableAt = ArchiveOf(probe)->m_headerOffset + int64_t(header.hashTablePos);
    // A hash table entry takes 16 bytes, so a table of 16 entries, for example, is 256 bytes long.
    const int64_t tableBytes = int64_t(header.hashTableCount) * 16;
    SFileCloseArchive(probe);
    Forget(probe);
    Damage(uint64_t(tableAt) + 3, 1);

    // Must precede the open, since the tables are read and repaired while the archive is being
    // opened.
    SFileDisableRepair(false);
    const HSArchive archive = Open(path, System_SFile::SFILE_ARCHIVE_LOAD_TABLES);
    ASSERT_NE(archive, INVALID_ARCHIVE_HANDLE) << TestSupport::NewestErrorText();
    // Finding the member by name goes through the hash table, so this checks that the table in
    // memory is the restored one.
    EXPECT_EQ(SFileHasFile(archive, "a.bin", 0), 1);
    // The table is fetched again as one section of its full length, although only its fourth byte
    // was damaged.
    EXPECT_EQ(s_fake.marks, (std::vector<Mark>{{tableAt, tableBytes}}));
    const std::string at =
        ", offset = " + std::to_string(tableAt) + ", length = " + std::to_string(tableBytes);
    EXPECT_EQ(s_notes,
              (std::vector<std::string>{
                  Note("detected", "Section_corrupted", tableAt, tableBytes),
                  Note("repaired", ("S-A-;F-" + path + ";").c_str(), tableAt, tableBytes)}));
    const std::vector<std::string> lines = LogLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Repaired bad section: file = " + path + at),
              lines.end());
}

TEST_F(RepairOnDemand, ContextTextsStopAt1023Characters)
{
    const std::string name(1500, 'n');
    // The handle is built by hand, with neither a stream nor an archive behind it, so the context
    // has an empty archive part and the name can be far longer than the limit.
    StackedHandle* handle = System_Tesral::AllocateStackedHandle(name.c_str(), nullptr, nullptr, 0);
    handle->name =
        static_cast<char*>(GetTsrHandleRecordPreallocPart(handle, System_Tesral::kPartName));
    strcpy(handle->name, name.c_str());
    // Replaces the fixture's callbacks with a single one that keeps just the context text.
    // TearDown removes it again.
    SFileSetRepairCallbacks(
        nullptr, [](const char* text, int64_t, int64_t, const char*) { s_notes.push_back(text); },
        nullptr);
    {
        System_Tesral::StackedHandleRef holder(handle);
        // Without a stream nothing can be marked: the failure carries the context.
        EXPECT_FALSE(System_Tesral::RepairChunk(&holder, 0, 16));
    }
    ASSERT_EQ(s_notes.size(), 1u);
    // The leading "S-A-;F-" takes 7 characters, which leaves 1023 - 7 = 1016 of the 1500 name
    // characters. The closing ";" no longer fits and is cut off with the rest.
    EXPECT_EQ(s_notes[0], "S-A-;F-" + name.substr(0, 1023 - 7));
}
