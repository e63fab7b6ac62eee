// Archives whose header fields or table claims exceed what their bytes can hold: a raw-chunk size
// of 2^31 or more, a new-format block table that claims far more blocks than the header counts,
// and classic tables whose claimed entries would take far more memory than the archive's size
// allows. They are refused at open (or their table is dropped for the classic
// one) without an assertion, with the file unchanged and the reason on the error stack; opening
// and checking each of them in a process of its own stays within max(64 MiB, 64 x its size) of
// resident memory.
#include <string>
#include <vector>

#include "Packages/Tesral/Codecs/SComp.h"
#include "Packages/Tesral/Format/Cipher.h"
#include "Packages/Tesral/Format/FormatConstants.h"
#include "Support/ArchiveTestBase.h"
#include "Support/ArchiveWrites.h"
#include "Support/ChildProcess.h"
#include "Support/MemberReads.h"

using namespace TesralTest;
using Kestrave::Tesral::SFILE_ERROR_NOT_ARCHIVE;
using System_SFile::ArchiveHeader;

namespace {

constexpr uint32_t kLoadTables = 0x800;
constexpr uint32_t kNewFormat = 0x400;
// New-format tables with every side array: CRC-32s, MD5s, file times, delta bits.
constexpr uint32_t kNewFormatAllArrays = 0x15C0;

// Stores the fixture's header (as changed) over the header in the bytes.
void StoreHeader(const TsrFixture& fixture, std::vector<uint8_t>* bytes)
{
    const std::vector<uint8_t> header = fixture.HeaderBytes();
    std::copy(header.begin(), header.end(), bytes->begin() + ptrdiff_t(fixture.headerOffset));
}

// zlib through the compression dispatcher, as the tables are stored compressed.
std::vector<uint8_t> Compress(const std::vector<uint8_t>& plain)
{
    std::vector<uint8_t> out(plain.size());
    uint32_t length = uint32_t(plain.size());
    bool needsChecksum = false;
    const System_SComp::MethodPair zlib[] = {{System_SComp::kTypeZlib, 0}};
    EXPECT_TRUE(System_SComp::Compress(out.data(), &length, &needsChecksum, plain.data(),
                                       uint32_t(plain.size()), 1, zlib));
    out.resize(length);
    return out;
}

// A version-3 archive whose stored BET (compressed, a few KiB) claims `claimed` blocks of 3 bits
// each where the header counts the fixture's few; the BET is put behind everything else.
std::vector<uint8_t> BetClaimingBlocks(uint32_t claimed, uint32_t* headerBlocks)
{
    TsrFixture fixture = SmallFixture(3);
    fixture.newFormatTables = true;
    for (int i = 0; i < 20; ++i)
        fixture.Add("More\\f" + std::to_string(i), CompressibleBytes(40 + i, 30 + i));
    std::vector<uint8_t> bytes = fixture.Build();
    System_SFile::BlockEntryTable bet;
    bet.m_numEntries = claimed;
    bet.m_layout.numBits = 3;
    bet.m_layout.fields[System_SFile::OFFSET] = {0, 1};
    bet.m_layout.fields[System_SFile::PHY_SIZE] = {1, 1};
    bet.m_layout.fields[System_SFile::LOG_SIZE] = {2, 1};
    bet.m_layout.fields[System_SFile::FLAGS] = {3, 0};
    bet.m_layout.fields[System_SFile::OLD_MD5_CHECK] = {3, 0};
    bet.m_hashCheckLayout.numBits = 1;
    bet.m_hashCheckLayout.fields[0] = {0, 1};
    bet.m_uniqueFlags = {System_SFile::TSR_FILE_EXISTS};
    bet.m_entries.Allocate(uint64_t(claimed) * 3, 0);
    bet.m_hashChecks.Allocate(claimed, 0);
    std::vector<uint8_t> data(System_SFile::GetBlockTableBytes(bet));
    EXPECT_TRUE(System_SFile::SaveBlockTableToBuffer(bet, data.data(), data.size()));
    const std::vector<uint8_t> stored = System_SFile::EncodeStoredTable(
        System_SFile::kBetSignature, data, true, Kestrave::Tesral::Format::kBlockTableKey);
    EXPECT_LT(stored.size(), data.size() / 100);
    fixture.header.betPos = bytes.size() - fixture.headerOffset;
    fixture.header.betSize = stored.size();
    bytes.insert(bytes.end(), stored.begin(), stored.end());
    StoreHeader(fixture, &bytes);
    *headerBlocks = fixture.header.blockTableCount;
    return bytes;
}

// A stored classic table of `*count` entries padded to `claimed` entries of the fill byte and
// stored compressed; unchanged when it holds that many already.
std::vector<uint8_t> PadTable(std::vector<uint8_t> stored, uint32_t* count, uint32_t claimed,
                              uint8_t fill, uint32_t key)
{
    if (claimed <= *count)
        return stored;
    Kestrave::Tesral::DecryptBlock(stored.data(), uint32_t(stored.size()), key);
    stored.resize(size_t(claimed) * 16, fill);
    std::vector<uint8_t> table = Compress(stored);
    Kestrave::Tesral::EncryptBlock(table.data(), uint32_t(table.size()), key);
    *count = claimed;
    return table;
}

// A version-1 archive whose classic tables are stored again behind everything else, the hash
// table padded to `hashCount` free entries and the block table to `blockCount` empty ones, each
// compressed when padded.
std::vector<uint8_t> ClassicTablesClaiming(uint32_t hashCount, uint32_t blockCount)
{
    using Kestrave::Tesral::Format::kBlockTableKey;
    using Kestrave::Tesral::Format::kHashTableKey;
    TsrFixture fixture = SmallFixture();
    std::vector<uint8_t> bytes = fixture.Build();
    ArchiveHeader& header = fixture.header;
    const std::vector<uint8_t> hash =
        PadTable(fixture.storedHash, &header.hashTableCount, hashCount, 0xFF, kHashTableKey);
    const std::vector<uint8_t> block =
        PadTable(fixture.storedBlock, &header.blockTableCount, blockCount, 0, kBlockTableKey);
    header.hashTablePos = bytes.size() - fixture.headerOffset;
    bytes.insert(bytes.end(), hash.begin(), hash.end());
    header.blockTablePos = bytes.size() - fixture.headerOffset;
    bytes.insert(bytes.end(), block.begin(), block.end());
    header.archiveSize32 = uint32_t(bytes.size() - fixture.headerOffset);
    StoreHeader(fixture, &bytes);
    return bytes;
}

class HostileClaims : public ArchiveTest
{
protected:
    // Opens the stored bytes with the flags and expects the open refused as no archive, with no
    // change to the file.
    void ExpectNotArchive(const std::string& path, uint32_t flags)
    {
        SCOPED_TRACE(flags);
        const std::vector<uint8_t> before = FileBytes(path);
        SFileSetLastError(0);
        EXPECT_EQ(Open(path, flags), INVALID_ARCHIVE_HANDLE);
        EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_NOT_ARCHIVE);
        EXPECT_NE(TestSupport::NewestErrorText().find("SFILE_ERROR_NOT_ARCHIVE"), std::string::npos)
            << TestSupport::NewestErrorText();
        EXPECT_EQ(FileBytes(path), before);
    }

    // Opens and checks the archive in a child process; its report line.
    struct ChildReport
    {
        bool opened = false;
        bool checked = false;
        uint32_t blocks = 0;
        uint64_t grownBytes = 0; // the peak from the open on, less what was resident before
    };
    // With a member name the child reads that member's first 4 KiB instead of the check; a
    // sanitizer's allocator then answers null for an allocation of 1 GiB or more.
    static ChildReport OpenInChild(const std::string& path, uint32_t flags,
                                   const std::string& member = "")
    {
        char hex[16];
        snprintf(hex, sizeof hex, "%x", flags);
        std::vector<std::string> arguments = {path, hex};
        TestSupport::ChildOptions options;
        if (!member.empty()) {
            arguments.push_back(member);
            const char* asan = getenv("ASAN_OPTIONS");
            options.environment["ASAN_OPTIONS"] =
                std::string(asan != nullptr ? asan : "") +
                ":allocator_may_return_null=1:max_allocation_size_mb=1024";
        }
        const TestSupport::ChildResult result =
            TestSupport::RunChild(TESRAL_CHECK_CHILD_PATH, arguments, options);
        EXPECT_TRUE(result.ExitedWith(0)) << result.err;
        ChildReport report;
        int opened = 0, checked = 0;
        long long beforeKib = 0, peakKib = 0;
        EXPECT_EQ(sscanf(result.out.c_str(),
                         "opened=%d checked=%d blocks=%u before_kib=%lld peak_kib=%lld", &opened,
                         &checked, &report.blocks, &beforeKib, &peakKib),
                  5)
            << result.out << result.err;
        report.opened = opened != 0;
        report.checked = checked != 0;
        EXPECT_GT(beforeKib, 0);
        EXPECT_GE(peakKib, beforeKib);
        report.grownBytes = uint64_t(std::max<long long>(peakKib - beforeKib, 0)) * 1024;
        return report;
    }
    static uint64_t MemoryBound(uint64_t archiveBytes)
    {
        return std::max<uint64_t>(uint64_t(64) << 20, 64 * archiveBytes);
    }
};

// Chunk positions and lengths are signed 32-bit values everywhere: a raw-chunk size from 2^31 on
// is no header, whether the tables are loaded at open, new-format tables are asked for or
// neither; the largest size below it reads its members as one chunk each, and so does 17.
TEST_F(HostileClaims, RawChunkSizeFrom2To31IsNoHeader)
{
    for (const uint32_t chunk : {0x80000000u, 0xC0000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(chunk);
        TsrFixture fixture = SmallFixture(3);
        fixture.rawChunkSize = 4096;
        std::vector<uint8_t> bytes = fixture.Build();
        fixture.header.rawChunkSize = chunk;
        fixture.Rewrite(&bytes);
        const std::string path = Store(bytes);
        for (const uint32_t flags : {0u, kLoadTables, kNewFormat, kNewFormat | kLoadTables,
                                     System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION})
            ExpectNotArchive(path, flags);
    }
    for (const uint32_t chunk : {17u, 0x7FFFFFFFu}) {
        SCOPED_TRACE(chunk);
        TsrFixture fixture = SmallFixture(3);
        fixture.rawChunkSize = chunk;
        const HSArchive handle = OpenBytes(fixture.Build(), kLoadTables);
        ASSERT_NE(handle, INVALID_ARCHIVE_HANDLE) << TestSupport::NewestErrorText();
        EXPECT_EQ(SFileGetRawChunkSize(handle), chunk);
        for (const FixtureMember& member : fixture.members)
            EXPECT_EQ(ReadText(handle, member.name.c_str()),
                      std::string(member.data.begin(), member.data.end()))
                << member.name;
        EXPECT_TRUE(SFileCheckArchive(handle));
    }
}

// A BET that claims millions of blocks where the header counts a few is dropped before its
// entries are allocated: the classic tables serve, and the header's count stays the archive's.
TEST_F(HostileClaims, BetClaimingMoreBlocksThanTheHeaderIsDropped)
{
    uint32_t headerBlocks = 0;
    const std::string path = Store(BetClaimingBlocks(4000000, &headerBlocks));
    for (const uint32_t flags : {kNewFormat, kNewFormatAllArrays, kNewFormat | kLoadTables}) {
        SCOPED_TRACE(flags);
        const HSArchive handle = Open(path, flags);
        ASSERT_NE(handle, INVALID_ARCHIVE_HANDLE) << TestSupport::NewestErrorText();
        testing::internal::CaptureStderr();
        EXPECT_TRUE(SFileCheckArchive(handle));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(SFileGetBlockCount(handle), headerBlocks);
        EXPECT_FALSE(StoredNewTablesTaken(ArchiveOf(handle)));
        const std::vector<uint8_t> three = CompressibleBytes(9000, 3);
        EXPECT_EQ(ReadText(handle, "three.dat"), std::string(three.begin(), three.end()));
        SFileCloseArchive(handle);
        Forget(handle);
    }
}

// Counts whose entries would take more memory than the archive's size allows are no header: a
// compressed hash table of millions of free entries, and a block count beyond what the storage
// could give every block (two bytes a block, the room of its extended offset bits).
TEST_F(HostileClaims, CountsBeyondTheArchivesBytesAreNoHeader)
{
    const std::string hash = Store(ClassicTablesClaiming(1 << 22, 0), "hash.tsr");
    const std::string block = Store(ClassicTablesClaiming(0, 1000000), "block.tsr");
    for (const uint32_t flags : {0u, kLoadTables, kNewFormat | kLoadTables,
                                 System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION}) {
        ExpectNotArchive(hash, flags);
        ExpectNotArchive(block, flags);
    }
    // Claims that the archive's size holds open and load.
    const HSArchive handle = Open(Store(ClassicTablesClaiming(1 << 16, 2000), "small.tsr"));
    ASSERT_NE(handle, INVALID_ARCHIVE_HANDLE) << TestSupport::NewestErrorText();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(System_SFile::InitializeTables(ArchiveOf(handle)));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(SFileGetBlockCount(handle), 2000u);
    EXPECT_EQ(ArchiveOf(handle)->m_hashTable.size(), size_t(1) << 16);
}

// A listfile that would inflate beyond what the archive's tables may take is not read: the
// archive has no complete name list, and its members are still found by name.
TEST_F(HostileClaims, ListfileInflatingBeyondTheBudgetIsNotRead)
{
    for (const bool beyond : {false, true}) {
        SCOPED_TRACE(beyond);
        TsrFixture fixture = SmallFixture();
        std::string text;
        for (const FixtureMember& member : fixture.members)
            text += member.name + "\r\n";
        text.append(beyond ? 17u << 20 : 8u << 20, '\n'); // empty lines
        fixture.listfileText = text;
        fixture.sectorShift = 7;
        const std::vector<uint8_t> bytes = fixture.Build();
        ASSERT_LT(bytes.size(), size_t(1) << 20);
        const HSArchive handle = OpenBytes(bytes);
        ASSERT_NE(handle, INVALID_ARCHIVE_HANDLE);
        testing::internal::CaptureStderr();
        EXPECT_EQ(SFileCheckArchive(handle), !beyond);
        testing::internal::GetCapturedStderr();
        const std::vector<uint8_t>& two = fixture.members[1].data;
        EXPECT_EQ(ReadText(handle, "Data\\two.bin"), std::string(two.begin(), two.end()));
    }
}

// Opening and checking each crafted archive, in a process of its own, stays within
// max(64 MiB, 64 x its size) of resident memory. What the process held before the open (a
// sanitizer's runtime holds much) is not counted.
TEST_F(HostileClaims, OpenAndCheckStayWithinTheMemoryBound)
{
    uint32_t headerBlocks = 0;
    struct Crafted
    {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t flags;
        bool opens;
    };
    const Crafted crafted[] = {
        {"bet-claims-4m.tsr", BetClaimingBlocks(4000000, &headerBlocks), kNewFormat, true},
        {"bet-claims-4m-arrays.tsr", BetClaimingBlocks(4000000, &headerBlocks), kNewFormatAllArrays,
         true},
        {"hash-table-claims-4m.tsr", ClassicTablesClaiming(1 << 22, 0), kLoadTables, false},
        {"block-table-claims-1m.tsr", ClassicTablesClaiming(0, 1000000), kLoadTables, false},
    };
    for (const Crafted& c : crafted) {
        SCOPED_TRACE(c.name);
        const ChildReport report = OpenInChild(Store(c.bytes, c.name), c.flags);
        EXPECT_EQ(report.opened, c.opens);
        if (c.opens) {
            EXPECT_TRUE(report.checked);
            EXPECT_EQ(report.blocks, headerBlocks);
        }
        EXPECT_LT(report.grownBytes, MemoryBound(c.bytes.size()))
            << "archive of " << c.bytes.size() << " bytes";
    }
}

// A member stored as one compressed unit of 4,182 bytes whose entry claims `claimed` bytes.
std::vector<uint8_t> UnitClaiming(int64_t claimed, TsrFixture* fixture)
{
    *fixture = SmallFixture();
    MemberLayout unit = {MemberLayout::Codec::Zlib};
    unit.singleUnit = true;
    fixture->Add("claims.bin", NoiseBytes(4182, 8), unit);
    std::vector<uint8_t> bytes = fixture->Build();
    for (size_t i = 0; i < fixture->blockNames.size(); ++i)
        if (fixture->blockNames[i] == "claims.bin") {
            EXPECT_EQ(int64_t(fixture->blocks[i].sizealloc), 4182);
            fixture->blocks[i].size = claimed;
        }
    fixture->Rewrite(&bytes);
    return bytes;
}

// A unit whose entry claims more than its stored bytes can inflate to (the tables' ratio bound)
// is damage: a read of it fails with the format error and allocates nothing for the claim, in
// this process and in a child whose allocator answers null for the claim; the archive's other
// members read on.
TEST_F(HostileClaims, UnitClaimingMoreThanItsStoredBytesCanInflateToIsDamage)
{
    for (const int64_t claimed : {int64_t(0x7FFFFFFF), int64_t(4182 * 1032 + 65)}) {
        SCOPED_TRACE(claimed);
        TsrFixture fixture;
        const std::vector<uint8_t> bytes = UnitClaiming(claimed, &fixture);
        const std::string path = Store(bytes, "claims.tsr");
        const HSArchive handle = Open(path);
        ASSERT_NE(handle, INVALID_ARCHIVE_HANDLE);
        HSFile file = nullptr;
        ASSERT_TRUE(SFileOpenFile(handle, "claims.bin", 0, &file));
        std::vector<uint8_t> buffer(4096);
        uint32_t read = 0;
        Kestrave::Debug::ErrorStackSetTop(nullptr);
        EXPECT_FALSE(SFileReadFile(file, buffer.data(), 4096, &read));
        std::vector<Kestrave::Debug::ErrorEntry*> format;
        Kestrave::Debug::CollectErrors(Kestrave::Debug::GetErrorStack(),
                                       Kestrave::Tesral::kErrorCategory,
                                       Kestrave::Tesral::SFILE_ERROR_FILE_INVALID, format);
        ASSERT_FALSE(format.empty()) << TestSupport::NewestErrorText();
        EXPECT_NE(std::string(format.back()->text).find("cannot inflate"), std::string::npos)
            << format.back()->text;
        SFileCloseFile(file);
        const std::vector<uint8_t>& two = fixture.members[1].data;
        EXPECT_EQ(ReadText(handle, "Data\\two.bin"), std::string(two.begin(), two.end()));
        SFileCloseArchive(handle);
        Forget(handle);

        const ChildReport report = OpenInChild(path, 0, "claims.bin");
        EXPECT_TRUE(report.opened);
        EXPECT_FALSE(report.checked);
        EXPECT_LT(report.grownBytes, MemoryBound(bytes.size()));
    }
    // The bound holds what the stored bytes do give: a unit that inflates 1,000 times reads.
    TsrFixture fixture = SmallFixture();
    MemberLayout unit = {MemberLayout::Codec::Zlib};
    unit.singleUnit = true;
    const std::vector<uint8_t> zeros(4 << 20, 0);
    fixture.Add("zeros.bin", zeros, unit);
    const HSArchive handle = OpenBytes(fixture.Build());
    ASSERT_NE(handle, INVALID_ARCHIVE_HANDLE);
    EXPECT_EQ(ReadMember(handle, "zeros.bin"), zeros);
}

} // namespace
