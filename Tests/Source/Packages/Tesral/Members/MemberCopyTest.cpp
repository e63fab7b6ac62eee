// Members copied from one archive into another: the fast copy keeps the stored bytes and the
// entry, an encrypted member is read and written again, and a failed copy leaves no member.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Packages/Tesral/Archive/ArchiveWrite.h"
#include "Packages/Tesral/Members/FileLookup.h"
#include "Packages/Tesral/Members/FileRead.h"
#include "Support/ArchiveTestBase.h"
#include "Support/ArchiveWrites.h"

using namespace TesralTest;
using Kestrave::Tesral::TSR_COMPRESSED_SCOMP;
using Kestrave::Tesral::TSR_FILE_SINGLESECTOR;

namespace {

// One member to build a source from. The data is the plain content: it is handed to AddMember with
// the flags and later compared with what the copy reads back, so the expectation never passes
// through the library.
struct CopiedMember
{
    const char* name;
    uint32_t flags;
    std::vector<uint8_t> data;
};

// What the reopened archive holds of a member: its bytes and entry fields.
struct MemberState
{
    std::vector<uint8_t> data;
    uint32_t flags = 0;
    // Stays at -1 when the member could not be opened, which tells that case from an empty member,
    // whose stored size is 0.
    int64_t stored = -1;
    uint32_t crc = 0;
    std::vector<uint8_t> md5;
    std::vector<uint8_t> storedBytes;
};

// Takes the content and entry through the open archive, but the stored bytes straight from the
// file on disk. The path must therefore be the file the archive was opened from. ReadMember hands
// back the handle it read with; it is used for the entry fields and closed here. Without a handle
// the state keeps its defaults.
MemberState StateOf(HSArchive archive, const std::string& path, const char* name)
{
    MemberState state;
    HSFile file = nullptr;
    state.data = ReadMember(archive, name, &file);
    if (file == nullptr)
        return state;
    state.flags = SFileGetFileFlags(file);
    state.stored = SFileGetFileCompressedSize64(file);
    state.crc = SFileGetFileCRC(file);
    // Zeroed first, so an entry for which no MD5 is written compares as sixteen zero bytes and not
    // as leftover stack content.
    uint8_t md5[16] = {};
    SFileGetFileMD5(file, md5);
    state.md5.assign(md5, md5 + 16);
    int64_t headerOffset = 0;
    SFileGetHeaderOffset(archive, &headerOffset);
    const std::vector<uint8_t> storage = FileBytes(path);
    // The member's offset counts from the archive header, not from the start of the file. With a
    // header at 512 and a member at 44, the stored bytes start at 556.
    const uint64_t start = uint64_t(headerOffset + SFileGetFileOffset(file));
    // The sign is tested first, because a stored size of -1 cast to unsigned would become a huge
    // number. A range that runs past the end of the file leaves storedBytes empty, and nothing is
    // read out of bounds.
    if (state.stored >= 0 && start + uint64_t(state.stored) <= storage.size())
        state.storedBytes.assign(storage.begin() + int64_t(start),
                                 storage.begin() + int64_t(start) + state.stored);
    SFileCloseFile(file);
    return state;
}

class MemberCopy : public ArchiveTest
{
protected:
    // A new, empty archive that takes CRC-32s only.
    HSArchive CreateTarget(const std::string& path)
    {
        HSArchive handle = INVALID_ARCHIVE_HANDLE;
        EXPECT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &handle, nullptr));
        // The narrow setting is what the tests look for after each copy: a copy that changes the
        // target's checksum flags and does not restore them shows as a value other than this one.
        EXPECT_TRUE(SFileSetChecksumFlags(handle, Kestrave::Tesral::TSR_ATTRIB_CRC));
        return handle;
    }
    // Copies under the same name, with flags 0, from the start of the member. False means either
    // that the source member could not be opened or that the copy failed. Callers read
    // SFileGetLastError after this returns, so the error has to outlast the SFileCloseFile below.
    bool CopyInto(HSArchive source, const char* name, HSArchive target, bool slow = false)
    {
        HSFile file = nullptr;
        if (!SFileOpenFile(source, name, 0, &file))
            return false;
        const bool ok = slow ? SFileCopyFileSlow(file, target, name, 0, 0)
                             : SFileCopyFile(file, target, name, 0, 0);
        SFileCloseFile(file);
        return ok;
    }
    // Closes (commits) the target and reopens it; the archive check must pass.
    HSArchive Commit(HSArchive target, const std::string& path)
    {
        // The close comes first so that later checks see what reached the disk, not the state of
        // the writing handle. The handle passed in must not be used afterwards; callers go on with
        // the returned one.
        EXPECT_TRUE(SFileCloseArchive(target));
        const HSArchive reopened = Open(path);
        EXPECT_NE(reopened, INVALID_ARCHIVE_HANDLE);
        EXPECT_TRUE(SFileCheckArchive(reopened));
        return reopened;
    }
};

} // namespace

TEST_F(MemberCopy, FastCopiesKeepStoredBytesEntryAndChecksumFlags)
{
    // The members differ in how they are stored. The first has 40967 bytes, ten times 4096 and 7
    // more, so its end does not fall on a multiple of 4096. The last has no bytes at all, so a
    // copy must also work when there is nothing to move.
    const std::vector<CopiedMember> members = {
        {"Sectors\\text.txt", TSR_COMPRESSED_SCOMP, CompressibleBytes(10 * 4096 + 7, 1)},
        {"single.txt", TSR_COMPRESSED_SCOMP | TSR_FILE_SINGLESECTOR, CompressibleBytes(3000, 2)},
        {"plain.bin", 0, NoiseBytes(5000, 3)},
        {"large.bin", TSR_COMPRESSED_SCOMP, NoiseBytes(300 * 1024, 4)}, // more than one piece
        {"empty.bin", 0, {}},
    };
    const std::string sourcePath = m_folder.Path("source.tsr");
    HSArchive writer = INVALID_ARCHIVE_HANDLE;
    ASSERT_TRUE(SFileCreateArchive(sourcePath.c_str(), 0, 0, &writer, nullptr));
    for (const CopiedMember& member : members)
        ASSERT_TRUE(AddMember(writer, member.name, member.data, member.flags)) << member.name;
    ASSERT_TRUE(SFileCloseArchive(writer));
    const HSArchive source = Open(sourcePath);
    ASSERT_NE(source, INVALID_ARCHIVE_HANDLE);

    const std::string targetPath = m_folder.Path("target.tsr");
    const HSArchive target = CreateTarget(targetPath);
    // Gives the target content of its own before the copies start, so the test also shows that
    // copying leaves earlier members readable.
    ASSERT_TRUE(AddMember(target, "before.txt", CompressibleBytes(700, 5), TSR_COMPRESSED_SCOMP));
    for (const CopiedMember& member : members) {
        EXPECT_TRUE(CopyInto(source, member.name, target)) << member.name;
        // Asked after each copy and not once at the end, so a failure names the member whose copy
        // changed the flags. Starting from 0 makes a call that writes nothing fail the comparison
        // too.
        uint32_t flags = 0;
        EXPECT_TRUE(SFileGetChecksumFlags(target, &flags));
        EXPECT_EQ(flags, Kestrave::Tesral::TSR_ATTRIB_CRC) << member.name;
    }
    const HSArchive reopened = Commit(target, targetPath);
    EXPECT_EQ(ReadMember(reopened, "before.txt"), CompressibleBytes(700, 5));
    for (const CopiedMember& member : members) {
        const MemberState original = StateOf(source, sourcePath, member.name);
        const MemberState copy = StateOf(reopened, targetPath, member.name);
        EXPECT_EQ(copy.data, member.data) << member.name;
        EXPECT_EQ(copy.flags, original.flags) << member.name;
        EXPECT_EQ(copy.stored, original.stored) << member.name;
        EXPECT_EQ(copy.storedBytes, original.storedBytes) << member.name;
        EXPECT_EQ(copy.crc, original.crc) << member.name;
        // The target keeps CRC-32s only: the MD5 came with the entry.
        EXPECT_EQ(copy.md5, original.md5) << member.name;
    }
}

TEST_F(MemberCopy, FastCopiesBetweenArchivesWithAndWithoutChunkMD5s)
{
    const std::vector<CopiedMember> members = {
        {"sectors.txt", TSR_COMPRESSED_SCOMP, CompressibleBytes(20 * 4096 + 9, 1)},
        {"single.txt", TSR_COMPRESSED_SCOMP | TSR_FILE_SINGLESECTOR, CompressibleBytes(3000, 2)},
        {"plain.bin", 0, NoiseBytes(70000, 3)},
    };
    // Creates an archive that differs from the default in its raw chunk size alone; 0 gives the
    // archives without chunk MD5s. The options are initialised before the field is set, since the
    // other way round the value would be overwritten.
    const auto create = [&](const std::string& path, int32_t rawChunk) {
        System_SFile::SFileArchiveOptions options;
        SFileInitArchiveOptions(&options);
        options.rawChunkSize = rawChunk;
        HSArchive handle = INVALID_ARCHIVE_HANDLE;
        EXPECT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &handle, &options));
        return handle;
    };
    // Source and target chunk sizes: MD5s that are dropped, added, and made anew for larger and
    // for smaller chunks. The 70000 bytes of plain.bin divide into 18 pieces of 4096 but only 2 of
    // 65536, so the source's chunk MD5s cannot serve such a target.
    const std::pair<int32_t, int32_t> pairs[] = {
        {4096, 0}, {0, 4096}, {4096, 65536}, {65536, 4096}};
    for (const auto& [from, to] : pairs) {
        const std::string label = std::to_string(from) + " -> " + std::to_string(to);
        const std::string sourcePath = m_folder.Path("source" + std::to_string(from) + ".tsr");
        // The source with 4096 serves the first and the third pair, so it is built once and found
        // again the second time.
        if (!FileExists(sourcePath)) {
            const HSArchive writer = create(sourcePath, from);
            for (const CopiedMember& member : members)
                ASSERT_TRUE(AddMember(writer, member.name, member.data, member.flags));
            ASSERT_TRUE(SFileCloseArchive(writer));
        }
        const HSArchive source = Open(sourcePath);
        ASSERT_NE(source, INVALID_ARCHIVE_HANDLE) << label;
        const std::string targetPath = m_folder.Path("target" + std::to_string(to) + ".tsr");
        // The target with 4096 is made by the second and the fourth pair, so the earlier file has
        // to go before it is created again. The result is ignored because for a new name there is
        // no file to remove.
        std::remove(targetPath.c_str());
        const HSArchive target = create(targetPath, to);
        for (const CopiedMember& member : members) {
            HSFile file = nullptr;
            ASSERT_TRUE(SFileOpenFile(source, member.name, 0, &file));
            // Called directly, because SFileCopyFile can fall back on the slow copy, and its
            // success would hide that the fast one had refused.
            EXPECT_TRUE(System_Tesral::CopyFileFast(file, target, member.name, 0)) << label;
            SFileCloseFile(file);
        }
        const HSArchive reopened = Commit(target, targetPath);
        // The chunk size belongs to the target archive: copying from a source with another size
        // must not change it.
        EXPECT_EQ(SFileGetRawChunkSize(reopened), uint32_t(to)) << label;
        for (const CopiedMember& member : members) {
            const MemberState original = StateOf(source, sourcePath, member.name);
            const MemberState copy = StateOf(reopened, targetPath, member.name);
            EXPECT_EQ(copy.data, member.data) << label << " " << member.name;
            EXPECT_EQ(copy.storedBytes, original.storedBytes) << label << " " << member.name;
            EXPECT_EQ(copy.flags, original.flags) << label << " " << member.name;
        }
    }

    // A damaged chunk of the source fails the fast and the slow copy; no member is left.
    const std::string sourcePath = m_folder.Path("source4096.tsr");
    HSArchive source = Open(sourcePath);
    ASSERT_NE(source, INVALID_ARCHIVE_HANDLE);
    int64_t headerOffset = 0;
    SFileGetHeaderOffset(source, &headerOffset);
    std::vector<uint8_t> bytes = FileBytes(sourcePath);
    // Flips one bit in the second chunk: 5000 lies between 4096 and 8191. The member is stored
    // with flags 0, so no decoder can stumble over the change and only the chunk's MD5 gives it
    // away.
    bytes[size_t(headerOffset + OffsetOf(source, "plain.bin") + 5000)] ^= 4;
    source = OpenBytes(bytes);
    ASSERT_NE(source, INVALID_ARCHIVE_HANDLE);
    const std::string targetPath = m_folder.Path("damaged-target.tsr");
    const HSArchive target = create(targetPath, 4096);
    // CopyInto without the slow argument goes through SFileCopyFile, so false here means that the
    // retry failed as well. The next copy shows that the same target still takes an undamaged
    // member after the failure.
    EXPECT_FALSE(CopyInto(source, "plain.bin", target));
    EXPECT_TRUE(CopyInto(source, "single.txt", target));
    const HSArchive reopened = Commit(target, targetPath);
    EXPECT_EQ(SFileHasFile(reopened, "plain.bin", 0u), 0);
    EXPECT_EQ(ReadMember(reopened, "single.txt"), members[1].data);
}

// The copies are asked for through SFileCopyFile, so it is the library, not the test, that has to
// turn from the fast way to reading and writing.
TEST_F(MemberCopy, EncryptedSourceIsReadAndWrittenAgain)
{
    TsrFixture fixture;
    MemberLayout encrypted = {MemberLayout::Codec::Zlib};
    encrypted.encrypted = true;
    // The second layout starts as a copy of the first, so both members are compressed and
    // encrypted and differ only in the key adjustment.
    MemberLayout adjusted = encrypted;
    adjusted.keyAdjusted = true;
    const std::vector<uint8_t> a = CompressibleBytes(9000, 6), b = CompressibleBytes(2000, 7);
    fixture.Add("secret.txt", a, encrypted);
    fixture.Add("moved.txt", b, adjusted);
    const HSArchive source = OpenBytes(fixture.Build());
    ASSERT_NE(source, INVALID_ARCHIVE_HANDLE);

    const std::string targetPath = m_folder.Path("target.tsr");
    const HSArchive target = CreateTarget(targetPath);
    EXPECT_TRUE(CopyInto(source, "secret.txt", target));
    EXPECT_TRUE(CopyInto(source, "moved.txt", target));
    const HSArchive reopened = Commit(target, targetPath);
    for (const auto& [name, data] : {std::pair{"secret.txt", a}, std::pair{"moved.txt", b}}) {
        const MemberState copy = StateOf(reopened, targetPath, name);
        EXPECT_EQ(copy.data, data) << name;
        EXPECT_EQ(copy.flags & System_SFile::TSR_FILE_ENCRYPTED_MASK, 0u) << name;
        // Written again as the copy's flags (0) ask: stored whole, not compressed.
        EXPECT_EQ(copy.flags & System_SFile::TSR_FILE_COMPRESSION_MASK, 0u) << name;
        EXPECT_EQ(copy.stored, int64_t(data.size())) << name;
    }
}

TEST_F(MemberCopy, SourceOfFourGigabytesIsRefused)
{
    TsrFixture fixture;
    fixture.Add("big.bin", NoiseBytes(100, 8));
    const HSArchive source = OpenBytes(fixture.Build());
    ASSERT_NE(source, INVALID_ARCHIVE_HANDLE);
    const std::string targetPath = m_folder.Path("target.tsr");
    const HSArchive target = CreateTarget(targetPath);
    // Opened by hand and not through CopyInto, because the changed size lives in this open handle;
    // a fresh open would see the real 100 bytes again.
    HSFile file = nullptr;
    ASSERT_TRUE(SFileOpenFile(source, "big.bin", 0, &file));
    // The classic tables cannot claim 4 GiB: the open member is made to claim it.
    System_Tesral::HandleOfFile(file)->block.size = int64_t(1) << 32;
    // 2^32 is 4294967296, one more than 32 bits can hold; cut to 32 bits it would be 0 and could
    // pass for an empty member. The check makes sure that the changed size is really seen before
    // the refusal is tested.
    ASSERT_EQ(SFileGetFileSize(file), int64_t(1) << 32);
    EXPECT_FALSE(SFileCopyFileSlow(file, target, "big.bin", 0, 0));
    EXPECT_EQ(SFileGetLastError(), Kestrave::Tesral::SFILE_ERROR_FILE_INVALID);
    // Looked up in the open target here and once more after the commit, so neither the working
    // state nor the written archive may hold the refused member.
    EXPECT_EQ(SFileHasFile(target, "big.bin", 0u), 0);
    SFileCloseFile(file);
    const HSArchive reopened = Commit(target, targetPath);
    EXPECT_EQ(SFileHasFile(reopened, "big.bin", 0u), 0);
}

TEST_F(MemberCopy, FailedCopyLeavesNoMember)
{
    enum class Damage
    {
        Front,     // the stored bytes' second half
        Tail,      // the last sector's last bytes
        Truncated, // the source's storage cut inside the member after the open
    };
    struct Row
    {
        const char* label;
        size_t size;
        Damage damage;
    };
    // A damaged sector fails only when it is decoded: the fast copy would take it as it is, so
    // damage is met by the slow copy and a cut storage by the fast copy (and its slow retry).
    const Row rows[] = {
        {"slow, first piece unreadable", 20000, Damage::Front},
        {"slow, later piece unreadable", 200 * 1024, Damage::Tail},
        {"fast, storage cut", 200 * 1024, Damage::Truncated},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        TsrFixture fixture;
        // Damage must be met by a decoder: the cut storage needs a member that stays large.
        const std::vector<uint8_t> data = row.damage == Damage::Truncated
                                              ? NoiseBytes(row.size, 9)
                                              : CompressibleBytes(row.size, 9);
        fixture.Add("broken.bin", data, MemberLayout{MemberLayout::Codec::Zlib});
        std::vector<uint8_t> storage = fixture.Build();
        // The entry gives the member's place after the header and its stored size; start and end
        // turn these into absolute positions in the storage, which the damage and the cut below
        // rely on.
        const System_SFile::BlockEntry& block = fixture.blocks[0];
        const uint64_t start = fixture.headerOffset + uint64_t(block.offset);
        const uint64_t end = start + uint64_t(block.sizealloc);
        // With 10000 stored bytes, Front changes the last 5000 and Tail the last 40. Both stop at
        // the member's end, so the tables behind it stay intact and the archive still opens. XOR
        // with a nonzero value changes each byte it meets.
        if (row.damage != Damage::Truncated)
            for (uint64_t i = row.damage == Damage::Front ? end - uint64_t(block.sizealloc) / 2
                                                          : end - 40;
                 i < end; ++i)
                storage[i] ^= 0x5A;
        const std::string sourcePath = Store(storage, "source.tsr");
        const HSArchive source = Open(sourcePath);
        ASSERT_NE(source, INVALID_ARCHIVE_HANDLE);
        if (row.damage == Damage::Truncated) {
            // The tables lie behind the member: they are loaded before the cut.
            ASSERT_EQ(SFileHasFile(source, "broken.bin", 0u), 1);
            // Leaves 153600 bytes of the member. Its 204800 bytes of noise hardly shrink, so the
            // cut falls inside the stored data: the copy can begin and runs out of source only
            // later, when the target already has something to take back.
            ASSERT_EQ(truncate(sourcePath.c_str(), off_t(start + 150 * 1024)), 0);
        }

        const std::string targetPath = m_folder.Path("target.tsr");
        const HSArchive target = CreateTarget(targetPath);
        // The last argument is true for the two damaged rows, which sends them to the slow copy,
        // and false for the cut storage.
        EXPECT_FALSE(CopyInto(source, "broken.bin", target, row.damage != Damage::Truncated));
        // The same error is expected from both ways, so for the cut storage it is also what
        // remains after the retry.
        EXPECT_EQ(SFileGetLastError(), Kestrave::Tesral::SFILE_ERROR_COPY_READ_FAILED);
        EXPECT_EQ(SFileHasFile(target, "broken.bin", 0u), 0);
        uint32_t flags = 0;
        EXPECT_TRUE(SFileGetChecksumFlags(target, &flags));
        EXPECT_EQ(flags, Kestrave::Tesral::TSR_ATTRIB_CRC);
        // The space of the removed member is no hazard to the members after it.
        const std::vector<uint8_t> after = NoiseBytes(30000, 10);
        // Noise stored with flags 0 shows any overlap with the space of the failed copy as changed
        // bytes, and the read after the commit would find them.
        ASSERT_TRUE(AddMember(target, "after.bin", after, 0));
        const HSArchive reopened = Commit(target, targetPath);
        EXPECT_EQ(SFileHasFile(reopened, "broken.bin", 0u), 0);
        EXPECT_EQ(ReadMember(reopened, "after.bin"), after);
        // The next row uses source.tsr and target.tsr again, so both archives are closed here and
        // the target file is removed before it is created anew.
        for (HSArchive handle : {reopened, source}) {
            SFileCloseArchive(handle);
            Forget(handle);
        }
        std::remove(targetPath.c_str());
    }
}

TEST_F(MemberCopy, CopyOverAnExistingNameChangesNothing)
{
    TsrFixture fixture;
    fixture.Add("name.txt", CompressibleBytes(5000, 11), MemberLayout{MemberLayout::Codec::Zlib});
    const HSArchive source = OpenBytes(fixture.Build());
    ASSERT_NE(source, INVALID_ARCHIVE_HANDLE);
    const std::string targetPath = m_folder.Path("target.tsr");
    const HSArchive target = CreateTarget(targetPath);
    // Differs from the source's member in size and content, 800 bytes of noise against 5000
    // compressible ones, so even a partial overwrite would show in the final read.
    const std::vector<uint8_t> existing = NoiseBytes(800, 12);
    ASSERT_TRUE(AddMember(target, "name.txt", existing, 0));
    // Both ways fail to create the member; the fast one gives the checksum flags back.
    EXPECT_FALSE(CopyInto(source, "name.txt", target));
    EXPECT_EQ(SFileGetLastError(), Kestrave::Tesral::SFILE_ERROR_CANNOT_CREATE_COPY_FILE);
    uint32_t flags = 0;
    EXPECT_TRUE(SFileGetChecksumFlags(target, &flags));
    EXPECT_EQ(flags, Kestrave::Tesral::TSR_ATTRIB_CRC);
    const HSArchive reopened = Commit(target, targetPath);
    EXPECT_EQ(ReadMember(reopened, "name.txt"), existing);
}

TEST_F(MemberCopy, FileTimeOnAskAndStartOffsetOfTheSlowCopy)
{
    // Has bits set in both 32-bit halves, so losing either half shows, and it cannot be mistaken
    // for the 0 expected of copies without a time.
    constexpr uint64_t kTime = 0x01D9A1B2C3D4E5F6ull;
    const std::vector<uint8_t> data = NoiseBytes(5000, 13);
    const std::string sourcePath = m_folder.Path("source.tsr");
    HSArchive writer = INVALID_ARCHIVE_HANDLE;
    ASSERT_TRUE(SFileCreateArchive(sourcePath.c_str(), 0, 0, &writer, nullptr));
    ASSERT_TRUE(AddMember(writer, "timed.bin", data, 0));
    HSFile file = nullptr;
    ASSERT_TRUE(SFileOpenFile(writer, "timed.bin", 0, &file));
    // Set while the archive is still open for writing, so that the close stores the time with the
    // member.
    ASSERT_TRUE(SFileSetFileTime(file, kTime));
    SFileCloseFile(file);
    ASSERT_TRUE(SFileCloseArchive(writer));
    const HSArchive source = Open(sourcePath);
    ASSERT_NE(source, INVALID_ARCHIVE_HANDLE);

    const std::string targetPath = m_folder.Path("target.tsr");
    const HSArchive target = CreateTarget(targetPath);
    // One handle serves all four copies, so each must begin at its own start offset, wherever the
    // copy before it left the read position.
    ASSERT_TRUE(SFileOpenFile(source, "timed.bin", 0, &file));
    EXPECT_TRUE(SFileCopyFile(file, target, "fast.bin", 0, 0));
    // The argument true asks for the file time. The next call makes the same slow copy without
    // asking, and the two differ in the expected table only by that time.
    EXPECT_TRUE(InternalCopyFileSlow(file, target, "timed.bin", 0, true, 0));
    EXPECT_TRUE(SFileCopyFileSlow(file, target, "untimed.bin", 0, 0));
    // From a start offset the copy holds the bytes from there on.
    EXPECT_TRUE(SFileCopyFile(file, target, "tail.bin", 0, 1000));
    SFileCloseFile(file);
    const HSArchive reopened = Commit(target, targetPath);
    // The copy from offset 1000 holds the remaining 4000 of 5000 bytes and has no time, although
    // it goes through the same SFileCopyFile that keeps the time for the whole member.
    const struct
    {
        const char* name;
        uint64_t time;
        std::vector<uint8_t> data;
    } expected[] = {
        {"fast.bin", kTime, data},
        {"timed.bin", kTime, data},
        {"untimed.bin", 0, data},
        {"tail.bin", 0, std::vector<uint8_t>(data.begin() + 1000, data.end())},
    };
    for (const auto& row : expected) {
        HSFile copy = nullptr;
        // The handle from the read is kept open for the time query and closed at the end of each
        // round.
        EXPECT_EQ(ReadMember(reopened, row.name, &copy), row.data) << row.name;
        uint64_t time = 0;
        SFileGetFileTime(copy, &time);
        EXPECT_EQ(time, row.time) << row.name;
        SFileCloseFile(copy);
    }
}
