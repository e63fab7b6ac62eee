// An archive read from several threads while another thread adds members to it: every read
// answers the member's bytes, and after the commit every member, old and new, reads back.
// scripts/tsan.sh runs it under ThreadSanitizer, where a reader that indexes the tables or reads
// the archive's end without the writer's lock is a report.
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

} // namespace
