// Partial files in one piece: trailer bytes, opening plain, foreign and damaged files, chunk
// marks, locality queries, flushes, the retry schedule and the trailer completeness test.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Packages/Streaming/PartialFiles/BitfieldFactory.h"
#include "Packages/Streaming/PartialFiles/PartialFile.h"
#include "Packages/Streaming/PartialFiles/PartialFileFooter.h"
#include "Support/AssertRecorder.h"
#include "Support/StreamingTestSupport.h"
#include "System/Debug/ErrorStack.h"

using namespace Kestrave::Storage;
using namespace StreamingTest;

namespace {

// The fixture bears the name of the class under test, so inside it the bare name means the fixture
// and the real class is written with its namespace. Every OpenFile goes to the same path;
// resetting the returned pointer closes the file and gives up its lock, which a test must do
// before it reopens the file as a writer.
class PartialFile : public StorageFixture
{
protected:
    std::unique_ptr<Kestrave::Storage::PartialFile> OpenFile(int64_t logicalSize,
                                                             int32_t fileVersion = 1)
    {
        // A refused open gives an empty pointer, so tests check the result before using it.
        return std::unique_ptr<Kestrave::Storage::PartialFile>(
            Kestrave::Storage::PartialFile::Open(path.c_str(), logicalSize, fileVersion, nullptr));
    }
    // Spells the map as text, chunk 0 first. Offsets are multiples of K, so it is right only for
    // files whose chunk size is K.
    std::string Bits(Kestrave::Storage::PartialFile& file)
    {
        std::string bits;
        // Presence is kept per chunk, so asking for the first byte answers for the whole chunk,
        // and even a short last chunk has that byte.
        for (int32_t chunk = 0; chunk < file.ChunkCount(); ++chunk)
            bits += file.IsRangeLocal(int64_t(chunk) * K, 1) ? '1' : '0';
        return bits;
    }

    std::string path = temp.Path("data/file.bin");
};

// A Create-counting factory over the local one.
class CountingFactory : public LocalBitfieldFactory
{
public:
    // Counts, then lets the base class make a real map, so code under test behaves as with the
    // local factory. A count of 0 shows that a trailer was turned down before a map was made for
    // it.
    Kestrave::Util::BitField* Create(int32_t bitCount) override
    {
        ++creates;
        return LocalBitfieldFactory::Create(bitCount);
    }
    int creates = 0;
};

TEST_F(PartialFile, FreshFileOfTwoAndAHalfChunksHasExactTrailer)
{
    // The other tests work with chunks of K bytes; this one pins the layout for the default size.
    SetChunkSize(kDefaultChunkSize);
    const int64_t L = 2 * 16384 + 8192;
    auto file = OpenFile(L, 7);
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->IsReadOnly());
    EXPECT_TRUE(Exists(path + ".lock"));
    std::string bytes = ReadBytes(path);
    // Two and a half chunks need three bits, so one bitmap byte, and the footer takes 24 more:
    // 40960 + 25 = 40985 bytes.
    ASSERT_EQ(bytes.size(), size_t(L + 25));
    EXPECT_EQ(bytes.substr(0, size_t(L)), std::string(size_t(L), '\0'));
    EXPECT_EQ(bytes.substr(size_t(L)), std::string(1, '\0') + Footer(L, 16384, 7));
    EXPECT_EQ(bytes.substr(size_t(L) + 1, 4), "ptv3");
    file.reset();
    EXPECT_FALSE(Exists(path + ".lock"));
}

TEST_F(PartialFile, PlainFileOfTheLogicalSizeOpensCompleteWithAllPresentBitmap)
{
    const int64_t L = 2 * K + K / 2;
    std::string data = Pattern(size_t(L));
    temp.File("data/file.bin", data);
    auto file = OpenFile(L, 3);
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->IsComplete());
    EXPECT_EQ(file->GetLocalSize(), L);
    std::string back(size_t(L), '\0');
    EXPECT_TRUE(file->Read(back.data(), 0, int32_t(L)));
    EXPECT_EQ(back, data);
    file.reset();
    // Three chunks would need only 0x07, but a file adopted as complete gets 0xFF, padding bits
    // included. Readers of the map must therefore not count bits past the last chunk.
    EXPECT_EQ(ReadBytes(path), PartialImage(data, "\xFF", K, 3));
}

TEST_F(PartialFile, MarkingSetsABitOnlyWhenEveryByteOfTheChunkArrived)
{
    const int64_t L = 3 * K + K / 2; // chunks 0-2 whole, chunk 3 of 512 bytes
    struct Case
    {
        const char* name;
        std::vector<std::pair<int64_t, int32_t>> writes;
        const char* bits;
        int64_t localSize;
    };
    // Adding up the amounts would not do. Writes of 600 bytes at 0 and at 400 in a chunk total
    // 1200 yet end at 1000, leaving 24 bytes missing; with 624 in the second they reach 1024 and
    // the bit is set. The write of 2 * K at 500 ends at 2548: it covers chunk 1 whole but only the
    // end of chunk 0 and the start of chunk 2.
    const Case cases[] = {
        {"100 bytes mid-chunk", {{K + 200, 100}}, "0000", 0},
        {"rest of the chunk in pieces",
         {{K + 200, 100}, {K, 200}, {K + 300, 500}, {K + 800, 224}},
         "0100",
         K},
        {"overlapping writes leave a hole", {{K, 600}, {K + 400, 600}}, "0000", 0},
        {"overlapping writes that cover it", {{K, 600}, {K + 400, 624}}, "0100", K},
        {"short last chunk", {{3 * K, K / 2}}, "0001", K / 2},
        {"head, whole chunks and tail", {{500, 2 * K}}, "0100", K},
        {"whole range", {{0, int32_t(L)}}, "1111", L},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Progress within a chunk outlives the closed file, and all cases share one path, so bytes
        // from the previous case could otherwise complete a chunk in this one.
        ClearSavedChunkProgress();
        std::remove(path.c_str());
        auto file = OpenFile(L);
        ASSERT_TRUE(file);
        for (auto [offset, amount] : c.writes) {
            std::string data = Pattern(size_t(amount), int(offset));
            ASSERT_TRUE(file->Write(data.data(), offset, amount));
        }
        EXPECT_EQ(Bits(*file), c.bits);
        EXPECT_EQ(file->GetLocalSize(), c.localSize);
    }
}

TEST_F(PartialFile, MarkAllLocalMakesTheFileCompleteAndWritesTheBitsAtClose)
{
    const int64_t L = 2 * K + 100;
    auto file = OpenFile(L);
    ASSERT_TRUE(file);
    // No data is written: the call only declares the bytes present, and the local size follows the
    // map.
    file->MarkAllLocal();
    EXPECT_TRUE(file->IsComplete());
    EXPECT_EQ(file->GetLocalSize(), L);
    file.reset();
    // Three chunks marked one by one give 0x07, with the padding bits clear, unlike the 0xFF of an
    // adopted plain file.
    EXPECT_EQ(ReadBytes(path).substr(size_t(L)), "\x07" + Footer(L, K, 1));
    file = OpenFile(L);
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->IsComplete());
}

TEST_F(PartialFile, ChunkProgressSurvivesCloseAndReopen)
{
    const int64_t L = 4 * K;
    std::string data = Pattern(size_t(K));
    auto file = OpenFile(L);
    ASSERT_TRUE(file);
    // Chunk 1 receives its bytes 100 to 1023, which is 924 of 1024, so no bit may be set yet.
    ASSERT_TRUE(file->Write(data.data() + 100, K + 100, K - 100));
    file.reset();
    file = OpenFile(L);
    ASSERT_TRUE(file);
    EXPECT_EQ(Bits(*file), "0000");
    // The missing first 100 bytes complete the chunk only because the 924 from before the reopen
    // are still remembered; the trailer itself holds no trace of them.
    ASSERT_TRUE(file->Write(data.data(), K, 100));
    EXPECT_EQ(Bits(*file), "0100");
    file.reset();
    // The bit reached the disk at close.
    EXPECT_EQ(ReadBytes(path).substr(size_t(L), 1), "\x02");

    // A file that starts again (another version) forgets the bytes of its old contents.
    file = OpenFile(L, 1);
    ASSERT_TRUE(file->Write(data.data(), 2 * K, 100));
    file.reset();
    file = OpenFile(L, 2);
    ASSERT_TRUE(file);
    // These 924 bytes and the 100 written under version 1 would add up to a whole chunk 2. The bit
    // must stay clear, since those 100 belong to contents that are gone. Chunk 1 is absent too, as
    // the map started again.
    ASSERT_TRUE(file->Write(data.data() + 100, 2 * K + 100, K - 100));
    EXPECT_EQ(Bits(*file), "0000");
}

TEST_F(PartialFile, QueriesCutRangesAtTheLogicalSizeAndRefuseNegativeOnes)
{
    const int64_t L = 3 * K + K / 2;
    auto file = OpenFile(L);
    ASSERT_TRUE(file);
    std::string data = Pattern(size_t(2 * K));
    ASSERT_TRUE(file->WriteChunks(data.data(), 0, 2 * K)); // chunks 0 and 1 present
    // Odd ranges are answered, not asserted on: the count at the end has to be 0.
    TestSupport::AssertRecorder asserts;
    const int64_t huge = int64_t(1) << 40;
    struct Case
    {
        int64_t offset, amount;
        bool local;
        int64_t localAmount;
    };
    // A range is local only if all of it is, while the amount counts the present part within the
    // logical size. One byte into absent chunk 2 turns the first answer to false and leaves the
    // amount at 2 * K. An empty range is local with amount 0. In the last case offset plus amount
    // does not fit in 64 bits, so the end must be cut without forming that sum.
    const Case cases[] = {
        {0, 2 * K, true, 2 * K},
        {512, K, true, K},
        {0, 2 * K + 1, false, 2 * K},
        {0, L, false, 2 * K},
        {K, huge, false, K},
        {L - 10, huge, false, 0},
        {L + 100, 10, false, 0},
        {-1, 10, false, 0},
        {0, -5, false, 0},
        {0, 0, true, 0},
        {INT64_MAX - 5, INT64_MAX, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << " + " << c.amount);
        EXPECT_EQ(file->IsRangeLocal(c.offset, c.amount), c.local);
        EXPECT_EQ(file->GetLocalAmount(c.offset, c.amount), c.localAmount);
    }
    EXPECT_FALSE(file->MarkLocal(-1, 5));
    EXPECT_FALSE(file->MarkRemote(-1, 5));
    // A range that starts at the logical size has nothing left after the cut: the call succeeds
    // and changes no chunk.
    EXPECT_TRUE(file->MarkRemote(L, huge));
    EXPECT_TRUE(file->MarkLocal(L - 1, huge));
    // Cut at the logical size, this clears chunks 2 and 3, so the map ends as 1100 whatever the
    // call before did to chunk 3.
    EXPECT_TRUE(file->MarkRemote(2 * K, huge));
    EXPECT_EQ(Bits(*file), "1100");
    EXPECT_EQ(asserts.Count(), 0u);
}

TEST_F(PartialFile, LocalAmountOverLongRangesCountsEveryPresentChunk)
{
    // The 77 extra bytes make a 301st chunk, and the map takes 38 bytes, enough for ranges that
    // start, end or run across its bytes and words.
    const int64_t L = 300 * K + 77;
    auto file = OpenFile(L);
    ASSERT_TRUE(file);
    std::vector<bool> present(size_t(file->ChunkCount()));
    // A fixed seed gives the same pattern on each run, so a failure can be repeated.
    uint32_t x = 12345;
    for (size_t chunk = 0; chunk < present.size(); ++chunk) {
        x = x * 1664525u + 1013904223u;
        // The bit is taken from near the top because the low bits of such a generator repeat after
        // very few steps.
        present[chunk] = (x >> 28) & 1;
        if (present[chunk]) {
            ASSERT_TRUE(file->MarkLocal(int64_t(chunk) * K, K));
        }
    }
    // Counts byte by byte, slow but free of the chunk arithmetic it is there to check.
    auto expected = [&](int64_t offset, int64_t amount) {
        int64_t local = 0;
        for (int64_t at = offset; at < std::min(offset + amount, L); ++at)
            local += present[size_t(at / K)] ? 1 : 0;
        return local;
    };
    // The ranges aim at edges. K * 63 + 5 for 2 * K takes 1019 bytes of chunk 63, all of chunk 64
    // and 5 bytes of chunk 65; K * 100 - 1 for 2 takes one byte on each side of a boundary; K *
    // 299 for 5 * K is cut after one whole chunk and the 77 bytes.
    const std::pair<int64_t, int64_t> ranges[] = {
        {0, L},
        {1, L},
        {K * 63 + 5, K * 2},
        {K * 64, K * 64},
        {K * 7 + 900, K * 130},
        {K * 299, K * 5},
        {K * 100 - 1, 2},
        {K * 8, K * 8},
    };
    for (auto [offset, amount] : ranges) {
        SCOPED_TRACE(testing::Message() << offset << " + " << amount);
        EXPECT_EQ(file->GetLocalAmount(offset, amount), expected(offset, amount));
    }
}

TEST_F(PartialFile, RunQueriesFindTheAbsentChunks)
{
    const int64_t L = 3 * K + K / 2;
    auto file = OpenFile(L);
    ASSERT_TRUE(file);
    std::string data = Pattern(size_t(K));
    ASSERT_TRUE(file->WriteChunks(data.data(), 0, K));
    ASSERT_TRUE(file->WriteChunks(data.data(), 3 * K, K / 2)); // chunks 0 and 3 present

    Range range{100, 3000};
    EXPECT_TRUE(file->FindRemote(range));
    EXPECT_EQ(range.offset, K);
    // Only the start moves: 924 present bytes are skipped and 2076 remain. The end stays at 3100,
    // although chunk 3, present again, begins at 3072, so the result may still hold present bytes.
    EXPECT_EQ(range.length, 3000 - (K - 100));
    range = {K + 10, 5000};
    EXPECT_TRUE(file->GetRemotePrefix(range));
    // Here the end moves instead: the prefix stops at 3072, where chunk 3 begins, which leaves
    // 3072 - 1034 = 2038 bytes.
    EXPECT_EQ(range.length, 2 * K - 10);
    range = {0, 100};
    EXPECT_FALSE(file->FindRemote(range));
    range = {K + 6, 100};
    file->AlignToChunks(range);
    EXPECT_EQ(range.offset, K);
    EXPECT_EQ(range.length, K);
    EXPECT_EQ(range.chunkCount, 1);
    // Offset 3100 goes down to 3072, and the end stops at the logical size, 3584, not at the
    // chunk's nominal end: 512 bytes.
    range = {3 * K + 28, 1000};
    file->AlignToChunks(range);
    EXPECT_EQ(range.offset, 3 * K);
    EXPECT_EQ(range.length, K / 2);
    // The range is filled in although the result is false, so a caller has to look at it in both
    // cases.
    EXPECT_FALSE(file->FindRemoteSpan(0, L, range)); // a present chunk ends the span
    EXPECT_EQ(range.offset, K);
    EXPECT_EQ(range.length, 2 * K);
    EXPECT_EQ(range.chunkCount, 2);
}

TEST_F(PartialFile, LocalSizeIgnoresPaddingBitsAndCountsTheShortLastChunk)
{
    const int64_t L = 3 * K + K / 2;
    temp.File("data/file.bin", Pattern(size_t(L)));
    auto file = OpenFile(L); // all-present map: 0xFF, padding bits included
    ASSERT_TRUE(file);
    // Losing one byte makes its whole chunk absent, so K bytes go, not 1.
    ASSERT_TRUE(file->MarkRemote(0, 1));
    EXPECT_FALSE(file->IsComplete());
    // The map is now 0xFE: seven bits are set but only three belong to chunks. Those are chunks 1
    // and 2 with K bytes each and the last with K / 2, which is L - K.
    EXPECT_EQ(file->GetLocalSize(), L - K);
}

TEST_F(PartialFile, ForeignOrDamagedTrailersAreNeverMappedAndMakeAFreshFile)
{
    const int64_t L = 2 * K + 100;
    const std::string data = Pattern(size_t(L));
    struct Case
    {
        const char* name;
        std::string content;
    };
    // Each case breaks one rule of the trailer. The huge one would call for a map of 2^62 bits, so
    // the size has to be refused before anything is allocated; the stray X leaves every field
    // valid but the total length wrong.
    const Case cases[] = {
        {"ordinary file", Pattern(5000)},
        {"wrong magic", data + "\x07" + Footer(L, K, 1, 3, 0x33767471)},
        {"version 2", data + "\x07" + Footer(L, K, 1, 2)},
        {"chunk size 0", data + "\x07" + Footer(L, 0, 1)},
        {"negative chunk size", data + "\x07" + Footer(L, -K, 1)},
        {"huge logical size", Footer(int64_t(1) << 62, 1, 1)},
        {"size mismatch", data + "\x07" + "X" + Footer(L, K, 1)},
        {"other file version", data + "\x07" + Footer(L, K, 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        temp.File("data/file.bin", c.content);
        // A valid trailer of another version is read, then not adopted.
        if (std::string(c.name) != "other file version") {
            // The factory belongs to SetBitfieldFactory once installed. Its count must be read
            // before the local one is put back, as that deletes it.
            auto* counting = new CountingFactory;
            SetBitfieldFactory(counting);
            ReadStream stream(path);
            Kestrave::Util::BitField* map = nullptr;
            EXPECT_FALSE(ReadPartialFileInfo(stream.Get(), &map, nullptr, nullptr, nullptr));
            EXPECT_EQ(map, nullptr);
            EXPECT_EQ(counting->creates, 0);
            SetBitfieldFactory(GetLocalBitfieldFactory());
        }
        // Without the lock the open gives up; with it the file starts again.
        {
            // The inner scope lets go of the lock at its end; without that the open below would
            // wait and fail too.
            LockFile other(path + ".lock");
            ASSERT_TRUE(other.IsHeld());
            // The delays pile up over opens, so they are cleared to compare the schedule with this
            // open alone.
            RetryDelays::Seen().clear();
            EXPECT_FALSE(OpenFile(L));
            EXPECT_EQ(RetryDelays::Seen(), kRetrySchedule);
        }
        auto file = OpenFile(L);
        ASSERT_TRUE(file);
        EXPECT_EQ(Bits(*file), "000");
        file.reset();
        std::string bytes = ReadBytes(path);
        ASSERT_EQ(bytes.size(), size_t(L + 25));
        EXPECT_EQ(bytes.substr(size_t(L)), std::string(1, '\0') + Footer(L, K, 1));
    }
}

TEST_F(PartialFile, TrailerOfAnotherChunkSizeIsCarriedOverToOurs)
{
    const int64_t L = 10 * K + 100;
    const std::string data = Pattern(size_t(L));
    struct Case
    {
        int32_t chunkSize;
        const char* present; // the chunks of that size present in the file
        const char* ours;    // what our chunks of K bytes become
    };
    // With chunks of 3000 bytes, 0101 means bytes 3000 to 5999 and 9000 to the end are present.
    // Our chunks 3 and 4 lie within 3072 to 5119 and are kept; chunk 5 runs to 6143 and chunk 8
    // starts at 8192, so both reach into absent data and are dropped; 9 and 10 are kept. Erring
    // towards absent costs a second fetch, while erring towards present would hand out bytes that
    // never came.
    const Case cases[] = {
        {4 * K, "101", "11110000111"},
        {4 * K, "111", "11111111111"},
        // Our chunk 2 lies three quarters in present chunks: it stays absent.
        {K / 4, "00001111111000000000000000000000000000001", "01000000001"},
        // Chunks that straddle a boundary of the old size need both sides present.
        {3000, "0101", "00011000011"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.chunkSize) + " " + c.present);
        const std::string image = data + BitmapOf(c.present) + Footer(L, c.chunkSize, 1);
        temp.File("data/file.bin", image);
        // Only the lock holder may rewrite the trailer: anyone else waits and gives up.
        {
            LockFile other(path + ".lock");
            ASSERT_TRUE(other.IsHeld());
            RetryDelays::Seen().clear();
            EXPECT_FALSE(OpenFile(L));
            EXPECT_EQ(RetryDelays::Seen(), kRetrySchedule);
            // The image is compared whole, so an open that gives up may not have touched even the
            // trailer.
            EXPECT_EQ(ReadBytes(path), image);
        }
        auto file = OpenFile(L);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->GetChunkSize(), K);
        EXPECT_EQ(Bits(*file), c.ours);
        EXPECT_EQ(file->IsComplete(), std::string(c.ours).find('0') == std::string::npos);
        std::string back(size_t(K), '\0');
        // Only the ten whole chunks are read back; the last one has 100 bytes, too few for a read
        // of K.
        for (int32_t chunk = 0; chunk < 10; ++chunk)
            if (c.ours[chunk] == '1') {
                ASSERT_TRUE(file->Read(back.data(), int64_t(chunk) * K, K));
                EXPECT_EQ(back, data.substr(size_t(chunk) * K, K));
            }
        file.reset();
        // The data stays; the trailer is the one of our chunk size.
        EXPECT_EQ(ReadBytes(path), data + BitmapOf(c.ours) + Footer(L, K, 1));
        // Opening again reads the rewritten trailer, now of our own chunk size, and must find the
        // same chunks.
        auto again = OpenFile(L);
        ASSERT_TRUE(again);
        EXPECT_EQ(Bits(*again), c.ours);
    }
}

TEST_F(PartialFile, TrailerReaderChecksTheFooterAloneWithoutABitmapArgument)
{
    const int64_t L = 2 * K + 100;
    temp.File("data/file.bin", PartialImage(Pattern(size_t(L)), "\x05", K, -9));
    ReadStream stream(path);
    int32_t chunkSize = 0, fileVersion = 0;
    int64_t logicalSize = 0;
    // Without a map argument the footer fields are still filled in, and the caller has nothing to
    // free.
    EXPECT_TRUE(ReadPartialFileInfo(stream.Get(), nullptr, &chunkSize, &logicalSize, &fileVersion));
    EXPECT_EQ(chunkSize, K);
    EXPECT_EQ(logicalSize, L);
    EXPECT_EQ(fileVersion, -9);
    Kestrave::Util::BitField* map = nullptr;
    // The map comes from the installed factory and belongs to the caller, who returns it through
    // the same factory.
    ASSERT_TRUE(ReadPartialFileInfo(stream.Get(), &map, nullptr, nullptr, nullptr));
    EXPECT_EQ(map->BitCount(), 3);
    EXPECT_EQ(map->Data()[0], 0x05);
    GetBitfieldFactory()->Free(map);
    EXPECT_TRUE(HasPartialFileFooter(stream.Get()));
    EXPECT_TRUE(MatchesPartialFileFooter(stream.Get(), L, -9));
    // The match is exact, sign included, whereas PartialFile::Open takes a version of opposite
    // sign as the same one.
    EXPECT_FALSE(MatchesPartialFileFooter(stream.Get(), L, 9));
}

TEST_F(PartialFile, VersionOfOppositeSignKeepsTheMap)
{
    const int64_t L = 2 * K;
    // 0x02 marks chunk 1 alone. Had 4 and -4 counted as different versions, the file would have
    // started again and the bits read 00.
    temp.File("data/file.bin", PartialImage(Pattern(size_t(L)), "\x02", K, -4));
    auto file = OpenFile(L, 4);
    ASSERT_TRUE(file);
    EXPECT_EQ(Bits(*file), "01");
}

TEST_F(PartialFile, FlushWritesOnlyDirtyBitmapBytesAndNoneBeforeTheIntervalOrClose)
{
    const int64_t L = 16 * K; // two bitmap bytes
    std::string chunk = Pattern(size_t(K));
    // Set before the write so that no flush falls due: the bit for chunk 0 exists in memory while
    // the disk still shows zeros.
    SetLocalityFlushIntervalForTesting(1000000000);
    auto file = OpenFile(L);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->WriteChunks(chunk.data(), 0, K));
    EXPECT_EQ(ReadBytes(path).substr(size_t(L), 2), std::string(2, '\0'));

    SetLocalityFlushIntervalForTesting(0);
    // The map in memory holds 0 for this byte, so 0xAA survives only if the flush leaves it out.
    PokeBytes(path, L + 1, "\xAA"); // stands for a byte the flush must not touch
    // Offsets that are multiples of 4096 add nothing to the interval.
    ASSERT_TRUE(file->WriteChunks(chunk.data(), 4 * K, K));
    // 0x11 is chunks 0 and 4: the flush also carries the bit held back earlier, as both are in the
    // first byte.
    EXPECT_EQ(ReadBytes(path).substr(size_t(L), 2), "\x11\xAA");

    file.reset(); // the bitmap changed since open: all of it is written
    // The length is given because the second byte is zero and a plain literal would end there. The
    // close has replaced 0xAA with the map's own 0.
    EXPECT_EQ(ReadBytes(path).substr(size_t(L), 2), std::string("\x11\x00", 2));
}

TEST_F(PartialFile, MisalignedChunkWriteIsAnAssertionAndWritesNothing)
{
    const int64_t L = 3 * K;
    auto file = OpenFile(L);
    ASSERT_TRUE(file);
    std::string before = ReadBytes(path);
    std::string chunk = Pattern(size_t(K));
    TestSupport::AssertRecorder asserts;
    EXPECT_FALSE(file->WriteChunks(chunk.data(), 10, K));
    EXPECT_TRUE(asserts.Saw("(offset % mChunkSize) == 0"));
    // The write would end at 2 * K - 1, neither on a chunk boundary nor at the logical size, the
    // one place where a partial chunk is allowed.
    EXPECT_FALSE(file->WriteChunks(chunk.data(), K, K - 1));
    EXPECT_TRUE(asserts.Saw("(amount % mChunkSize) == 0 || offset + amount == mLogicalSize"));
    // Offset and amount are both aligned, so neither assertion speaks; the range is refused by its
    // result alone and the count stays at 2.
    EXPECT_FALSE(file->WriteChunks(chunk.data(), 3 * K, K)); // past the logical size
    EXPECT_EQ(asserts.Count(), 2u);
    file.reset();
    // Refused writes leave no mark on the map either, so closing puts back the same bytes.
    EXPECT_EQ(ReadBytes(path), before);
}

// Waiting for another process's lock goes through the schedule (see the trailer tests above);
// an error that waiting cannot change does not.
TEST_F(PartialFile, OpensThatCannotSucceedFailAtOnceAndReleaseTheLock)
{
    temp.Folder("data/file.bin"); // a folder cannot be opened as the data file
    EXPECT_FALSE(OpenFile(4 * K));
    // An empty list means that no retry was made: a folder in the way will not go away by waiting.
    EXPECT_TRUE(RetryDelays::Seen().empty());
    EXPECT_FALSE(Exists(path + ".lock"));

    RetryDelays::Seen().clear();
    Kestrave::File::PreallocParams canceled{};
    // Initialise first, then set the state, so that the canceled state is what the open sees.
    Kestrave::File::InitPreallocParams(&canceled);
    canceled.state = Kestrave::File::kPreallocCanceled;
    EXPECT_FALSE(Kestrave::Storage::PartialFile::Open(path.c_str(), 4 * K, 1, &canceled));
    EXPECT_TRUE(RetryDelays::Seen().empty());
    EXPECT_FALSE(Exists(path + ".lock"));
}

TEST_F(PartialFile, FailedTrailerWriteEndsTheOpenAtOnceWithItsErrors)
{
    // On Linux a write to this device fails with a disk-full error, which gives a failed write
    // without filling a disk; elsewhere the test has nothing to work with.
    if (!Exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    temp.Link("data/file.bin", "/dev/full");
    // With a logical size of 0 there is no data before the trailer, so the trailer is what the
    // open tries to write.
    EXPECT_FALSE(OpenFile(0));
    EXPECT_TRUE(RetryDelays::Seen().empty());
    EXPECT_TRUE(Kestrave::Debug::ForEachError(Kestrave::Debug::GetErrorStack(),
                                              kPartialWriteErrorCategory, 0, nullptr, nullptr));
    EXPECT_FALSE(Exists(path + ".lock"));
}

TEST_F(PartialFile, ImpossibleLogicalSizesAreRefused)
{
    // One byte per chunk turns the logical size straight into the chunk count. 2^40 does not fit
    // the int32_t that a factory's Create takes.
    SetChunkSize(1);
    EXPECT_FALSE(OpenFile(-1));
    EXPECT_FALSE(OpenFile(int64_t(1) << 40)); // 2^40 chunks
    // The refusal comes before anything is created, so neither a data file nor a lock is left.
    EXPECT_FALSE(Exists(path));
    EXPECT_FALSE(Exists(path + ".lock"));
}

TEST_F(PartialFile, OpenStreamReadsTheTrailerOrStartsAnEmptyMap)
{
    const int64_t L = 2 * K;
    std::string data = Pattern(size_t(L));
    temp.File("data/file.bin", PartialImage(data, "\x01", K, 6));
    {
        // Declared before the file so that it is closed after it, as the file works on this
        // stream.
        ReadStream stream(path);
        std::unique_ptr<Kestrave::Storage::PartialFile> file(
            Kestrave::Storage::PartialFile::OpenStream(stream.Get(), false, false));
        ASSERT_TRUE(file);
        EXPECT_TRUE(file->IsReadOnly());
        EXPECT_EQ(file->GetLogicalSize(), L);
        EXPECT_TRUE(file->HasFileVersion(6));
        EXPECT_EQ(Bits(*file), "10");
        EXPECT_TRUE(file->MatchesFile(path.c_str(), L, 6));
    }
    temp.File("plain.bin", data);
    ReadStream plain(temp.Path("plain.bin"));
    // The same plain file is refused with both flags false and accepted with both true.
    EXPECT_FALSE(Kestrave::Storage::PartialFile::OpenStream(plain.Get(), false, false));
    std::unique_ptr<Kestrave::Storage::PartialFile> fresh(
        Kestrave::Storage::PartialFile::OpenStream(plain.Get(), true, true));
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->IsReadOnly());
    EXPECT_EQ(fresh->GetLogicalSize(), L);
    // The logical size comes from the stream's length, but nothing is taken as present.
    // PartialFile::Open differs: it adopts a plain file of the right size as complete.
    EXPECT_EQ(fresh->GetLocalSize(), 0);
}

TEST_F(PartialFile, CompletenessOfATrailerAfterTheLogicalBytes)
{
    const int64_t L = 3 * K - 10; // 3 chunks
    const std::string data = Pattern(size_t(L));
    // A tag of 4 bytes and 256 more: 260 bytes that may stand between the data and the bitmap.
    const std::string block = "NGIS" + std::string(256, 's');
    struct Case
    {
        const char* name;
        std::string trailer;
        bool complete;
        bool error;
    };
    // Incomplete and unreadable are different answers. An absent chunk gives false with no error,
    // while a trailer that cannot be understood gives false and leaves one. Without its tag the
    // block is just 260 bytes too many. Cutting the footer to 20 of its 24 bytes makes the trailer
    // too short, and a footer that states L - 1 contradicts the size passed in.
    const Case cases[] = {
        {"all present", "\x07" + Footer(L, K, 1), true, false},
        {"padding bits set", "\xFF" + Footer(L, K, 1), true, false},
        {"one absent", "\x05" + Footer(L, K, 1), false, false},
        {"after a signature block", block + "\x07" + Footer(L, K, 1), true, false},
        {"absent after a signature block", block + "\x03" + Footer(L, K, 1), false, false},
        {"block without its tag", "XGIS" + std::string(256, 's') + "\x07" + Footer(L, K, 1), false,
         true},
        {"too short", "\x07" + Footer(L, K, 1).substr(0, 20), false, true},
        {"invalid footer", "\x07" + Footer(L, K, 1, 2), false, true},
        {"footer size below the file's", "\x07" + Footer(L - 1, K, 1), false, true},
    };
    TestSupport::AssertRecorder asserts;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        temp.File("trailer.bin", data + c.trailer);
        ReadStream stream(temp.Path("trailer.bin"));
        // Empties the stack so that an error found afterwards comes from this case.
        Kestrave::Debug::ErrorStackSetTop(nullptr);
        int64_t physical = int64_t(data.size() + c.trailer.size());
        EXPECT_EQ(IsPartialFileComplete(stream.Get(), L, physical), c.complete);
        EXPECT_EQ(Kestrave::Debug::GetErrorStack() != nullptr, c.error);
    }
    // Damaged trailers are expected input here: they go to the error stack and raise no assertion.
    EXPECT_EQ(asserts.Count(), 0u);
}

} // namespace
