// A process that forks during its write session: the session stays the parent's. The child's
// changes and its commit fail with the reason, whichever of the two commits first, and the
// parent's commit holds exactly its own members; a child that never touches the archive does
// not keep other writers out once the parent has committed; a child that execs a writer
// changes the archive once the parent's session is over.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Packages/Tesral/Archive/WriteCheckpoint.h"
#include "Support/ArchiveTestBase.h"
#include "Support/ArchiveWrites.h"
#include "WriterChildBytes.h"

using namespace TesralTest;
using System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION;

namespace {

constexpr size_t kStoredSize = 6000;

// The child's exit codes: which of its steps did what the test expects.
constexpr int kChildAsExpected = 0;
constexpr int kChildChanged = 10;
constexpr int kChildCommitted = 11;
constexpr int kChildNoReason = 12;

// A child forked from this process; it runs `body` and exits with its answer, never returning
// into the test.
class Fork
{
public:
    template <typename Body> explicit Fork(Body body)
    {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        m_pid = fork();
        if (m_pid == 0) {
            close(fds[1]);
            char byte;
            // Waits until the test lets it go on (or the test process ends).
            const bool go = read(fds[0], &byte, 1) == 1 && byte == 'g';
            _exit(go ? body() : kChildAsExpected);
        }
        close(fds[0]);
        m_go = fds[1];
    }
    ~Fork()
    {
        if (m_go >= 0)
            close(m_go);
        if (m_pid > 0)
            waitpid(m_pid, nullptr, 0);
    }
    // Lets the child run its body, or end without it (go false).
    void Release(bool go = true)
    {
        const char byte = go ? 'g' : 's';
        EXPECT_EQ(write(m_go, &byte, 1), 1);
        close(m_go);
        m_go = -1;
    }
    // The child's exit code (-1 when it did not exit by itself).
    int Wait()
    {
        int status = 0;
        const pid_t pid = m_pid;
        m_pid = -1;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }

private:
    pid_t m_pid = -1;
    int m_go = -1;
};

// The child's attempt: add c1 (stored, the size of p2) and commit; both must fail with the reason.
int ChildAddsAndCommits(HSArchive handle)
{
    if (AddMember(handle, "c1.bin", NoiseBytes(kStoredSize, 30), 0))
        return kChildChanged;
    if (TestSupport::NewestErrorText().find("forked") == std::string::npos)
        return kChildNoReason;
    if (SFileCloseArchive(handle))
        return kChildCommitted;
    return kChildAsExpected;
}

class ForkedWriter : public ArchiveTest
{
protected:
    std::string MakeArchive(const std::string& name)
    {
        const std::string path = m_folder.Path(name);
        HSArchive handle = INVALID_ARCHIVE_HANDLE;
        EXPECT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &handle, nullptr));
        EXPECT_TRUE(AddMember(handle, "base.bin", NoiseBytes(3000, 1), 0));
        EXPECT_TRUE(AddMember(handle, "one.txt", NoiseBytes(100, 2), 0));
        EXPECT_TRUE(SFileCloseArchive(handle));
        return path;
    }
    // base, p1 and p2 read back, c1 is not there, and the archive checks.
    void ExpectParentsMembers(const std::string& path)
    {
        const HSArchive reopened = Open(path);
        ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE);
        EXPECT_EQ(ReadMember(reopened, "base.bin"), NoiseBytes(3000, 1));
        EXPECT_EQ(ReadMember(reopened, "p1.bin"), NoiseBytes(kStoredSize, 10));
        EXPECT_EQ(ReadMember(reopened, "p2.bin"), NoiseBytes(kStoredSize, 20));
        EXPECT_EQ(ReadMember(reopened, "c1.bin"), (std::vector<uint8_t>{0xDE, 0xAD}));
        EXPECT_TRUE(SFileCheckArchive(reopened));
        SFileCloseArchive(reopened);
        Forget(reopened);
    }
};

TEST_F(ForkedWriter, OnlyTheParentChangesAndCommitsWhicheverCommitsFirst)
{
    for (const bool childFirst : {true, false}) {
        SCOPED_TRACE(childFirst ? "child first" : "parent first");
        const std::string path = MakeArchive(childFirst ? "child-first.tsr" : "parent-first.tsr");
        HSArchive handle = INVALID_ARCHIVE_HANDLE;
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, SFILE_ARCHIVE_WRITE_PERMISSION, &handle));
        ASSERT_TRUE(AddMember(handle, "p1.bin", NoiseBytes(kStoredSize, 10), 0));
        Fork child([handle] { return ChildAddsAndCommits(handle); });
        if (childFirst) {
            child.Release();
            EXPECT_EQ(child.Wait(), kChildAsExpected);
        }
        ASSERT_TRUE(AddMember(handle, "p2.bin", NoiseBytes(kStoredSize, 20), 0));
        ASSERT_TRUE(SFileCloseArchive(handle));
        if (!childFirst) {
            child.Release();
            EXPECT_EQ(child.Wait(), kChildAsExpected);
        }
        ExpectParentsMembers(path);
        EXPECT_FALSE(FileExists(System_SFile::GetCheckpointPath(path.c_str())));
    }
}

TEST_F(ForkedWriter, AnIdleChildKeepsNoWriterOutAfterTheParentCommitted)
{
    const std::string path = MakeArchive("idle.tsr");
    HSArchive handle = INVALID_ARCHIVE_HANDLE;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, SFILE_ARCHIVE_WRITE_PERMISSION, &handle));
    ASSERT_TRUE(AddMember(handle, "p1.bin", NoiseBytes(kStoredSize, 10), 0));
    Fork child([] { return kChildAsExpected; });
    ASSERT_TRUE(AddMember(handle, "p2.bin", NoiseBytes(kStoredSize, 20), 0));
    ASSERT_TRUE(SFileCloseArchive(handle));
    // The child lives on: a next writer changes the archive all the same.
    const HSArchive next = Open(path, SFILE_ARCHIVE_WRITE_PERMISSION);
    ASSERT_NE(next, INVALID_ARCHIVE_HANDLE);
    EXPECT_TRUE(AddMember(next, "n.bin", NoiseBytes(500, 40), 0)) << TestSupport::NewestErrorText();
    EXPECT_TRUE(SFileCloseArchive(next));
    Forget(next);
    child.Release(false);
    EXPECT_EQ(child.Wait(), kChildAsExpected);
    ExpectParentsMembers(path);
    const HSArchive reopened = Open(path);
    EXPECT_EQ(ReadMember(reopened, "n.bin"), NoiseBytes(500, 40));
}

TEST_F(ForkedWriter, AChildThatExecsAWriterChangesTheArchiveOnceTheParentCommitted)
{
    const std::string path = MakeArchive("exec.tsr");
    HSArchive handle = INVALID_ARCHIVE_HANDLE;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, SFILE_ARCHIVE_WRITE_PERMISSION, &handle));
    ASSERT_TRUE(AddMember(handle, "p1.bin", NoiseBytes(kStoredSize, 10), 0));
    // Once let go, the child runs the writer child, which adds n0 to n19 and removes one.txt.
    Fork child([&path] {
        execl(TESRAL_WRITER_CHILD_PATH, TESRAL_WRITER_CHILD_PATH, "commit", path.c_str(),
              static_cast<char*>(nullptr));
        return 127;
    });
    ASSERT_TRUE(AddMember(handle, "p2.bin", NoiseBytes(kStoredSize, 20), 0));
    ASSERT_TRUE(SFileCloseArchive(handle));
    child.Release();
    EXPECT_EQ(child.Wait(), 0);
    ExpectParentsMembers(path);
    const HSArchive reopened = Open(path);
    for (uint32_t i = 0; i < 20; ++i)
        EXPECT_EQ(ReadMember(reopened, "n" + std::to_string(i) + ".bin"), WriterChildBytes(i)) << i;
    EXPECT_EQ(SFileHasFile(reopened, "one.txt", 0u), 0);
}

} // namespace
