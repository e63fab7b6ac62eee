// Split partial files: the meta file's bytes, the write-through of locality, and which meta files
// a reopen keeps.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Packages/Streaming/PartialFiles/SplitPartialFile.h"
#include "Support/AssertRecorder.h"
#include "Support/StreamingTestSupport.h"

using namespace Kestrave::Storage;
using namespace StreamingTest;

namespace {

// These tests check a partial file kept as a data file plus a separate .meta file, reading both
// straight from disk to compare with what the object reports. The fixture builds the expected meta
// bytes itself: a 24-byte header followed by a bitmap with one bit per chunk. Opening takes a
// .lock file beside the data, so a test must destroy one object before it reopens the same path
// for writing.
class SplitPartialFile : public StorageFixture
{
protected:
    std::unique_ptr<Kestrave::Storage::SplitPartialFile> OpenFile(int32_t fileVersion = 5)
    {
        // The fixture has the same name as the class under test, so the full qualification is
        // needed here; the unique_ptr takes ownership of the raw pointer from Open.
        return std::unique_ptr<Kestrave::Storage::SplitPartialFile>(
            Kestrave::Storage::SplitPartialFile::Open(nullptr, path.c_str(), L, fileVersion,
                                                      nullptr));
    }
    std::string Meta() { return ReadBytes(path + ".meta"); }
    static std::string Header(int64_t logicalSize, int32_t fileVersion, int32_t chunkSize)
    {
        return "PARTIAL1" + LE64(uint64_t(logicalSize)) + LE32(uint32_t(fileVersion)) +
               LE32(uint32_t(chunkSize));
    }

    // Two and a half chunks: three bits, so the bitmap is one byte, and the last chunk is short.
    const int64_t L = 2 * K + K / 2;
    std::string path = temp.Path("split/file.bin");
    std::string chunk = Pattern(size_t(K));
};

TEST_F(SplitPartialFile, FreshMetaFileHasExactBytesAndFollowsEachChunkWrite)
{
    temp.Folder("split");
    auto file = OpenFile();
    ASSERT_TRUE(file);
    EXPECT_EQ(ReadBytes(path).size(), size_t(L));
    // An explicit one-character string, because appending the literal "\0" would add nothing.
    EXPECT_EQ(Meta(), Header(L, 5, K) + std::string(1, '\0'));
    ASSERT_TRUE(file->WriteChunks(chunk.data(), 2 * K, K / 2)); // the short last chunk
    // Chunk 2 sets bit 2, 1 << 2 = 0x04, while the file is still open.
    EXPECT_EQ(Meta(), Header(L, 5, K) + "\x04");
    EXPECT_EQ(ReadBytes(path).substr(2 * K), chunk.substr(0, K / 2));
    EXPECT_FALSE(file->IsComplete());
    file.reset();
    EXPECT_FALSE(Exists(path + ".lock"));
}

TEST_F(SplitPartialFile, ReopenKeepsTheMapAndAnotherFileVersionStartsFresh)
{
    temp.Folder("split");
    {
        auto file = OpenFile(5);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->WriteChunks(chunk.data(), 0, K));
    }
    {
        auto file = OpenFile(-5); // same version, other sign
        ASSERT_TRUE(file);
        EXPECT_TRUE(file->IsRangeLocal(0, K));
        EXPECT_EQ(file->GetLocalSize(), K);
        std::string back(size_t(K), '\0');
        EXPECT_TRUE(file->Read(back.data(), 0, K));
        EXPECT_EQ(back, chunk);
    }
    auto file = OpenFile(6);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->GetLocalSize(), 0);
    EXPECT_EQ(Meta(), Header(L, 6, K) + std::string(1, '\0'));
}

TEST_F(SplitPartialFile, ForeignMetaHeaderIsNotAdopted)
{
    // The data file already has its full size, so only the meta header can cause the fresh start.
    temp.File("split/file.bin", Pattern(size_t(L)));
    struct Case
    {
        const char* name;
        std::string meta;
    };
    // Bitmap 0x07 marks all three chunks present, so an adopted map would give a local size above
    // 0.
    const Case cases[] = {
        {"wrong magic", "PARTIAL2" + Header(L, 5, K).substr(8) + "\x07"},
        {"other logical size", Header(L + 1, 5, K) + "\x07"},
        {"other chunk size", Header(L, 5, 2 * K) + "\x07"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        temp.File("split/file.bin.meta", c.meta);
        auto file = OpenFile(5);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->GetLocalSize(), 0);
        EXPECT_EQ(Meta(), Header(L, 5, K) + std::string(1, '\0'));
    }
}

TEST_F(SplitPartialFile, MisalignedChunkWritesAreRefusedWithoutAssertion)
{
    temp.Folder("split");
    auto file = OpenFile();
    ASSERT_TRUE(file);
    TestSupport::AssertRecorder asserts;
    EXPECT_FALSE(file->WriteChunks(chunk.data(), 10, K));
    // K - 1 is neither a whole chunk nor a range that ends at L.
    EXPECT_FALSE(file->WriteChunks(chunk.data(), 0, K - 1));
    EXPECT_FALSE(file->WriteChunks(chunk.data(), 2 * K, K)); // past the logical size
    EXPECT_EQ(asserts.Count(), 0u);
    EXPECT_EQ(Meta(), Header(L, 5, K) + std::string(1, '\0'));
}

TEST_F(SplitPartialFile, SecondOpenWithoutTheLockNeitherSizesNorWrites)
{
    // The 100 extra bytes would vanish if the open set the file to its logical size.
    temp.File("split/file.bin", Pattern(size_t(L) + 100));
    LockFile other(path + ".lock");
    ASSERT_TRUE(other.IsHeld());
    auto file = OpenFile();
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->IsReadOnly());
    EXPECT_EQ(ReadBytes(path).size(), size_t(L) + 100);
    // A missing meta file and an empty one both pass.
    EXPECT_FALSE(Exists(path + ".meta") && Meta().size() != 0);
}

TEST_F(SplitPartialFile, OpenMakesTheMissingParentFolders)
{
    const std::string deep = temp.Path("one/two/file.bin");
    std::unique_ptr<Kestrave::Storage::SplitPartialFile> file(
        Kestrave::Storage::SplitPartialFile::Open(nullptr, deep.c_str(), L, 5, nullptr));
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->IsReadOnly());
    // Closes the file before its bytes are compared.
    file.reset();
    EXPECT_EQ(ReadBytes(deep).size(), size_t(L));
    EXPECT_EQ(ReadBytes(deep + ".meta"), Header(L, 5, K) + std::string(1, '\0'));
}

} // namespace
