// The write checkpoint of an archive being changed: what it holds, its deletion after a finished
// commit, the restore of the old state at the next open after a discarded or interrupted change,
// the lock that keeps a live writer's data from a restore, damaged checkpoints, and a checkpoint
// whose storage was renamed and replaced: it restores only the storage it was taken from, and
// only the state it was taken from (a stale one is removed unapplied).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Packages/Tesral/Archive/WriteCheckpoint.h"
#include "Packages/Util/MD5.h"
#include "Support/ArchiveTestBase.h"
#include "Support/ArchiveWrites.h"
#include "Support/ChildProcess.h"
#include "Support/NewestError.h"
#include "Support/WaitFor.h"
#include "WriterChildBytes.h"

using namespace TesralTest;
using Kestrave::Tesral::TSR_COMPRESSED_SCOMP;
using System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION;

namespace {

uint64_t U64At(const std::vector<uint8_t>& bytes, size_t offset)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = value << 8 | bytes[offset + size_t(i)];
    return value;
}

class Checkpoint : public ArchiveTest
{
protected:
    // An archive of three members, committed; its path.
    std::string MakeArchive()
    {
        const std::string path = m_folder.Path("c.tsr");
        HSArchive handle = INVALID_ARCHIVE_HANDLE;
        EXPECT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &handle, nullptr));
        EXPECT_TRUE(AddMember(handle, "one.txt", CompressibleBytes(7000, 1), TSR_COMPRESSED_SCOMP));
        EXPECT_TRUE(AddMember(handle, "two.bin", NoiseBytes(3000, 2), 0));
        EXPECT_TRUE(AddMember(handle, "three.txt", CompressibleBytes(100, 3), 0));
        EXPECT_TRUE(SFileCloseArchive(handle));
        return path;
    }
    // Opens the archive for writing and changes it (one member added, one removed).
    HSArchive Change(const std::string& path)
    {
        HSArchive handle = INVALID_ARCHIVE_HANDLE;
        EXPECT_TRUE(SFileOpenArchive(path.c_str(), 0, SFILE_ARCHIVE_WRITE_PERMISSION, &handle));
        EXPECT_TRUE(AddMember(handle, "four.bin", NoiseBytes(20000, 4), TSR_COMPRESSED_SCOMP));
        EXPECT_EQ(SFileRemoveFile(handle, "one.txt", 0), 1);
        return handle;
    }
    // Opens the archive at path, whose checkpoint is stale: the open says that it does not apply
    // it, and removes it.
    HSArchive OpenPastAStaleCheckpoint(const std::string& path)
    {
        testing::internal::CaptureStderr();
        const HSArchive handle = Open(path);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("is not applied"), std::string::npos) << said;
        EXPECT_FALSE(FileExists(System_SFile::GetCheckpointPath(path.c_str())));
        return handle;
    }
    // A discarded change: the checkpoint is left, with the storage as the change left it.
    std::string DiscardedChange(std::vector<uint8_t>* before)
    {
        const std::string path = MakeArchive();
        *before = FileBytes(path);
        SFileCloseArchiveDiscard(Change(path));
        EXPECT_TRUE(FileExists(System_SFile::GetCheckpointPath(path.c_str())));
        return path;
    }
};

TEST_F(Checkpoint, HoldsTheHeaderAndTheRegionFromTheSpecialMembersOn)
{
    const std::string path = MakeArchive();
    const std::vector<uint8_t> before = FileBytes(path);
    const HSArchive reader = Open(path);
    ASSERT_NE(reader, INVALID_ARCHIVE_HANDLE);
    const int64_t listfile = OffsetOf(reader, "(listfile)");
    const int64_t attributes = OffsetOf(reader, "(attributes)");
    const uint64_t size = SFileGetArchiveSize(reader);
    SFileCloseArchive(reader);
    Forget(reader);
    ASSERT_GT(listfile, 0);
    ASSERT_GT(attributes, listfile);

    const HSArchive writer = Change(path);
    const std::vector<uint8_t> checkpoint =
        FileBytes(System_SFile::GetCheckpointPath(path.c_str()));
    const uint64_t start = uint64_t(listfile);
    const uint64_t length = size - start;
    ASSERT_EQ(checkpoint.size(), 32 + 44 + length + 16 + 16);
    EXPECT_EQ(U64At(checkpoint, 0), 0u);
    EXPECT_EQ(U64At(checkpoint, 8), 44u);
    EXPECT_EQ(U64At(checkpoint, 16), start);
    EXPECT_EQ(U64At(checkpoint, 24), length);
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 44, checkpoint.begin() + 32));
    EXPECT_TRUE(std::equal(before.begin() + int64_t(start), before.end(), checkpoint.begin() + 76));
    // The storage it belongs to: device and inode.
    struct stat info = {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(U64At(checkpoint, size_t(76 + length)), uint64_t(info.st_dev));
    EXPECT_EQ(U64At(checkpoint, size_t(84 + length)), uint64_t(info.st_ino));
    const Kestrave::Util::MD5Digest md5 =
        Kestrave::Util::MD5::Digest(checkpoint.data(), int32_t(checkpoint.size() - 16));
    EXPECT_EQ(0, memcmp(md5.bytes, checkpoint.data() + checkpoint.size() - 16, 16));

    ASSERT_TRUE(SFileCloseArchive(writer));
    EXPECT_FALSE(FileExists(System_SFile::GetCheckpointPath(path.c_str())));
    const HSArchive reopened = Open(path);
    ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE);
    EXPECT_TRUE(SFileCheckArchive(reopened));
    EXPECT_EQ(SFileHasFile(reopened, "one.txt", 0u), 0);
    EXPECT_EQ(ReadMember(reopened, "four.bin"), NoiseBytes(20000, 4));
}

TEST_F(Checkpoint, DiscardedChangeIsUndoneAtTheNextOpen)
{
    std::vector<uint8_t> before;
    const std::string path = DiscardedChange(&before);
    EXPECT_NE(FileBytes(path), before);
    const HSArchive reopened = Open(path);
    ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE);
    EXPECT_FALSE(FileExists(System_SFile::GetCheckpointPath(path.c_str())));
    EXPECT_EQ(FileBytes(path), before);
    EXPECT_TRUE(SFileCheckArchive(reopened));
    EXPECT_EQ(ReadMember(reopened, "one.txt"), CompressibleBytes(7000, 1));
    EXPECT_EQ(SFileHasFile(reopened, "four.bin", 0u), 0);
}

TEST_F(Checkpoint, LeftAfterAFinishedCommitItIsNotAppliedAndTheCommitStands)
{
    // A writer killed after its commit and before it deleted the checkpoint (or a deletion that a
    // power loss undid): the commit returned true and stands; the checkpoint, taken from the state
    // before it, is removed unapplied and says so.
    const std::string path = MakeArchive();
    const std::vector<uint8_t> before = FileBytes(path);
    HSArchive writer = INVALID_ARCHIVE_HANDLE;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, SFILE_ARCHIVE_WRITE_PERMISSION, &writer));
    EXPECT_EQ(SFileRemoveFile(writer, "one.txt", 0), 1);
    EXPECT_EQ(SFileRemoveFile(writer, "three.txt", 0), 1);
    const std::string checkpointPath = System_SFile::GetCheckpointPath(path.c_str());
    const std::vector<uint8_t> checkpoint = FileBytes(checkpointPath);
    ASSERT_TRUE(SFileCloseArchive(writer));
    const std::vector<uint8_t> committed = FileBytes(path);
    ASSERT_LT(committed.size(), before.size());
    WriteBytes(checkpointPath, checkpoint);

    const HSArchive reopened = OpenPastAStaleCheckpoint(path);
    ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE);
    EXPECT_EQ(FileBytes(path), committed);
    EXPECT_TRUE(SFileCheckArchive(reopened));
    EXPECT_EQ(SFileHasFile(reopened, "one.txt", 0u), 0);
    EXPECT_EQ(SFileHasFile(reopened, "three.txt", 0u), 0);
    EXPECT_EQ(ReadMember(reopened, "two.bin"), NoiseBytes(3000, 2));
}

TEST_F(Checkpoint, LiveWritersCheckpointIsNotRestored)
{
    const std::string path = MakeArchive();
    const HSArchive writer = Change(path);
    // The second open finds the writer's checkpoint locked: no restore, and the archive is
    // refused as one being changed (not as damaged).
    EXPECT_EQ(Open(path), INVALID_ARCHIVE_HANDLE);
    EXPECT_EQ(SFileGetLastError(), Kestrave::Tesral::SFILE_ERROR_FILE_IO_ERROR);
    EXPECT_NE(TestSupport::NewestErrorText().find("is being changed by another writer"),
              std::string::npos)
        << TestSupport::NewestErrorText();
    EXPECT_TRUE(FileExists(System_SFile::GetCheckpointPath(path.c_str())));
    ASSERT_TRUE(SFileCloseArchive(writer));
    const HSArchive reopened = Open(path);
    ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE);
    EXPECT_EQ(ReadMember(reopened, "four.bin"), NoiseBytes(20000, 4));
}

TEST_F(Checkpoint, DamagedCheckpointIsDeletedAndTheStorageLeftAsItIs)
{
    struct Damage
    {
        const char* label;
        void (*apply)(std::vector<uint8_t>* checkpoint);
    };
    const Damage damages[] = {
        {"md5", [](std::vector<uint8_t>* c) { c->back() ^= 1; }},
        {"table byte", [](std::vector<uint8_t>* c) { (*c)[80] ^= 1; }},
        {"header size 45", [](std::vector<uint8_t>* c) { (*c)[8] = 45; }},
        {"length past the file", [](std::vector<uint8_t>* c) { (*c)[31] = 0x7F; }},
        {"short", [](std::vector<uint8_t>* c) { c->resize(20); }},
    };
    for (const Damage& damage : damages) {
        std::vector<uint8_t> before;
        const std::string path = DiscardedChange(&before);
        const std::string checkpointPath = System_SFile::GetCheckpointPath(path.c_str());
        std::vector<uint8_t> checkpoint = FileBytes(checkpointPath);
        damage.apply(&checkpoint);
        WriteBytes(checkpointPath, checkpoint);
        const std::vector<uint8_t> changed = FileBytes(path);
        EXPECT_EQ(Open(path), INVALID_ARCHIVE_HANDLE) << damage.label;
        EXPECT_FALSE(FileExists(checkpointPath)) << damage.label;
        EXPECT_EQ(FileBytes(path), changed) << damage.label;
        remove(path.c_str());
    }
}

// Whether the archive holds the state before the writer child's change or the one after it.
enum class State
{
    Old,
    New,
    Neither
};

State StateOf(HSArchive archive)
{
    if (!SFileCheckArchive(archive))
        return State::Neither;
    const bool hasOne = ReadMember(archive, "one.txt") == CompressibleBytes(7000, 1);
    int added = 0;
    for (uint32_t i = 0; i < 20; ++i)
        added += ReadMember(archive, "n" + std::to_string(i) + ".bin") == WriterChildBytes(i);
    if (ReadMember(archive, "two.bin") != NoiseBytes(3000, 2))
        return State::Neither;
    if (hasOne && added == 0)
        return State::Old;
    if (!hasOne && added == 20)
        return State::New;
    return State::Neither;
}

TEST_F(Checkpoint, WriterKilledBeforeItClosesLeavesTheOldState)
{
    const std::string path = MakeArchive();
    const std::vector<uint8_t> before = FileBytes(path);
    const std::string marker = m_folder.Path("ready");
    TestSupport::Child child(TESRAL_WRITER_CHILD_PATH, {"hold", path, marker});
    ASSERT_TRUE(TestSupport::WaitFor([&] { return FileExists(marker); }, std::chrono::seconds(30)));
    kill(child.Pid(), SIGKILL);
    EXPECT_TRUE(child.Wait().KilledBy(SIGKILL));
    const HSArchive reopened = Open(path);
    ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE);
    EXPECT_EQ(FileBytes(path), before);
    EXPECT_EQ(StateOf(reopened), State::Old);
}

TEST_F(Checkpoint, BelongsToItsStorageWhenThatIsRenamedAndAnotherPutAtItsPath)
{
    const std::string path = MakeArchive();
    const std::vector<uint8_t> before = FileBytes(path);
    const std::string marker = m_folder.Path("ready");
    TestSupport::Child child(TESRAL_WRITER_CHILD_PATH, {"hold", path, marker});
    ASSERT_TRUE(TestSupport::WaitFor([&] { return FileExists(marker); }, std::chrono::seconds(30)));
    // The writer's file moves away and another archive takes its path; then the writer dies.
    const std::string moved = m_folder.Path("moved.tsr");
    ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
    HSArchive other = INVALID_ARCHIVE_HANDLE;
    ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &other, nullptr));
    ASSERT_TRUE(AddMember(other, "m0.bin", NoiseBytes(900, 50), 0));
    ASSERT_TRUE(AddMember(other, "m1.txt", CompressibleBytes(1500, 51), TSR_COMPRESSED_SCOMP));
    ASSERT_TRUE(SFileCloseArchive(other));
    const std::vector<uint8_t> otherBytes = FileBytes(path);
    kill(child.Pid(), SIGKILL);
    EXPECT_TRUE(child.Wait().KilledBy(SIGKILL));

    // The archive at the path is left as it is, and so is the checkpoint, which is not its own.
    const std::string checkpointPath = System_SFile::GetCheckpointPath(path.c_str());
    const HSArchive reopened = Open(path);
    ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE);
    EXPECT_EQ(FileBytes(path), otherBytes);
    EXPECT_EQ(ReadMember(reopened, "m0.bin"), NoiseBytes(900, 50));
    EXPECT_EQ(ReadMember(reopened, "m1.txt"), CompressibleBytes(1500, 51));
    EXPECT_EQ(SFileHasFile(reopened, "two.bin", 0u), 0);
    EXPECT_TRUE(SFileCheckArchive(reopened));
    EXPECT_TRUE(FileExists(checkpointPath));
    // While it is there, the archive at the path is not changed: nothing could undo the change.
    const HSArchive writer = Open(path, SFILE_ARCHIVE_WRITE_PERMISSION);
    ASSERT_NE(writer, INVALID_ARCHIVE_HANDLE);
    EXPECT_FALSE(AddMember(writer, "m2.bin", NoiseBytes(100, 52), 0));
    EXPECT_NE(TestSupport::NewestErrorText().find("is taken by one that was not restored"),
              std::string::npos)
        << TestSupport::NewestErrorText();
    EXPECT_EQ(FileBytes(path), otherBytes);

    // Named for the moved file, the checkpoint restores it.
    ASSERT_EQ(
        rename(checkpointPath.c_str(), System_SFile::GetCheckpointPath(moved.c_str()).c_str()), 0);
    const HSArchive restored = Open(moved);
    ASSERT_NE(restored, INVALID_ARCHIVE_HANDLE);
    EXPECT_EQ(FileBytes(moved), before);
    EXPECT_EQ(StateOf(restored), State::Old);
    EXPECT_FALSE(FileExists(System_SFile::GetCheckpointPath(moved.c_str())));
}

// A checkpoint is applied only to the state it was taken from: one whose storage file (the same
// inode) holds another archive by now is removed unapplied with a line saying so, and that
// archive stays as it is.
TEST_F(Checkpoint, LeftBesideAnotherArchiveInTheSameFileItIsNotApplied)
{
    const std::string path = MakeArchive();
    const std::string checkpointPath = System_SFile::GetCheckpointPath(path.c_str());
    SFileCloseArchiveDiscard(Change(path));
    ASSERT_TRUE(FileExists(checkpointPath));
    const std::string other = m_folder.Path("other.tsr");
    HSArchive handle = INVALID_ARCHIVE_HANDLE;
    ASSERT_TRUE(SFileCreateArchive(other.c_str(), 0, 0, &handle, nullptr));
    ASSERT_TRUE(AddMember(handle, "m0.bin", NoiseBytes(900, 50), 0));
    ASSERT_TRUE(SFileCloseArchive(handle));
    WriteBytes(path, FileBytes(other));
    const std::vector<uint8_t> stored = FileBytes(path);

    const HSArchive reopened = OpenPastAStaleCheckpoint(path);
    ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE);
    EXPECT_EQ(FileBytes(path), stored);
    EXPECT_EQ(ReadMember(reopened, "m0.bin"), NoiseBytes(900, 50));
    for (const char* name : {"one.txt", "two.bin", "three.txt", "four.bin"})
        EXPECT_EQ(SFileHasFile(reopened, name, 0u), 0) << name;
    EXPECT_TRUE(SFileCheckArchive(reopened));
}

TEST_F(Checkpoint, WritersKilledAtAnyMomentLeaveTheOldOrTheNewState)
{
    const std::string path = MakeArchive();
    const std::vector<uint8_t> base = FileBytes(path);
    // How long a whole change takes here; the kills are spread over one and a half times that.
    TestSupport::Child timed(TESRAL_WRITER_CHILD_PATH, {"commit", path});
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(timed.Wait().ExitedWith(0));
    const auto whole = std::chrono::steady_clock::now() - start;
    int states[3] = {};
    for (int run = 0; run < 20; ++run) {
        WriteBytes(path, base);
        TestSupport::Child child(TESRAL_WRITER_CHILD_PATH, {"commit", path});
        std::this_thread::sleep_for(whole * (run + 1) * 3 / 40);
        kill(child.Pid(), SIGKILL);
        child.Wait();
        const HSArchive reopened = Open(path);
        ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE) << run;
        const State state = StateOf(reopened);
        EXPECT_NE(state, State::Neither) << run;
        ++states[int(state)];
        SFileCloseArchive(reopened);
        Forget(reopened);
        EXPECT_FALSE(FileExists(System_SFile::GetCheckpointPath(path.c_str()))) << run;
    }
    RecordProperty("old", states[0]);
    RecordProperty("new", states[1]);
}

} // namespace
