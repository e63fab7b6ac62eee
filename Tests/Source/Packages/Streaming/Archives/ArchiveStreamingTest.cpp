// Archives whose storage files are streamed: presence, amounts and make-local requests of their
// members (stored whole, compressed, a delta over a base version in a second archive), the
// archive library's locality queries behind its seam, the completeness of an archive's storage,
// partial files registered as manifest entries, and chunks that fail their MD5 fetched again by
// repair on demand.
//
// Both archives are served by a loopback server and opened through the streaming layer; their
// headers and tables are fetched before the open, their members stay absent until a test asks
// for them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Packages/Streaming/Archives/ArchiveStreaming.h"
#include "Packages/Streaming/Manifests/ManifestInfo.h"
#include "Packages/Streaming/StreamingInternal.h"
#include "Packages/Tesral/Archive/ArchiveOpen.h"
#include "Packages/Tesral/Archive/ArchiveWrite.h"
#include "Packages/Tesral/ArchiveFunctions.h"
#include "Packages/Tesral/ArchiveTable.h"
#include "Packages/Tesral/Members/FileLookup.h"
#include "Packages/Tesral/StreamingSeam.h"
#include "Packages/Tesral/TesralGlobals.h"
#include "Packages/Util/MD5.h"
#include "Support/ArchiveWrites.h"
#include "Support/AssertRecorder.h"
#include "Support/RepairLog.h"
#include "Support/StreamingFixture.h"
#include "Support/TsrFixture.h"
#include "Support/WaitFor.h"

using namespace Kestrave;
using StreamingTest::LE32;
using TesralTest::FixtureMember;
using TesralTest::MemberLayout;

namespace {

// In the main archive one 16-byte MD5 covers each 4096 stored bytes, and a started chunk counts in
// full. The stored member is three chunks and 512 bytes, so it has four MD5s.
constexpr uint32_t kRawChunk = 4096;
// Stored at archive offset 512, the member ends on a chunk boundary of the storage.
constexpr int64_t kStoredSize = 12800;
// The size before compression. The packed form has to stay above two raw chunks, 8192 bytes, for
// the damaged-chunk test, which asserts it.
constexpr int64_t kPackedSize = 20000;
constexpr uint32_t kDeltaBit = 0x00100000;

// Bytes and Text convert by length, so zero bytes inside archive data survive both ways.
std::vector<uint8_t> Bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::string Text(const std::vector<uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Answers the 16 raw digest bytes, not hexadecimal text, because they are written into tables and
// patches as they are.
std::string Md5Of(const std::string& data)
{
    const Util::MD5Digest digest = Util::MD5::Digest(data.data(), int32_t(data.size()));
    return std::string(reinterpret_cast<const char*>(digest.bytes), 16);
}

// The stored bytes of a delta member: the 28-byte record, then a patch whose chunks name the
// base and the target by their MD5s.
std::string DeltaBytes(const std::string& base, const std::string& target)
{
    // The MD5 chunk's length of 40 counts its own tag and length, 8 bytes, and two digests of 16.
    // The body is filler: the tests ask where the delta is present and never read it as a member.
    std::string patch = "PTCH" + LE32(0) + LE32(uint32_t(base.size())) +
                        LE32(uint32_t(target.size())) + "MD5_" + LE32(40) + Md5Of(base) +
                        Md5Of(target) + "BODY" + LE32(8) + std::string(900, 'p');
    // The record is three 32-bit words and an MD5, 12 + 16 = 28 bytes, and the MD5 covers the
    // whole patch.
    std::string record = LE32(28) + LE32(0x80000000) + LE32(uint32_t(patch.size())) + Md5Of(patch);
    record[1] = 0; // record size 28 in 16 bits, version 0, reserved 0
    record[2] = 0;
    record[3] = 0;
    return record + patch;
}

// "(attributes)" with the MD5 and the delta bit of every block.
std::vector<uint8_t> Attributes(const std::vector<std::string>& md5s,
                                const std::vector<bool>& deltas)
{
    std::string bytes = LE32(100) + LE32(4 | 8);
    for (const std::string& md5 : md5s)
        bytes += md5;
    std::string bits((md5s.size() + 6) / 8, '\0');
    // Bits run from the top of each byte: block 0 is 0x80, block 2 is 0x20.
    for (size_t i = 0; i < deltas.size(); ++i)
        if (deltas[i])
            bits[i / 8] = char(bits[i / 8] | (0x80 >> (i % 8)));
    return Bytes(bytes + bits);
}

// XORs one byte of a file on disk.
void FlipByte(const std::string& path, int64_t position)
{
    // Opening for both reading and writing keeps the contents; opening for output alone would
    // empty the file.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(position);
    const char byte = char(file.get() ^ 0x5A);
    // The read moved the position on by one, so it is set back before the write; a file stream
    // also needs a seek between reading and writing.
    file.seekp(position);
    file.put(byte);
}

// Repair on for the scope, with the repair log in a folder of the test.
class RepairOnScope : public TesralTest::RepairLogFolder
{
public:
    // The old setting is read in the initialiser list, before the body switches repair on; read
    // later it would be the changed one.
    explicit RepairOnScope(const std::string& folder)
        : RepairLogFolder(folder), m_repairOff(System_TSRGlobals::GetGlobals()->repairOff != 0)
    {
        SFileDisableRepair(false);
    }
    // Restoring in the destructor also covers a test that an ASSERT leaves early. It runs before
    // the base class, and with it the log folder, is destroyed.
    ~RepairOnScope() { SFileDisableRepair(m_repairOff); }

private:
    bool m_repairOff;
};

// Records its completion; lives on the test's stack.
class RecordingCallback : public Streaming::CompletionCallback
{
public:
    void OnComplete() override
    {
        // The result is stored before the flag, so a test that has seen m_completed can read
        // m_successSeen at once. After the flag the callback touches nothing more, since the test
        // may then leave the scope that holds it.
        m_successSeen = m_success.load();
        m_completed = true;
    }
    bool Wait() const
    {
        // A completion that never comes ends the wait with false after 20 seconds instead of
        // hanging the suite.
        return TestSupport::WaitFor([this] { return m_completed.load(); },
                                    std::chrono::seconds(20));
    }
    // Atomic, because the completion may be set on another thread while the test polls it.
    std::atomic<bool> m_completed{false};
    std::atomic<bool> m_successSeen{false};
};

// Both archives hold a "data.bin": the main one, opened with priority 10, has the delta, and the
// base, with priority 5, the version it applies to. A lookup by name therefore meets the delta
// first and has to follow it into the other archive.
class StreamingArchive : public StreamingTest::StreamingFixture
{
protected:
    void SetUp() override
    {
        m_V1 = StreamingTest::Pattern(6000, 11);
        m_V2 = StreamingTest::Pattern(6100, 12);
        // Built before the base class is set up, because ManifestText takes the sizes from the
        // built bytes and would state 0 earlier. The two versions must exist before this, as the
        // delta names both.
        m_Main = BuildMain();
        m_Base = BuildBase();
        Serve("/files/main.tsr", Text(m_MainBytes));
        Serve("/files/base.tsr", Text(m_BaseBytes));
        StreamingFixture::SetUp();
        ASSERT_TRUE(OpenStreamed("main.tsr", m_MainTables, m_MainBytes.size(), 10, &m_MainHandle));
        ASSERT_TRUE(OpenStreamed("base.tsr", m_BaseTables, m_BaseBytes.size(), 5, &m_BaseHandle));
    }

    void TearDown() override
    {
        // A test that closes an archive itself resets the handle, which is what these checks look
        // at. The archives are closed while the fixture that streams them still stands.
        if (m_MainHandle)
            SFileCloseArchive(m_MainHandle);
        if (m_BaseHandle)
            SFileCloseArchive(m_BaseHandle);
        StreamingFixture::TearDown();
        // The streaming rate's samples are the process's: later suites start from none.
        Streaming::Statistics().Reset(true);
    }

    // Version 3 with raw-chunk MD5s: a member stored whole, a compressed one and a delta of
    // "data.bin" over the base archive's version.
    TesralTest::TsrFixture BuildMain()
    {
        TesralTest::TsrFixture fixture;
        fixture.version = 3;
        fixture.rawChunkSize = kRawChunk;
        fixture.Add("stored.bin", Bytes(StreamingTest::Pattern(kStoredSize, 3)));
        // Sixteen letters at random: stored at about half its size, over several chunks.
        m_Packed = std::string(kPackedSize, 'a');
        // A fixed seed gives the same member on each run. The letters come from bits 16 and up
        // because the low bits of such a generator repeat after a few steps and would compress to
        // almost nothing; four random bits a letter leave about 10000 bytes.
        uint32_t seed = 12345;
        for (char& c : m_Packed) {
            seed = seed * 1103515245 + 12345;
            c = char('a' + (seed >> 16) % 16);
        }
        fixture.Add("packed.bin", Bytes(m_Packed), {MemberLayout::Codec::Zlib});
        FixtureMember delta;
        delta.name = "data.bin";
        delta.data = Bytes(DeltaBytes(m_V1, m_V2));
        delta.extraFlags = kDeltaBit;
        fixture.members.push_back(delta);
        fixture.Add("empty.bin", {});
        // Once to learn the blocks, again with their attributes.
        fixture.attributes = true;
        // This build is needed only for its block list: the names and MD5s found there go into the
        // attributes, which the second build stores.
        fixture.Build();
        std::vector<std::string> md5s;
        std::vector<bool> deltas;
        for (size_t i = 0; i < fixture.blocks.size(); ++i) {
            md5s.push_back(std::string(reinterpret_cast<const char*>(fixture.blocks[i].md5), 16));
            deltas.push_back(fixture.blockNames[i] == "data.bin");
            // For a delta the attributes carry the MD5 of the finished version, not of the patch
            // bytes stored in the block.
            if (fixture.blockNames[i] == "data.bin")
                md5s.back() = Md5Of(m_V2);
        }
        fixture.attributesBytes = Attributes(md5s, deltas);
        m_MainBytes = fixture.Build();
        // Taken after the last build, since the offsets must be those of the bytes that are
        // served.
        m_MainTables = TablesStart(fixture);
        return fixture;
    }

    TesralTest::TsrFixture BuildBase()
    {
        // No raw chunk size is set, so this archive has no chunk MD5s, a difference the raw size
        // test relies on.
        TesralTest::TsrFixture fixture;
        fixture.attributes = true;
        fixture.Add("data.bin", Bytes(m_V1));
        m_BaseBytes = fixture.Build();
        m_BaseTables = TablesStart(fixture);
        return fixture;
    }

    // Where the data members end: the listfile, the attributes and the tables follow.
    static int64_t TablesStart(const TesralTest::TsrFixture& fixture)
    {
        // The result is a position in the file: the furthest end of a data member plus the
        // header's offset. The stored size leaves out the chunk MD5s behind a member, so those of
        // the last one fall into the part fetched with the tables.
        int64_t end = 0;
        for (size_t i = 0; i < fixture.blocks.size(); ++i)
            if (fixture.blockNames[i] != "(listfile)" && fixture.blockNames[i] != "(attributes)")
                end = std::max(end, fixture.blocks[i].offset + fixture.blocks[i].sizealloc);
        return int64_t(fixture.headerOffset) + end;
    }

    std::string ManifestText() const override
    {
        // The sizes must match the served bytes exactly, so they are taken from the same buffers.
        return StreamingFixture::ManifestText() +
               "file=data/main.tsr\r\n\tname=main.tsr\r\n\tsize=" +
               std::to_string(m_MainBytes.size()) +
               "\r\n\tpath=files\r\n"
               "file=data/base.tsr\r\n\tname=base.tsr\r\n\tsize=" +
               std::to_string(m_BaseBytes.size()) + "\r\n\tpath=files\r\n";
    }

    // Fetches the header's chunk and everything from the tables on, then opens the archive.
    bool OpenStreamed(const std::string& name, int64_t tables, size_t size, uint32_t priority,
                      HSArchive* out)
    {
        const std::string path = Path(name);
        StreamingTest::ReadStream stream(path);
        if (!stream.Get())
            return false;
        int32_t status = -1;
        // One storage chunk is enough for the header; the minimum keeps the read off the tables
        // when they start earlier.
        const int64_t head = std::min<int64_t>(K, tables);
        if (!Streaming::ReadSync(stream.Get(), 0, head, &status, nullptr) || status != 0)
            return false;
        // Rounded down to a storage chunk, because presence is kept per chunk. The end of the last
        // member may share that chunk and so becomes present too.
        const int64_t from = tables / K * K;
        // Both answers count: the call says whether the request was made, the status whether the
        // bytes arrived.
        if (!Streaming::ReadSync(stream.Get(), from, int64_t(size) - from, &status, nullptr) ||
            status != 0)
            return false;
        if (!SFileOpenArchive(path.c_str(), priority, 0, out))
            return false;
        // The open's scan read ahead of the header; once those chunks are written the members
        // are made absent again.
        constexpr int64_t kScanRead = 4096;
        // The wait has to come first: a chunk of the scan written after the marking would be
        // present again. The range marked runs from the second chunk up to the tables, leaving the
        // header and the tables in place.
        return WaitLocal(name, 0, std::min<int64_t>(kScanRead, from)) &&
               Streaming::MarkRangeRemote(stream.Get(), K, from - K);
    }

    static System_SFile::BlockEntry BlockOf(const TesralTest::TsrFixture& fixture,
                                            const std::string& name)
    {
        // An unknown name answers an empty entry rather than failing, so callers must use names
        // the fixture added.
        for (size_t i = 0; i < fixture.blocks.size(); ++i)
            if (fixture.blockNames[i] == name)
                return fixture.blocks[i];
        return {};
    }

    static int64_t BlockOffset(const TesralTest::TsrFixture& fixture, const std::string& name)
    {
        // Block offsets count from the archive's header, so the header's own offset is added to
        // get a position in the file.
        return int64_t(fixture.headerOffset) + BlockOf(fixture, name).offset;
    }

    // Whether the server was asked for a range that covers the byte.
    bool Asked(const std::string& path, int64_t byte) const
    {
        // Both ends of an asked range are inclusive, as in an HTTP range header.
        for (const auto& [first, last] : RangesAsked(path))
            if (first <= byte && byte <= last)
                return true;
        return false;
    }

    // The archive's bytes as a partial file with every chunk present, or all but the first.
    std::string PartialArchive(bool complete)
    {
        TesralTest::TsrFixture fixture;
        fixture.Add("member.bin", Bytes(StreamingTest::Pattern(5000, 9)));
        const std::string bytes = Text(fixture.Build());
        // Rounded up, because the last chunk may be short but still needs its bit.
        const int32_t chunks = int32_t((bytes.size() + K - 1) / K);
        std::string bitmap((chunks + 7) / 8, '\0');
        // Here the bits run from the low end, unlike the attributes: chunk 0 is 0x01 of the first
        // byte, chunk 9 is 0x02 of the second. Starting at 1 leaves just the first chunk absent.
        for (int32_t i = complete ? 0 : 1; i < chunks; ++i)
            bitmap[i / 8] = char(bitmap[i / 8] | (1 << (i % 8)));
        // The 7 is the file version that the registration test expects to get back.
        return StreamingTest::PartialImage(bytes, bitmap, K, 7);
    }

    bool Complete(const std::string& path)
    {
        HSArchive archive = INVALID_ARCHIVE_HANDLE;
        if (!SFileOpenArchive(path.c_str(), 1, 0, &archive)) {
            // Recorded as a failure of its own, since the plain false would satisfy a test that
            // expects an incomplete archive.
            ADD_FAILURE() << "no archive at " << path;
            return false;
        }
        const bool complete = Streaming::IsArchiveFileComplete(archive);
        SFileCloseArchive(archive);
        return complete;
    }

    // The version in the base archive, which the delta turns into m_V2.
    std::string m_V1;
    std::string m_V2;
    std::string m_Packed;
    std::vector<uint8_t> m_MainBytes;
    std::vector<uint8_t> m_BaseBytes;
    // The file position behind the data members, up to which OpenStreamed makes the archive absent
    // again.
    int64_t m_MainTables = 0;
    int64_t m_BaseTables = 0;
    TesralTest::TsrFixture m_Main;
    TesralTest::TsrFixture m_Base;
    HSArchive m_MainHandle = INVALID_ARCHIVE_HANDLE;
    HSArchive m_BaseHandle = INVALID_ARCHIVE_HANDLE;
};

TEST_F(StreamingArchive, WithoutStreamingEveryPresenceQueryAnswersPresent)
{
    ASSERT_TRUE(SFileCloseArchive(m_MainHandle));
    ASSERT_TRUE(SFileCloseArchive(m_BaseHandle));
    // Reset so that TearDown does not close the archives a second time.
    m_MainHandle = m_BaseHandle = INVALID_ARCHIVE_HANDLE;
    Streaming::FileStack_Streaming::Shutdown();
    ASSERT_FALSE(Streaming::IsStreamingInitialized());
    // With streaming shut down the answer does not depend on the name, the archive or the handle:
    // even a member that exists nowhere and a null stream count as present, so callers need no
    // separate check.
    EXPECT_EQ(Streaming::IsFileLogicalLocal("no/such/member"), 1);
    EXPECT_EQ(Streaming::IsFileLogicalLocalInArchive("member", "no-archive"), 1);
    EXPECT_TRUE(Streaming::IsLogicalLocalRange(INVALID_ARCHIVE_HANDLE, "member", 0, 100));
    EXPECT_EQ(Streaming::IsRangeLocal(nullptr, 0, 100), 1);
    EXPECT_FALSE(System_Tesral::GetStreamingSeam().isInitialised());
}

TEST_F(StreamingArchive, SeamCarriesTheStreamingQueries)
{
    const System_Tesral::StreamingSeam& seam = System_Tesral::GetStreamingSeam();
    EXPECT_TRUE(seam.isInitialised());
    StreamingTest::ReadStream streamed(Path("main.tsr"));
    const std::string ordinaryPath = m_Folder.File("ordinary.bin", "abc");
    StreamingTest::ReadStream ordinary(ordinaryPath);
    ASSERT_NE(streamed.Get(), nullptr);
    ASSERT_NE(ordinary.Get(), nullptr);
    EXPECT_TRUE(seam.isStreamed(streamed.Get()));
    EXPECT_FALSE(seam.isStreamed(ordinary.Get()));
    const int64_t stored = BlockOffset(m_Main, "stored.bin");
    // This lies inside the stored member, which the open left absent, whereas the first chunk was
    // fetched for the header.
    EXPECT_FALSE(seam.isRangeLocal(streamed.Get(), stored + 2 * K, K));
    EXPECT_TRUE(seam.isRangeLocal(streamed.Get(), 0, K));
    // An empty range is present even where the chunk around it is absent.
    EXPECT_TRUE(seam.isRangeLocal(streamed.Get(), stored + 2 * K, 0));
    EXPECT_TRUE(seam.isRangeLocal(ordinary.Get(), 0, 3));
    EXPECT_FALSE(seam.isStorageReadOnly(streamed.Get()));
    EXPECT_TRUE(seam.isStorageReadOnly(ordinary.Get()));
    // An ordinary file cannot have a range marked remote, as it has nowhere to fetch it from
    // again.
    EXPECT_FALSE(seam.markRangeRemote(ordinary.Get(), 0, 3));
    EXPECT_TRUE(seam.markRangeRemote(streamed.Get(), 0, K));
    // Marking takes effect at once, even for the header's chunk of an open archive.
    EXPECT_FALSE(seam.isRangeLocal(streamed.Get(), 0, K));
    TestSupport::AssertRecorder asserts;
    // Null storage is answered as read-only, the answer that rules out writing, and reported by
    // one assertion.
    EXPECT_TRUE(Streaming::IsStorageReadOnly(nullptr));
    EXPECT_EQ(asserts.Count(), 1u);
}

TEST_F(StreamingArchive, RawSizesCountTheChunkMD5sOfTheArchive)
{
    // The raw size adds 16 bytes for each started chunk: 4096 gives 4112, 4097 needs two MD5s and
    // gives 4129. Zero and negative counts come back unchanged, as do counts for an archive
    // without chunk MD5s and for an unknown handle.
    struct Row
    {
        int64_t count;
        HSArchive archive;
        int64_t raw;
    } rows[] = {
        {4096, m_MainHandle, 4112}, {4097, m_MainHandle, 4129}, {1, m_MainHandle, 17},
        {0, m_MainHandle, 0},       {-5, m_MainHandle, -5},     {4096, m_BaseHandle, 4096},
        {4096, 0x1234, 4096},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Streaming::GetRawSizeWithChunkMD5s(row.count, row.archive), row.raw) << row.count;
}

TEST_F(StreamingArchive, StoredMemberIsAbsentThenMadeLocalSynchronously)
{
    // Presence has three answers: 1 for present, 0 for absent but obtainable, -1 for a name that
    // cannot be resolved. A plain truth test would take -1 for present.
    EXPECT_EQ(Streaming::IsLogicalLocal(m_MainHandle, "stored.bin"), 0);
    EXPECT_EQ(Streaming::IsFileLogicalLocal("stored.bin"), 0);
    EXPECT_EQ(Streaming::IsFileLogicalLocal("no-such.bin"), -1);
    EXPECT_FALSE(Streaming::MakeFileLocal("no-such.bin", true, nullptr, nullptr, nullptr));
    int32_t status = -1;
    EXPECT_TRUE(Streaming::MakeFileLocal("stored.bin", true, &status, nullptr, nullptr));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Streaming::IsLogicalLocal(m_MainHandle, "stored.bin"), 1);
    EXPECT_EQ(Streaming::IsFileLogicalLocalInHandle(m_MainHandle, "stored.bin"), 1);
    // Reading the member checks the fetched bytes themselves, not only the record that they are
    // present.
    EXPECT_EQ(TesralTest::ReadMember(m_MainHandle, "stored.bin"),
              Bytes(StreamingTest::Pattern(kStoredSize, 3)));
    // Marked remote, it is absent again.
    EXPECT_TRUE(Streaming::MakeFileRemote(m_MainHandle, "stored.bin"));
    EXPECT_EQ(Streaming::IsLogicalLocal(m_MainHandle, "stored.bin"), 0);
    EXPECT_FALSE(Streaming::MakeFileRemote("no-such.bin"));
}

TEST_F(StreamingArchive, RangesNeedTheirChunkMD5s)
{
    const std::string url = "/files/main.tsr";
    const int64_t member = BlockOffset(m_Main, "stored.bin");
    const int64_t md5Area = member + kStoredSize; // a chunk of the storage of its own
    // The MD5s follow the member's data. Because they begin a storage chunk, the data can be
    // fetched without bringing them along, which the next step depends on.
    ASSERT_EQ(md5Area % K, 0);
    int64_t present = 0;
    int64_t asked = 0;
    Streaming::GetLogicalLocalAmount(m_MainHandle, "stored.bin", 2 * K, 4 * K, &present, &asked);
    EXPECT_EQ(present, 0);
    EXPECT_EQ(asked, 4 * K);

    // The data alone: neither a range short of the end nor one to the end is present.
    StreamingTest::ReadStream stream(Path("main.tsr"));
    int32_t status = -1;
    // Read straight from the storage, which knows nothing of members, so no MD5s are added to the
    // range.
    ASSERT_TRUE(Streaming::ReadSync(stream.Get(), member + 2 * kRawChunk,
                                    kStoredSize - 2 * kRawChunk, &status, nullptr));
    const int64_t tail = kStoredSize - 2 * kRawChunk;
    EXPECT_FALSE(Streaming::IsLogicalLocalRange(m_MainHandle, "stored.bin", 2 * kRawChunk, K));
    EXPECT_FALSE(Streaming::IsLogicalLocalRange(m_MainHandle, "stored.bin", 2 * kRawChunk, tail));
    // Confirms that the MD5s really are the missing part: the server has not been asked for them
    // yet.
    EXPECT_FALSE(Asked(url, md5Area));

    // A make-local of the shorter range fetches its MD5s as well.
    EXPECT_TRUE(Streaming::MakeLogicalLocal(m_MainHandle, "stored.bin", 2 * kRawChunk, K, true,
                                            &status, nullptr, nullptr));
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(Asked(url, md5Area));
    EXPECT_TRUE(Streaming::IsLogicalLocalRange(m_MainHandle, "stored.bin", 2 * kRawChunk, K));
    // The longer range is present as well: its data came with the direct read, and the MD5s of all
    // four chunks lie together behind the member.
    EXPECT_TRUE(Streaming::IsLogicalLocalRange(m_MainHandle, "stored.bin", 2 * kRawChunk, tail));
    EXPECT_TRUE(Streaming::IsFileRangeLocal(m_MainHandle, "stored.bin", 2 * kRawChunk, tail));
    // This range lies in the first two raw chunks, whose data has not been asked for.
    EXPECT_FALSE(Streaming::IsLogicalLocalRange(m_MainHandle, "stored.bin", K, K));
    EXPECT_FALSE(Streaming::IsFileRangeLocal(m_MainHandle, "stored.bin", 0, kStoredSize));
    EXPECT_EQ(Streaming::IsLogicalLocal(m_MainHandle, "stored.bin"), 0);
    present = asked = 0;
    Streaming::GetLogicalLocalAmount(m_MainHandle, "stored.bin", 0, kStoredSize, &present, &asked);
    // At least, not exactly: whole storage chunks are fetched, so bytes in front of the asked
    // range can be present too.
    EXPECT_GE(present, tail);
    EXPECT_LT(present, asked);

    // The rest by its stored range, then the whole member is present.
    EXPECT_TRUE(Streaming::MakeFileRangeLocal(m_MainHandle, "stored.bin", 0, 2 * kRawChunk, true,
                                              &status, nullptr, nullptr));
    EXPECT_EQ(Streaming::IsLogicalLocal(m_MainHandle, "stored.bin"), 1);
    present = asked = 0;
    Streaming::GetFileLocalAmount(m_MainHandle, "stored.bin", &present, &asked);
    EXPECT_EQ(present, kStoredSize);
    EXPECT_EQ(asked, kStoredSize);

    // Past the stored end there is nothing to fetch: true, a callback completes with success.
    RecordingCallback past;
    EXPECT_TRUE(Streaming::MakeFileRangeLocal(m_MainHandle, "stored.bin", kStoredSize, 10, false,
                                              nullptr, &past, nullptr));
    // No wait is needed here: with nothing to fetch, the callback has completed by the time the
    // call returns.
    EXPECT_TRUE(past.m_completed);
    EXPECT_TRUE(past.m_successSeen);
}

TEST_F(StreamingArchive, DeltaMemberIsPresentOnlyWithItsBase)
{
    EXPECT_EQ(Streaming::IsFileLogicalLocal("data.bin"), 0);
    // The delta's own bytes alone are not enough.
    int32_t status = -1;
    StreamingTest::ReadStream stream(Path("main.tsr"));
    const int64_t delta = BlockOffset(m_Main, "data.bin");
    // The stored size with its chunk MD5s is everything the main archive holds of this member, so
    // only the base can be missing afterwards.
    const int64_t raw =
        Streaming::GetRawSizeWithChunkMD5s(BlockOf(m_Main, "data.bin").sizealloc, m_MainHandle);
    ASSERT_TRUE(Streaming::ReadSync(stream.Get(), delta, raw, &status, nullptr));
    EXPECT_EQ(Streaming::IsFileLogicalLocal("data.bin"), 0);
    // The read went to the main archive's storage only and left the base version absent.
    EXPECT_EQ(Streaming::IsLogicalLocal(m_BaseHandle, "data.bin"), 0);

    EXPECT_TRUE(Streaming::MakeFileLocal("data.bin", true, &status, nullptr, nullptr));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Streaming::IsFileLogicalLocal("data.bin"), 1);
    EXPECT_EQ(Streaming::IsLogicalLocal(m_BaseHandle, "data.bin"), 1);

    // Without the base archive the chain is broken.
    ASSERT_TRUE(SFileCloseArchive(m_BaseHandle));
    m_BaseHandle = INVALID_ARCHIVE_HANDLE;
    // The delta's own bytes are still on disk, but without a base the member cannot be completed,
    // so the answer is -1 and not 0.
    EXPECT_EQ(Streaming::IsFileLogicalLocal("data.bin"), -1);
    EXPECT_FALSE(Streaming::MakeFileLocal("data.bin", true, &status, nullptr, nullptr));
}

TEST_F(StreamingArchive, DeltaMemberIsMadeLocalAsynchronously)
{
    RecordingCallback done;
    // One callback stands for the whole chain: it must not complete until the delta and its base
    // have both arrived, which the two queries below check.
    EXPECT_TRUE(Streaming::MakeFileLocal("data.bin", false, nullptr, &done, nullptr));
    ASSERT_TRUE(done.Wait());
    EXPECT_TRUE(done.m_successSeen);
    EXPECT_EQ(Streaming::IsFileLogicalLocal("data.bin"), 1);
    EXPECT_EQ(Streaming::IsLogicalLocal(m_BaseHandle, "data.bin"), 1);
}

TEST_F(StreamingArchive, CompressedMemberFetchesItsSectorTableFirst)
{
    // Where byte 9000 lies in the packed data is known only from the sector table, so the range
    // cannot count as present before that table is.
    EXPECT_FALSE(Streaming::IsLogicalLocalRange(m_MainHandle, "packed.bin", 9000, 100));
    RecordingCallback done;
    // The request therefore has two stages, the table and then the sectors it points to, behind a
    // single completion.
    EXPECT_TRUE(Streaming::MakeLogicalLocal(m_MainHandle, "packed.bin", 9000, 100, false, nullptr,
                                            &done, nullptr));
    ASSERT_TRUE(done.Wait());
    EXPECT_TRUE(done.m_successSeen);
    EXPECT_TRUE(Streaming::IsLogicalLocalRange(m_MainHandle, "packed.bin", 9000, 100));
    // Only the sectors around the range were fetched, so the member as a whole stays absent.
    EXPECT_EQ(Streaming::IsLogicalLocal(m_MainHandle, "packed.bin"), 0);
}

TEST_F(StreamingArchive, SynchronousRequestThatGivesUpAnswersTrueWithStatusOne)
{
    // The route is replaced after the archives were opened: the tables are already local, and only
    // the member's own chunks meet the error.
    TestSupport::HttpRoute failing;
    failing.status = 500;
    m_Server.Serve("/files/main.tsr", failing);
    int32_t status = -1;
    // True says the request was made and waited for, and the status of 1 that it failed. A caller
    // that looks at the return value alone would take absent data for present.
    EXPECT_TRUE(Streaming::MakeLogicalLocal(m_MainHandle, "stored.bin", 0, kStoredSize, true,
                                            &status, nullptr, nullptr));
    EXPECT_EQ(status, 1);
    EXPECT_EQ(Streaming::IsLogicalLocal(m_MainHandle, "stored.bin"), 0);
}

TEST_F(StreamingArchive, SynchronousRequestDoesNotBlockADeltaChainOnAnotherThread)
{
    // The asynchronous chain follows its base under the main archive's lock on the queue's
    // thread while another thread waits for a member of the same archive: the waiter must not
    // hold that lock.
    Streaming::PauseDefaultQueue();
    // Queued while the queue is paused, so the chain cannot finish before the other thread has
    // begun to wait.
    RecordingCallback delta;
    EXPECT_TRUE(Streaming::MakeFileLocal("data.bin", false, nullptr, &delta, nullptr));
    std::atomic<bool> waited{false};
    int32_t status = -1;
    std::thread waiter([&] {
        Streaming::MakeFileLocal("stored.bin", true, &status, nullptr, nullptr);
        waited = true;
    });
    // Gives the waiter time to reach its wait. If it is slower than this the test still passes,
    // but the two requests may not overlap.
    usleep(200 * 1000);
    Streaming::ResumeDefaultQueue();
    EXPECT_TRUE(TestSupport::WaitFor([&] { return waited.load(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(delta.Wait());
    // The thread writes to locals of this test, so it has to end before they go; the status is
    // read only after the join.
    waiter.join();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(delta.m_successSeen);
    EXPECT_EQ(Streaming::IsFileLogicalLocal("data.bin"), 1);
}

TEST_F(StreamingArchive, BlocksAndOpenMembers)
{
    const uint32_t block = 0; // "stored.bin" is the first block
    ASSERT_EQ(m_Main.blockNames[block], "stored.bin");
    EXPECT_EQ(Streaming::IsBlockLocal(m_MainHandle, block), 0);
    // The length of 1 MiB reaches far past the block's 12800 bytes, and the request covers what
    // the block has.
    EXPECT_TRUE(Streaming::MakeBlockLocal(m_MainHandle, block, 0, 1 << 20, true));
    EXPECT_EQ(Streaming::IsBlockLocal(m_MainHandle, block), 1);
    EXPECT_EQ(Streaming::IsLogicalLocal(m_MainHandle, "stored.bin"), 1);

    HSFile file = nullptr;
    ASSERT_TRUE(SFileOpenFile(m_MainHandle, "stored.bin", 0, &file));
    EXPECT_TRUE(Streaming::IsOpenFileRangeLocal(file, 0, kStoredSize));
    EXPECT_FALSE(Streaming::IsFilePatched(file));
    EXPECT_TRUE(Streaming::MakeFileRemote(m_MainHandle, "stored.bin"));
    // The handle opened before the marking sees the change at once; presence is not remembered
    // from the open.
    EXPECT_FALSE(Streaming::IsOpenFileRangeLocal(file, 100, 200));
    int32_t status = -1;
    EXPECT_TRUE(Streaming::ReadOpenFileRange(file, 100, 200, true, &status, nullptr, nullptr));
    EXPECT_EQ(status, 0);
    // Checked at the storage level by path: 100 bytes into the member is that much behind the
    // block's position in the file.
    EXPECT_TRUE(Streaming::IsStreamedRangeLocal(Path("main.tsr").c_str(),
                                                BlockOffset(m_Main, "stored.bin") + 100, 200));
    RecordingCallback past;
    EXPECT_TRUE(
        Streaming::ReadOpenFileRange(file, kStoredSize, 10, false, nullptr, &past, nullptr));
    EXPECT_TRUE(past.m_completed && past.m_successSeen);
    int64_t present = 0;
    int64_t asked = 0;
    Streaming::GetOpenFileLogicalLocalAmount(file, 0, kStoredSize, &present, &asked);
    EXPECT_GT(present, 0);
    // The 200 bytes brought in only the chunks around them, so the member is present in part.
    EXPECT_LT(present, asked);
    SFileCloseFile(file);

    // Stored ranges are read only of members stored whole; an empty one has none.
    HSFile packed = nullptr;
    HSFile empty = nullptr;
    ASSERT_TRUE(SFileOpenFile(m_MainHandle, "packed.bin", 0, &packed));
    ASSERT_TRUE(SFileOpenFile(m_MainHandle, "empty.bin", 0, &empty));
    {
        TestSupport::AssertRecorder asserts;
        // In a compressed member stored positions and logical ones differ, so a stored range is
        // refused by an assertion. The recorder's own scope keeps it from catching reports of the
        // calls that follow.
        Streaming::ReadOpenFileRange(packed, 0, 10, true, &status, nullptr, nullptr);
        EXPECT_TRUE(asserts.Saw("!SFileFileIsCompressed(file)"));
    }
    RecordingCallback none;
    // An empty member differs from a range past the end: the call answers false and the callback
    // completes without success. It does complete, though, so a caller waiting on it is not left
    // hanging.
    EXPECT_FALSE(Streaming::ReadOpenFileRange(empty, 0, 10, false, nullptr, &none, nullptr));
    EXPECT_TRUE(none.m_completed);
    EXPECT_FALSE(none.m_successSeen);
    SFileCloseFile(packed);
    SFileCloseFile(empty);
}

TEST_F(StreamingArchive, QueriesByArchiveName)
{
    const std::string main = Path("main.tsr");
    EXPECT_EQ(Streaming::IsFileLogicalLocalInArchive("stored.bin", main.c_str()), 0);
    // For an archive that is not open the presence query answers 1 while the make-local request
    // answers false, so the first cannot be used to tell whether the second would work.
    EXPECT_EQ(Streaming::IsFileLogicalLocalInArchive("stored.bin", "not-open.tsr"), 1);
    int32_t status = -1;
    EXPECT_FALSE(Streaming::MakeFileLocalInArchive("stored.bin", "not-open.tsr", true, &status,
                                                   nullptr, nullptr));
    EXPECT_TRUE(Streaming::MakeFileLocalInArchive("stored.bin", main.c_str(), true, &status,
                                                  nullptr, nullptr));
    EXPECT_EQ(Streaming::IsFileLogicalLocalInArchive("stored.bin", main.c_str()), 1);
}

TEST_F(StreamingArchive, CompletenessOfArchiveStorage)
{
    const std::string created = m_Folder.Path("created.tsr");
    HSArchive archive = INVALID_ARCHIVE_HANDLE;
    ASSERT_TRUE(SFileCreateArchive(created.c_str(), 1, 0, &archive, nullptr));
    ASSERT_TRUE(TesralTest::AddMember(archive, "a.txt", Bytes("some bytes"), 0));
    // An ordinary archive has no chunks that could be absent, so it is complete even while open
    // for writing.
    EXPECT_TRUE(Streaming::IsArchiveFileComplete(archive));
    ASSERT_TRUE(SFileCloseArchive(archive));

    const std::string partial = m_Folder.File("partial.tsr", PartialArchive(false));
    // A single absent chunk is enough to make the archive incomplete.
    EXPECT_FALSE(Complete(partial));
    const std::string whole = m_Folder.File("whole.tsr", PartialArchive(true));
    EXPECT_TRUE(Complete(whole));
    std::string damaged = PartialArchive(true);
    damaged[damaged.size() - 24] ^= 0x5A; // the footer's magic
    TestSupport::AssertRecorder asserts;
    EXPECT_FALSE(Complete(m_Folder.File("damaged.tsr", damaged)));
    // A damaged footer is a matter of the file's contents and not a wrong call, so it must give a
    // plain false without an assertion.
    EXPECT_EQ(asserts.Count(), 0u);
    EXPECT_FALSE(Streaming::IsArchiveFileComplete(INVALID_ARCHIVE_HANDLE));
}

TEST_F(StreamingArchive, PartialFilesAreRegisteredAsManifestEntries)
{
    const std::string partial = m_Folder.File("partial.tsr", PartialArchive(false));
    const std::string ordinary = m_Folder.File("ordinary.bin", std::string(3000, 'o'));
    EXPECT_TRUE(Streaming::IsPartialFile(partial.c_str()));
    EXPECT_FALSE(Streaming::IsPartialFile(ordinary.c_str()));
    // A path with no file answers false, the same as a file that is not partial.
    EXPECT_FALSE(Streaming::IsPartialFile(m_Folder.Path("absent").c_str()));

    int32_t chunkSize = 0;
    int64_t logicalSize = 0;
    int32_t fileVersion = 0;
    ASSERT_TRUE(
        Streaming::RegisterPartialFile(partial.c_str(), &chunkSize, &logicalSize, &fileVersion));
    // The chunk size and the version come back as PartialArchive wrote them, so they were read
    // from the file itself.
    EXPECT_EQ(chunkSize, K);
    EXPECT_EQ(fileVersion, 7);
    const Streaming::Manifests::FileItem* entry =
        Streaming::FindStreamedFile(partial.c_str(), nullptr);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->m_ServerPathName, "xim-lcenzse0-ajpj");
    EXPECT_EQ(entry->m_TransportName, partial);
    // The entry records the logical size that the call gave out.
    EXPECT_EQ(entry->m_Size, logicalSize);
    EXPECT_EQ(entry->m_FileVersion, 7);
    EXPECT_EQ(entry->m_LocalPath, partial);

    // The out-pointers may be left off. A refused file must leave no entry behind, or later
    // lookups would treat it as streamed.
    EXPECT_FALSE(Streaming::RegisterPartialFile(ordinary.c_str()));
    EXPECT_EQ(Streaming::FindStreamedFile(ordinary.c_str(), nullptr), nullptr);
}

TEST_F(StreamingArchive, DamagedChunkFailsItsMD5AndIsFetchedAgain)
{
    const std::string path = Path("main.tsr");
    const std::string url = "/files/main.tsr";
    const struct Row
    {
        const char* name;
        std::string data; // what the member reads as
    } rows[] = {{"stored.bin", StreamingTest::Pattern(kStoredSize, 3)}, {"packed.bin", m_Packed}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A log folder for each row, so that the lines compared at the end belong to this member
        // alone.
        const RepairOnScope log(m_Folder.Folder(std::string("log-") + row.name));
        const int64_t member = BlockOffset(m_Main, row.name);
        const int64_t stored = BlockOf(m_Main, row.name).sizealloc;
        // More than two chunks, so the damaged one, number 1, is a full chunk and not the short
        // last one.
        ASSERT_GT(stored, 2 * kRawChunk);
        int32_t status = -1;
        ASSERT_TRUE(Streaming::MakeFileLocal(row.name, true, &status, nullptr, nullptr));
        ASSERT_EQ(status, 0);
        const int64_t raw = Streaming::GetRawSizeWithChunkMD5s(stored, m_MainHandle);
        // The fetched chunks must have reached the disk before the byte is flipped, or a late
        // write would put the good byte back and nothing would need repair.
        ASSERT_TRUE(WaitLocal("main.tsr", member, raw));

        // A byte of the member's second chunk goes bad on disk while the chunk counts as
        // present.
        const int64_t damaged = member + kRawChunk + 100;
        FlipByte(path, damaged);
        // Only requests after this count are looked at below, since the same ranges were already
        // asked for when the member was made local.
        const size_t askedBefore = RangesAsked(url).size();
        HSFile file = nullptr;
        ASSERT_TRUE(SFileOpenFile(m_MainHandle, row.name, 0, &file));
        std::vector<uint8_t> read(row.data.size());
        uint32_t got = 0;
        // The read itself finds the mismatch, has the chunk fetched and goes on, so the caller
        // sees a full and correct result.
        EXPECT_TRUE(SFileReadFile(file, read.data(), uint32_t(read.size()), &got));
        SFileCloseFile(file);
        EXPECT_EQ(got, read.size());
        EXPECT_TRUE(Text(read) == row.data);

        // The chunk and the storage chunk of its MD5 were asked for again, and the fetched
        // bytes replaced the bad one on disk.
        const std::vector<std::pair<int64_t, int64_t>> asked = RangesAsked(url);
        auto askedAgain = [&](int64_t byte) {
            for (size_t i = askedBefore; i < asked.size(); ++i)
                if (asked[i].first <= byte && byte <= asked[i].second)
                    return true;
            return false;
        };
        // The MD5s start where the stored data ends, 16 bytes each, so that of chunk 1 is at 16.
        const int64_t md5 = member + stored + 16;
        EXPECT_TRUE(askedAgain(damaged));
        EXPECT_TRUE(askedAgain(md5));
        // Waits until the chunks count as local again before the file is opened and compared
        // directly.
        EXPECT_TRUE(WaitLocal("main.tsr", member, raw));
        std::ifstream onDisk(path, std::ios::binary);
        onDisk.seekg(damaged);
        EXPECT_EQ(onDisk.get(), m_MainBytes[size_t(damaged)]);

        // The log names a member by its archive's name, " # " and its own name.
        const std::string name =
            std::string(System_Tesral::GetArchivePtr(m_MainHandle, false)->m_name) + " # " +
            row.name;
        EXPECT_EQ(log.Lines(),
                  TesralTest::ChunkOneRepairLines(name, member + kRawChunk, md5, stored));
    }
}

TEST_F(StreamingArchive, DamagedChunkOfReadOnlyStorageIsNotRepaired)
{
    // The same archive as an ordinary file: its storage has no unit to fetch a chunk again.
    const RepairOnScope log(m_Folder.Folder("log"));
    const std::string path = m_Folder.File("ordinary.tsr", Text(m_MainBytes));
    // Byte 100 of raw chunk 1, which the expected log line calls MD5 block #1.
    const int64_t damaged = BlockOffset(m_Main, "stored.bin") + kRawChunk + 100;
    FlipByte(path, damaged);
    HSArchive archive = INVALID_ARCHIVE_HANDLE;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 1, 0, &archive));
    HSFile file = nullptr;
    ASSERT_TRUE(SFileOpenFile(archive, "stored.bin", 0, &file));
    std::vector<uint8_t> read(kStoredSize);
    uint32_t got = 0;
    // The failed MD5 makes the read fail instead of handing out the damaged bytes, as there is no
    // source for good ones.
    EXPECT_FALSE(SFileReadFile(file, read.data(), uint32_t(read.size()), &got));
    SFileCloseFile(file);
    SFileCloseArchive(archive);

    // The chunk's MD5 failed; nothing was marked or read again.
    const std::vector<std::string> lines = log.Lines();
    const std::string detected =
        "Detected corruption in " + path + " # stored.bin for MD5 block #1, amount = 4096";
    EXPECT_NE(std::find(lines.begin(), lines.end(), detected), lines.end());
    // Checks every line, so a repair step that claims to have worked anywhere in the log fails the
    // test.
    for (const std::string& line : lines)
        for (const char* success : {"Succeeded", "Successfully", ": success"})
            EXPECT_EQ(line.find(success), std::string::npos) << line;
    std::ifstream onDisk(path, std::ios::binary);
    onDisk.seekg(damaged);
    // The bad byte is still there: detecting the damage must not write to the file.
    EXPECT_NE(onDisk.get(), m_MainBytes[size_t(damaged)]);
}

} // namespace
