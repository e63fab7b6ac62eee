// Members of archives with raw-chunk MD5s: the MD5s written behind each member's stored data, the
// reads of each request class checked chunk by chunk, the error handler asked at most three
// times, chunks of 16 bytes or fewer read but never written, and seeded byte flips that never
// pass a read of the bytes they damage.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "Packages/Tesral/Archive/ArchiveWrite.h"
#include "Packages/Tesral/IO/IOHandler.h"
#include "Packages/Tesral/IO/TsrErrorHandler.h"
#include "Packages/Tesral/Members/FileLookup.h"
#include "Packages/Tesral/Members/FileRead.h"
#include "Packages/Util/MD5.h"
#include "Support/ArchiveTestBase.h"
#include "Support/ArchiveWrites.h"
#include "Support/DeltaPatches.h"

using namespace TesralTest;
using Kestrave::Tesral::TSR_COMPRESSED_SCOMP;
using Kestrave::Tesral::TSR_FILE_SINGLESECTOR;

namespace {

// CoveredSpans computes MD5 run lengths from this constant and not from the archive it is given,
// so it must only be used on archives written with 4096-byte chunks.
constexpr uint32_t kChunk = 4096;
// Five whole chunks and a short sixth: 5 * 4096 + 123 = 20603 bytes. Stored plain, the member has
// six MD5s, 96 bytes in all, the last one over 123 bytes.
constexpr size_t kPlainSize = 5 * kChunk + 123;

// Input for the writers in these tests. A flags value of 0 stores the data as it is, so that
// positions in data are also positions in the stored bytes; the tests that aim a flip at a given
// chunk of "plain.bin" depend on this.
struct Member
{
    std::string name;
    uint32_t flags;
    std::vector<uint8_t> data;
};

// Where a member's stored data and its chunk MD5s lie in the storage file.
struct Covered
{
    std::string name;
    uint64_t start = 0; // absolute
    // Length of the stored form, packed where the member is packed. The MD5 run begins at start +
    // stored.
    uint64_t stored = 0;
    uint64_t md5Bytes = 0;
};

// Changes one byte in place by XOR, so a second call with the same arguments puts the old byte
// back. The seeded flips and the recording handler both use this to undo damage. The function
// returns void because the ASSERT macros need it; a failed assertion leaves this function but not
// the calling test.
void FlipByte(const std::string& path, uint64_t position, uint8_t mask)
{
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t byte = 0;
    // The position must lie inside the file: past its end pread returns 0 and the assertion stops
    // the call before anything is written.
    ASSERT_EQ(::pread(fd, &byte, 1, off_t(position)), 1);
    byte ^= mask;
    ASSERT_EQ(::pwrite(fd, &byte, 1, off_t(position)), 1);
    ::close(fd);
}

// Reads `amount` bytes at `offset` of an open member; empty when the read fails.
std::vector<uint8_t> ReadAt(HSFile file, int64_t offset, uint32_t amount)
{
    // A short read counts as a failure too, so a caller that gets bytes has exactly the amount it
    // asked for. Ask for at least one byte: with an amount of 0 success and failure would look the
    // same.
    std::vector<uint8_t> bytes(amount);
    uint32_t read = 0;
    SFileSetFilePosition(file, offset);
    if (!SFileReadFile(file, bytes.data(), amount, &read) || read != amount)
        return {};
    return bytes;
}

// The verify handle under an open member (the source of its IO handler).
System_Tesral::StackedHandle* VerifyHandleOf(HSFile file)
{
    // Gives null when the file has no member handle or the member has no IO handler, which callers
    // assert against before they reach for errorHandler. The tests use the result only while the
    // file is open.
    System_Tesral::StackedHandle* member = System_Tesral::HandleOfFile(file);
    return member != nullptr && member->ioHandler != nullptr ? member->ioHandler->source.Get()
                                                             : nullptr;
}

// Entries of the thread's error stack whose text starts with the prefix (the test empties the
// stack before the request it looks at).
int CountPushed(const std::string& prefix)
{
    // rfind with start 0 can match at the front of the text only, so a prefix found later in an
    // entry is not counted. The comparison yields 0 or 1, which is added to the count.
    int count = 0;
    for (const Kestrave::Debug::ErrorEntry* entry = Kestrave::Debug::GetErrorStack();
         entry != nullptr; entry = entry->next)
        count += std::string(entry->text).rfind(prefix, 0) == 0;
    return count;
}

// Shared ground of the tests: archives written with a chosen chunk size, and the positions of
// members in the storage file. Tests damage bytes at those positions and then read through the
// library.
class MD5VerifyLayer : public ArchiveTest
{
protected:
    // A committed archive with the given raw-chunk size holding the members.
    std::string Write(const std::string& name, uint32_t rawChunk,
                      const std::vector<Member>& members)
    {
        // Failures are recorded with EXPECT because ASSERT cannot be used in a function that
        // returns a value; the path comes back even if writing failed. A rawChunk of 0 is used for
        // a base archive that needs no chunk MD5s.
        const std::string path = m_folder.Path(name);
        System_SFile::SFileArchiveOptions options;
        SFileInitArchiveOptions(&options);
        options.sectorsize = 4096;
        options.rawChunkSize = int32_t(rawChunk);
        HSArchive handle = INVALID_ARCHIVE_HANDLE;
        EXPECT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &handle, &options));
        for (const Member& member : members)
            EXPECT_TRUE(AddMember(handle, member.name, member.data, member.flags)) << member.name;
        EXPECT_TRUE(SFileCloseArchive(handle));
        return path;
    }
    std::string WritePlain(const std::string& name)
    {
        // Tests rebuild the expected content with NoiseBytes(kPlainSize, 7) instead of getting it
        // from here. Size and seed must stay the same in both places.
        return Write(name, kChunk, {{"plain.bin", 0, NoiseBytes(kPlainSize, 7)}});
    }
    // Where the data of WritePlain's member starts in the storage file (0 when it cannot open).
    uint64_t PlainDataStart(const std::string& path)
    {
        HSArchive archive = INVALID_ARCHIVE_HANDLE;
        if (!SFileOpenArchive(path.c_str(), 0, 0, &archive))
            return 0;
        // The archive is opened just for this lookup and closed again, so the caller is free to
        // change the file or open it in its own way afterwards.
        const std::vector<Covered> spans = CoveredSpans(archive, {"plain.bin"});
        SFileCloseArchive(archive);
        // CoveredSpans leaves out members that do not open, so the first span could be that of
        // "(listfile)". The name check keeps its start from being taken for the member's.
        return spans.empty() || spans[0].name != "plain.bin" ? 0 : spans[0].start;
    }
    // The stored spans of the named members (with the special members) of an open archive.
    static std::vector<Covered> CoveredSpans(HSArchive archive, std::vector<std::string> names)
    {
        // The list is taken by value, so these two names are added to a copy and the caller's list
        // stays as it was.
        names.push_back("(listfile)");
        names.push_back("(attributes)");
        int64_t headerOffset = 0;
        SFileGetHeaderOffset(archive, &headerOffset);
        std::vector<Covered> spans;
        for (const std::string& name : names) {
            HSFile file = nullptr;
            // A member that does not open gives no span and no error. Callers that need all of
            // them must compare the number of spans, as the seeded flip test does.
            if (!SFileOpenFile(archive, name.c_str(), 0, &file))
                continue;
            Covered span;
            span.name = name;
            // The member's offset counts from the archive header, which need not be at the start
            // of the file. Adding the header offset makes it a position for pread or for indexing
            // the file's bytes.
            span.start = uint64_t(headerOffset + SFileGetFileOffset(file));
            span.stored = uint64_t(SFileGetFileCompressedSize64(file));
            // Rounds up to whole chunks, 16 bytes of MD5 for each: 4096 stored bytes give one
            // chunk, 4097 give two, 20603 give six and so 96 bytes. Zero is handled apart because
            // stored - 1 would wrap around in unsigned arithmetic.
            span.md5Bytes = span.stored == 0 ? 0 : ((span.stored - 1) / kChunk + 1) * 16;
            spans.push_back(span);
            SFileCloseFile(file);
        }
        return spans;
    }
};

// A recording handler: counts its calls, keeps their arguments and may put a byte back into the
// storage before answering.
class RecordingHandler : public Kestrave::Tesral::TsrErrorHandler
{
public:
    // The parameters have the names of the fields, hence the this-> on the left. After several
    // calls the fields hold the arguments of the last one, while calls holds the total.
    bool HandleMD5BlockError(System_Tesral::StackedHandle*, const uint8_t*, uint32_t dataLength,
                             uint32_t chunkIndex, uint32_t chunkSize, uint32_t length,
                             const uint8_t* storedMD5) override
    {
        ++calls;
        this->dataLength = dataLength;
        this->chunkIndex = chunkIndex;
        this->chunkSize = chunkSize;
        this->length = length;
        // The digest is copied, not pointed to, so that the test can compare it after the read has
        // returned.
        memcpy(this->storedMD5, storedMD5, 16);
        // The byte goes back before the answer is given, so the check that follows a true answer
        // already finds it repaired. As FlipByte is an XOR, a second call would damage the byte
        // again; the tests that repair therefore expect exactly one call.
        if (!repairPath.empty())
            FlipByte(repairPath, repairAt, repairMask);
        return answer;
    }

    int calls = 0;
    uint32_t dataLength = 0, chunkIndex = 0, chunkSize = 0, length = 0;
    uint8_t storedMD5[16] = {};
    // True asks for another attempt at the chunk. Without a repair the attempts then go on until
    // the limit of three is reached.
    bool answer = true;
    // Empty means that the handler only records and changes nothing in the storage.
    std::string repairPath;
    uint64_t repairAt = 0;
    uint8_t repairMask = 0;
};

} // namespace

TEST_F(MD5VerifyLayer, MembersAreWrittenWithTheMD5OfEveryChunkBehindTheirData)
{
    // The sizes sit on the edges of the chunk arithmetic: "exact.bin" ends on a boundary and must
    // have two MD5s, not a third for an empty chunk; "one.bin" has one MD5 over a single byte;
    // "empty.bin" has no stored data and so no MD5s. The packed members show that the MD5s cover
    // the stored bytes, not the unpacked ones.
    const std::vector<Member> members = {
        {"plain.bin", 0, NoiseBytes(kPlainSize, 1)},
        {"sectors.txt", TSR_COMPRESSED_SCOMP, CompressibleBytes(9 * 4096 + 11, 2)},
        {"single.txt", TSR_COMPRESSED_SCOMP | TSR_FILE_SINGLESECTOR, CompressibleBytes(3000, 3)},
        {"exact.bin", 0, NoiseBytes(2 * kChunk, 4)},
        {"one.bin", 0, {42}},
        {"empty.bin", 0, {}},
    };
    // Pieces of uneven sizes cross chunk boundaries anywhere.
    const std::string path = m_folder.Path("pieces.tsr");
    System_SFile::SFileArchiveOptions options;
    SFileInitArchiveOptions(&options);
    options.rawChunkSize = int32_t(kChunk);
    HSArchive writer = INVALID_ARCHIVE_HANDLE;
    ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &writer, &options));
    for (const Member& member : members) {
        HSFile file = nullptr;
        ASSERT_TRUE(SFileCreateFile(writer, member.name.c_str(), int64_t(member.data.size()),
                                    member.flags, &file));
        // The pieces grow as 1, 1003, 4009, 13027. The 20603 bytes of "plain.bin" are thus written
        // up to 1, 1004, 5013, 18040 and 20603: the third write crosses the first chunk boundary
        // and the fourth crosses three more. For "empty.bin" the loop does not run and the member
        // is closed without a write.
        for (size_t done = 0, piece = 1; done < member.data.size(); piece = piece * 3 + 1000) {
            const size_t take = std::min(piece, member.data.size() - done);
            ASSERT_TRUE(SFileWriteFile(file, member.data.data() + done, uint32_t(take)));
            done += take;
        }
        SFileCloseFile(file);
    }
    // The archive is committed here, so it must be closed before it is opened again and its file
    // is examined.
    ASSERT_TRUE(SFileCloseArchive(writer));

    const HSArchive archive = Open(path);
    ASSERT_NE(archive, INVALID_ARCHIVE_HANDLE);
    EXPECT_EQ(SFileGetRawChunkSize(archive), kChunk);
    // The options above set no version; asking for raw chunks is expected to give format version
    // 3, the same that the hand-built fixtures below set for their chunk MD5s.
    EXPECT_EQ(SFileGetFormatVersion(archive), 3);
    EXPECT_TRUE(SFileCheckArchive(archive));
    const std::vector<uint8_t> storage = FileBytes(path);
    std::vector<std::string> names;
    for (const Member& member : members) {
        EXPECT_EQ(ReadMember(archive, member.name), member.data) << member.name;
        names.push_back(member.name);
    }
    // The spans include "(listfile)" and "(attributes)", so the MD5s of the special members are
    // compared as well.
    for (const Covered& span : CoveredSpans(archive, names)) {
        // Must hold before the iterators below are formed, as a span past the end of the file
        // would take them out of range.
        ASSERT_LE(span.start + span.stored + span.md5Bytes, storage.size()) << span.name;
        const std::vector<uint8_t> stored(storage.begin() + int64_t(span.start),
                                          storage.begin() + int64_t(span.start + span.stored));
        const std::vector<uint8_t> md5s(storage.begin() + int64_t(span.start + span.stored),
                                        storage.begin() +
                                            int64_t(span.start + span.stored + span.md5Bytes));
        // The expected run is computed anew from the stored bytes. Equality of the vectors checks
        // the number of MD5s as well as their content.
        EXPECT_EQ(md5s, ChunkMD5s(stored, kChunk)) << span.name;
    }
}

TEST_F(MD5VerifyLayer, EachRequestClassReadsItsBytesAndChecksEveryChunkItTouches)
{
    struct Case
    {
        const char* label;
        int64_t offset;
        uint32_t amount;
    };
    // The cases differ in how the request meets the chunk borders. "across, partial head and tail"
    // starts at 4089 and takes 8212 bytes: 7 from chunk 0, chunks 1 and 2 whole and 13 from chunk
    // 3. "across into the short last chunk" starts at 16385 and takes 4218 bytes, up to the
    // member's end at 20603.
    const Case cases[] = {
        {"whole", 0, uint32_t(kPlainSize)},
        {"inside one chunk", kChunk + 10, 100},
        {"one whole chunk", 2 * kChunk, kChunk},
        {"across, partial head and tail", kChunk - 7, 2 * kChunk + 20},
        {"across, whole chunks", kChunk, 2 * kChunk},
        {"across into the short last chunk", 4 * kChunk + 1, uint32_t(kPlainSize - 4 * kChunk - 1)},
        {"inside the short last chunk", 5 * kChunk + 3, 100},
    };
    const std::string good = WritePlain("good.tsr");
    const std::vector<uint8_t> data = NoiseBytes(kPlainSize, 7);
    const uint64_t dataStart = PlainDataStart(good);
    ASSERT_NE(dataStart, 0u);
    // Holds because the member is stored plain: its stored size is kPlainSize and the MD5 run
    // follows directly.
    const uint64_t md5Start = dataStart + kPlainSize;
    const std::vector<uint8_t> storage = FileBytes(good);
    int variant = 0;
    for (const Case& c : cases) {
        // First and last byte of the chunks that the request touches, not of the request. For
        // "inside one chunk", 100 bytes at 4106, these are 4096 and 8191, so a flip at either must
        // fail the read although neither byte was asked for. The last byte is held to the member's
        // end for the short chunk.
        const int64_t first = c.offset / kChunk * kChunk;
        const int64_t last = std::min<int64_t>((c.offset + c.amount - 1) / kChunk * kChunk + kChunk,
                                               int64_t(kPlainSize)) -
                             1;
        // Byte positions in the data (or, past kPlainSize, in the MD5 run) and whether a flip
        // there fails the read.
        std::vector<std::pair<uint64_t, bool>> flips = {
            {dataStart + uint64_t(first), true},
            {dataStart + uint64_t(last), true},
            {dataStart + uint64_t(c.offset + c.amount / 2), true},
            {md5Start + uint64_t(first / kChunk) * 16 + 5, true},
        };
        // The neighbouring bytes on both sides belong to chunks the request does not touch. Their
        // damage must go unnoticed, which shows that no more is checked than needed. A request
        // that reaches the start or the end of the member has no neighbour there.
        if (first > 0)
            flips.push_back({dataStart + uint64_t(first - 1), false});
        if (last + 1 < int64_t(kPlainSize))
            flips.push_back({dataStart + uint64_t(last + 1), false});
        // Position 0 is free to mean "none" because the flips above all lie at or after dataStart,
        // which is asserted not to be 0.
        flips.push_back({0, false}); // no flip: the plain read
        for (const auto& [position, fails] : flips) {
            std::vector<uint8_t> bytes = storage;
            if (position != 0)
                bytes[position] ^= 0x20;
            // The counter runs on over all cases, so each damaged copy gets a file name of its
            // own.
            const HSArchive archive = Open(Store(bytes, "v" + std::to_string(variant++) + ".tsr"));
            ASSERT_NE(archive, INVALID_ARCHIVE_HANDLE) << c.label;
            HSFile file = nullptr;
            ASSERT_TRUE(SFileOpenFile(archive, "plain.bin", 0, &file)) << c.label;
            // Emptied after the open, so that the count below sees entries of this one read.
            Kestrave::Debug::ErrorStackSetTop(nullptr);
            const std::vector<uint8_t> read = ReadAt(file, c.offset, c.amount);
            if (fails) {
                EXPECT_TRUE(read.empty()) << c.label << " flip at " << position - dataStart;
                // A failed read must leave one such entry however many chunks it touched.
                EXPECT_EQ(CountPushed("ValidateRead - InitializeMD5Buffer fail "), 1) << c.label;
            } else {
                EXPECT_EQ(read, std::vector<uint8_t>(data.begin() + c.offset,
                                                     data.begin() + c.offset + c.amount))
                    << c.label << " flip at " << int64_t(position - dataStart);
            }
            SFileCloseFile(file);
        }
    }
}

TEST_F(MD5VerifyLayer, MismatchGoesToTheErrorHandlerAtMostThreeTimes)
{
    const std::string path = WritePlain("handler.tsr");
    const std::vector<uint8_t> data = NoiseBytes(kPlainSize, 7);
    const uint64_t dataStart = PlainDataStart(path);
    ASSERT_NE(dataStart, 0u);
    // Byte 8292 of the data, in chunk 2, which spans 8192 to 12287. The request below takes bytes
    // 8242 to 8441 and so includes it.
    const uint64_t damaged = dataStart + 2 * kChunk + 100;
    FlipByte(path, damaged, 0x01);
    const std::vector<uint8_t> goodChunk(data.begin() + 2 * kChunk, data.begin() + 3 * kChunk);
    const Kestrave::Util::MD5Digest goodMD5 =
        Kestrave::Util::MD5::Digest(goodChunk.data(), int32_t(goodChunk.size()));

    // The order matters: the run without repair must come first, because the repairing run leaves
    // the storage intact and a run after it would meet no mismatch.
    for (bool repairs : {false, true}) {
        const HSArchive archive = Open(path);
        ASSERT_NE(archive, INVALID_ARCHIVE_HANDLE);
        HSFile file = nullptr;
        ASSERT_TRUE(SFileOpenFile(archive, "plain.bin", 0, &file));
        System_Tesral::StackedHandle* verify = VerifyHandleOf(file);
        ASSERT_NE(verify, nullptr);
        ASSERT_NE(verify->errorHandler, nullptr);
        auto* handler = new RecordingHandler();
        if (repairs) {
            // The handler fetches the chunk again: the storage holds the good byte afterwards.
            handler->repairPath = path;
            handler->repairAt = damaged;
            handler->repairMask = 0x01;
        }
        // The handler in place is deleted before its pointer is overwritten. The test does not
        // delete the new one but leaves it to the handle, so what it recorded is examined before
        // SFileCloseFile.
        delete verify->errorHandler;
        verify->errorHandler = handler;
        // The numbers are the chunk's index and its length; the closing space keeps a longer
        // number from matching. In the text of the failed read below, 8242 is the offset that was
        // asked for.
        const std::string attemptText = "ValidateBlock - ValidateBlock fail 2 4096 ";
        const std::string readText =
            "ValidateRead - InitializeMD5Buffer fail 1 " + std::to_string(2 * kChunk + 50);
        Kestrave::Debug::ErrorStackSetTop(nullptr);
        const std::vector<uint8_t> read = ReadAt(file, 2 * kChunk + 50, 200);
        EXPECT_EQ(handler->chunkIndex, 2u);
        // The handler is told of the chunk and not of the request: 4096 bytes are checked although
        // 200 were asked for. dataLength is the stored size of the whole member.
        EXPECT_EQ(handler->chunkSize, kChunk);
        EXPECT_EQ(handler->length, kChunk);
        EXPECT_EQ(handler->dataLength, kPlainSize);
        // The flip hit the data and not the MD5 run, so the stored MD5 handed over is still that
        // of the good chunk.
        EXPECT_EQ(0, memcmp(handler->storedMD5, goodMD5.bytes, 16));
        if (repairs) {
            // One call is enough: the next attempt finds the byte restored and the read goes on to
            // succeed.
            EXPECT_EQ(handler->calls, 1);
            EXPECT_EQ(read, std::vector<uint8_t>(data.begin() + 2 * kChunk + 50,
                                                 data.begin() + 2 * kChunk + 250));
        } else {
            // Done attempts that change nothing: three, then the read fails.
            EXPECT_EQ(handler->calls, 3);
            EXPECT_TRUE(read.empty());
            EXPECT_EQ(CountPushed(attemptText), 3);
            EXPECT_EQ(CountPushed(readText), 1);
        }
        SFileCloseFile(file);
    }
}

TEST_F(MD5VerifyLayer, ChunksOfSixteenBytesOrFewerAreReadButNotWritten)
{
    for (uint32_t chunk : {1u, 16u}) {
        // These archives are built by the fixture because SFileCreateArchive refuses such chunk
        // sizes, as the second loop shows.
        TsrFixture fixture;
        fixture.version = 3;
        fixture.rawChunkSize = chunk;
        const std::vector<uint8_t> plain = NoiseBytes(100, 1);
        const std::vector<uint8_t> packed = CompressibleBytes(5000, 2);
        fixture.Add("plain.bin", plain);
        fixture.Add("packed.txt", packed, {MemberLayout::Codec::Zlib});
        std::vector<uint8_t> bytes = fixture.Build();
        const std::string path = Store(bytes, "small" + std::to_string(chunk) + ".tsr");
        HSArchive archive = INVALID_ARCHIVE_HANDLE;
        // Opened with write permission, so that the refusal of the new member below comes from the
        // chunk size and not from a read-only archive.
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION,
                                     &archive));
        EXPECT_EQ(ReadMember(archive, "plain.bin"), plain) << chunk;
        EXPECT_EQ(ReadMember(archive, "packed.txt"), packed) << chunk;
        // No change is taken: the archive stays as it was.
        HSFile file = nullptr;
        EXPECT_FALSE(SFileCreateFile(archive, "new.bin", 1, 0, &file)) << chunk;
        EXPECT_TRUE(SFileCloseArchive(archive));
        // Compared after the close, when a change would have been committed, and before bytes is
        // damaged for the next check.
        EXPECT_EQ(FileBytes(path), bytes);

        // A damaged byte of the plain member fails its read.
        bytes[fixture.headerOffset + fixture.blocks[0].offset + 50] ^= 1;
        const HSArchive damaged = OpenBytes(bytes);
        ASSERT_NE(damaged, INVALID_ARCHIVE_HANDLE);
        // ReadMember answers a failed read with the bytes BA D0, which cannot be mistaken for the
        // 100 bytes of the member.
        EXPECT_EQ(ReadMember(damaged, "plain.bin"), (std::vector<uint8_t>{0xBA, 0xD0})) << chunk;
    }
    // 16 is the largest size refused and 17 the smallest taken, so both sides of the limit are
    // tried.
    for (int32_t chunk : {1, 16, 17}) {
        System_SFile::SFileArchiveOptions options;
        SFileInitArchiveOptions(&options);
        options.rawChunkSize = chunk;
        const std::string path = m_folder.Path("create" + std::to_string(chunk) + ".tsr");
        HSArchive handle = INVALID_ARCHIVE_HANDLE;
        EXPECT_EQ(SFileCreateArchive(path.c_str(), 0, 0, &handle, &options), chunk > 16) << chunk;
        // A refused creation must not leave a file behind either.
        EXPECT_EQ(FileExists(path), chunk > 16);
        if (handle == INVALID_ARCHIVE_HANDLE)
            continue;
        const std::vector<uint8_t> data = CompressibleBytes(1000, 3);
        ASSERT_TRUE(AddMember(handle, "m.txt", data, TSR_COMPRESSED_SCOMP));
        ASSERT_TRUE(SFileCloseArchive(handle));
        const HSArchive reopened = Open(path);
        ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE);
        EXPECT_EQ(ReadMember(reopened, "m.txt"), data);
    }
}

TEST_F(MD5VerifyLayer, ChunkMD5sThatWouldLiePastTheArchiveFailTheOpen)
{
    // One-byte chunks without their MD5s stored: the member's 16 MD5 bytes per data byte cannot
    // lie inside the archive, and the open fails before any room is made for them.
    TsrFixture fixture;
    fixture.version = 3;
    fixture.rawChunkSize = 1;
    // Leaves the MD5s out while the archive still claims to have them. The 4000 data bytes would
    // need 4000 * 16 = 64000 bytes of MD5s.
    fixture.chunkMD5s = false;
    fixture.listfile = false;
    fixture.Add("plain.bin", NoiseBytes(4000, 1));
    const HSArchive archive = OpenBytes(fixture.Build());
    // The archive itself must open; it is the opening of the member that has to fail.
    ASSERT_NE(archive, INVALID_ARCHIVE_HANDLE);
    HSFile file = nullptr;
    EXPECT_FALSE(SFileOpenFile(archive, "plain.bin", 0, &file));
    EXPECT_EQ(SFileGetLastError(), Kestrave::Tesral::SFILE_ERROR_FILE_INVALID);
}

TEST_F(MD5VerifyLayer, SeededFlipsInCoveredBytesNeverPassARead)
{
    const std::vector<Member> members = {
        {"plain.bin", 0, NoiseBytes(3 * kChunk + 77, 11)},
        {"sectors.txt", TSR_COMPRESSED_SCOMP, CompressibleBytes(6 * 4096 + 5, 12)},
        {"single.txt", TSR_COMPRESSED_SCOMP | TSR_FILE_SINGLESECTOR, CompressibleBytes(2500, 13)},
        {"noise.bin", TSR_COMPRESSED_SCOMP, NoiseBytes(2 * 4096 + 1, 14)},
    };
    const std::string path = Write("flips.tsr", kChunk, members);
    // The spans are taken once from the intact archive. Looked up after a flip, they could come
    // from damaged tables.
    std::vector<Covered> spans;
    {
        const HSArchive archive = Open(path);
        ASSERT_NE(archive, INVALID_ARCHIVE_HANDLE);
        std::vector<std::string> names;
        for (const Member& member : members)
            names.push_back(member.name);
        spans = CoveredSpans(archive, names);
        SFileCloseArchive(archive);
        Forget(archive);
    }
    // The two more are "(listfile)" and "(attributes)". This also proves that no member was left
    // out by CoveredSpans, which would let flips in it go untested.
    ASSERT_EQ(spans.size(), members.size() + 2);
    const uint64_t size = FileBytes(path).size();
    // The fixed seed gives the same flips in every run, so the flip number and position in a
    // failure message can be reproduced.
    std::mt19937_64 random(20261219);
    int covered = 0;
    for (int flip = 0; flip < 2000; ++flip) {
        const uint64_t position = random() % size;
        const uint8_t mask = uint8_t(1u << (random() % 8));
        FlipByte(path, position, mask);
        HSArchive archive = INVALID_ARCHIVE_HANDLE;
        // The position may be anywhere in the file, the header and tables included. An archive
        // that no longer opens gives out no wrong data, so that flip is finished.
        if (SFileOpenArchive(path.c_str(), 0, 0, &archive)) {
            for (const Covered& span : spans) {
                // The MD5 run belongs to the covered range: a damaged MD5 must fail the read just
                // as damaged data does.
                const bool inside =
                    position >= span.start && position < span.start + span.stored + span.md5Bytes;
                covered += inside;
                // The other members are read too, but nothing is demanded of the result, since a
                // flip in the tables may or may not affect them.
                const std::vector<uint8_t> read = ReadMember(archive, span.name);
                if (inside) {
                    // BA D0 and DE AD are the two failure answers of ReadMember accepted here.
                    // Anything else would mean that damaged bytes were passed on as content.
                    EXPECT_TRUE(read == std::vector<uint8_t>({0xBA, 0xD0}) ||
                                read == std::vector<uint8_t>({0xDE, 0xAD}))
                        << "flip " << flip << " at " << position << " in " << span.name;
                }
            }
            SFileCloseArchive(archive);
        }
        // Restores the byte after the archive is closed, and also when it did not open, so that
        // each round starts from the intact file.
        FlipByte(path, position, mask);
    }
    EXPECT_GT(covered, 1000); // most of the archive is member data
}

TEST_F(MD5VerifyLayer, MemberOpenedForWritingIsStillChecked)
{
    const std::string path = WritePlain("writing.tsr");
    const std::vector<uint8_t> data = NoiseBytes(kPlainSize, 7);
    const uint64_t dataStart = PlainDataStart(path);
    ASSERT_NE(dataStart, 0u);
    // The intact pass comes first because the flip of the second stays in the file. It hits byte
    // 12289 of the data, in chunk 3, and the whole member is read, so that one chunk fails the
    // request.
    for (bool damaged : {false, true}) {
        if (damaged)
            FlipByte(path, dataStart + 3 * kChunk + 1, 0x80);
        const HSArchive archive = Open(path);
        ASSERT_NE(archive, INVALID_ARCHIVE_HANDLE);
        HSFile file = nullptr;
        ASSERT_TRUE(SFileOpenFile(archive, "plain.bin", System_Tesral::kOpenForWrite, &file));
        EXPECT_EQ(ReadAt(file, 0, uint32_t(kPlainSize)), damaged ? std::vector<uint8_t>() : data);
        SFileCloseFile(file);
        SFileCloseArchive(archive);
        Forget(archive);
    }
}

TEST_F(MD5VerifyLayer, OpenedArchiveIsChangedWithItsChunkMD5sKept)
{
    const std::vector<uint8_t> a = NoiseBytes(3 * kChunk + 9, 21), b = CompressibleBytes(9000, 22);
    const std::string path =
        Write("change.tsr", kChunk, {{"a.bin", 0, a}, {"b.txt", TSR_COMPRESSED_SCOMP, b}});
    int64_t offsetOfA = -1;
    {
        const HSArchive before = Open(path);
        // Kept to show later that "c.bin" took exactly this place.
        offsetOfA = OffsetOf(before, "a.bin");
        SFileCloseArchive(before);
        Forget(before);
    }
    HSArchive writable = INVALID_ARCHIVE_HANDLE;
    ASSERT_TRUE(
        SFileOpenArchive(path.c_str(), 0, System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION, &writable));
    EXPECT_EQ(SFileRemoveFile(writable, "a.bin", 0), 1);
    // The removal is committed here. The space is offered to new members only from the next
    // opening on, which is why the test closes and opens again.
    ASSERT_TRUE(SFileCloseArchive(writable));
    // The space "a.bin" left (its data and MD5s) is a free block that a member of the same size
    // takes in the next change; the member written last goes back to the cursor.
    ASSERT_TRUE(
        SFileOpenArchive(path.c_str(), 0, System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION, &writable));
    // "c.bin" has the size of "a.bin", 12297 bytes, and so needs the same four MD5s: 12361 bytes
    // in all. The other seed gives it other content, so left-over data or MD5s of "a.bin" would
    // show.
    const std::vector<uint8_t> c = NoiseBytes(a.size(), 23), d = CompressibleBytes(20000, 24);
    ASSERT_TRUE(AddMember(writable, "c.bin", c, 0));
    ASSERT_TRUE(AddMember(writable, "d.txt", d, TSR_COMPRESSED_SCOMP));
    // "d.txt" is added and removed within one change, and "e.txt" then brings the same data. The
    // reads and MD5 checks below show that its place is used again correctly.
    EXPECT_EQ(SFileRemoveFile(writable, "d.txt", 0), 1);
    ASSERT_TRUE(AddMember(writable, "e.txt", d, TSR_COMPRESSED_SCOMP));
    ASSERT_TRUE(SFileCloseArchive(writable));

    const HSArchive reopened = Open(path);
    ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE);
    EXPECT_TRUE(SFileCheckArchive(reopened));
    EXPECT_EQ(SFileHasFile(reopened, "a.bin", 0u), 0);
    EXPECT_EQ(SFileHasFile(reopened, "d.txt", 0u), 0);
    EXPECT_EQ(ReadMember(reopened, "b.txt"), b);
    EXPECT_EQ(ReadMember(reopened, "c.bin"), c);
    EXPECT_EQ(OffsetOf(reopened, "c.bin"), offsetOfA);
    EXPECT_EQ(ReadMember(reopened, "e.txt"), d);
    const std::vector<uint8_t> storage = FileBytes(path);
    for (const Covered& span : CoveredSpans(reopened, {"b.txt", "c.bin", "e.txt"})) {
        const auto from = storage.begin() + int64_t(span.start);
        // The MD5s must be those of the new stored bytes, above all for "c.bin", which was written
        // over the old run.
        EXPECT_EQ(std::vector<uint8_t>(from + int64_t(span.stored),
                                       from + int64_t(span.stored + span.md5Bytes)),
                  ChunkMD5s(std::vector<uint8_t>(from, from + int64_t(span.stored)), kChunk))
            << span.name;
    }
}

TEST_F(MD5VerifyLayer, PhysicalSpanOfAReadCoversWholeChunks)
{
    // 40 full sectors and one of 11 bytes, numbered 0 to 40. Being packed, sectors do not begin at
    // multiples of 4096 in storage, so their place must come from the sector table.
    const std::vector<uint8_t> text = CompressibleBytes(40 * 4096 + 11, 31);
    const std::string path =
        Write("span.tsr", kChunk, {{"sectors.txt", TSR_COMPRESSED_SCOMP, text}});
    const HSArchive archive = Open(path);
    ASSERT_NE(archive, INVALID_ARCHIVE_HANDLE);
    const Covered span = CoveredSpans(archive, {"sectors.txt"}).at(0);
    const std::vector<uint8_t> storage = FileBytes(path);
    // Entry i of the sector table at the front of the stored data: where sector i starts, counted
    // from the member's own start. Entry i + 1 is where it ends. memcpy is used because the table
    // need not be aligned in the vector.
    const auto word = [&](size_t i) {
        uint32_t value;
        memcpy(&value, storage.data() + span.start + 4 * i, 4);
        return value;
    };
    HSFile file = nullptr;
    ASSERT_TRUE(SFileOpenFile(archive, "sectors.txt", 0, &file));
    ASSERT_EQ(ReadMember(archive, "sectors.txt"), text);
    // First, middle and last sector. In sector 40 the request for 10 bytes from its byte 5 runs
    // past the 11 bytes it has, so the end of the member is tried too.
    for (uint32_t sector : {0u, 17u, 40u}) {
        int64_t offset = int64_t(sector) * 4096 + 5;
        uint32_t length = 10;
        // Both arguments are used in two directions: a position and length in the unpacked file go
        // in, the place in the stored data comes out.
        ASSERT_TRUE(SFileGetPhysicalAddressSpan(file, &offset, &length, 0)) << sector;
        // The stored bytes of the sector, widened to the chunks that hold them.
        EXPECT_EQ(offset, int64_t(word(sector)) / kChunk * kChunk) << sector;
        // Rounds the sector's end up to a chunk border: an end at 5000 gives 8192. The last chunk
        // may be short, so the result is held to the stored size and does not reach into the MD5s.
        const uint64_t end =
            std::min<uint64_t>((word(sector + 1) + kChunk - 1) / kChunk * kChunk, span.stored);
        EXPECT_EQ(uint64_t(offset) + length, end) << sector;
    }
    SFileCloseFile(file);
}

// A delta member of an archive with chunk MD5s: its record and patch are checked chunk by chunk,
// when it is patched and when its patch is read raw (which no patch MD5 guards). A byte flipped in
// a chunk never passes a read; a chunk the error handler fetches again reads as it should.
TEST_F(MD5VerifyLayer, DeltaMemberIsCheckedChunkByChunk)
{
    const char* name = "Data\\versioned.bin";
    const std::vector<uint8_t> v1 = NoiseBytes(5 * kChunk + 300, 41);
    std::vector<uint8_t> v2 = v1;
    v2.insert(v2.begin() + 1000, 500, 0x33);
    v2[7000] ^= 0x55;
    const std::vector<uint8_t> patch = GeneratedPatch(v1, v2);
    // Makes room for the flips below: the one in the patch lies 8209 bytes into it, and the
    // damaged MD5 is that of the second chunk.
    ASSERT_GT(patch.size(), 3 * kChunk);
    // The base has no chunk MD5s, so the ValidateBlock entries counted below can come only from
    // the delta archive.
    const std::string base = Write("base.tsr", 0, {{name, 0, v1}});
    const std::string path =
        Write("delta.tsr", kChunk, {{name, System_Tesral::TSR_FILE_DELTA, patch}});
    uint64_t start = 0, stored = 0;
    {
        const HSArchive archive = Open(path);
        ASSERT_NE(archive, INVALID_ARCHIVE_HANDLE);
        // Before its first read the member's span begins at its record.
        const Covered span = CoveredSpans(archive, {name}).at(0);
        ASSERT_EQ(span.name, name);
        start = span.start;
        stored = span.stored;
        SFileCloseArchive(archive);
        Forget(archive);
    }
    ASSERT_EQ(stored, patch.size() + System_Tesral::kMetadataRecordSize);
    const uint64_t md5Start = start + stored;
    const std::vector<uint8_t> storage = FileBytes(path);
    struct Flip
    {
        const char* label;
        uint64_t position; // 0: none
    };
    // The positions lie in the first chunk, the third, the last and the MD5 run. md5Start + 16 + 9
    // is byte 9 of the second chunk's MD5.
    const Flip flips[] = {
        {"none", 0},
        // The record's reserved byte: the record is read as valid without its chunk's MD5.
        {"record", start + 3},
        {"patch", start + System_Tesral::kMetadataRecordSize + 2 * kChunk + 17},
        {"last chunk", start + stored - 1},
        {"chunk MD5", md5Start + 16 + 9},
    };
    int variant = 0;
    for (const Flip& flip : flips) {
        std::vector<uint8_t> bytes = storage;
        if (flip.position != 0)
            bytes[flip.position] ^= 0x04;
        const std::string damaged = Store(bytes, "d" + std::to_string(variant++) + ".tsr");
        for (const bool raw : {false, true}) {
            SCOPED_TRACE(std::string(flip.label) + (raw ? " raw" : " patched"));
            HSArchive lower = INVALID_ARCHIVE_HANDLE, upper = INVALID_ARCHIVE_HANDLE;
            // The base gets the lower priority because a delta looks for its base only after its
            // own archive. Both are opened anew in each pass, so nothing is carried over from the
            // one before.
            ASSERT_TRUE(SFileOpenArchive(base.c_str(), 1, 0, &lower));
            ASSERT_TRUE(SFileOpenArchive(damaged.c_str(), 2, 0, &upper));
            HSFile file = nullptr;
            std::vector<uint8_t> read;
            // Emptied before the open, not after it, because a damaged record can already fail
            // there. In that case read stays empty, which counts as the failure expected.
            Kestrave::Debug::ErrorStackSetTop(nullptr);
            if (SFileOpenFile(upper, name, raw ? System_Tesral::kOpenRawDelta : 0, &file)) {
                // The same member has two sizes: that of the patch when opened raw, that of the
                // finished file otherwise.
                read = ReadAt(file, 0, uint32_t(raw ? patch.size() : v2.size()));
                SFileCloseFile(file);
            }
            if (flip.position == 0) {
                EXPECT_EQ(read, raw ? patch : v2);
            } else {
                EXPECT_TRUE(read.empty());
                // At least one and not an exact number, as a chunk that fails may be tried more
                // than once.
                EXPECT_GE(CountPushed("ValidateBlock - ValidateBlock fail "), 1);
            }
            SFileCloseArchive(upper);
            SFileCloseArchive(lower);
        }
    }

    // Fetched again by the error handler: the raw patch reads whole and right.
    const uint64_t damagedAt = start + System_Tesral::kMetadataRecordSize + 2 * kChunk + 17;
    // This time the archive itself is damaged and not a copy, since the handler has to repair the
    // file that is being read. No base is open, and raw reading needs none.
    FlipByte(path, damagedAt, 0x04);
    const HSArchive archive = Open(path);
    ASSERT_NE(archive, INVALID_ARCHIVE_HANDLE);
    HSFile file = nullptr;
    ASSERT_TRUE(SFileOpenFile(archive, name, System_Tesral::kOpenRawDelta, &file));
    System_Tesral::StackedHandle* verify = VerifyHandleOf(file);
    ASSERT_NE(verify, nullptr);
    auto* handler = new RecordingHandler();
    handler->repairPath = path;
    handler->repairAt = damagedAt;
    handler->repairMask = 0x04;
    delete verify->errorHandler;
    verify->errorHandler = handler;
    EXPECT_EQ(ReadAt(file, 0, uint32_t(patch.size())), patch);
    EXPECT_EQ(handler->calls, 1);
    // Chunks are counted from the record: the flipped byte lies in chunk 2 of record and patch.
    EXPECT_EQ(handler->chunkIndex, 2u);
    // The stored length as the layer sees it is record and patch together, more than the patch
    // size that the raw reader asks for.
    EXPECT_EQ(handler->dataLength, stored);
    SFileCloseFile(file);
}
