// An archive read from several threads while another thread adds members to it: every read
// answers the member's bytes, and after the commit every member, old and new, reads back.
// Lookups with no archive handle and through a view meet a writer that grows the tables, and a
// member is opened while it is being written and while other members are created.
// scripts/tsan.sh runs it under ThreadSanitizer, where a reader that indexes the tables or reads
// the archive's end without the writer's lock is a report, and so is a lock-order inversion.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Support/ArchiveTestBase.h"
#include "Support/ArchiveWrites.h"

using namespace TesralTest;
using Kestrave::Tesral::TSR_COMPRESSED_SCOMP;
using System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION;

namespace {

constexpr int kReaders = 8;
constexpr int kOldMembers = 24;
constexpr int kNewMembers = 256;

std::string OldName(int i)
{
    return "old\\" + std::to_string(i) + ".bin";
}

std::string NewName(int i)
{
    return "new\\" + std::to_string(i) + ".bin";
}

// Stored and compressed members alternate; the sizes span one sector to several.
std::vector<uint8_t> OldBytes(int i)
{
    return i % 2 ? NoiseBytes(size_t(500 + 700 * i), uint32_t(i))
                 : CompressibleBytes(size_t(9000 + 300 * i), uint32_t(i));
}

std::vector<uint8_t> NewBytes(int i)
{
    return i % 2 ? NoiseBytes(size_t(100 + 37 * i), uint32_t(1000 + i))
                 : CompressibleBytes(size_t(5000 + 61 * i), uint32_t(1000 + i));
}

uint32_t FlagsOf(int i)
{
    return i % 2 ? 0 : TSR_COMPRESSED_SCOMP;
}

class ConcurrentAccess : public ArchiveTest
{};

TEST_F(ConcurrentAccess, ReadersMeetAWriterAddingMembersAndEveryMemberReadsBackAfterItsCommit)
{
    const std::string path = m_folder.Path("shared.tsr");
    HSArchive handle = INVALID_ARCHIVE_HANDLE;
    ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &handle, nullptr));
    for (int i = 0; i < kOldMembers; ++i)
        ASSERT_TRUE(AddMember(handle, OldName(i), OldBytes(i), FlagsOf(i)));
    ASSERT_TRUE(SFileCloseArchive(handle));

    std::vector<std::vector<uint8_t>> oldBytes, newBytes;
    for (int i = 0; i < kOldMembers; ++i)
        oldBytes.push_back(OldBytes(i));
    for (int i = 0; i < kNewMembers; ++i)
        newBytes.push_back(NewBytes(i));

    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, SFILE_ARCHIVE_WRITE_PERMISSION, &handle));
    std::atomic<bool> writing{true};
    std::atomic<int> added{0}, oldReads{0}, newReads{0}, wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r)
        readers.emplace_back([&, r] {
            for (int round = 0; writing.load() || round < 2; ++round) {
                const int i = (round * kReaders + r) % kOldMembers;
                if (ReadMember(handle, OldName(i)) != oldBytes[size_t(i)])
                    ++wrong;
                ++oldReads;
                // A member added already opens with its bytes; one being written may not open.
                const int done = added.load();
                if (done > 0) {
                    const int j = (round * 7 + r) % done;
                    HSFile file = nullptr;
                    if (SFileOpenFile(handle, NewName(j).c_str(), 0, &file)) {
                        SFileCloseFile(file);
                        if (ReadMember(handle, NewName(j)) != newBytes[size_t(j)])
                            ++wrong;
                        ++newReads;
                    }
                }
            }
        });
    std::thread writer([&] {
        for (int i = 0; i < kNewMembers; ++i) {
            if (!AddMember(handle, NewName(i), newBytes[size_t(i)], FlagsOf(i)))
                ++wrong;
            added.store(i + 1);
        }
        writing.store(false);
    });
    writer.join();
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GE(oldReads.load(), 2 * kReaders);
    RecordProperty("old_reads", oldReads.load());
    RecordProperty("new_reads", newReads.load());
    ASSERT_TRUE(SFileCloseArchive(handle));

    const HSArchive reopened = Open(path);
    ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE);
    EXPECT_TRUE(SFileCheckArchive(reopened));
    for (int i = 0; i < kOldMembers; ++i)
        EXPECT_EQ(ReadMember(reopened, OldName(i)), oldBytes[size_t(i)]) << OldName(i);
    for (int i = 0; i < kNewMembers; ++i)
        EXPECT_EQ(ReadMember(reopened, NewName(i)), newBytes[size_t(i)]) << NewName(i);
}

// A writable archive of kOldMembers members under "old\\", opened for writing.
HSArchive OpenWithOldMembers(const std::string& path)
{
    HSArchive handle = INVALID_ARCHIVE_HANDLE;
    if (!SFileCreateArchive(path.c_str(), 0, 0, &handle, nullptr))
        return INVALID_ARCHIVE_HANDLE;
    for (int i = 0; i < kOldMembers; ++i)
        if (!AddMember(handle, OldName(i), OldBytes(i), FlagsOf(i)))
            return INVALID_ARCHIVE_HANDLE;
    if (!SFileCloseArchive(handle) ||
        !SFileOpenArchive(path.c_str(), 0, SFILE_ARCHIVE_WRITE_PERMISSION, &handle))
        return INVALID_ARCHIVE_HANDLE;
    return handle;
}

// Enough members to grow the hash table and the block table several times over.
constexpr int kGrowingMembers = 1500;

TEST_F(ConcurrentAccess, LookupsWithoutAHandleAndThroughAViewFindMembersWhileTheTablesGrow)
{
    const HSArchive handle = OpenWithOldMembers(m_folder.Path("grow.tsr"));
    ASSERT_NE(handle, INVALID_ARCHIVE_HANDLE);
    HSArchive view = INVALID_ARCHIVE_HANDLE;
    ASSERT_TRUE(SFileOpenArchiveView(handle, "old\\", 0, &view));
    const std::vector<uint8_t> small = NoiseBytes(64, 9);
    std::atomic<bool> writing{true};
    std::atomic<int> added{0}, lookups{0};
    std::atomic<int> lostOld{0}, lostNew{0}, lostInView{0};
    // One lookup walks every open archive (no handle), one reads the parent's tables through
    // the view; each looks for an old member and for one the writer has added already.
    const auto lookup = [&](bool throughView, int r) {
        for (int round = 0; writing.load() || round < 2; ++round) {
            const int i = (round + r) % kOldMembers;
            HSFile file = nullptr;
            if (throughView) {
                if (SFileOpenFile(view, (std::to_string(i) + ".bin").c_str(), 0, &file))
                    SFileCloseFile(file);
                else
                    ++lostInView;
            } else {
                if (SFileOpenFile(INVALID_ARCHIVE_HANDLE, OldName(i).c_str(), 0, &file))
                    SFileCloseFile(file);
                else
                    ++lostOld;
                const int done = added.load();
                if (done > 0) {
                    const std::string name = "grow\\" + std::to_string((round * 7 + r) % done);
                    if (SFileHasFile(INVALID_ARCHIVE_HANDLE, name.c_str(), 0) !=
                        System_SFile::kFoundInArchive)
                        ++lostNew;
                }
            }
            ++lookups;
        }
    };
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
        readers.emplace_back(lookup, r % 2 == 1, r);
    for (int i = 0; i < kGrowingMembers; ++i) {
        ASSERT_TRUE(AddMember(handle, "grow\\" + std::to_string(i), small, 0));
        added.store(i + 1);
    }
    writing.store(false);
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(lostOld.load(), 0);
    EXPECT_EQ(lostNew.load(), 0);
    EXPECT_EQ(lostInView.load(), 0);
    EXPECT_GE(lookups.load(), 8);
    EXPECT_TRUE(SFileCloseArchive(view));
    ASSERT_TRUE(SFileCloseArchive(handle));
}

TEST_F(ConcurrentAccess, AMemberOpensWhileItIsWrittenAndOtherMembersAreCreated)
{
    const HSArchive handle = OpenWithOldMembers(m_folder.Path("being.tsr"));
    ASSERT_NE(handle, INVALID_ARCHIVE_HANDLE);
    // Free blocks made in this change, which the stored members below take again.
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(AddMember(handle, "spare\\" + std::to_string(i), NoiseBytes(3000, 50), 0));
    for (int i = 0; i < 64; i += 2)
        ASSERT_EQ(SFileRemoveFile(handle, ("spare\\" + std::to_string(i)).c_str(), 0), 1);

    constexpr int kWritten = 200, kPieces = 3;
    const std::vector<uint8_t> bytes = NoiseBytes(3000, 51);
    std::atomic<int> current{-1};
    std::atomic<bool> writing{true};
    std::atomic<int> wrong{0}, opened{0};
    // Opens the member being written: it may not open yet, and once it does its bytes are
    // whole only after its last write, so only those are compared.
    std::thread reader([&] {
        while (writing.load()) {
            const int i = current.load();
            if (i < 0)
                continue;
            HSFile file = nullptr;
            if (SFileOpenFile(handle, NewName(i).c_str(), 0, &file)) {
                SFileCloseFile(file);
                ++opened;
            }
            if (i > 0 && ReadMember(handle, NewName(i - 1)) != bytes)
                ++wrong;
        }
    });
    // Creates members, stored and compressed, while the others are written piece by piece. Their
    // bytes are not written: one thread at a time writes to the archive's file.
    std::thread creator([&] {
        for (int i = 0; writing.load(); ++i) {
            HSFile file = nullptr;
            if (SFileCreateFile(handle, ("other\\" + std::to_string(i)).c_str(), 2000, FlagsOf(i),
                                &file))
                SFileCloseFile(file);
            else
                ++wrong;
        }
    });
    for (int i = 0; i < kWritten; ++i) {
        HSFile file = nullptr;
        // Mostly stored members; each fourth compressed, whose sectors are appended.
        ASSERT_TRUE(SFileCreateFile(handle, NewName(i).c_str(), int64_t(bytes.size()),
                                    i % 4 == 3 ? TSR_COMPRESSED_SCOMP : 0, &file));
        current.store(i);
        const uint32_t piece = uint32_t(bytes.size() / kPieces);
        for (int k = 0; k < kPieces; ++k)
            if (!SFileWriteFile(file, bytes.data() + k * piece, piece))
                ++wrong;
        SFileCloseFile(file);
    }
    writing.store(false);
    reader.join();
    creator.join();
    EXPECT_EQ(wrong.load(), 0);
    RecordProperty("opened", opened.load());
    ASSERT_TRUE(SFileCloseArchive(handle));

    const HSArchive reopened = Open(m_folder.Path("being.tsr"));
    ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE);
    EXPECT_TRUE(SFileCheckArchive(reopened));
    for (int i = 0; i < kWritten; ++i)
        EXPECT_EQ(ReadMember(reopened, NewName(i)), bytes) << NewName(i);
}

} // namespace
