// The streaming file layer: files named in the manifest open through the ordinary file functions
// and read from their partial files, absent chunks fetched from the loopback server; their size
// and type come from the manifest; listings merge; writes are refused; every other path and
// stream goes to the layers below.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Support/ChildProcess.h"
#include "Support/StreamingFixture.h"
#include "System/Thread/Thread.h"

using namespace Kestrave;
using StreamingTest::StreamCloser;

namespace {

using StreamingLayer = StreamingTest::StreamingFixture;

// Gathers the name of each thread that ForEachThread visits, then counts exact matches, so a name
// that no thread has gives 0. The lambda captures nothing and gets the vector through the void
// pointer handed over as the last argument.
int ThreadsNamed(const std::string& name)
{
    std::vector<std::string> names;
    Kestrave::Thread::ForEachThread(
        [](Kestrave::Thread::ThreadRecord* thread, void* out) {
            static_cast<std::vector<std::string>*>(out)->push_back(
                Kestrave::Thread::GetName(thread));
        },
        &names);
    return static_cast<int>(std::count(names.begin(), names.end(), name));
}

// The last read covers the whole file, so it has to join chunks that the random reads made local
// with those still absent. The wait comes before the look at the partial file, because a read's
// answer alone does not show that its chunks are on disk.
TEST_F(StreamingLayer, ReadsEqualTheSourceForPlainAndStoredFiles)
{
    struct Case
    {
        const char* name;
        const std::string* source;
    };
    for (const Case& c : {Case{"plain.bin", &m_Plain}, Case{"stored.bin", &m_Stored}}) {
        SCOPED_TRACE(c.name);
        const int64_t size = static_cast<int64_t>(c.source->size());
        File::StreamRecord* stream = Open(c.name);
        ASSERT_NE(stream, nullptr);
        StreamCloser closer{stream};
        // A fixed seed gives the same offsets and counts on each run, so the pair that a failed
        // assertion prints can be repeated.
        std::mt19937 random(11);
        for (int n = 0; n < 25; ++n) {
            const int64_t offset = random() % size;
            // From 1 to 3 * K bytes, so no read is empty and one may touch four chunks: with K =
            // 1024, 3072 bytes from offset 1023 end at byte 4094, in chunk 3.
            const int32_t count = 1 + static_cast<int32_t>(random() % (3 * K));
            // substr stops at the end of the source, so near the end the expected bytes are fewer
            // than count, and ReadAt must come back equally short.
            const std::string expected = c.source->substr(static_cast<size_t>(offset), count);
            ASSERT_EQ(ReadAt(stream, offset, count), expected) << offset << "+" << count;
        }
        EXPECT_EQ(ReadAt(stream, 0, static_cast<int32_t>(size)), *c.source);
        ASSERT_TRUE(WaitLocal(c.name, 0, size));
        EXPECT_EQ(Streaming::GetLocalAmount(stream), size);
        EXPECT_EQ(StreamingTest::ReadBytes(Path(c.name)).substr(0, size_t(size)), *c.source);
    }
}

TEST_F(StreamingLayer, OnlyAbsentChunksAreFetchedAndMarked)
{
    const std::string path = Path("plain.bin");
    File::StreamRecord* stream = Open("plain.bin");
    ASSERT_NE(stream, nullptr);
    StreamCloser closer{stream};

    // Inside chunks 2 and 3: those two are fetched whole and only they become local.
    ASSERT_EQ(ReadAt(stream, 2 * K + 100, K), m_Plain.substr(2 * K + 100, K));
    // The K bytes from 2 * K + 100 end at 3 * K + 99, so one chunk's length of data makes two
    // chunks local. Their neighbours, chunks 1 and 4, are then checked to be still absent.
    ASSERT_TRUE(WaitLocal("plain.bin", 2 * K, 2 * K));
    EXPECT_EQ(Streaming::IsStreamedRangeLocal(path.c_str(), K, K), 0);
    EXPECT_EQ(Streaming::IsStreamedRangeLocal(path.c_str(), 4 * K, K), 0);
    EXPECT_EQ(Streaming::GetLocalAmount(stream, 0, 10 * K), 2 * K);

    // Chunks 1 to 5: only 1, 4 and 5 go over the wire.
    ASSERT_EQ(ReadAt(stream, K, 5 * K), m_Plain.substr(K, 5 * K));
    // These are the ranges of the whole test, the first read included, so chunks 2 and 3 belong in
    // the set although the second read must not ask for them. Each range is cut into chunk
    // numbers, and the insert fails on a chunk that was asked for before.
    const auto ranges = RangesAsked("/files/plain.bin");
    std::set<int64_t> chunks;
    for (const auto& range : ranges)
        for (int64_t at = range.first; at <= range.second; at += K)
            EXPECT_TRUE(chunks.insert(at / K).second) << "chunk " << at / K << " asked twice";
    EXPECT_EQ(chunks, (std::set<int64_t>{1, 2, 3, 4, 5}));

    // A re-read of local bytes asks nothing.
    ASSERT_TRUE(WaitLocal("plain.bin", K, 5 * K));
    // Counted only after the wait above. The read that follows runs from K + 7 to 5 * K + 6,
    // inside chunks 1 to 5, which are all local by then.
    const size_t before = m_Server.TotalRequests();
    ASSERT_EQ(ReadAt(stream, K + 7, 4 * K), m_Plain.substr(K + 7, 4 * K));
    EXPECT_EQ(m_Server.TotalRequests(), before);
}

TEST_F(StreamingLayer, DataStaysLocalAfterShutdownAndANewInit)
{
    // The fixture has already started the layer, so its thread must be seen here; without this
    // check the count of 0 after the shutdown would also hold for a misspelt name.
    EXPECT_EQ(ThreadsNamed("StreamingProcessThread"), 1);
    {
        // The block closes the stream before Shutdown runs. A stream still open at that point
        // would be reported as never closed.
        File::StreamRecord* stream = Open("plain.bin");
        ASSERT_NE(stream, nullptr);
        StreamCloser closer{stream};
        ASSERT_EQ(ReadAt(stream, 0, static_cast<int32_t>(m_Plain.size())), m_Plain);
    }
    Streaming::FileStack_Streaming::Shutdown();
    EXPECT_EQ(File::s_streamingHooks.load(), nullptr);
    // No thread of streaming is left.
    for (const char* name : {"StreamingProcessThread", "Streaming Storage Thread"})
        EXPECT_EQ(ThreadsNamed(name), 0) << name;
    // Nor any layer of it: the stack's top is the local one.
    File::StackedFileRef top;
    File::GetFileStack(&top);
    EXPECT_NE(top.Get()->kind, &File::FileStack_Streaming);
    ASSERT_TRUE(Init()) << TestSupport::NewestErrorText();
    // Taken after Init, so that only requests caused by the open and the read below can change the
    // count.
    const size_t before = m_Server.TotalRequests();
    File::StreamRecord* stream = Open("plain.bin");
    ASSERT_NE(stream, nullptr);
    StreamCloser closer{stream};
    // Asked before any read: the full amount can only come from what the partial file recorded
    // before the shutdown.
    EXPECT_EQ(Streaming::GetLocalAmount(stream), static_cast<int64_t>(m_Plain.size()));
    EXPECT_EQ(ReadAt(stream, 0, static_cast<int32_t>(m_Plain.size())), m_Plain);
    EXPECT_EQ(m_Server.TotalRequests(), before);
}

TEST_F(StreamingLayer, AProcessEndingWithStreamingInitialisedLosesNothing)
{
    // No byte count is passed to the child here, and its output must then be the size of the whole
    // file.
    TestSupport::ChildResult child = TestSupport::RunChild(
        STREAMING_EXIT_CHILD_PATH, {m_Manifest, m_Folder.Root(), Path("plain.bin")});
    ASSERT_TRUE(child.ExitedWith(0)) << child.err << child.error;
    EXPECT_EQ(child.out, std::to_string(m_Plain.size()) + "\n");
    // An empty error output also means that the child had no stream left open to report.
    EXPECT_EQ(child.err, "");
    // Every chunk reached the partial file before the process ended.
    EXPECT_EQ(StreamingTest::ReadBytes(Path("plain.bin")).substr(0, m_Plain.size()), m_Plain);
    File::StreamRecord* stream = Open("plain.bin");
    ASSERT_NE(stream, nullptr);
    // The child streams with the default chunk size and this process with K. As all of the child's
    // chunks are present, the change of chunk size loses nothing and the local amount is still the
    // full size.
    EXPECT_EQ(Streaming::GetLocalAmount(stream), static_cast<int64_t>(m_Plain.size()));
    File::Close(stream);
}

TEST_F(StreamingLayer, ReadsAtAndAcrossTheLogicalEnd)
{
    const int64_t size = static_cast<int64_t>(m_Plain.size());
    File::StreamRecord* stream = Open("plain.bin");
    ASSERT_NE(stream, nullptr);
    StreamCloser closer{stream};
    bool ok = true;
    // The short last chunk alone, then a read that crosses the end.
    EXPECT_EQ(ReadAt(stream, size - 300, 300), m_Plain.substr(size - 300));
    // Of the 100 bytes asked for, 10 exist. A read that starts before the end succeeds with what
    // there is.
    EXPECT_EQ(ReadAt(stream, size - 10, 100, &ok), m_Plain.substr(size - 10));
    EXPECT_TRUE(ok);
    // One that starts exactly at the end, or beyond it, fails instead of succeeding with no bytes.
    // The flag is true from the read before, so each failure has to be reported by the call
    // itself.
    ReadAt(stream, size, 10, &ok);
    EXPECT_FALSE(ok);
    ReadAt(stream, size + 5000, 10, &ok);
    EXPECT_FALSE(ok);
    // The short chunk is written at the file's end.
    ASSERT_TRUE(WaitLocal("plain.bin", size - 300, 300));
    EXPECT_EQ(StreamingTest::ReadBytes(Path("plain.bin")).substr(size - 300, 300),
              m_Plain.substr(size - 300));
}

TEST_F(StreamingLayer, ModeBit0x8000OpensTheSplitForm)
{
    // This form keeps the locality in a second file, so unlike in the other tests the data file is
    // compared as a whole, without cutting off a trailer.
    File::StreamRecord* stream = nullptr;
    ASSERT_TRUE(File::Open(Path("stored.bin").c_str(), File::Perm::read | 0x8000, &stream));
    StreamCloser closer{stream};
    EXPECT_EQ(ReadAt(stream, 0, static_cast<int32_t>(m_Stored.size())), m_Stored);
    ASSERT_TRUE(WaitLocal("stored.bin", 0, static_cast<int64_t>(m_Stored.size())));
    // The data file holds exactly the logical bytes; the locality is beside it.
    EXPECT_EQ(StreamingTest::ReadBytes(Path("stored.bin")), m_Stored);
    EXPECT_TRUE(StreamingTest::Exists(Path("stored.bin.meta")));
}

TEST_F(StreamingLayer, TwoOpensShareOneStream)
{
    File::StreamRecord* first = Open("plain.bin");
    // The key ignores case.
    File::StreamRecord* second = nullptr;
    std::string upper = Path("PLAIN.BIN");
    ASSERT_TRUE(File::Open(upper.c_str(), File::Perm::read, &second));
    ASSERT_EQ(first, second);
    // The record is fetched through the first handle but still used after that handle is closed.
    // This is valid because the second open holds a reference until its own close.
    auto* record = Streaming::FileStack_Streaming::StreamingRecord(first);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->streamRefCount, 2);
    // The partial file is the entry's own spelling, not the caller's.
    EXPECT_TRUE(StreamingTest::Exists(Path("plain.bin")));
    // This tells the two spellings apart only on a file system that distinguishes case, as is
    // usual on Linux.
    EXPECT_FALSE(StreamingTest::Exists(Path("PLAIN.BIN")));
    EXPECT_TRUE(File::Close(first));
    EXPECT_EQ(record->streamRefCount, 1);
    EXPECT_EQ(ReadAt(second, 0, 10), m_Plain.substr(0, 10));
    EXPECT_TRUE(File::Close(second));
    File::StreamRecord* again = Open("plain.bin");
    ASSERT_NE(again, nullptr);
    // A count of 1 and not 2 or more shows that the last close ended the old sharing and that this
    // open began afresh.
    EXPECT_EQ(Streaming::FileStack_Streaming::StreamingRecord(again)->streamRefCount, 1);
    File::Close(again);
}

TEST_F(StreamingLayer, ConcurrentFirstOpensShareOneStream)
{
    constexpr int kThreads = 8;
    // Sized before the threads start. Each thread writes only its own element and the vector does
    // not grow, so no lock is needed; the joins make the results visible here.
    std::vector<File::StreamRecord*> streams(kThreads, nullptr);
    std::vector<std::thread> threads;
    const std::string path = Path("plain.bin");
    for (int n = 0; n < kThreads; ++n)
        threads.emplace_back(
            [&, n] { File::Open(path.c_str(), File::Perm::read, &streams[size_t(n)]); });
    for (std::thread& thread : threads)
        thread.join();
    // Checked before the comparison, since eight failed opens would leave eight null pointers that
    // are all equal.
    ASSERT_NE(streams[0], nullptr);
    for (File::StreamRecord* stream : streams)
        EXPECT_EQ(stream, streams[0]);
    EXPECT_EQ(Streaming::FileStack_Streaming::StreamingRecord(streams[0])->streamRefCount,
              kThreads);
    // The opens share one record but count separately, so the same pointer is closed eight times,
    // once for each open.
    for (File::StreamRecord* stream : streams)
        EXPECT_TRUE(File::Close(stream));
}

TEST_F(StreamingLayer, TypesSizesAndInformationComeFromTheManifest)
{
    EXPECT_EQ(File::GetFileType(Path("plain.bin").c_str()), File::kTypeFile);
    EXPECT_EQ(File::GetFileType(Path("empty").c_str()), File::kTypeDirectory);
    EXPECT_EQ(File::GetFileType(Path("negative").c_str()), File::kTypeDirectory);
    EXPECT_EQ(File::GetFileType(Path("unlisted").c_str()), File::kTypeNone);

    File::StreamRecord* stream = Open("plain.bin");
    ASSERT_NE(stream, nullptr);
    StreamCloser closer{stream};
    ASSERT_EQ(ReadAt(stream, 0, 10), m_Plain.substr(0, 10));
    // The partial file on disk is longer than the logical size (its trailer follows).
    File::StackedFileRef local;
    // The local stack goes past the streaming layer and shows the file as it lies on disk, which
    // gives the values to compare with the layer's own answers.
    File::GetLocalFileStack(&local);
    File::FileInfo physical{};
    ASSERT_TRUE(File::GetPathInfo(&local, Path("plain.bin").c_str(), &physical));
    EXPECT_GT(physical.size, static_cast<int64_t>(m_Plain.size()));

    File::FileInfo byPath{};
    ASSERT_TRUE(File::GetPathInfo(Path("plain.bin").c_str(), &byPath));
    EXPECT_EQ(byPath.size, static_cast<int64_t>(m_Plain.size()));
    EXPECT_EQ(byPath.type, File::kTypeFile);
    EXPECT_EQ(byPath.attributes, File::kAttributeNormal);
    // The answer by path is put together from two sources: the size is the manifest's, the
    // modification time that of the partial file on disk.
    EXPECT_EQ(byPath.modificationTime, physical.modificationTime);
    EXPECT_NE(byPath.modificationTime, 0);

    // A listed file without partial file yet keeps the manifest's record.
    File::FileInfo absent{};
    ASSERT_TRUE(File::GetPathInfo(Path("stored.bin").c_str(), &absent));
    EXPECT_EQ(absent.size, static_cast<int64_t>(m_Stored.size()));
    EXPECT_EQ(absent.type, File::kTypeFile);

    File::FileInfo byStream{};
    ASSERT_TRUE(File::GetFileInfo(stream, &byStream));
    EXPECT_EQ(byStream.size, static_cast<int64_t>(m_Plain.size()));
    EXPECT_EQ(File::GetStreamingInfo(stream)->size, static_cast<int64_t>(m_Plain.size()));

    int64_t size = 0;
    EXPECT_TRUE(Streaming::GetStreamedFileSize(Path("stored.bin").c_str(), &size));
    EXPECT_EQ(size, static_cast<int64_t>(m_Stored.size()));
    EXPECT_FALSE(Streaming::GetStreamedFileSize(Path("unlisted").c_str(), &size));
    EXPECT_TRUE(Streaming::FileStack_Streaming::IsStreamingFile(Path("plain.bin").c_str()));
    EXPECT_FALSE(Streaming::FileStack_Streaming::IsStreamingFile(nullptr));
}

TEST_F(StreamingLayer, StreamedFilesRefuseWritesAndKeepThroughDeletes)
{
    File::StreamRecord* stream = Open("plain.bin");
    ASSERT_NE(stream, nullptr);
    {
        StreamCloser closer{stream};
        // The count is passed by pointer, so it is set to 4 again before each call, whatever the
        // call before left in it.
        int32_t count = 4;
        EXPECT_FALSE(File::WriteAt(stream, "abcd", 0, &count, 0));
        count = 4;
        EXPECT_FALSE(File::Write(stream, "abcd", &count));
        count = 4;
        char buffer[4];
        // Reading and seeking at a current position are refused as well as writing. Streamed files
        // are read with an explicit offset, as ReadAt does.
        EXPECT_FALSE(File::Read(stream, buffer, &count));
        EXPECT_FALSE(File::SetEOF(stream, 10, 0));
        EXPECT_FALSE(File::SetPos(stream, 10, 0));
        EXPECT_TRUE(File::Flush(stream));
    }
    // The delete answers true although the partial file stays, so a caller cannot conclude from
    // the result that the file is gone.
    EXPECT_TRUE(File::Delete(Path("plain.bin").c_str()));
    EXPECT_TRUE(StreamingTest::Exists(Path("plain.bin")));
    // An unlisted file is deleted below.
    const std::string other = m_Folder.File("data/other.txt", "x");
    EXPECT_TRUE(File::Delete(other.c_str()));
    EXPECT_FALSE(StreamingTest::Exists(other));
}

TEST_F(StreamingLayer, ListingsMergeManifestAndLocalNames)
{
    m_Folder.File("data/local.txt", "x");
    m_Folder.Folder("data/localdir");
    // plain.bin exists locally as well once opened: it is listed once.
    File::Close(Open("plain.bin"));
    struct Seen
    {
        std::vector<std::pair<std::string, bool>> entries;
    } seen;
    // The lambda captures nothing and reaches the result list through entry->param, which is the
    // pointer given to ProcessDirFast.
    const File::DirCallback collect = [](File::DirEntry* entry) {
        // Lock files come and go with the partial files' opens.
        const std::string name = entry->name;
        // The length is tested first because size() - 5 wraps round for a shorter name such as
        // "sub", and substr would then throw.
        if (name.size() < 5 || name.substr(name.size() - 5) != ".lock")
            static_cast<Seen*>(entry->param)->entries.emplace_back(name, entry->isDirectory);
        return true;
    };
    ASSERT_TRUE(File::ProcessDirFast(Path("").c_str(), &seen, collect, false));
    using Entries = std::vector<std::pair<std::string, bool>>;
    // The order is part of the check: names from the manifest and from the disk come as one sorted
    // list, files and folders mixed. The names "empty" and "negative", which GetFileType calls
    // directories, are not in it.
    EXPECT_EQ(seen.entries, (Entries{{"local.txt", false},
                                     {"localdir", true},
                                     {"missing.bin", false},
                                     {"plain.bin", false},
                                     {"stored.bin", false},
                                     {"sub", true}}));
    // A folder only the manifest knows lists its files; one nobody knows fails.
    seen.entries.clear();
    EXPECT_TRUE(File::ProcessDirFast(Path("sub").c_str(), &seen, collect, false));
    EXPECT_EQ(seen.entries, (Entries{{"deep.bin", false}}));
    EXPECT_FALSE(File::ProcessDirFast(Path("nowhere").c_str(), &seen, collect, false));
}

TEST_F(StreamingLayer, OrdinaryFilesPassThrough)
{
    const std::string path = m_Folder.File("data/ordinary.txt", "hello");
    File::StreamRecord* stream = nullptr;
    ASSERT_TRUE(File::Open(path.c_str(), File::Perm::read | File::Perm::write, &stream));
    // No streaming record means that the stream belongs to the layers below, which is why the read
    // and write that follow act on the real file.
    EXPECT_EQ(Streaming::FileStack_Streaming::StreamingRecord(stream), nullptr);
    EXPECT_EQ(ReadAt(stream, 0, 5), "hello");
    int32_t count = 3;
    EXPECT_TRUE(File::WriteAt(stream, "abc", 5, &count, 0));
    // Flush goes down to the descriptor: one that is not open fails there.
    EXPECT_TRUE(File::Flush(stream));
    // The real descriptor is kept aside and put back before the close, which would otherwise be
    // given -1 and leave the real one open.
    const int32_t descriptor = stream->filefd;
    stream->filefd = -1;
    EXPECT_FALSE(File::Flush(stream));
    stream->filefd = descriptor;
    EXPECT_TRUE(File::Close(stream));
    EXPECT_EQ(StreamingTest::ReadBytes(path), "helloabc");
    // A null stream answers -1, which keeps it apart from a stream with 0 local bytes.
    EXPECT_EQ(Streaming::GetLocalAmount(static_cast<File::StreamRecord*>(nullptr)), -1);
}

TEST_F(StreamingLayer, OpensThatCannotBeServedFail)
{
    // A folder where the partial file belongs: the open fails and registers nothing.
    m_Folder.Folder("data/stored.bin");
    File::StreamRecord* stream = nullptr;
    EXPECT_FALSE(File::Open(Path("stored.bin").c_str(), File::Perm::read, &stream));
    EXPECT_EQ(TestSupport::NewestErrorText(),
              "FileStack_Streaming::StreamingOpen - Unable to open the storage file");
    EXPECT_FALSE(File::Open(Path("negative").c_str(), File::Perm::read, &stream));
    // An open stream answers 0 for an absent range. The 1 here is the answer for a path without an
    // open stream, so the failed open left no record behind.
    EXPECT_EQ(Streaming::IsStreamedRangeLocal(Path("stored.bin").c_str(), 0, 10), 1);
}

} // namespace
