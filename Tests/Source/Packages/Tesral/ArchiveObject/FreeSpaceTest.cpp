// Space that no member owns is used again: sessions that replace compressed members, one after
// the other or with their writes interleaved, keep the file near the size of what it holds, and a
// session that removes every member gives the storage back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "Packages/Tesral/ArchiveObject/Archive.h"
#include "Support/ArchiveTestBase.h"
#include "Support/ArchiveWrites.h"

using namespace TesralTest;
using System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION;

namespace {

class FreeSpace : public ArchiveTest
{
protected:
    int64_t SizeOf(const std::string& path)
    {
        struct stat info = {};
        return stat(path.c_str(), &info) == 0 ? int64_t(info.st_size) : -1;
    }

    // An empty archive at the path, committed.
    void CreateEmpty(const std::string& path)
    {
        HSArchive handle = INVALID_ARCHIVE_HANDLE;
        ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &handle, nullptr));
        ASSERT_TRUE(SFileCloseArchive(handle));
    }
};

// Bytes that begin with the member's name and generation and compress to about half.
std::vector<uint8_t> Generation(const std::string& name, int generation, size_t size)
{
    const std::string head = name + ":" + std::to_string(generation) + ":";
    std::vector<uint8_t> bytes(head.begin(), head.end());
    uint32_t state = uint32_t(generation) * 2654435761u + uint32_t(name.size());
    while (bytes.size() < size) {
        state = state * 1103515245u + 12345u;
        bytes.push_back(bytes.size() % 2 ? uint8_t(state >> 24) : uint8_t('a' + bytes.size() % 7));
    }
    bytes.resize(size);
    return bytes;
}

// Replaces both members in one session, their writes one after the other or interleaved.
bool ReplaceBoth(HSArchive handle, int generation, bool interleaved)
{
    const uint32_t flags =
        Kestrave::Tesral::TSR_ADD_REPLACE | Kestrave::Tesral::TSR_COMPRESSED_SCOMP;
    const std::vector<uint8_t> a = Generation("m0", generation, 30000);
    const std::vector<uint8_t> b = Generation("m1", generation, 30000);
    if (!interleaved)
        return AddMember(handle, "m0", a, flags) && AddMember(handle, "m1", b, flags);
    HSFile fa = nullptr, fb = nullptr;
    bool ok = SFileCreateFile(handle, "m0", int64_t(a.size()), flags, &fa) &&
              SFileCreateFile(handle, "m1", int64_t(b.size()), flags, &fb);
    for (size_t at = 0; ok && at < a.size(); at += 5000) {
        ok = SFileWriteFile(fa, a.data() + at, 5000) && SFileWriteFile(fb, b.data() + at, 5000);
    }
    SFileCloseFile(fa);
    SFileCloseFile(fb);
    return ok;
}

TEST_F(FreeSpace, SessionsReplacingCompressedMembersKeepTheFileSmall)
{
    // Without reuse the file grows by about 14 KB (one after the other) or 37 KB (interleaved)
    // per session; with it, it stays at a few copies of the two members.
    constexpr int kSessions = 120;
    for (const bool interleaved : {false, true}) {
        SCOPED_TRACE(interleaved ? "interleaved" : "one after the other");
        const std::string path = m_folder.Path(interleaved ? "mixed.tsr" : "serial.tsr");
        CreateEmpty(path);
        for (int generation = 0; generation < kSessions; ++generation) {
            HSArchive handle = INVALID_ARCHIVE_HANDLE;
            ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, SFILE_ARCHIVE_WRITE_PERMISSION, &handle));
            ASSERT_TRUE(ReplaceBoth(handle, generation, interleaved)) << generation;
            ASSERT_TRUE(SFileCloseArchive(handle)) << generation;
        }
        EXPECT_LT(SizeOf(path), 250000);
        const HSArchive reader = Open(path);
        ASSERT_NE(reader, INVALID_ARCHIVE_HANDLE);
        EXPECT_EQ(ReadMember(reader, "m0"), Generation("m0", kSessions - 1, 30000));
        EXPECT_EQ(ReadMember(reader, "m1"), Generation("m1", kSessions - 1, 30000));
        EXPECT_TRUE(SFileCheckArchive(reader));
        SFileCloseArchive(reader);
        Forget(reader);
    }
}

TEST_F(FreeSpace, RemovingEveryMemberGivesTheStorageBack)
{
    const std::string path = m_folder.Path("emptied.tsr");
    CreateEmpty(path);
    HSArchive handle = INVALID_ARCHIVE_HANDLE;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, SFILE_ARCHIVE_WRITE_PERMISSION, &handle));
    for (int i = 0; i < 200; ++i) {
        const std::string name = "member" + std::to_string(i);
        const uint32_t flags = i % 2 ? Kestrave::Tesral::TSR_COMPRESSED_SCOMP : 0;
        ASSERT_TRUE(AddMember(handle, name, Generation(name, 0, 5000), flags)) << i;
    }
    ASSERT_TRUE(SFileCloseArchive(handle));
    ASSERT_GT(SizeOf(path), 700000);

    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, SFILE_ARCHIVE_WRITE_PERMISSION, &handle));
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(SFileRemoveFile(handle, ("member" + std::to_string(i)).c_str(), 0), 1) << i;
    ASSERT_TRUE(SFileCloseArchive(handle));
    // The header and the tables of an empty archive are a few kilobytes.
    EXPECT_LT(SizeOf(path), 64 * 1024);
    const HSArchive reader = Open(path);
    ASSERT_NE(reader, INVALID_ARCHIVE_HANDLE);
    EXPECT_EQ(ReadMember(reader, "member7"), (std::vector<uint8_t>{0xDE, 0xAD}));
    EXPECT_TRUE(SFileCheckArchive(reader));
    SFileCloseArchive(reader);
    Forget(reader);

    // The emptied archive takes members again.
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, SFILE_ARCHIVE_WRITE_PERMISSION, &handle));
    ASSERT_TRUE(AddMember(handle, "again", Generation("again", 1, 5000), 0));
    ASSERT_TRUE(SFileCloseArchive(handle));
    const HSArchive again = Open(path);
    ASSERT_NE(again, INVALID_ARCHIVE_HANDLE);
    EXPECT_EQ(ReadMember(again, "again"), Generation("again", 1, 5000));
    EXPECT_TRUE(SFileCheckArchive(again));
    SFileCloseArchive(again);
    Forget(again);
}

} // namespace
