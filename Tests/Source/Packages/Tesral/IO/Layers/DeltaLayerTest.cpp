// Delta members: the metadata record read and checked, the base found in the archives after the
// member's own, chains applied deepest first, the patched result of partial reads, raw delta mode
// and deltas written through SFileCreateFile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Packages/Tesral/Archive/ArchiveWrite.h"
#include "Packages/Tesral/IO/Layers/DeltaData.h"
#include "Packages/Tesral/IO/Layers/DeltaLayers.h"
#include "Packages/Tesral/IO/StackedTesral.h"
#include "Packages/Tesral/Members/FileLookup.h"
#include "Packages/Tesral/Members/FileRead.h"
#include "Support/ArchiveTestBase.h"
#include "Support/ArchiveWrites.h"
#include "Support/DeltaPatches.h"

using namespace TesralTest;
using Bytes = std::vector<uint8_t>;
using Kestrave::Tesral::SFILE_ERROR_FILE_INVALID;
using Kestrave::Tesral::SFILE_ERROR_FILE_IO_ERROR;
using Kestrave::Tesral::SFILE_ERROR_INVALID_PARAMETER;
using Kestrave::Tesral::SFILE_ERROR_PATCH_FAILED;
using System_Tesral::TSR_FILE_DELTA;

namespace {

constexpr const char* kName = "Data\\f.bin";

// Three versions of a file: each one edited from the one before, the last one longer.
struct Versions
{
    Bytes v1, v2, v3;
    Versions()
    {
        PatchTest::MakePair(7, 6000, &v1, &v2);
        v3 = v2;
        v3.insert(v3.begin() + 100, 700, 0x5A);
        v3[3000] ^= 0xFF;
    }
};

class DeltaArchives : public ArchiveTest
{
protected:
    // A new archive with the members written by the library, committed at close.
    std::string Write(const std::string& file,
                      const std::vector<std::pair<Bytes, uint32_t>>& members,
                      const char* name = kName)
    {
        const std::string path = m_folder.Path(file);
        HSArchive handle = INVALID_ARCHIVE_HANDLE;
        EXPECT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &handle, nullptr));
        for (const auto& [data, flags] : members)
            EXPECT_TRUE(AddMember(handle, name, data, flags)) << file;
        EXPECT_TRUE(SFileCloseArchive(handle));
        return path;
    }
    // An archive built field by field holding the stored bytes as a delta member listed with the
    // target size.
    std::string Crafted(const std::string& file, const Bytes& stored, int64_t target,
                        uint32_t extraFlags = 0)
    {
        TsrFixture fixture;
        fixture.Add(kName, stored);
        fixture.members.back().extraFlags = TSR_FILE_DELTA | extraFlags;
        Bytes bytes = fixture.Build();
        fixture.blocks[BlockOf(fixture, kName)].size = target;
        fixture.Rewrite(&bytes);
        return Store(bytes, file);
    }
    static size_t BlockOf(const TsrFixture& fixture, const std::string& name)
    {
        const auto found = std::find(fixture.blockNames.begin(), fixture.blockNames.end(), name);
        EXPECT_NE(found, fixture.blockNames.end());
        return size_t(found - fixture.blockNames.begin());
    }
    HSArchive OpenAt(const std::string& path, uint32_t priority, uint32_t flags = 0)
    {
        HSArchive handle = INVALID_ARCHIVE_HANDLE;
        if (!SFileOpenArchive(path.c_str(), priority, flags, &handle))
            return INVALID_ARCHIVE_HANDLE;
        m_opened.push_back(handle);
        return handle;
    }
    // The base v1 at priority 1, the delta archive above it at 2.
    HSArchive OpenOverBase(const std::string& delta, uint32_t flags = 0)
    {
        EXPECT_NE(OpenAt(Write("base.tsr", {{m_versions.v1, 0}}), 1), INVALID_ARCHIVE_HANDLE);
        return OpenAt(delta, 2, flags);
    }

    Versions m_versions;
};

using MetadataLayer = DeltaArchives;

class DeltaLayer : public DeltaArchives
{
protected:
    void WriteDeltaInPieces(const Bytes& patch, int32_t rawChunk);
};

struct RecordCase
{
    const char* label;
    // Changes the stored data (record and patch) of a valid delta v1 -> v2.
    std::function<void(Bytes* stored)> change;
    int64_t targetExtra; // added to the listed size
    bool opens;          // SFileOpenFile succeeds (else the open fails)
    int32_t code;        // the error code that says why
    const char* why;     // the start of its text
};

TEST_F(MetadataLayer, DamagedRecordsAndPatchesFailWithTheirReason)
{
    const Bytes patch = GeneratedPatch(m_versions.v1, m_versions.v2);
    const auto put32 = [](Bytes* bytes, size_t at, uint32_t value) { PutLE(bytes, at, value, 4); };
    const RecordCase cases[] = {
        {"SevenByteRecord", [](Bytes* s) { s->resize(7); }, 0, false, SFILE_ERROR_FILE_IO_ERROR,
         "ReadAndInitializeMetadata - read incomplete 7"},
        // The delta size and MD5 end at byte 28: 8 to 27 bytes are no record either.
        {"TwentySevenByteRecord", [](Bytes* s) { s->resize(27); }, 0, false,
         SFILE_ERROR_FILE_IO_ERROR, "ReadAndInitializeMetadata - read incomplete 27"},
        {"Version1", [](Bytes* s) { (*s)[2] = 1; }, 0, true, SFILE_ERROR_PATCH_FAILED,
         "ReadAndInitializeMetadata - meta corrupted 1 -2147483648"},
        {"NotADelta", [&](Bytes* s) { put32(s, 4, 0x40000000); }, 0, true, SFILE_ERROR_PATCH_FAILED,
         "ReadAndInitializeMetadata - meta corrupted 0 1073741824"},
        {"DeltaSizeZero", [&](Bytes* s) { put32(s, 8, 0); }, 0, true, SFILE_ERROR_INVALID_PARAMETER,
         "AdjustHandleBlockEntry - m_deltaSize is 0"},
        // The delta size sizes the patch read: past the stored bytes it would read the next
        // member.
        {"DeltaSizePastStored", [&](Bytes* s) { put32(s, 8, uint32_t(s->size() - 27)); }, 0, true,
         SFILE_ERROR_INVALID_PARAMETER, "AdjustHandleBlockEntry - m_deltaSize"},
        {"PatchByteFlipped", [](Bytes* s) { s->back() ^= 1; }, 0, true, SFILE_ERROR_FILE_IO_ERROR,
         "PatchLevel - Read delta error 0"},
        // The listed size sizes the result buffer: it must be the patch's own.
        {"TargetSizeNotThePatchs", [](Bytes*) {}, 4096, true, SFILE_ERROR_PATCH_FAILED,
         "PatchLevel - patch does not make the listed size"},
    };
    const std::string base = Write("base.tsr", {{m_versions.v1, 0}});
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes stored = DeltaStoredData(patch);
        c.change(&stored);
        const std::string path = Crafted(std::string(c.label) + ".tsr", stored,
                                         int64_t(m_versions.v2.size()) + c.targetExtra);
        ASSERT_NE(OpenAt(base, 1), INVALID_ARCHIVE_HANDLE);
        const HSArchive archive = OpenAt(path, 2);
        ASSERT_NE(archive, INVALID_ARCHIVE_HANDLE);
        ClearErrorStack();
        HSFile file = nullptr;
        const bool opened = SFileOpenFile(archive, kName, 0, &file);
        EXPECT_EQ(opened, c.opens);
        if (opened) {
            Bytes out(m_versions.v2.size());
            uint32_t read = 0;
            EXPECT_FALSE(SFileReadFile(file, out.data(), uint32_t(out.size()), &read));
            SFileCloseFile(file);
        }
        EXPECT_TRUE(ErrorStackHas(c.code, c.why)) << TestSupport::NewestErrorText();
        for (HSArchive handle : m_opened)
            SFileCloseArchive(handle);
        m_opened.clear();
    }
}

TEST_F(DeltaLayer, ReadsThePatchedResultWholeAndInPieces)
{
    static int s_calls = 0;
    static uint8_t s_md5[16];
    s_calls = 0;
    System_Tesral::SetPatchAppliedCallback(
        [](const uint8_t*, uint64_t, System_Tesral::StackedHandle*, const uint8_t md5[16]) {
            ++s_calls;
            memcpy(s_md5, md5, 16);
        });
    const Bytes& v2 = m_versions.v2;
    const HSArchive top =
        OpenOverBase(Write("delta.tsr", {{GeneratedPatch(m_versions.v1, v2), TSR_FILE_DELTA}}));
    ASSERT_NE(top, INVALID_ARCHIVE_HANDLE);

    // Whole: straight into the caller's buffer, nothing kept.
    HSFile file = nullptr;
    EXPECT_EQ(ReadMember(top, kName, &file), v2);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(SFileGetFileSize(file), int64_t(v2.size()));
    const System_Tesral::DeltaData* data = System_Tesral::DeltaOf(file->Get());
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->m_applied, nullptr);
    EXPECT_EQ(s_calls, 1);
    const auto md5 = Kestrave::Util::MD5::Digest(v2.data(), int32_t(v2.size()));
    EXPECT_EQ(0, memcmp(s_md5, md5.bytes, 16));
    // The patch's two MD5s, as the base lookup used them.
    uint8_t sourceMD5[16], targetMD5[16];
    ASSERT_TRUE(System_Tesral::GetDeltaMD5s(file, sourceMD5, targetMD5));
    const auto v1MD5 =
        Kestrave::Util::MD5::Digest(m_versions.v1.data(), int32_t(m_versions.v1.size()));
    EXPECT_EQ(0, memcmp(sourceMD5, v1MD5.bytes, 16));
    EXPECT_EQ(0, memcmp(targetMD5, md5.bytes, 16));
    // At the end: 0 bytes, from the layer itself too.
    uint8_t byte = 0;
    uint32_t read = 7;
    EXPECT_TRUE(SFileReadFile(file, &byte, 1, &read));
    EXPECT_EQ(read, 0u);
    read = 1;
    EXPECT_TRUE(System_Tesral::StackedRead(file, &byte, int64_t(v2.size()), &read));
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(data->m_applied, nullptr);
    SFileCloseFile(file);

    // On a locked handle the delta stack keeps the handle's mutex.
    ASSERT_TRUE(SFileOpenFile(top, kName, System_SFile::kOpenLocking, &file));
    Bytes whole(v2.size());
    EXPECT_TRUE(SFileReadFile(file, whole.data(), uint32_t(whole.size()), &read));
    EXPECT_EQ(whole, v2);
    EXPECT_NE(file->Get()->lockingData, nullptr);
    SFileCloseFile(file);

    // In pieces: patched once, kept until Close.
    ASSERT_TRUE(SFileOpenFile(top, kName, 0, &file));
    Bytes piece(1000);
    SFileSetFilePointer(file, 100, 0);
    ASSERT_TRUE(SFileReadFile(file, piece.data(), 1000, &read));
    EXPECT_EQ(piece, Bytes(v2.begin() + 100, v2.begin() + 1100));
    data = System_Tesral::DeltaOf(file->Get());
    ASSERT_NE(data, nullptr);
    ASSERT_NE(data->m_applied, nullptr);
    EXPECT_EQ(data->m_appliedSize, v2.size());
    SFileSetFilePointer(file, int64_t(v2.size()) - 10, 0);
    ASSERT_TRUE(SFileReadFile(file, piece.data(), 1000, &read));
    EXPECT_EQ(read, 10u);
    EXPECT_TRUE(std::equal(piece.begin(), piece.begin() + 10, v2.end() - 10));
    EXPECT_EQ(s_calls, 3);
    SFileCloseFile(file);
    System_Tesral::SetPatchAppliedCallback(nullptr);
}

TEST_F(DeltaLayer, RawDeltaModeReadsThePatchBytes)
{
    const Bytes patch = GeneratedPatch(m_versions.v1, m_versions.v2);
    const std::string delta = Write("delta.tsr", {{patch, TSR_FILE_DELTA}});
    // By the member's open flag, and by the archive's flag (no base needed then).
    const HSArchive top = OpenOverBase(delta);
    ASSERT_NE(top, INVALID_ARCHIVE_HANDLE);
    HSFile file = nullptr;
    ASSERT_TRUE(SFileOpenFile(top, kName, System_Tesral::kOpenRawDelta, &file));
    EXPECT_EQ(SFileGetFileSize(file), int64_t(patch.size()));
    Bytes out(patch.size());
    uint32_t read = 0;
    EXPECT_TRUE(SFileReadFile(file, out.data(), uint32_t(out.size()), &read));
    EXPECT_EQ(out, patch);
    // The base's MD5 without the base opened.
    uint8_t sourceMD5[16], targetMD5[16];
    ASSERT_TRUE(System_Tesral::GetDeltaMD5s(file, sourceMD5, targetMD5));
    EXPECT_EQ(0, memcmp(sourceMD5, patch.data() + 16 + 8, 16));
    EXPECT_EQ(0, memcmp(targetMD5, patch.data() + 16 + 24, 16));
    EXPECT_EQ(System_Tesral::DeltaSourceOf(file->Get()), nullptr);
    SFileCloseFile(file);
    ASSERT_TRUE(SFileCloseArchive(top));
    Forget(top);

    const HSArchive raw = OpenAt(delta, 5, System_Tesral::kOpenRawDelta);
    ASSERT_NE(raw, INVALID_ARCHIVE_HANDLE);
    EXPECT_EQ(ReadMember(raw, kName), patch);
}

TEST_F(DeltaLayer, ChainIsAppliedDeepestFirst)
{
    const Versions& v = m_versions;
    ASSERT_NE(OpenAt(Write("v1.tsr", {{v.v1, 0}}), 1), INVALID_ARCHIVE_HANDLE);
    const HSArchive middle =
        OpenAt(Write("v2.tsr", {{GeneratedPatch(v.v1, v.v2), TSR_FILE_DELTA}}), 2);
    const HSArchive top = OpenAt(Write("v3.tsr", {{BsdiffPatch(v.v2, v.v3), TSR_FILE_DELTA}}), 3);
    ASSERT_NE(top, INVALID_ARCHIVE_HANDLE);
    HSFile file = nullptr;
    EXPECT_EQ(ReadMember(top, kName, &file), v.v3);
    // Two bases down the chain, the second a plain member.
    System_Tesral::StackedHandle* first = System_Tesral::DeltaSourceOf(file->Get());
    ASSERT_NE(first, nullptr);
    System_Tesral::StackedHandle* second = System_Tesral::DeltaSourceOf(first);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(System_Tesral::DeltaSourceOf(second), nullptr);
    EXPECT_EQ(first->archivePtr->m_handle, middle);
    SFileCloseFile(file);
    // Each level reads as its own version.
    EXPECT_EQ(ReadMember(middle, kName), v.v2);
    EXPECT_EQ(ReadMember(INVALID_ARCHIVE_HANDLE, kName), v.v3);
}

TEST_F(DeltaLayer, BaseIsSoughtOnlyAfterTheMembersArchive)
{
    // The base lies in an archive of higher priority than the delta: it is not a base.
    const HSArchive delta = OpenAt(
        Write("delta.tsr", {{GeneratedPatch(m_versions.v1, m_versions.v2), TSR_FILE_DELTA}}), 1);
    ASSERT_NE(OpenAt(Write("above.tsr", {{m_versions.v1, 0}}), 2), INVALID_ARCHIVE_HANDLE);
    ASSERT_NE(delta, INVALID_ARCHIVE_HANDLE);
    HSFile file = nullptr;
    ASSERT_TRUE(SFileOpenFile(delta, kName, 0, &file));
    ClearErrorStack();
    Bytes out(m_versions.v2.size());
    uint32_t read = 0;
    EXPECT_FALSE(SFileReadFile(file, out.data(), uint32_t(out.size()), &read));
    EXPECT_TRUE(ErrorStackHas(SFILE_ERROR_FILE_INVALID, "OpenSrcFile - fail to open"));
    EXPECT_EQ(file->Get()->repairable, 0);
    SFileCloseFile(file);
    // Nor is a member whose MD5 is not the patch's source, below it.
    ASSERT_NE(OpenAt(Write("other.tsr", {{m_versions.v2, 0}}), 0), INVALID_ARCHIVE_HANDLE);
    EXPECT_EQ(ReadMember(delta, kName), (Bytes{0xBA, 0xD0}));
}

TEST_F(DeltaLayer, CompressedPatchOfMoreSectorsThanTheListedFileIsRead)
{
    // A patch padded by a chunk that the appliers step over: eleven sectors of patch data for a
    // file of one sector, so the patch's sector table outgrows the room the handle has for the
    // listed file's.
    Bytes v1, v2;
    PatchTest::MakePair(21, 3000, &v1, &v2);
    Bytes patch = GeneratedPatch(v1, v2);
    Bytes padding;
    PatchTest::PutTag(&padding, "PAD_");
    PatchTest::Put32(&padding, 40000);
    padding.resize(40000, 0x3C);
    patch.insert(patch.begin() + 16 + 40, padding.begin(), padding.end());
    ASSERT_EQ(PatchTest::Chunked("BSDP", OneTripleDifference(v1, v2), v1, v2).size() + 40000,
              patch.size());
    const int64_t recordOffset = 512; // the fixture's first member
    const PackedMember packed = PackMember(patch, 4096, {MemberLayout::Codec::Zlib}, kName,
                                           recordOffset + System_Tesral::kMetadataRecordSize);
    Bytes stored = DeltaStoredData(patch);
    stored.resize(System_Tesral::kMetadataRecordSize);
    stored.insert(stored.end(), packed.stored.begin(), packed.stored.end());
    ASSERT_NE(OpenAt(Write("base.tsr", {{v1, 0}}), 1), INVALID_ARCHIVE_HANDLE);
    const HSArchive top = OpenAt(Crafted("packed.tsr", stored, int64_t(v2.size()),
                                         packed.entry.flags & ~System_SFile::TSR_FILE_EXISTS),
                                 2);
    ASSERT_NE(top, INVALID_ARCHIVE_HANDLE);
    EXPECT_EQ(ReadMember(top, kName), v2);
    HSFile file = nullptr;
    ASSERT_TRUE(SFileOpenFile(top, kName, System_Tesral::kOpenRawDelta, &file));
    EXPECT_EQ(SFileGetFileSize(file), int64_t(patch.size()));
    Bytes out(patch.size());
    uint32_t read = 0;
    EXPECT_TRUE(SFileReadFile(file, out.data(), uint32_t(out.size()), &read));
    EXPECT_EQ(out, patch);
    SFileCloseFile(file);
}

TEST_F(DeltaLayer, EqualSourceAndTargetMD5sAreRefused)
{
    // A copy patch makes the file itself: its two MD5s are equal.
    const Bytes copy = PatchTest::Chunked("COPY", {}, m_versions.v1, m_versions.v1);
    const HSArchive top = OpenOverBase(Write("copy.tsr", {{copy, TSR_FILE_DELTA}}));
    ASSERT_NE(top, INVALID_ARCHIVE_HANDLE);
    ClearErrorStack();
    EXPECT_EQ(ReadMember(top, kName), (Bytes{0xBA, 0xD0}));
    EXPECT_TRUE(ErrorStackHas(SFILE_ERROR_PATCH_FAILED, "ReadPatchMD5s - source and target"));
}

// Without and with chunk MD5s, which then cover the record and the patch behind it.
TEST_F(DeltaLayer, WritingTakesThePatchHeaderAndCompletesTheEntryAtClose)
{
    const Bytes patch = GeneratedPatch(m_versions.v1, m_versions.v2);
    ASSERT_GT(patch.size(), 4096u);
    for (const int32_t rawChunk : {0, 4096}) {
        SCOPED_TRACE(rawChunk);
        WriteDeltaInPieces(patch, rawChunk);
        for (HSArchive handle : m_opened)
            SFileCloseArchive(handle);
        m_opened.clear();
    }
}

void DeltaLayer::WriteDeltaInPieces(const Bytes& patch, int32_t rawChunk)
{
    const std::string suffix = std::to_string(rawChunk) + ".tsr";
    const std::string path = m_folder.Path("written" + suffix);
    System_SFile::SFileArchiveOptions options;
    SFileInitArchiveOptions(&options);
    options.rawChunkSize = rawChunk;
    HSArchive handle = INVALID_ARCHIVE_HANDLE;
    ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &handle, &options));
    // The first write must hold the "PTCH" and "MD5_" chunks.
    HSFile file = nullptr;
    ASSERT_TRUE(SFileCreateFile(handle, "bad.bin", 100, TSR_FILE_DELTA, &file));
    const Bytes noHeader(100, 0x11);
    EXPECT_FALSE(SFileWriteFile(file, noHeader.data(), 100));
    EXPECT_TRUE(ErrorStackHas(SFILE_ERROR_PATCH_FAILED, "ParseDeltaHeader - no patch header"));
    SFileCloseFile(file);
    // A first write larger than the member fails after the patch found its place.
    ASSERT_TRUE(SFileCreateFile(handle, "short.bin", 10, TSR_FILE_DELTA, &file));
    EXPECT_FALSE(SFileWriteFile(file, patch.data(), uint32_t(patch.size())));
    SFileCloseFile(file);
    // Compressed deltas are not written.
    EXPECT_FALSE(SFileCreateFile(handle, "packed.bin", int64_t(patch.size()),
                                 TSR_FILE_DELTA | Kestrave::Tesral::TSR_COMPRESSED_SCOMP, &file));
    // The patch in two writes, a plain member behind it.
    ASSERT_TRUE(SFileCreateFile(handle, kName, int64_t(patch.size()), TSR_FILE_DELTA, &file));
    ASSERT_TRUE(SFileWriteFile(file, patch.data(), 60));
    ASSERT_TRUE(SFileWriteFile(file, patch.data() + 60, uint32_t(patch.size() - 60)));
    SFileCloseFile(file);
    ASSERT_TRUE(AddMember(handle, "after.bin", m_versions.v3, 0));
    ASSERT_TRUE(SFileCloseArchive(handle));

    ASSERT_NE(OpenAt(Write("base" + suffix, {{m_versions.v1, 0}}), 1), INVALID_ARCHIVE_HANDLE);
    const HSArchive written = OpenAt(path, 2);
    ASSERT_NE(written, INVALID_ARCHIVE_HANDLE);
    EXPECT_TRUE(SFileCheckArchive(written));
    EXPECT_EQ(ReadMember(written, "after.bin"), m_versions.v3);
    EXPECT_EQ(ReadMember(written, "bad.bin"), Bytes{});
    EXPECT_EQ(ReadMember(written, "short.bin"), Bytes{});
    ASSERT_TRUE(SFileOpenFile(written, kName, 0, &file));
    // Before the first read the entry is the listed file's.
    EXPECT_EQ(SFileGetFileSize(file), int64_t(m_versions.v2.size()));
    EXPECT_EQ(SFileGetFileCompressedSize64(file), int64_t(patch.size() + 28));
    uint8_t md5[16];
    ASSERT_TRUE(SFileGetFileMD5(file, md5));
    const auto expected =
        Kestrave::Util::MD5::Digest(m_versions.v2.data(), int32_t(m_versions.v2.size()));
    EXPECT_EQ(0, memcmp(md5, expected.bytes, 16));
    EXPECT_NE(SFileGetFileFlags(file) & TSR_FILE_DELTA, 0u);
    SFileCloseFile(file);
    EXPECT_EQ(ReadMember(written, kName), m_versions.v2);
    // The stored record in front of the patch.
    ASSERT_TRUE(SFileOpenFile(written, kName, 0, &file));
    const int64_t offset = SFileGetFileOffset(file);
    SFileCloseFile(file);
    int64_t headerOffset = 0;
    ASSERT_TRUE(SFileGetHeaderOffset(written, &headerOffset));
    const Bytes storage = FileBytes(path);
    const Bytes stored = DeltaStoredData(patch);
    ASSERT_LE(size_t(headerOffset + offset) + stored.size(), storage.size());
    EXPECT_TRUE(
        std::equal(stored.begin(), stored.end(), storage.begin() + long(headerOffset + offset)));
    if (rawChunk > 0) {
        const Bytes md5s = ChunkMD5s(stored, uint32_t(rawChunk));
        const size_t end = size_t(headerOffset + offset) + stored.size();
        ASSERT_LE(end + md5s.size(), storage.size());
        EXPECT_TRUE(std::equal(md5s.begin(), md5s.end(), storage.begin() + long(end)));
    }
}

std::vector<std::string> s_reports;

TEST_F(DeltaLayer, SignatureReportNamesTheArchivesDownTheChain)
{
    const int32_t checks = SFileGetSignatureChecks();
    SFileSetSignatureChecks(1);
    s_reports.clear();
    SFileSetSignatureFailureCallback(
        [](const char*, const char* report) { s_reports.emplace_back(report); });
    const HSArchive top = OpenOverBase(
        Write("delta.tsr", {{GeneratedPatch(m_versions.v1, m_versions.v2), TSR_FILE_DELTA}}));
    ASSERT_NE(top, INVALID_ARCHIVE_HANDLE);
    const uint8_t wrong[16] = {1, 2, 3};
    ASSERT_TRUE(SetFileSignature(kName, wrong));
    // Read in two pieces, so that the mismatch is reported at once.
    HSFile file = nullptr;
    ASSERT_TRUE(SFileOpenFile(top, kName, 0, &file));
    Bytes out(m_versions.v2.size());
    uint32_t read = 0;
    EXPECT_TRUE(SFileReadFile(file, out.data(), 1000, &read));
    EXPECT_FALSE(SFileReadFile(file, out.data() + 1000, uint32_t(out.size() - 1000), &read));
    SFileCloseFile(file);
    SFileSetSignatureFailureCallback(nullptr);
    SFileSetSignatureChecks(checks);
    ASSERT_EQ(s_reports.size(), 1u);
    const std::string& report = s_reports[0];
    const size_t lineEnd = report.find('\n');
    ASSERT_NE(lineEnd, std::string::npos);
    EXPECT_EQ(report.substr(lineEnd + 1), m_folder.Path("delta.tsr") + "\n" +
                                              m_folder.Path("base.tsr") + "\n" +
                                              "<<Broken Delta File Found>>\n");
}

} // namespace
