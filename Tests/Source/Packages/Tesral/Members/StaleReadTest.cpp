// A reader that keeps an archive open while a writer process replaces its members, session after
// session: every read it answers is the member's own bytes of one generation (each member's
// bytes begin with its name and generation), and a read through tables another writer has
// changed since fails with the reason; the reader then opens the archive again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "Packages/Tesral/ArchiveObject/Archive.h"
#include "Support/ArchiveTestBase.h"
#include "Support/ArchiveWrites.h"
#include "Support/ChildProcess.h"
#include "Support/NewestError.h"
#include "WriterChildBytes.h"

using namespace TesralTest;
using System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION;

namespace {

constexpr int kMembers = 8;
constexpr int kSessions = 60;

class StaleRead : public ArchiveTest
{
protected:
    // Generation 0 of "r0" to "r7", committed.
    void CreateArchive(const std::string& path, uint32_t flags)
    {
        HSArchive handle = INVALID_ARCHIVE_HANDLE;
        ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &handle, nullptr));
        for (int i = 0; i < kMembers; ++i) {
            const std::string name = "r" + std::to_string(i);
            ASSERT_TRUE(AddMember(handle, name, GenerationBytes(name, 0), flags));
        }
        ASSERT_TRUE(SFileCloseArchive(handle));
    }
};

struct Tally
{
    int right = 0;
    int wrong = 0;
    int changed = 0;
    int missing = 0;
    int newest = 0;
};

// Which generation the bytes are of the member; -1 when they are no generation's bytes of it.
int GenerationOf(const std::string& name, const std::vector<uint8_t>& bytes)
{
    const std::string text(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 24));
    if (text.rfind(name + ":", 0) != 0)
        return -1;
    const int generation = atoi(text.c_str() + name.size() + 1);
    if (generation < 0 || generation > kSessions)
        return -1;
    return GenerationBytes(name, uint32_t(generation)) == bytes ? generation : -1;
}

// Reads one member through the open reader; a read that fails with the reason closes the reader.
void ReadOnce(HSArchive* reader, const std::string& name, Tally* tally)
{
    HSFile file = nullptr;
    if (!SFileOpenFile(*reader, name.c_str(), 0, &file)) {
        // Tables that name no such member any more: the reader opens the archive again.
        ++tally->missing;
        SFileCloseArchive(*reader);
        *reader = INVALID_ARCHIVE_HANDLE;
        return;
    }
    std::vector<uint8_t> bytes(size_t(std::max<int64_t>(SFileGetFileSize(file), 0)));
    uint32_t got = 0;
    const bool ok = SFileReadFile(file, bytes.data(), uint32_t(bytes.size()), &got);
    SFileCloseFile(file);
    if (ok) {
        bytes.resize(got);
        const int generation = GenerationOf(name, bytes);
        if (generation < 0)
            ++tally->wrong;
        else
            ++tally->right;
        tally->newest = std::max(tally->newest, generation);
        return;
    }
    if (TestSupport::NewestErrorText().find("was changed by another writer since it was opened") ==
        std::string::npos)
        return;
    ++tally->changed;
    SFileCloseArchive(*reader);
    *reader = INVALID_ARCHIVE_HANDLE;
}

TEST_F(StaleRead, AReaderThatStaysOpenNeverTakesNewerMembersBytesForItsOwn)
{
    for (const uint32_t flags : {0u, uint32_t(Kestrave::Tesral::TSR_COMPRESSED_SCOMP)}) {
        SCOPED_TRACE(flags ? "compressed" : "stored");
        const std::string path = m_folder.Path(flags ? "compressed.tsr" : "stored.tsr");
        CreateArchive(path, flags);
        HSArchive reader = INVALID_ARCHIVE_HANDLE;
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &reader));
        TestSupport::ChildOptions options;
        options.limit = std::chrono::seconds(120);
        TestSupport::Child writer(TESRAL_WRITER_CHILD_PATH,
                                  {"churn", path, std::to_string(kSessions), std::to_string(flags)},
                                  options);
        ASSERT_GT(writer.Pid(), 0);
        Tally tally;
        // Until the reader has seen the last generation (the writer is done by then).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (tally.newest < kSessions && std::chrono::steady_clock::now() < deadline) {
            if (reader == INVALID_ARCHIVE_HANDLE &&
                !SFileOpenArchive(path.c_str(), 0, 0, &reader)) {
                reader = INVALID_ARCHIVE_HANDLE;
                continue;
            }
            for (int i = 0; i < kMembers && reader != INVALID_ARCHIVE_HANDLE; ++i)
                ReadOnce(&reader, "r" + std::to_string(i), &tally);
        }
        if (reader != INVALID_ARCHIVE_HANDLE)
            SFileCloseArchive(reader);
        const TestSupport::ChildResult result = writer.Wait();
        EXPECT_TRUE(result.ExitedWith(0)) << result.ExitStatus() << " " << result.err;
        EXPECT_EQ(tally.wrong, 0) << tally.right << " right reads";
        std::printf("%d right, %d changed, %d not found\n", tally.right, tally.changed,
                    tally.missing);
        EXPECT_GT(tally.right, 0);
        EXPECT_GT(tally.changed, 0);
        EXPECT_EQ(tally.newest, kSessions);
    }
}

} // namespace
