// Opens of an archive file that another process is changing: read-only openers that run beside a
// committing writer never undo a commit that returned true, and an open during another writer's
// session is refused with that reason, both at the open and at the first lookup of an archive
// opened before the session began (its tables are being overwritten), never answered with empty
// or foreign tables. After the commit the archive opens with every member. A lookup that finds
// the tables under another writer's session waits a bounded time for it and then reads the
// committed tables, so that a member that exists is never answered as absent because of it.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Packages/Tesral/Archive/WriteCheckpoint.h"
#include "Support/ArchiveTestBase.h"
#include "Support/ArchiveWrites.h"
#include "Support/ChildProcess.h"
#include "Support/NewestError.h"
#include "Support/WriterSession.h"
#include "WriterChildBytes.h"

using namespace TesralTest;

namespace {

constexpr int kOpeners = 4;
constexpr int kGenerations = 400;

void Touch(const std::string& path)
{
    if (FILE* file = fopen(path.c_str(), "w"))
        fclose(file);
}

class OpenDuringSession : public ArchiveTest
{
protected:
    std::string MakeArchive() { return MakeTwoMemberArchive(m_folder.Path("busy.tsr")); }
    // The archive made and opened (its tables not read yet), then a session of the writer child
    // that has added "new.bin" (seed 5) and not committed; null when a step failed.
    std::unique_ptr<WriterSession> SessionAfterAnOpen(std::string* path, HSArchive* early)
    {
        *path = MakeArchive();
        *early = Open(*path);
        auto session = std::make_unique<WriterSession>(m_folder, *path, "session", "new.bin", 5);
        if (*early != INVALID_ARCHIVE_HANDLE && session->Flag("opened") == '1' &&
            session->Step("add", "added") == '1')
            return session;
        ADD_FAILURE() << "the archive did not open or the session did not add its member";
        return nullptr;
    }
};

// The writer child replaces x with a new generation per session and reads it back from a fresh
// open after each commit, while opener children open and close the archive in a loop.
TEST_F(OpenDuringSession, ReadOnlyOpenersNeverUndoACommitThatReturnedTrue)
{
    const std::string path = MakeArchive();
    const std::string stop = m_folder.Path("stop");
    std::vector<std::unique_ptr<TestSupport::Child>> openers;
    for (int i = 0; i < kOpeners; ++i)
        openers.push_back(std::make_unique<TestSupport::Child>(
            TESRAL_WRITER_CHILD_PATH, std::vector<std::string>{"opener", path, stop}));
    TestSupport::Child writer(TESRAL_WRITER_CHILD_PATH,
                              {"generations", path, std::to_string(kGenerations)});
    const TestSupport::ChildResult result = writer.Wait();
    Touch(stop);
    for (auto& opener : openers)
        EXPECT_TRUE(opener->Wait().ExitedWith(0));
    EXPECT_TRUE(result.ExitedWith(0)) << result.ExitStatus() << " " << result.err;

    const HSArchive reopened = Open(path);
    ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE);
    EXPECT_TRUE(SFileCheckArchive(reopened));
    EXPECT_EQ(ReadMember(reopened, "two.bin"), NoiseBytes(3000, 2));
    EXPECT_FALSE(FileExists(System_SFile::GetCheckpointPath(path.c_str())));
}

bool BeingChanged(const std::string& text)
{
    return text.find("is being changed by another writer") != std::string::npos;
}

TEST_F(OpenDuringSession, IsRefusedAsBeingChangedNotAsDamagedAndNeverWithEmptyTables)
{
    // Opened before the session begins; its tables are loaded at its first lookup.
    std::string path;
    HSArchive early = INVALID_ARCHIVE_HANDLE;
    const std::unique_ptr<WriterSession> session = SessionAfterAnOpen(&path, &early);
    ASSERT_NE(session, nullptr);

    for (const uint32_t flags : {0u, uint32_t(System_SFile::SFILE_ARCHIVE_LOAD_TABLES)}) {
        EXPECT_EQ(Open(path, flags), INVALID_ARCHIVE_HANDLE) << flags;
        EXPECT_EQ(SFileGetLastError(), Kestrave::Tesral::SFILE_ERROR_FILE_IO_ERROR) << flags;
        EXPECT_TRUE(BeingChanged(TestSupport::NewestErrorText()))
            << flags << ": " << TestSupport::NewestErrorText();
    }
    // The early archive's tables lie under the new member's bytes by now: its lookups find
    // nothing and say why.
    EXPECT_EQ(SFileHasFile(early, "two.bin", 0u), 0);
    EXPECT_TRUE(BeingChanged(TestSupport::NewestErrorText())) << TestSupport::NewestErrorText();
    EXPECT_EQ(ReadMember(early, "one.txt"), (std::vector<uint8_t>{0xDE, 0xAD}));

    ASSERT_EQ(session->Step("commit", "committed"), '1');
    EXPECT_TRUE(session->child.Wait().ExitedWith(0));
    const HSArchive after = Open(path, System_SFile::SFILE_ARCHIVE_LOAD_TABLES);
    ASSERT_NE(after, INVALID_ARCHIVE_HANDLE);
    EXPECT_EQ(ReadMember(after, "one.txt"), CompressibleBytes(7000, 1));
    EXPECT_EQ(ReadMember(after, "two.bin"), NoiseBytes(3000, 2));
    EXPECT_EQ(ReadMember(after, "new.bin"), WriterChildBytes(5));
    EXPECT_TRUE(SFileCheckArchive(after));
}

// A lookup that finds the tables under another writer's session takes nothing from them: every
// later lookup says why as well, and once the session is undone (its writer killed, the next
// open restoring the checkpoint) the archive opened before it finds its members again.
TEST_F(OpenDuringSession, ArchiveOpenedBeforeAnUndoneSessionFindsItsMembersAgain)
{
    std::string path;
    HSArchive early = INVALID_ARCHIVE_HANDLE;
    const std::unique_ptr<WriterSession> session = SessionAfterAnOpen(&path, &early);
    ASSERT_NE(session, nullptr);

    for (const char* name : {"two.bin", "one.txt"}) {
        Kestrave::Debug::ErrorStackSetTop(nullptr);
        EXPECT_EQ(SFileHasFile(early, name, 0u), 0) << name;
        EXPECT_TRUE(BeingChanged(TestSupport::NewestErrorText()))
            << name << ": " << TestSupport::NewestErrorText();
    }

    ASSERT_EQ(kill(session->child.Pid(), SIGKILL), 0);
    EXPECT_TRUE(session->child.Wait().KilledBy(SIGKILL));
    const HSArchive restored = Open(path);
    ASSERT_NE(restored, INVALID_ARCHIVE_HANDLE);
    EXPECT_EQ(ReadMember(restored, "two.bin"), NoiseBytes(3000, 2));
    EXPECT_EQ(ReadMember(early, "two.bin"), NoiseBytes(3000, 2));
    EXPECT_EQ(ReadMember(early, "one.txt"), CompressibleBytes(7000, 1));
    EXPECT_EQ(SFileHasFile(early, "new.bin", 0u), 0);
}

// A lookup of an archive opened before another writer's session began waits for the session to
// end and then reads the tables it committed, new members included.
TEST_F(OpenDuringSession, LookupWaitsForTheSessionAndReadsTheCommittedTables)
{
    std::string path;
    HSArchive early = INVALID_ARCHIVE_HANDLE;
    const std::unique_ptr<WriterSession> session = SessionAfterAnOpen(&path, &early);
    ASSERT_NE(session, nullptr);

    char committed = '?';
    std::thread stepper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        committed = session->Step("commit", "committed");
    });
    EXPECT_EQ(ReadMember(early, "new.bin"), WriterChildBytes(5)) << TestSupport::NewestErrorText();
    stepper.join();
    EXPECT_EQ(committed, '1');
    EXPECT_TRUE(session->child.Wait().ExitedWith(0));
    EXPECT_EQ(ReadMember(early, "one.txt"), CompressibleBytes(7000, 1));
    EXPECT_EQ(ReadMember(early, "two.bin"), NoiseBytes(3000, 2));
}

// A reader that opens the archive again and again while another process commits session after
// session: an open may be refused while a session runs, but one that succeeds never answers a
// member that every commit keeps as absent.
TEST_F(OpenDuringSession, OpensBesideAWriterNeverFindAKeptMemberAbsent)
{
    const std::string path = MakeArchive();
    TestSupport::Child writer(TESRAL_WRITER_CHILD_PATH,
                              {"generations", path, std::to_string(kGenerations)});
    std::atomic<bool> done{false};
    TestSupport::ChildResult result;
    std::thread waiter([&] {
        result = writer.Wait();
        done = true;
    });
    int opened = 0, absent = 0;
    std::string reason;
    while (!done) {
        HSArchive handle = INVALID_ARCHIVE_HANDLE;
        if (!SFileOpenArchive(path.c_str(), 0, 0, &handle))
            continue;
        ++opened;
        if (SFileHasFile(handle, "two.bin", 0u) == 0) {
            ++absent;
            reason = TestSupport::NewestErrorText();
        }
        SFileCloseArchive(handle);
    }
    waiter.join();
    EXPECT_TRUE(result.ExitedWith(0)) << result.ExitStatus() << " " << result.err;
    EXPECT_GT(opened, 0);
    EXPECT_EQ(absent, 0) << "of " << opened << " opens; " << reason;
}

} // namespace
