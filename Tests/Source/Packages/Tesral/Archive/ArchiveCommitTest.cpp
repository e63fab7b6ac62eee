// Archives written by the library and read back by it: creation options, member flags, sizes
// and data kinds, each row one archive created, filled, committed at close and reopened, then
// checked byte for byte, against the stored checksums and by the archive check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Packages/Tesral/Archive/ArchiveWrite.h"
#include "Packages/Tesral/Members/FileLookup.h"
#include "Packages/Tesral/Members/FileRead.h"
#include "Packages/Util/MD5.h"
#include "Support/ArchiveTestBase.h"
#include "Support/ArchiveWrites.h"
#include "Support/ChildProcess.h"
#include "Support/DeltaPatches.h"

using namespace TesralTest;
using Kestrave::Tesral::TSR_ADD_REPLACE;
using Kestrave::Tesral::TSR_COMPRESSED_SCOMP;
using Kestrave::Tesral::TSR_FILE_SINGLESECTOR;

namespace {

// The numeric value becomes part of a member's name in RoundTrip: noise of sector size plus one is
// "Dir/m4_3.bin". Reordering the values renames the members and moves the row that the replace
// case picks by index.
enum class Kind
{
    Random,
    Text,
    Zero,
    Incompressible
};

// One archive to build and the ways to read it back. The rows use designated initialisers, which
// must follow the order of declaration here, so moving a field breaks rows that name it. A field
// left out keeps the default below.
struct CommitRow
{
    // Becomes the test's name through the generator at the instantiation, so it must be unique and
    // made of letters, digits and underscores only.
    const char* label;
    // Create asks for the new format when this is 3 and for the classic one otherwise; RoundTrip
    // expects the reopened archive to report this same number.
    uint16_t version = 1;
    // Used only for the reopening after the commit, so that one written archive can be read
    // through its classic tables or through its HET and BET.
    uint32_t reopenFlags = 0;
    bool compressTables = false;
    // Also sets the member sizes in RoundTrip, which lie around one sector. It has no effect in a
    // row with noOptions, where 4096 is expected.
    uint32_t sectorSize = 4096;
    uint32_t userData = 0;
    // Passed to SFileSetCompressionTypes as a list, which may be empty. The delta rows never make
    // that call, so this field does nothing for them.
    std::vector<uint16_t> compression = {0x02};
    bool defaultCompression = false; // SFileSetCompressionTypes not called
    // Bit 1 asks for the CRC-32 and bit 4 for the MD5 of each member; 5 asks for both. RoundTrip
    // chooses its checks by these bits.
    uint32_t checksumFlags = 5;
    uint32_t memberFlags = TSR_COMPRESSED_SCOMP;
    bool replace = false;
    bool deleteMarker = false;
    // The options are still filled in but a null pointer is passed instead, so sector size,
    // version and raw chunk size of such a row must keep their defaults.
    bool noOptions = false; // SFileCreateArchive without options
    int32_t rawChunk = 0;   // chunk MD5s behind every member's stored data (version 3)
    // Delta rows: the base version in the lowest archive (with memberFlags), then one archive
    // per level holding the delta from the version below, each at a higher priority.
    int deltaLevels = 0;
    bool bsdiff = false;       // the top level's patch made by bsdiff (else by the test generator)
    int32_t baseRawChunk = -1; // the base archive's raw-chunk size (-1: rawChunk)
};

// The same kind, size and seed give the same bytes again, so a test can recompute what it expects
// instead of keeping it. The zero kind ignores the seed.
std::vector<uint8_t> Bytes(Kind kind, size_t size, uint32_t seed)
{
    switch (kind) {
    case Kind::Random: {
        std::vector<uint8_t> data = NoiseBytes(size, seed);
        // Clearing the high half of every third byte leaves data that still looks random but has
        // some redundancy for a compressor to find.
        for (size_t i = 0; i < size; i += 3)
            data[i] &= 0x0F; // random, though not uniformly so
        return data;
    }
    case Kind::Text:
        return CompressibleBytes(size, seed);
    case Kind::Zero:
        return std::vector<uint8_t>(size, 0);
    case Kind::Incompressible:
        return NoiseBytes(size, seed);
    }
    return {};
}

// Inflates every zlib unit of a member stored in sectors (or as one unit) with plain zlib and
// compares it with the member's bytes; the number of units inflated.
int InflateZlibUnits(const std::vector<uint8_t>& storage, uint64_t start, uint64_t stored,
                     uint32_t flags, uint32_t sector, const std::vector<uint8_t>& data)
{
    // An empty member has no units, and a span past the storage must not be read. Both count as
    // nothing inflated rather than as a failure here; RoundTrip asks for a positive total at the
    // end.
    if (data.empty() || start + stored > storage.size())
        return 0;
    const uint8_t* member = storage.data() + start;
    std::vector<std::pair<uint32_t, uint32_t>> units; // stored start and end
    uint32_t unitSize = sector;
    if (flags & TSR_FILE_SINGLESECTOR) {
        // A member kept as one unit has no offset table in front: the whole stored span is the
        // unit, and its logical size is that of the member.
        units.emplace_back(0, uint32_t(stored));
        unitSize = uint32_t(data.size());
    } else {
        // Rounds up: 40967 bytes in sectors of 4096 make 11 units, the last of 7 bytes. The member
        // is known not to be empty here, so the subtraction cannot wrap.
        const size_t count = (data.size() - 1) / sector + 1;
        // The member starts with a table of 32-bit offsets counted from its own start. Entry i + 1
        // ends unit i, so count units need count + 1 entries. The copy through memcpy avoids a
        // misaligned read.
        const auto word = [&](size_t i) {
            uint32_t value;
            memcpy(&value, member + 4 * i, 4);
            return value;
        };
        for (size_t i = 0; i < count; ++i)
            units.emplace_back(word(i), word(i + 1));
    }
    int inflated = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        const size_t from = i * unitSize;
        // The last sector is usually short, and its stored length has to be compared with that
        // short size, not with a full sector, to tell whether it was compressed.
        const size_t logical = std::min<size_t>(unitSize, data.size() - from);
        const uint32_t length = units[i].second - units[i].first;
        if (length >= logical)
            continue; // stored raw
        const uint8_t* unit = member + units[i].first;
        // The first byte of a compressed unit names its method, and the zlib stream starts behind
        // it; hence unit + 1 and length - 1 in the call below.
        EXPECT_EQ(unit[0], 0x02) << i;
        std::vector<uint8_t> out(logical);
        uLongf outLength = uLongf(out.size());
        EXPECT_EQ(uncompress(out.data(), &outLength, unit + 1, length - 1), Z_OK) << i;
        EXPECT_EQ(outLength, logical) << i;
        EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + int64_t(from))) << i;
        ++inflated;
    }
    // Units stored raw are left out of the count, so the caller can tell a member that was really
    // compressed from one that merely passed through.
    return inflated;
}

// Serves the table of rows and the single tests alike. Only RoundTrip may call GetParam, since the
// TEST_F tests run without a row.
class ArchiveCommit : public ArchiveTest, public testing::WithParamInterface<CommitRow>
{
protected:
    // A rawChunk of -1 takes the row's value, while 0 is a real choice and means no chunk MD5s.
    // The delta test uses this to give the base archive or the copy another size than the row's.
    HSArchive Create(const std::string& path, const CommitRow& row, int32_t rawChunk = -1)
    {
        System_SFile::SFileArchiveOptions options;
        // Fills in the defaults first; the assignments below would be lost if this came after
        // them.
        SFileInitArchiveOptions(&options);
        options.sectorsize = row.sectorSize;
        options.newFormat = row.version == 3;
        options.compressTables = row.compressTables;
        options.rawChunkSize = rawChunk >= 0 ? rawChunk : row.rawChunk;
        // If the creation fails the caller gets this value, and each caller asserts on it before
        // going on.
        HSArchive handle = INVALID_ARCHIVE_HANDLE;
        EXPECT_TRUE(SFileCreateArchive(path.c_str(), 0, row.userData, &handle,
                                       row.noOptions ? nullptr : &options));
        return handle;
    }
    static bool Add(HSArchive handle, const std::string& name, const std::vector<uint8_t>& data,
                    uint32_t flags)
    {
        return AddMember(handle, name, data, flags);
    }
    void DeltaRoundTrip(const CommitRow& row);
};

// In RoundTrip this flag also decides whether the classic tables of a version 3 archive are
// destroyed before the reopening. With version 1 there are no other tables, so they are left
// alone.
constexpr uint32_t kNewTables = 0x400;
// The per-block CRC-32, MD5 and file-time arrays kept beside a BET.
constexpr uint32_t kBetSideArrays = System_SFile::SFILE_ARCHIVE_CRC_ARRAY |
                                    System_SFile::SFILE_ARCHIVE_MD5_ARRAY |
                                    System_SFile::SFILE_ARCHIVE_TIME_ARRAY;

// Overwrites the archive's classic hash and block tables, so that only its HET and BET can find
// its members.
void ScrambleClassicTables(const std::string& path, const System_SFile::ArchiveHeader& header,
                           int64_t headerOffset)
{
    // Works on a copy of the whole file and writes it back, so no archive handle should have the
    // file open meanwhile.
    std::vector<uint8_t> bytes = FileBytes(path);
    // Table positions in the header count from the header itself, not from the file's start, which
    // is why headerOffset is added to each. With user data in front the two differ.
    for (const auto& [position, size] : {std::pair{header.hashTablePos, header.hashTableSize},
                                         std::pair{header.blockTablePos, header.blockTableSize}})
        for (uint64_t i = 0; i < size; ++i)
            bytes[size_t(uint64_t(headerOffset) + position + i)] = uint8_t(i * 37 + 11);
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
}

// Versions of one file over archives of rising priority, the lowest plain, the others deltas;
// each archive is committed, reopened and read as its own version.
void ArchiveCommit::DeltaRoundTrip(const CommitRow& row)
{
    const char* name = "Dir\\versioned.bin";
    // Version 0 is the plain base. Each later version is made from the one before, so a delta is
    // only right on top of its direct predecessor.
    std::vector<std::vector<uint8_t>> versions(1, Bytes(Kind::Random, 20000, 1));
    for (int level = 1; level <= row.deltaLevels; ++level) {
        std::vector<uint8_t> next = versions.back();
        // Level 1 puts 300 bytes in at offset 50, drops 100 at the end and flips a bit in the
        // middle: 20000 bytes become 20200. Level 2 inserts 600 at offset 100 and gives 20700. A
        // patch thus has to cope with moved data, a changed length and a changed byte.
        next.insert(next.begin() + 50 * level, size_t(300 * level), uint8_t(level));
        next.resize(next.size() - 100);
        next[next.size() / 2] ^= 0x80;
        versions.push_back(next);
    }
    std::vector<std::string> paths;
    for (int level = 0; level <= row.deltaLevels; ++level) {
        paths.push_back(m_folder.Path("level" + std::to_string(level) + ".tsr"));
        // Only the lowest archive may have its own chunk size; -1 for the levels above leaves them
        // with the row's.
        HSArchive handle = Create(paths.back(), row, level == 0 ? row.baseRawChunk : -1);
        ASSERT_NE(handle, INVALID_ARCHIVE_HANDLE);
        ASSERT_TRUE(SFileSetChecksumFlags(handle, row.checksumFlags));
        if (level == 0) {
            ASSERT_TRUE(Add(handle, name, versions[0], row.memberFlags));
        } else {
            const auto& from = versions[size_t(level - 1)];
            const auto& to = versions[size_t(level)];
            const bool top = level == row.deltaLevels;
            // With bsdiff set only the top level uses it, so a chain of two deltas mixes both
            // kinds of patch.
            const std::vector<uint8_t> patch =
                row.bsdiff && top ? BsdiffPatch(from, to) : GeneratedPatch(from, to);
            ASSERT_FALSE(patch.empty());
            ASSERT_TRUE(Add(handle, name, patch, System_Tesral::TSR_FILE_DELTA));
        }
        // A plain member behind the delta: the delta's room ends where it begins.
        ASSERT_TRUE(Add(handle, "after.bin", Bytes(Kind::Text, 5000, uint32_t(level)), 0));
        ASSERT_TRUE(SFileCloseArchive(handle));
    }
    std::vector<HSArchive> opened;
    for (size_t level = 0; level < paths.size(); ++level) {
        HSArchive handle = INVALID_ARCHIVE_HANDLE;
        // Priorities rise with the level, and all the archives stay open together, because a delta
        // is resolved against the version in the archives below it.
        ASSERT_TRUE(
            SFileOpenArchive(paths[level].c_str(), uint32_t(level + 1), row.reopenFlags, &handle));
        m_opened.push_back(handle);
        opened.push_back(handle);
    }
    for (size_t level = 0; level < paths.size(); ++level) {
        SCOPED_TRACE(level);
        // Must follow the same rule as Create above, or the test would look for chunk MD5s where
        // none were written.
        const int32_t rawChunk =
            level == 0 && row.baseRawChunk >= 0 ? row.baseRawChunk : row.rawChunk;
        if (rawChunk > 0) {
            // Before its first read a delta member's span begins at its record: the record and
            // the patch are covered by the chunk MD5s behind them.
            HSFile file = nullptr;
            ASSERT_TRUE(SFileOpenFile(opened[level], name, 0, &file));
            int64_t headerOffset = 0;
            ASSERT_TRUE(SFileGetHeaderOffset(opened[level], &headerOffset));
            const uint64_t start = uint64_t(headerOffset + SFileGetFileOffset(file));
            const uint64_t stored = uint64_t(SFileGetFileCompressedSize64(file));
            SFileCloseFile(file);
            const std::vector<uint8_t> storage = FileBytes(paths[level]);
            // One 16-byte MD5 for each chunk begun: 5000 stored bytes in chunks of 4096 give two
            // chunks and 32 bytes of sums.
            const uint64_t md5Bytes = (stored + uint64_t(rawChunk) - 1) / uint64_t(rawChunk) * 16;
            // Checked before the ranges below are formed, since an iterator past the end of
            // storage may not even be computed.
            ASSERT_LE(start + stored + md5Bytes, storage.size());
            const auto at = [&](uint64_t position) { return storage.begin() + int64_t(position); };
            EXPECT_EQ(
                std::vector<uint8_t>(at(start + stored), at(start + stored + md5Bytes)),
                ChunkMD5s(std::vector<uint8_t>(at(start), at(start + stored)), uint32_t(rawChunk)));
        }
        EXPECT_TRUE(SFileCheckArchive(opened[level]));
        // The delta bit went through "(attributes)".
        EXPECT_EQ(SFileHasDeltaBits(opened[level]), level > 0);
        EXPECT_EQ(ReadMember(opened[level], "after.bin"), Bytes(Kind::Text, 5000, uint32_t(level)));
        HSFile file = nullptr;
        // Asking through one archive's handle gives that archive's version, even though archives
        // with higher priority hold the same name.
        EXPECT_EQ(ReadMember(opened[level], name, &file), versions[level]);
        ASSERT_NE(file, nullptr);
        uint8_t md5[16] = {};
        const auto expected =
            Kestrave::Util::MD5::Digest(versions[level].data(), int32_t(versions[level].size()));
        // The MD5 reported for a delta member is that of the finished version, not that of the
        // patch stored in the archive.
        EXPECT_TRUE(SFileGetFileMD5(file, md5));
        EXPECT_EQ(0, memcmp(md5, expected.bytes, 16));
        SFileCloseFile(file);
    }
    // With no archive given, the search goes over the open ones by priority, so the top version is
    // found.
    EXPECT_EQ(ReadMember(INVALID_ARCHIVE_HANDLE, name), versions.back());

    // The top delta's stored bytes copied as they are into an archive with the other chunk-MD5
    // size (none, or 4096): above the others it reads as the top version. The source is read in
    // part first, which moves its handle onto the patch behind the record.
    HSFile top = nullptr;
    // Reading 100 bytes and keeping the handle open is deliberate: the copy below must still take
    // the record and the whole patch, from their start.
    ASSERT_TRUE(SFileOpenFile(opened.back(), name, 0, &top));
    std::vector<uint8_t> head(100);
    uint32_t got = 0;
    ASSERT_TRUE(SFileReadFile(top, head.data(), uint32_t(head.size()), &got));
    EXPECT_TRUE(std::equal(head.begin(), head.end(), versions.back().begin()));
    const std::string copyPath = m_folder.Path("copy.tsr");
    // Switches the chunk MD5s on if the row has none and off if it has them, so sums copied along
    // unchanged, or left out, would show in the archive check.
    HSArchive copy = Create(copyPath, row, row.rawChunk > 0 ? 0 : 4096);
    ASSERT_NE(copy, INVALID_ARCHIVE_HANDLE);
    EXPECT_TRUE(System_Tesral::CopyFileFast(top, copy, name, 0));
    SFileCloseFile(top);
    ASSERT_TRUE(SFileCloseArchive(copy));
    // One priority above the highest level, so the copied delta finds the version below it that
    // its patch was made from.
    ASSERT_TRUE(
        SFileOpenArchive(copyPath.c_str(), uint32_t(paths.size() + 1), row.reopenFlags, &copy));
    m_opened.push_back(copy);
    EXPECT_TRUE(SFileCheckArchive(copy));
    EXPECT_EQ(ReadMember(copy, name), versions.back());
}

TEST_P(ArchiveCommit, RoundTrip)
{
    const CommitRow& row = GetParam();
    if (row.deltaLevels > 0) {
        DeltaRoundTrip(row);
        return;
    }
    const std::string path = m_folder.Path("w.tsr");
    HSArchive handle = Create(path, row);
    ASSERT_NE(handle, INVALID_ARCHIVE_HANDLE);
    // An empty list is passed on as well, with a count of 0; that differs from not calling at all.
    if (!row.defaultCompression)
        SFileSetCompressionTypes(handle, uint32_t(row.compression.size()), row.compression.data());
    ASSERT_TRUE(SFileSetChecksumFlags(handle, row.checksumFlags));

    const uint32_t s = row.noOptions ? 4096 : row.sectorSize;
    // With sectors of 4096 these are 0, 1, 4095, 4096, 4097 and 40967 bytes: the empty member, the
    // edges of one sector, and ten full sectors with a short last one.
    const std::vector<size_t> sizes = {0, 1, s - 1, s, s + 1, 10 * size_t(s) + 7};
    const Kind kinds[] = {Kind::Random, Kind::Text, Kind::Zero, Kind::Incompressible};
    std::vector<std::pair<std::string, std::vector<uint8_t>>> expected;
    uint32_t seed = 1;
    for (size_t i = 0; i < sizes.size(); ++i)
        for (Kind kind : kinds) {
            const std::string name =
                "Dir/m" + std::to_string(i) + "_" + std::to_string(int(kind)) + ".bin";
            // The seed moves on with each member, so two members of random data do not hold the
            // same bytes and a mixed-up block would show.
            expected.emplace_back(name, Bytes(kind, sizes[i], seed++));
            ASSERT_TRUE(Add(handle, name, expected.back().second, row.memberFlags)) << name;
        }
    if (row.replace) {
        // Without REPLACE a second member of the name changes nothing; with it, it replaces.
        EXPECT_FALSE(Add(handle, expected[5].first, {1, 2, 3}, row.memberFlags));
        // Index 5 is the second size with the second kind, a text member of one byte called
        // "Dir/m1_1.bin". Its replacement takes more than one sector, so old and new content
        // cannot be confused.
        expected[5].second = Bytes(Kind::Text, s + 3, 99);
        ASSERT_TRUE(
            Add(handle, expected[5].first, expected[5].second, row.memberFlags | TSR_ADD_REPLACE));
    }
    // The marker is kept out of expected, since there is nothing to read back; its name and its
    // absence are checked further down.
    if (row.deleteMarker) {
        ASSERT_TRUE(SFileCreateDeleteMarker(handle, "Hidden\\gone.txt"));
    }
    // The tables, the listfile and the attributes are written by this close, so its result has to
    // be checked: the archive is not complete before it.
    ASSERT_TRUE(SFileCloseArchive(handle));

    {
        const HSArchive first = Open(path);
        ASSERT_NE(first, INVALID_ARCHIVE_HANDLE);
        // A copy of the header, because the archive it belongs to is closed before the values are
        // used.
        const System_SFile::ArchiveHeader header = ArchiveOf(first)->m_header;
        int64_t offset = 0;
        ASSERT_TRUE(SFileGetHeaderOffset(first, &offset));
        SFileCloseArchive(first);
        // Version 3 carries a HET and BET before its classic tables; version 1 none.
        EXPECT_EQ(header.hetPos != 0 && header.betPos != 0, row.version == 3);
        if (row.version == 3 && (row.reopenFlags & kNewTables)) {
            EXPECT_LT(header.betPos, header.hashTablePos);
            // Done only after the first handle is closed and before the second one is opened, so
            // the second reads the damaged tables from disk. If a member is still found, it was
            // found through the HET and BET.
            ScrambleClassicTables(path, header, offset);
        }
    }
    const HSArchive reopened = Open(path, row.reopenFlags);
    ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE) << LastFailure().second;
    EXPECT_EQ(SFileGetFormatVersion(reopened), row.version);
    EXPECT_EQ(SFileGetSectorSize(reopened), s);
    EXPECT_EQ(SFileGetRawChunkSize(reopened), uint32_t(row.rawChunk));
    EXPECT_TRUE(SFileCheckArchive(reopened));
    std::set<std::string> names;
    // Read after any scrambling, so the raw units inflated below come from the same file the
    // reopened handle reads.
    const std::vector<uint8_t> storage = FileBytes(path);
    int64_t headerOffset = 0;
    ASSERT_TRUE(SFileGetHeaderOffset(reopened, &headerOffset));
    int inflated = 0;
    for (const auto& [name, data] : expected) {
        std::string stored = name;
        // Members are added and looked up with forward slashes, but the listfile holds them with
        // backslashes, so the comparison set needs that form.
        std::replace(stored.begin(), stored.end(), '/', '\\');
        names.insert(stored);
        HSFile file = nullptr;
        EXPECT_EQ(ReadMember(reopened, name, &file), data) << name;
        if (file == nullptr) {
            SFileCloseFile(file);
            continue;
        }
        // The inner call with a null buffer returns zlib's starting value, which is also the CRC
        // expected for an empty member.
        const uint32_t crc = uint32_t(crc32(crc32(0, nullptr, 0), data.data(), uInt(data.size())));
        const Kestrave::Util::MD5Digest md5 =
            Kestrave::Util::MD5::Digest(data.data(), int32_t(data.size()));
        // Only rows that ask for zlib and nothing else have units plain zlib can inflate; other
        // methods or a list of several would fail on the method byte.
        if (row.compression == std::vector<uint16_t>{0x02} && !row.defaultCompression &&
            (row.memberFlags & TSR_COMPRESSED_SCOMP))
            inflated += InflateZlibUnits(storage, uint64_t(headerOffset + SFileGetFileOffset(file)),
                                         uint64_t(SFileGetFileCompressedSize64(file)),
                                         SFileGetFileFlags(file), s, data);
        uint8_t storedMD5[16] = {};
        // Called in every row, even without MD5s, because the call's refusal is itself what the
        // branch below expects when none is stored.
        const bool hasMD5 = SFileGetFileMD5(file, storedMD5);
        if (row.checksumFlags & 1) {
            EXPECT_EQ(SFileGetFileCRC(file), crc) << name;
        }
        // The sums are taken from the bytes written: an empty member records none.
        if ((row.checksumFlags & 4) && !data.empty()) {
            EXPECT_TRUE(hasMD5) << name;
            EXPECT_EQ(0, memcmp(storedMD5, md5.bytes, 16)) << name;
        } else {
            EXPECT_FALSE(hasMD5) << name;
        }
        SFileCloseFile(file);
    }
    if (row.compression == std::vector<uint16_t>{0x02} && !row.defaultCompression &&
        (row.memberFlags & TSR_COMPRESSED_SCOMP)) {
        // Keeps the check from passing on nothing: if every unit had been stored raw, the helper
        // would have skipped them all without a complaint.
        EXPECT_GT(inflated, 0);
    }
    if (row.deleteMarker) {
        // A marker counts as a name in the listfile although the archive then denies having the
        // file.
        names.insert("Hidden\\gone.txt");
        EXPECT_EQ(SFileHasFile(reopened, "Hidden\\gone.txt", 0u), 0);
    }
    // The listfile names exactly the members added.
    std::vector<uint8_t> listfile = ReadMember(reopened, "(listfile)");
    std::set<std::string> listed;
    std::string text(listfile.begin(), listfile.end());
    // Cuts at each line end, so text after the last "\\r\\n" would not be taken up and its name
    // would be missed in the comparison.
    for (size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos;
         start = end + 2)
        listed.insert(text.substr(start, end - start));
    EXPECT_EQ(listed, names);
}

// A row names only what differs from the defaults: version 1, sectors of 4096, zlib and both sums.
// "SparseZlib" joins in one mask the two values that "TwoMethods" passes as separate entries. Rows
// with deltaLevels go to DeltaRoundTrip, which ignores the compression, replace and deleteMarker
// fields.
const CommitRow kRows[] = {
    {.label = "V1Defaults"},
    {.label = "V1NoOptions", .noOptions = true},
    {.label = "V3", .version = 3},
    {.label = "V3ReopenedNewTables", .version = 3, .reopenFlags = kNewTables | kBetSideArrays},
    {.label = "V3CompressedNewTables",
     .version = 3,
     .reopenFlags = kNewTables | kBetSideArrays,
     .compressTables = true},
    {.label = "V1ReopenedNewTables", .reopenFlags = kNewTables},
    {.label = "CompressedTables", .compressTables = true, .sectorSize = 512},
    {.label = "Sector16K", .sectorSize = 0x4000, .userData = 1},
    {.label = "Sector64K", .sectorSize = 0x10000, .userData = 500},
    {.label = "UserData501", .version = 3, .userData = 501},
    {.label = "Sparse", .compression = {0x20}, .checksumFlags = 1},
    {.label = "SparseZlib", .compression = {0x22}, .checksumFlags = 4},
    {.label = "TwoMethods", .compression = {0x20, 0x02}},
    {.label = "NoList", .compression = {}, .defaultCompression = false},
    {.label = "SingleUnit", .memberFlags = TSR_COMPRESSED_SCOMP | TSR_FILE_SINGLESECTOR},
    {.label = "Plain", .memberFlags = 0},
    {.label = "Replace", .replace = true},
    {.label = "DeleteMarker", .memberFlags = 0, .deleteMarker = true},
    {.label = "RawChunk4096", .version = 3, .rawChunk = 4096},
    {.label = "RawChunk4096SingleUnit",
     .version = 3,
     .memberFlags = TSR_COMPRESSED_SCOMP | TSR_FILE_SINGLESECTOR,
     .rawChunk = 4096},
    {.label = "RawChunk4096Plain", .version = 3, .memberFlags = 0, .rawChunk = 4096},
    {.label = "RawChunk65536", .version = 3, .sectorSize = 0x4000, .rawChunk = 65536},
    {.label = "RawChunk65536SingleUnit",
     .version = 3,
     .memberFlags = TSR_COMPRESSED_SCOMP | TSR_FILE_SINGLESECTOR,
     .rawChunk = 65536},
    {.label = "RawChunk65536Plain",
     .version = 3,
     .userData = 700,
     .memberFlags = 0,
     .replace = true,
     .deleteMarker = true,
     .rawChunk = 65536},
    {.label = "DeltaOverLowerArchive", .memberFlags = 0, .deltaLevels = 1},
    {.label = "DeltaChainOverThreeArchives", .version = 3, .deltaLevels = 2},
    {.label = "BsdiffDelta", .sectorSize = 512, .deltaLevels = 1, .bsdiff = true},
    {.label = "RawChunk4096DeltaOverPlainBase",
     .version = 3,
     .memberFlags = 0,
     .rawChunk = 4096,
     .deltaLevels = 1,
     .baseRawChunk = 0},
    {.label = "RawChunk4096DeltaOverChunkedBase", .version = 3, .rawChunk = 4096, .deltaLevels = 1},
    {.label = "RawChunk4096DeltaChainOverThreeArchives",
     .version = 3,
     .sectorSize = 512,
     .rawChunk = 4096,
     .deltaLevels = 2,
     .bsdiff = true,
     .baseRawChunk = 0},
};

INSTANTIATE_TEST_SUITE_P(Rows, ArchiveCommit, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<CommitRow>& info) {
                             // The label alone names the test, so that a failing row can be picked
                             // out by a filter without counting its index.
                             return std::string(info.param.label);
                         });

TEST_F(ArchiveCommit, CreateFailsOverAnExistingFile)
{
    const std::string path = Store({1, 2, 3}, "taken.tsr");
    HSArchive handle = INVALID_ARCHIVE_HANDLE;
    EXPECT_FALSE(SFileCreateArchive(path.c_str(), 0, 0, &handle, nullptr));
    EXPECT_EQ(SFileGetLastError(), Kestrave::Tesral::SFILE_ERROR_INVALID_PARAMETERS);
    // A refusal alone is not enough: the file that was in the way must keep its three bytes.
    EXPECT_EQ(FileBytes(path), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(ArchiveCommit, NamesWithLineBreaksOrTooLongAreRefused)
{
    const std::string path = m_folder.Path("names.tsr");
    HSArchive handle = INVALID_ARCHIVE_HANDLE;
    ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &handle, nullptr));
    // The limit is 1022 characters: this name is accepted and one of 1023 is refused. The refused
    // names come first, so adding this one also shows that a refusal leaves the archive usable.
    const std::string longest(1022, 'n');
    for (const std::string& name :
         {std::string("a\rb"), std::string("a\nb"), std::string(1023, 'n')})
        EXPECT_FALSE(Add(handle, name, {1}, 0)) << name.size();
    EXPECT_TRUE(Add(handle, longest, {7}, 0));
    ASSERT_TRUE(SFileCloseArchive(handle));
    const HSArchive reopened = Open(path);
    ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE);
    EXPECT_EQ(ReadMember(reopened, longest), std::vector<uint8_t>{7});
    // A cut name would have named another member.
    EXPECT_EQ(SFileHasFile(reopened, std::string(1022, 'n').append("n").c_str(), 0u), 0);
}

TEST_F(ArchiveCommit, OpenedArchiveIsChangedAndCommittedAgain)
{
    const std::string path = m_folder.Path("again.tsr");
    HSArchive handle = INVALID_ARCHIVE_HANDLE;
    ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &handle, nullptr));
    const std::vector<uint8_t> a = CompressibleBytes(9000, 1), b = NoiseBytes(3000, 2);
    ASSERT_TRUE(Add(handle, "a.txt", a, TSR_COMPRESSED_SCOMP));
    ASSERT_TRUE(Add(handle, "b.bin", b, 0));
    ASSERT_TRUE(SFileCloseArchive(handle));

    HSArchive writable = INVALID_ARCHIVE_HANDLE;
    ASSERT_TRUE(
        SFileOpenArchive(path.c_str(), 0, System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION, &writable));
    // Larger than the removed "a.txt" and added before the removal, so the commit has to deal with
    // new data and a freed entry at once.
    const std::vector<uint8_t> c = CompressibleBytes(20000, 3);
    ASSERT_TRUE(Add(writable, "c.txt", c, TSR_COMPRESSED_SCOMP));
    EXPECT_EQ(SFileRemoveFile(writable, "a.txt", 0), 1);
    // Removing an absent name returns a count of 0 and sets the error, but does not spoil the
    // change in progress: the close below still commits.
    EXPECT_EQ(SFileRemoveFile(writable, "missing.txt", 0), 0);
    EXPECT_EQ(SFileGetLastError(), Kestrave::Tesral::SFILE_ERROR_FILE_NOT_FOUND);
    // While it is changed the storage holds no valid header.
    EXPECT_EQ(Open(path), INVALID_ARCHIVE_HANDLE);
    ASSERT_TRUE(SFileCloseArchive(writable));

    const HSArchive reopened = Open(path);
    ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE);
    EXPECT_TRUE(SFileCheckArchive(reopened));
    EXPECT_EQ(SFileHasFile(reopened, "a.txt", 0u), 0);
    EXPECT_EQ(ReadMember(reopened, "b.bin"), b);
    EXPECT_EQ(ReadMember(reopened, "c.txt"), c);
    const std::vector<uint8_t> listfile = ReadMember(reopened, "(listfile)");
    // The exact text is compared, so a leftover line for the removed member, or a special file
    // listed among the names, would fail here.
    EXPECT_EQ(std::string(listfile.begin(), listfile.end()), "b.bin\r\nc.txt\r\n");
}

TEST_F(ArchiveCommit, ArchiveWithIncompleteListfileIsNotTouched)
{
    TsrFixture fixture = SmallFixture();
    // Names just one of the fixture's members. A commit writes a new listfile, and the names of
    // the other members could not be put in it.
    fixture.listfileText = "Data\\one.txt\r\n";
    const std::vector<uint8_t> bytes = fixture.Build();
    const std::string path = Store(bytes);
    HSArchive handle = INVALID_ARCHIVE_HANDLE;
    ASSERT_TRUE(
        SFileOpenArchive(path.c_str(), 0, System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION, &handle));
    HSFile file = nullptr;
    EXPECT_FALSE(SFileCreateFile(handle, "new.txt", 1, 0, &file));
    EXPECT_EQ(SFileRemoveFile(handle, "Data\\one.txt", 0), 0);
    ASSERT_TRUE(SFileCloseArchive(handle));
    // Both changes were refused before anything was written. If either had begun, the header in
    // the file would already have been invalidated and the bytes would differ.
    EXPECT_EQ(FileBytes(path), bytes);
}

// Archives whose commit would append far past their storage: one cut short by another writer
// after it was opened, one with a delete marker whose block lies far past the archive's end (the
// archive check passes over markers). Neither is changed, nor its storage grown.
TEST_F(ArchiveCommit, ArchiveReachingPastItsStorageIsNotTouched)
{
    for (const bool cut : {true, false}) {
        TsrFixture fixture = SmallFixture(3);
        fixture.Add("Gone\\marker.txt", {});
        // The marker has to be the last member added, since both this line and the change of its
        // block below reach it through back().
        fixture.members.back().extraFlags = System_SFile::TSR_FILE_DELETE_MARKER;
        std::vector<uint8_t> bytes = fixture.Build();
        if (!cut) {
            // Far larger than the small file. Rewrite brings the changed block table into the
            // bytes, which are then both stored and kept for the final comparison.
            fixture.blocks.back().offset = 1200000000;
            fixture.Rewrite(&bytes);
        }
        const std::string path = Store(bytes, cut ? "cut.tsr" : "marker.tsr");
        HSArchive handle = INVALID_ARCHIVE_HANDLE;
        // Tables loaded at the open, so that only the storage's size is wrong afterwards; shared
        // for writing, so that the storage's size is asked of the file each time.
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0,
                                     System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION |
                                         System_SFile::SFILE_ARCHIVE_SHARE_WRITE |
                                         System_SFile::SFILE_ARCHIVE_LOAD_TABLES,
                                     &handle))
            << cut;
        if (cut) {
            // The expected bytes are shortened together with the file, so the last check proves
            // that the file stayed cut and did not grow again.
            bytes.resize(bytes.size() / 2);
            ASSERT_EQ(truncate(path.c_str(), off_t(bytes.size())), 0);
        }

        HSFile file = nullptr;
        // Catches the messages of both calls, since either refusal may be the one that prints the
        // reason.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(SFileCreateFile(handle, "new.txt", 1, 0, &file)) << cut;
        EXPECT_EQ(SFileRemoveFile(handle, "three.dat", 0), 0) << cut;
        const std::string errors = testing::internal::GetCapturedStderr();
        // The two cases are refused for different reasons, and the text tells them apart: the cut
        // file is shorter than the archive claims, while the marker's archive fits but cannot take
        // a change.
        EXPECT_NE(errors.find(cut ? "claims to end past its storage" : "cannot be changed"),
                  std::string::npos)
            << errors;
        ASSERT_TRUE(SFileCloseArchive(handle));
        EXPECT_EQ(FileBytes(path), bytes) << cut;
    }
}

// An archive opened while its storage was cut short, which a restore elsewhere then made whole
// again: its storage handle keeps the size it had at the open, and the change is refused as that
// of an archive changed since it was opened, not as one that claims to end past its storage.
TEST_F(ArchiveCommit, ArchiveWhoseStorageGrewBackAfterItWasOpenedIsRefusedAsChanged)
{
    const std::vector<uint8_t> bytes = SmallFixture().Build();
    const std::string path = Store(bytes, "regrown.tsr");
    // The cut comes before the open here, unlike in the test above: 16 bytes are missing at the
    // open and are back again before the change is tried.
    ASSERT_EQ(truncate(path.c_str(), off_t(bytes.size() - 16)), 0);
    const HSArchive handle = Open(path, System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION);
    ASSERT_NE(handle, INVALID_ARCHIVE_HANDLE) << TestSupport::NewestErrorText();
    WriteBytes(path, bytes);

    HSFile file = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(SFileCreateFile(handle, "new.txt", 1, 0, &file));
    const std::string errors = testing::internal::GetCapturedStderr();
    // The storage as it now stands is whole, so this message would be false; the real reason is
    // looked for on the error stack below.
    EXPECT_EQ(errors.find("claims to end past its storage"), std::string::npos) << errors;
    EXPECT_NE(TestSupport::NewestErrorText().find("changed by another writer since it was opened"),
              std::string::npos)
        << TestSupport::NewestErrorText();
    EXPECT_EQ(FileBytes(path), bytes);
}

TEST_F(ArchiveCommit, HashTableGrowsPastItsFirstSize)
{
    const std::string path = m_folder.Path("many.tsr");
    HSArchive handle = INVALID_ARCHIVE_HANDLE;
    ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &handle, nullptr));
    // Ten more members than 0x10000, so the count alone needs a table of 0x20000 entries by the
    // sizes in CommitHashSizes.
    constexpr uint32_t kMembers = 0x10000 + 10;
    for (uint32_t i = 0; i < kMembers; ++i)
        ASSERT_TRUE(Add(handle, "f" + std::to_string(i), {uint8_t(i)}, 0)) << i;
    ASSERT_TRUE(SFileCloseArchive(handle));
    const HSArchive reopened = Open(path);
    ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE);
    EXPECT_TRUE(SFileCheckArchive(reopened));
    EXPECT_EQ(ArchiveOf(reopened)->m_header.hashTableCount, 0x20000u);
    // The first, one from the middle and the last. The content is the index cut to one byte, so
    // member 777 holds 9.
    for (uint32_t i : {0u, 777u, kMembers - 1})
        EXPECT_EQ(ReadMember(reopened, "f" + std::to_string(i)), std::vector<uint8_t>{uint8_t(i)});
}

// The member's CRC-32 and MD5 are summed from the bytes as they are written, in pieces too, and
// reach "(attributes)"; a member opened for reading and writing only (0x400) records none.
TEST_F(ArchiveCommit, ChecksumsAreSummedFromTheBytesWritten)
{
    const std::string path = m_folder.Path("sums.tsr");
    HSArchive handle = INVALID_ARCHIVE_HANDLE;
    ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &handle, nullptr));
    const std::vector<uint8_t> data = CompressibleBytes(10 * 4096 + 7, 8);
    const std::pair<const char*, uint32_t> members[] = {
        {"summed.txt", TSR_COMPRESSED_SCOMP}, {"plain.bin", 0}, {"unsummed.txt", 0x400}};
    for (const auto& [name, flags] : members) {
        HSFile file = nullptr;
        ASSERT_TRUE(SFileCreateFile(handle, name, int64_t(data.size()), flags, &file)) << name;
        // The pieces are 1, 4999 and 35967 bytes. The second crosses the first sector's end and
        // the third covers many sectors, so the sums cannot depend on writes that match the
        // sectors. Together they must give the size stated at the creation.
        for (const auto& [from, to] :
             {std::pair<size_t, size_t>{0, 1}, {1, 5000}, {5000, data.size()}})
            ASSERT_TRUE(SFileWriteFile(file, data.data() + from, uint32_t(to - from))) << name;
        SFileCloseFile(file);
    }
    ASSERT_TRUE(SFileCloseArchive(handle));

    const HSArchive reopened = Open(path);
    ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE);
    const uint32_t crc = uint32_t(crc32(crc32(0, nullptr, 0), data.data(), uInt(data.size())));
    // The MD5 as md5sum gives it.
    const TestSupport::ChildResult md5sum =
        TestSupport::RunChild("/usr/bin/md5sum", {Store(data, "data.bin")});
    ASSERT_TRUE(md5sum.ExitedWith(0)) << md5sum.error << md5sum.err;
    for (const auto& [name, flags] : members) {
        HSFile file = nullptr;
        EXPECT_EQ(ReadMember(reopened, name, &file), data) << name;
        ASSERT_NE(file, nullptr);
        const bool summed = (flags & 0x400) == 0;
        uint8_t stored[16] = {};
        EXPECT_EQ(SFileGetFileMD5(file, stored), summed) << name;
        // A member without sums reports a CRC of 0, which is therefore no sign of a failed read;
        // its bytes were compared above.
        EXPECT_EQ(SFileGetFileCRC(file), summed ? crc : 0u) << name;
        if (summed) {
            char hex[33] = {};
            // Each call writes two digits and a terminator, which the next call overwrites; the
            // last one falls on the 33rd byte.
            for (int i = 0; i < 16; ++i)
                snprintf(hex + 2 * i, 3, "%02x", stored[i]);
            // The program prints the digest first and the file name after it, so only the first 32
            // characters are compared.
            EXPECT_EQ(md5sum.out.substr(0, 32), hex) << name;
        }
        SFileCloseFile(file);
    }
}

TEST_F(ArchiveCommit, FileTimeIsStoredAndCommitted)
{
    const std::string path = m_folder.Path("time.tsr");
    HSArchive handle = INVALID_ARCHIVE_HANDLE;
    ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &handle, nullptr));
    ASSERT_TRUE(Add(handle, "t.txt", CompressibleBytes(100, 1), 0));
    HSFile file = nullptr;
    ASSERT_TRUE(SFileOpenFile(handle, "t.txt", 0, &file));
    // Set after the member was written but before the archive is closed, so the commit has to pick
    // up the changed time. The value fills both 32-bit halves, and swapping or losing one would
    // show.
    EXPECT_TRUE(SFileSetFileTime(file, 0x01D9A1B2C3D4E5F6ull));
    SFileCloseFile(file);
    EXPECT_FALSE(SFileSetFileTime(nullptr, 1));
    ASSERT_TRUE(SFileCloseArchive(handle));

    const HSArchive reopened = Open(path);
    ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE);
    ASSERT_TRUE(SFileOpenFile(reopened, "t.txt", 0, &file));
    uint64_t time = 0;
    EXPECT_TRUE(SFileGetFileTime(file, &time));
    EXPECT_EQ(time, 0x01D9A1B2C3D4E5F6ull);
    // A read-only archive takes no change.
    EXPECT_FALSE(SFileSetFileTime(file, 2));
    SFileCloseFile(file);
}

// Returns the invalid handle if the creation fails, so callers assert on the result before they
// use it.
HSArchive CreateVersion3(const std::string& path)
{
    System_SFile::SFileArchiveOptions options;
    SFileInitArchiveOptions(&options);
    options.newFormat = 1;
    HSArchive handle = INVALID_ARCHIVE_HANDLE;
    EXPECT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &handle, &options));
    return handle;
}

TEST_F(ArchiveCommit, NameOfTwoLocalesGoesIntoTheNewTablesOnce)
{
    const std::string path = m_folder.Path("locales.tsr");
    const HSArchive handle = CreateVersion3(path);
    ASSERT_NE(handle, INVALID_ARCHIVE_HANDLE);
    const std::vector<uint8_t> neutral = CompressibleBytes(5000, 1), local = NoiseBytes(700, 2);
    ASSERT_TRUE(Add(handle, "Two\\locales.txt", neutral, TSR_COMPRESSED_SCOMP));
    // Applies to what is added from here on. The second member of the same name is accepted
    // without the replace flag because its locale differs; "other.bin" is stored under this locale
    // too.
    SFileSetLocale(handle, 0x409);
    ASSERT_TRUE(Add(handle, "Two\\locales.txt", local, 0));
    ASSERT_TRUE(Add(handle, "other.bin", {5, 6}, 0));
    // A second insertion of the name would fail the commit after the header was invalidated.
    ASSERT_TRUE(SFileCloseArchive(handle));

    const HSArchive classic = Open(path);
    ASSERT_NE(classic, INVALID_ARCHIVE_HANDLE);
    EXPECT_NE(ArchiveOf(classic)->m_header.hetPos, 0u);
    // The classic table keeps an entry for each locale, so the answer follows the locale set on
    // the handle: neutral first, then the local version once it is set.
    EXPECT_EQ(ReadMember(classic, "Two\\locales.txt"), neutral);
    SFileSetLocale(classic, 0x409);
    EXPECT_EQ(ReadMember(classic, "Two\\locales.txt"), local);
    SFileCloseArchive(classic);

    const HSArchive het = Open(path, kNewTables | kBetSideArrays);
    ASSERT_NE(het, INVALID_ARCHIVE_HANDLE);
    const std::vector<uint8_t> found = ReadMember(het, "Two\\locales.txt");
    // The tables read are the stored ones: their flag word is the writer's.
    ASSERT_NE(ArchiveOf(het)->m_newBlockTable, nullptr);
    EXPECT_NE(ArchiveOf(het)->m_newBlockTable->m_archiveFlags &
                  System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION,
              0u);
    // The new tables have one entry for the name and no locale, so either version may be the one
    // found; a mixture of both, or an empty read, is still a failure.
    EXPECT_TRUE(found == neutral || found == local);
    EXPECT_EQ(ReadMember(het, "other.bin"), (std::vector<uint8_t>{5, 6}));
    EXPECT_TRUE(SFileCheckArchive(het));
}

TEST_F(ArchiveCommit, Version3WithoutNamesHasNoNewTables)
{
    const std::string path = m_folder.Path("unnamed.tsr");
    HSArchive handle = CreateVersion3(path);
    ASSERT_NE(handle, INVALID_ARCHIVE_HANDLE);
    ASSERT_TRUE(Add(handle, "only.txt", CompressibleBytes(300, 4), TSR_COMPRESSED_SCOMP));
    ASSERT_TRUE(SFileCloseArchive(handle));
    HSArchive reopened = Open(path);
    ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE);
    // Shows that the tables were there before the removal; without this the zeros checked below
    // would prove nothing.
    EXPECT_NE(ArchiveOf(reopened)->m_header.hetPos, 0u);
    SFileCloseArchive(reopened);

    // Its last member removed, the archive commits no new tables, and none of the old ones stays
    // named by its header.
    ASSERT_TRUE(
        SFileOpenArchive(path.c_str(), 0, System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION, &handle));
    EXPECT_EQ(SFileRemoveFile(handle, "only.txt", 0), 1);
    ASSERT_TRUE(SFileCloseArchive(handle));
    // Asks for the new tables although there should be none, so a header still pointing at the old
    // ones would lead the open to them.
    reopened = Open(path, kNewTables | kBetSideArrays);
    ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE);
    // A reference into the open archive, which is usable only because the handle stays open to the
    // end of the test.
    const System_SFile::ArchiveHeader& header = ArchiveOf(reopened)->m_header;
    EXPECT_EQ(header.hetPos, 0u);
    EXPECT_EQ(header.betPos, 0u);
    EXPECT_EQ(header.hetSize + header.betSize, 0u);
    EXPECT_EQ(SFileHasFile(reopened, "only.txt", 0u), 0);
    EXPECT_TRUE(SFileCheckArchive(reopened));
}

TEST_F(ArchiveCommit, CommitHashSizes)
{
    // In each case the table has more slots than blocks: 3 blocks fit 4 slots, but 4 need 8, and
    // 0x10000 need 0x20000. The size is not simply the next power of two, as 0x7FFF blocks already
    // get 0x10000 slots and not 0x8000.
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 4},
                                                   {3, 4},
                                                   {4, 8},
                                                   {6, 8},
                                                   {0x7FFF, 0x10000},
                                                   {0x8000, 0x10000},
                                                   {0xFFFF, 0x10000},
                                                   {0x10000, 0x20000}};
    for (const auto& [blocks, size] : cases)
        EXPECT_EQ(System_SFile::CommitHashTableSize(blocks), size) << blocks;
}

} // namespace
