// Lock files decide the one writer of a partial file: a second open (standing for another process:
// two opens conflict even in one process) reads and queries but writes no locality, a held lock
// cannot be taken even when it looks abandoned, and a released one can.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "Packages/Streaming/PartialFiles/LockFile.h"
#include "Packages/Streaming/PartialFiles/PartialFile.h"
#include "Support/NewestError.h"
#include "Support/StreamingTestSupport.h"
#include "System/Debug/ErrorStack.h"

using namespace Kestrave::Storage;
using namespace StreamingTest;

namespace {

class LockFile : public StorageFixture
{
protected:
    std::unique_ptr<Kestrave::Storage::PartialFile> OpenFile()
    {
        return std::unique_ptr<Kestrave::Storage::PartialFile>(
            Kestrave::Storage::PartialFile::Open(path.c_str(), L, 1, nullptr));
    }
    void AgeLock(int seconds)
    {
        struct timespec times[2];
        clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= seconds;
        times[1] = times[0];
        ASSERT_EQ(utimensat(AT_FDCWD, (path + ".lock").c_str(), times, 0), 0);
    }

    const int64_t L = 4 * K;
    std::string path = temp.Path("file.bin");
};

TEST_F(LockFile, SecondOpenReadsAndQueriesButWritesNoLocality)
{
    auto writer = OpenFile();
    ASSERT_TRUE(writer);
    std::string chunk = Pattern(size_t(K));
    ASSERT_TRUE(writer->WriteChunks(chunk.data(), K, K));
    ASSERT_TRUE(writer->FlushLocality());

    auto reader = OpenFile();
    ASSERT_TRUE(reader);
    EXPECT_TRUE(reader->IsReadOnly());
    EXPECT_FALSE(writer->IsReadOnly());
    std::string back(size_t(K), '\0');
    EXPECT_TRUE(reader->Read(back.data(), K, K));
    EXPECT_EQ(back, chunk);
    EXPECT_FALSE(reader->Read(back.data(), 0, K)); // absent
    EXPECT_EQ(reader->GetLocalAmount(0, L), K);

    std::string before = ReadBytes(path);
    EXPECT_TRUE(reader->MarkRemote(K, K));
    EXPECT_TRUE(reader->MarkLocal(0, 2 * K));
    EXPECT_TRUE(reader->FlushLocality()); // skipped, reported as done
    EXPECT_TRUE(reader->Close());
    EXPECT_EQ(ReadBytes(path), before);
}

TEST_F(LockFile, HeldLockLooksAbandonedWhenOldButCannotBeTaken)
{
    auto writer = OpenFile();
    ASSERT_TRUE(writer);
    auto reader = OpenFile();
    ASSERT_TRUE(reader);
    Kestrave::Storage::LockFile other(path + ".lock");
    EXPECT_FALSE(other.IsHeld());
    AgeLock(60);
    EXPECT_TRUE(other.IsStale(kStaleLockSeconds));
    EXPECT_FALSE(other.TryAcquire());

    AgeLock(60);
    std::string before = ReadBytes(path);
    EXPECT_TRUE(reader->MarkLocal(0, K));
    EXPECT_TRUE(reader->FlushLocality());
    EXPECT_TRUE(reader->IsReadOnly());
    EXPECT_EQ(ReadBytes(path), before);

    AgeLock(10);
    EXPECT_FALSE(other.IsStale(kStaleLockSeconds));
}

TEST_F(LockFile, ReleasedLockCanBeTakenAndItsFileIsGone)
{
    auto writer = OpenFile();
    auto reader = OpenFile();
    ASSERT_TRUE(writer && reader);
    ASSERT_TRUE(reader->IsReadOnly());
    writer.reset();
    EXPECT_FALSE(Exists(path + ".lock"));

    // The reader's next locality write finds no live lock and takes it.
    EXPECT_TRUE(reader->MarkLocal(0, K));
    EXPECT_TRUE(reader->FlushLocality());
    EXPECT_FALSE(reader->IsReadOnly());
    EXPECT_EQ(ReadBytes(path).substr(size_t(L), 1), "\x01");
    reader.reset();
    EXPECT_FALSE(Exists(path + ".lock"));

    Kestrave::Storage::LockFile lock(path + ".lock");
    EXPECT_TRUE(lock.IsHeld());
    lock.Release();
    EXPECT_FALSE(Exists(path + ".lock"));
    EXPECT_TRUE(lock.TryAcquire());
}

TEST_F(LockFile, FailedLockLeavesItsReason)
{
    Kestrave::Storage::LockFile first(path + ".lock");
    ASSERT_TRUE(first.IsHeld());
    EXPECT_EQ(CreateLockFile((path + ".lock").c_str()), nullptr);
    EXPECT_EQ(Kestrave::Debug::GetLastError(), kLockErrorCode);
    const Kestrave::Debug::ErrorEntry* top = Kestrave::Debug::GetErrorStack();
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->category, kLockErrorCategory);
    EXPECT_EQ(TestSupport::NewestErrorText(),
              "CreateLockFile - Fail to create lock: " + path + ".lock");
    // The switch is back as it was, so later opens take no lock.
    EXPECT_FALSE(SetLockOnOpen(false));
}

} // namespace
