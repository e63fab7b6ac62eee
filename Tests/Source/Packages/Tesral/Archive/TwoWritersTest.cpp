// Two writers of one archive file, in two processes (and in one): the first change holds the
// file, a second writer's change is refused with the reason before it writes a byte, and so is
// a change of an archive that another writer committed since it was opened. The first writer's
// commit keeps every member, whether the second writer closes or is killed. Readers keep reading.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "Packages/Tesral/Archive/WriteCheckpoint.h"
#include "Support/ArchiveTestBase.h"
#include "Support/ArchiveWrites.h"
#include "Support/ChildProcess.h"
#include "Support/WriterSession.h"
#include "WriterChildBytes.h"

using namespace TesralTest;
using Kestrave::Tesral::TSR_COMPRESSED_SCOMP;
using System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION;

namespace {

class TwoWriters : public ArchiveTest
{
protected:
    std::string MakeArchive(const std::string& name = "shared.tsr")
    {
        return MakeTwoMemberArchive(m_folder.Path(name));
    }

    // The old members and `kept` read back, `lost` is not there, and the archive checks.
    void ExpectArchive(const std::string& path, const std::string& kept, uint32_t keptSeed,
                       const std::string& lost)
    {
        const HSArchive reopened = Open(path);
        ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE);
        EXPECT_EQ(ReadMember(reopened, "one.txt"), CompressibleBytes(7000, 1));
        EXPECT_EQ(ReadMember(reopened, "two.bin"), NoiseBytes(3000, 2));
        EXPECT_EQ(ReadMember(reopened, kept), WriterChildBytes(keptSeed));
        EXPECT_EQ(ReadMember(reopened, lost), (std::vector<uint8_t>{0xDE, 0xAD}));
        EXPECT_TRUE(SFileCheckArchive(reopened));
        EXPECT_FALSE(FileExists(System_SFile::GetCheckpointPath(path.c_str())));
    }
};

using Session = WriterSession;

// Both open the archive and read its listfile; one adds its member, then the other tries to; the
// first commits; the second closes, or is killed. Both orders.
TEST_F(TwoWriters, InTwoProcessesTheSecondChangeIsRefusedAndTheFirstCommitKeepsEverything)
{
    for (const bool killed : {false, true})
        for (const bool bFirst : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << (bFirst ? "b first" : "a first") << (killed ? ", second killed" : ""));
            const std::string path =
                MakeArchive(std::string(bFirst ? "b" : "a") + (killed ? "-killed.tsr" : ".tsr"));
            Session a(m_folder, path, "a", "a.bin", 11), b(m_folder, path, "b", "b.bin", 12);
            ASSERT_EQ(a.Flag("opened"), '1');
            ASSERT_EQ(b.Flag("opened"), '1');
            Session& first = bFirst ? b : a;
            Session& second = bFirst ? a : b;
            EXPECT_EQ(first.Step("add", "added"), '1');
            EXPECT_EQ(second.Step("add", "added"), '0');
            EXPECT_EQ(first.Step("commit", "committed"), '1');
            EXPECT_TRUE(first.child.Wait().ExitedWith(0));
            if (killed) {
                kill(second.child.Pid(), SIGKILL);
                EXPECT_TRUE(second.child.Wait().KilledBy(SIGKILL));
            } else {
                EXPECT_EQ(second.Step("commit", "committed"), '1');
                EXPECT_TRUE(second.child.Wait().ExitedWith(0));
            }
            ExpectArchive(path, first.member, first.seed, second.member);
            for (const Session* s : {&a, &b})
                for (const char* name : {"opened", "add", "added", "commit", "committed"})
                    remove((s->dir + "/" + name).c_str());
        }
}

// In one process: a second archive of the same file cannot change it while the first holds it
// (the reason is on the error stack and the file is as the first left it), nor after the first
// committed, since its tables are no longer the file's; a reader opened before reads until the
// first changes the file, and from then on its reads fail with the reason.
TEST_F(TwoWriters, ASecondWriterIsRefusedWithTheReasonWhileAndAfterTheFirstChanges)
{
    const std::string path = MakeArchive();
    const HSArchive reader = Open(path);
    const HSArchive first = Open(path, SFILE_ARCHIVE_WRITE_PERMISSION);
    const HSArchive second = Open(path, SFILE_ARCHIVE_WRITE_PERMISSION);
    ASSERT_NE(reader, INVALID_ARCHIVE_HANDLE);
    ASSERT_NE(first, INVALID_ARCHIVE_HANDLE);
    ASSERT_NE(second, INVALID_ARCHIVE_HANDLE);
    ASSERT_NE(ArchiveOf(first), ArchiveOf(second));
    ASSERT_EQ(ReadMember(reader, "two.bin"), NoiseBytes(3000, 2));
    ASSERT_TRUE(AddMember(first, "a.bin", WriterChildBytes(11), TSR_COMPRESSED_SCOMP));
    const std::vector<uint8_t> during = FileBytes(path);
    EXPECT_FALSE(AddMember(second, "b.bin", WriterChildBytes(12), 0));
    EXPECT_NE(TestSupport::NewestErrorText().find("being changed by another writer"),
              std::string::npos)
        << TestSupport::NewestErrorText();
    EXPECT_EQ(SFileRemoveFile(second, "two.bin", 0), 0);
    EXPECT_EQ(FileBytes(path), during);
    EXPECT_EQ(ReadMember(reader, "two.bin"), (std::vector<uint8_t>{0xBA, 0xD0}));
    EXPECT_NE(TestSupport::NewestErrorText().find("changed by another writer since it was opened"),
              std::string::npos)
        << TestSupport::NewestErrorText();
    ASSERT_TRUE(SFileCloseArchive(first));
    Forget(first);

    EXPECT_FALSE(AddMember(second, "b.bin", WriterChildBytes(12), 0));
    EXPECT_NE(TestSupport::NewestErrorText().find("changed by another writer since it was opened"),
              std::string::npos)
        << TestSupport::NewestErrorText();
    ASSERT_TRUE(SFileCloseArchive(second));
    Forget(second);
    ExpectArchive(path, "a.bin", 11, "b.bin");
    // The file is free again: a writer that opens it now changes it.
    const HSArchive third = Open(path, SFILE_ARCHIVE_WRITE_PERMISSION);
    ASSERT_TRUE(AddMember(third, "c.bin", NoiseBytes(500, 3), 0));
    ASSERT_TRUE(SFileCloseArchive(third));
    Forget(third);
    const HSArchive reopened = Open(path);
    EXPECT_EQ(ReadMember(reopened, "c.bin"), NoiseBytes(500, 3));
    EXPECT_EQ(ReadMember(reopened, "a.bin"), WriterChildBytes(11));
}

} // namespace
