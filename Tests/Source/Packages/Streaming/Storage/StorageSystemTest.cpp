// The streaming storage: the chunk pool's handles and allocation, queued writes and their
// alignment rules, fetches through the remote source into the pool and the partial file (also
// with the pool full, and each chunk once for sequential reads), request passes (waiting for
// chunks already queued instead of fetching them again), reads of two files at once (their
// server waits overlapping), and shutdown with writes still queued.
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Packages/Streaming/Manifests/ManifestInfo.h"
#include "Packages/Streaming/Storage/StoragePool.h"
#include "Packages/Streaming/Storage/StorageTracker.h"
#include "Packages/Streaming/Storage/StorageUnit.h"
#include "Packages/Streaming/Transport/Transport.h"
#include "Support/AssertRecorder.h"
#include "Support/Http/HttpTestServer.h"
#include "Support/NewestError.h"
#include "Support/StreamingTestSupport.h"
#include "Support/WaitFor.h"
#include "System/Debug/ErrorStack.h"
#include "System/Thread/Thread.h"

namespace KS = Kestrave::Storage;
using Kestrave::Streaming::GetManifestInfo;

namespace {

// Ten whole chunks of the fixture's 1024 bytes and a short one.
constexpr int64_t kFileSize = 10 * 1024 + 300;
// Longer than the longest remote part.
constexpr int64_t kBigSize = 8 * 1024 * 1024 + 5 * 1024 + 10;

uint32_t Handle(uint32_t start, uint32_t length)
{
    return start | length << 7;
}

// A request of a range that counts what the storage asks of it.
class CountingRequest : public KS::StorageRequest
{
public:
    CountingRequest(int64_t offset, int64_t amount) : m_offset(offset), m_amount(amount) {}
    int64_t GetRequestOffset() const override { return m_offset; }
    int64_t GetRequestAmount() const override { return m_amount; }
    void AddPendingWrite() override { ++m_added; }
    void PendingWriteDone(bool failed) override
    {
        ++m_done;
        m_failed += failed;
    }

    int64_t m_offset;
    int64_t m_amount;
    std::atomic<int> m_added{0};
    std::atomic<int> m_done{0};
    std::atomic<int> m_failed{0};
};

// Records, in the order the storage thread finished them, the writes queued for it.
class OrderedRequest : public CountingRequest
{
public:
    OrderedRequest(char tag, std::vector<char>* order, std::mutex* mutex)
        : CountingRequest(0, 1), m_tag(tag), m_order(order), m_mutex(mutex)
    {}
    void PendingWriteDone(bool failed) override
    {
        {
            std::lock_guard<std::mutex> lock(*m_mutex);
            m_order->push_back(m_tag);
        }
        CountingRequest::PendingWriteDone(failed);
    }

    char m_tag;
    std::vector<char>* m_order;
    std::mutex* m_mutex;
};

// Holds every free chunk of the pool through its own allocation calls.
std::vector<KS::ChunkHandle> HoldAll(KS::StorageSystem& pool)
{
    std::vector<KS::ChunkHandle> held;
    for (KS::ChunkHandle h = pool.AllocateUpTo(KS::StorageSystem::kCapacity); h.all != 0;
         h = pool.AllocateUpTo(KS::StorageSystem::kCapacity))
        held.push_back(h);
    return held;
}

// A loopback server holding two files, a manifest naming them, and a fresh manifest store with
// its tracker; units are opened as the streaming layer opens them.
class StorageSystem : public StreamingTest::StorageFixture
{
protected:
    void SetUp() override
    {
        StorageFixture::SetUp();
        Kestrave::Streaming::ReleaseManifestInfo();
        Kestrave::Streaming::Transport::SetHttpTimeout(2000);
        Kestrave::Debug::ErrorStackSetTop(nullptr);
        m_data[0] = StreamingTest::Pattern(kFileSize, 1);
        m_data[1] = StreamingTest::Pattern(kFileSize, 2);
        m_server.Serve("/d/f.bin", Route(m_data[0]));
        m_server.Serve("/d/g.bin", Route(m_data[1]));
        const std::string text = "server=s\r\n\tlocation=" + m_server.Url("/") +
                                 "\r\n\ttimeslotid=all\r\n\tmaxretry=2\r\n"
                                 "timeslot=all\r\n\tusage=100\r\n"
                                 "serverpath=sp\r\n\tpath=d/\r\n"
                                 "file=f.bin\r\n\tname=f.bin\r\n\tsize=" +
                                 std::to_string(kFileSize) +
                                 "\r\n\tpath=sp\r\n"
                                 "file=g.bin\r\n\tname=g.bin\r\n\tsize=" +
                                 std::to_string(kFileSize) +
                                 "\r\n\tpath=sp\r\n"
                                 "file=big.bin\r\n\tname=big.bin\r\n\tsize=" +
                                 std::to_string(kBigSize) +
                                 "\r\n\tpath=sp\r\n"
                                 "file=big2.bin\r\n\tname=big2.bin\r\n\tsize=" +
                                 std::to_string(kBigSize) +
                                 "\r\n\tpath=sp\r\n"
                                 "file=gone.bin\r\n\tname=gone.bin\r\n\tsize=4096\r\n\tpath=sp\r\n";
        const std::string manifest = temp.Path("test.manifest");
        StreamingTest::WriteBytes(manifest, text);
        ASSERT_TRUE(
            Kestrave::Streaming::LoadManifest(manifest.c_str(), temp.Root().c_str(), nullptr))
            << TestSupport::NewestErrorText();
        m_tracker = KS::GetStorageTracker();
    }
    void TearDown() override
    {
        for (KS::ChunkHandle h : m_held)
            m_tracker->GetStorageSystem().Release(h);
        m_units.clear();
        Kestrave::Streaming::ReleaseManifestInfo();
        Kestrave::Streaming::Transport::SetHttpTimeout(10000);
        StorageFixture::TearDown();
    }

    static TestSupport::HttpRoute Route(const std::string& body, int status = 200)
    {
        TestSupport::HttpRoute route;
        route.body = body;
        route.status = status;
        return route;
    }

    KS::StorageUnit* Open(const std::string& name)
    {
        KS::StorageUnitRef unit = KS::GetUnitForPath(temp.Path(name).c_str());
        const int32_t key = GetManifestInfo()->LookupPathKey(temp.Path(name).c_str());
        EXPECT_TRUE(KS::OpenBackingStore(unit.Get(), key, false, nullptr, nullptr))
            << TestSupport::NewestErrorText();
        m_units.push_back(unit);
        return unit.Get();
    }

    std::string Fetch(KS::StorageUnit* unit, int64_t offset, int32_t amount, bool expectOk = true)
    {
        std::string out(size_t(amount), '\0');
        int32_t count = amount;
        EXPECT_EQ(KS::FetchData(unit, offset, &count, out.data()), expectOk)
            << offset << "+" << amount << " " << TestSupport::NewestErrorText();
        out.resize(size_t(count));
        return out;
    }

    // The unit's queue is written and the pool holds only what the test holds itself.
    bool Drained(KS::StorageUnit* unit)
    {
        int32_t held = 0;
        for (KS::ChunkHandle h : m_held)
            held += int32_t(h.m.length);
        return TestSupport::WaitFor(
            [&] {
                return unit->PendingWriteCount() == 0 &&
                       m_tracker->GetStorageSystem().GetCurrentChunks() == held;
            },
            std::chrono::seconds(10));
    }

    // The partial file's bytes of the range (the logical bytes lead the file).
    std::string OnDisk(const std::string& name, int64_t offset, int64_t amount)
    {
        return StreamingTest::ReadBytes(temp.Path(name)).substr(size_t(offset), size_t(amount));
    }

    TestSupport::HttpTestServer m_server;
    std::string m_data[2];
    KS::StorageTracker* m_tracker = nullptr;
    std::vector<KS::StorageUnitRef> m_units;
    std::vector<KS::ChunkHandle> m_held;
};

TEST_F(StorageSystem, PoolAllocationAndHandles)
{
    {
        KS::StorageSystem pool;
        EXPECT_EQ(pool.AllocateExact(5).all, Handle(0, 5));
        // The handle of chunks 5 to 7.
        const KS::ChunkHandle run = pool.AllocateUpTo(3);
        EXPECT_EQ(run.all, 5u | 3u << 7);
        EXPECT_EQ(run.m.start, 5u);
        EXPECT_EQ(run.m.length, 3u);
        EXPECT_EQ(pool.Address(run), pool.Address(KS::MakeHandle(0, 1)) + 5 * K);

        // A sub-handle adds a holder to the chunks it covers; an amount of 0 gives none.
        const KS::ChunkHandle sub = pool.SubHandle(run, K, K + 1);
        EXPECT_EQ(sub.all, Handle(6, 2));
        EXPECT_EQ(pool.GetMarker(5), 1);
        EXPECT_EQ(pool.GetMarker(6), 2);
        EXPECT_EQ(pool.SubHandle(run, 0, 0).all, 0u);
        pool.Release(sub);
        EXPECT_EQ(pool.GetMarker(6), 1);

        // A run of at most 127; the longest free run is chosen when none is long enough.
        const KS::ChunkHandle rest = pool.AllocateUpTo(200);
        EXPECT_EQ(rest.all, Handle(8, 120));
        pool.Release(KS::MakeHandle(10, 2));
        pool.Release(KS::MakeHandle(20, 4));
        EXPECT_EQ(pool.AllocateUpTo(10).all, Handle(20, 4));
        EXPECT_EQ(pool.AllocateExact(3).all, 0u);
        EXPECT_EQ(pool.AllocateExact(2).all, Handle(10, 2));
        EXPECT_EQ(pool.AllocateUpTo(1).all, 0u);
        EXPECT_EQ(pool.GetCurrentChunks(), 128);
        const KS::StorageSystem::Statistics statistics = pool.GetStatistics();
        EXPECT_EQ(statistics.peakChunks, 128);
        EXPECT_EQ(statistics.longestRun, 120);
        EXPECT_EQ(statistics.highestEnd, 128);
        EXPECT_EQ(statistics.totalChunks, 5 + 3 + 120 + 4 + 2);

        pool.Release(KS::MakeHandle(0, 5));
        pool.Release(run);
        pool.Release(rest);
        EXPECT_EQ(pool.GetCurrentChunks(), 0);
    }
}

TEST_F(StorageSystem, PoolAssertionsChangeNothing)
{
    {
        KS::StorageSystem pool;
        const KS::ChunkHandle held = pool.AllocateExact(6); // chunks 0 to 5
        const KS::ChunkHandle run = KS::MakeHandle(5, 3);
        pool.Release(KS::MakeHandle(6, 0)); // a count of 0: nothing
        TestSupport::AssertRecorder recorder;
        // Chunk 5 is held, 6 and 7 are free: the release is refused whole.
        pool.Release(run);
        EXPECT_TRUE(recorder.Saw("allocationMarkers[handle.m.start+i]!=0"));
        EXPECT_EQ(pool.GetMarker(5), 1);
        EXPECT_EQ(pool.GetCurrentChunks(), 6);

        // A sub-handle's holder and the allocation's are released in turn; a third release of
        // the same chunks is an assertion and frees nothing more.
        const KS::ChunkHandle twice = pool.AllocateExact(2); // chunks 6 and 7
        EXPECT_EQ(pool.SubHandle(twice, 0, 2 * K).all, twice.all);
        pool.Release(twice);
        EXPECT_EQ(pool.GetMarker(6), 1);
        pool.Release(twice);
        EXPECT_EQ(pool.GetCurrentChunks(), 6);
        recorder.Clear();
        pool.Release(twice);
        EXPECT_TRUE(recorder.Saw("allocationMarkers[handle.m.start+i]!=0"));
        EXPECT_EQ(pool.GetMarker(6), 0);
        EXPECT_EQ(pool.GetCurrentChunks(), 6);

        const struct
        {
            KS::ChunkHandle handle;
            int64_t offset;
            int64_t amount;
            const char* expression;
        } bad[] = {
            {held, 100, K, "offset%Kestrave::Storage::GetChunkSize()==0"},
            {held, 4 * K, 3 * K,
             "((uint32)(chunkOffset+chunkCount))<=handle.m.length && chunkOffset >=0"},
            {KS::MakeHandle(0, 0), 0, K, "handle.all!=0"},
            {KS::MakeHandle(10, 2), 0, K,
             "allocationMarkers[subHandle.m.start+i]>=1 && "
             "allocationMarkers[subHandle.m.start+i]<=2"},
        };
        for (const auto& c : bad) {
            recorder.Clear();
            EXPECT_EQ(pool.SubHandle(c.handle, c.offset, c.amount).all, 0u) << c.expression;
            EXPECT_TRUE(recorder.Saw(c.expression)) << c.expression;
        }
        for (int32_t i = 0; i < 6; ++i)
            EXPECT_EQ(pool.GetMarker(i), 1) << i;
        EXPECT_EQ(pool.GetMarker(10), 0);
        pool.Release(held);
        EXPECT_EQ(pool.GetCurrentChunks(), 0);
    }
}

TEST_F(StorageSystem, FetchWritesFetchedChunksOnceAndOnlyThem)
{
    KS::StorageUnit* unit = Open("f.bin");
    ASSERT_NE(unit->GetBackingStore(), nullptr);
    EXPECT_EQ(unit->GetLogicalSize(), kFileSize);
    EXPECT_FALSE(unit->IsRangeLocal(0, 1));

    // Unaligned start, aligned middle, unaligned end: chunks 1 to 4.
    EXPECT_TRUE(Fetch(unit, K + 10, 3 * K) == m_data[0].substr(K + 10, 3 * K));
    ASSERT_TRUE(Drained(unit));
    EXPECT_TRUE(unit->IsRangeLocal(K, 4 * K));
    EXPECT_FALSE(unit->IsRangeLocal(0, K));
    EXPECT_FALSE(unit->IsRangeLocal(5 * K, K));
    EXPECT_TRUE(OnDisk("f.bin", K, 4 * K) == m_data[0].substr(K, 4 * K));
    // The writes ran on the tracker's core thread.
    EXPECT_TRUE(m_tracker->IsThreadRunning());
    bool named = false;
    Kestrave::Thread::ForEachThread(
        [](Kestrave::Thread::ThreadRecord* thread, void* found) {
            if (std::string(Kestrave::Thread::GetName(thread)) == "Streaming Storage Thread")
                *static_cast<bool*>(found) = true;
        },
        &named);
    EXPECT_TRUE(named);

    // Local bytes are read without a request; the rest, up to the short last chunk, in one more
    // pass of parts; a read crossing the end is cut there.
    EXPECT_TRUE(Fetch(unit, K + 100, 2 * K) == m_data[0].substr(K + 100, 2 * K));
    EXPECT_TRUE(Fetch(unit, 0, int32_t(kFileSize) + 50) == m_data[0]);
    ASSERT_TRUE(Drained(unit));
    EXPECT_TRUE(unit->IsComplete());
    EXPECT_TRUE(OnDisk("f.bin", 0, kFileSize) == m_data[0]);
    EXPECT_TRUE(Fetch(unit, 0, int32_t(kFileSize)) == m_data[0]);
    // Whole chunks, aligned parts in one request, only absent ones, never twice.
    std::vector<std::string> ranges;
    for (const TestSupport::HttpRequestLog& request : m_server.Requests())
        ranges.push_back(request.Header("Range"));
    EXPECT_EQ(ranges,
              (std::vector<std::string>{"bytes=1024-2047", "bytes=2048-4095", "bytes=4096-5119",
                                        "bytes=0-1023", "bytes=5120-10239", "bytes=10240-10539"}));

    // At or past the end, and without a buffer.
    int32_t count = 10;
    char byte;
    EXPECT_FALSE(KS::FetchData(unit, kFileSize, &count, &byte));
    EXPECT_FALSE(KS::FetchData(unit, 0, &count, nullptr));
    EXPECT_EQ(m_tracker->GetStorageSystem().GetCurrentChunks(), 0);
    int64_t local = 0;
    int64_t logical = 0;
    m_tracker->GetTotals(&local, &logical);
    EXPECT_EQ(local, kFileSize);
    EXPECT_EQ(logical, kFileSize);
}

TEST_F(StorageSystem, SequentialReadsFetchEachChunkOnce)
{
    KS::StorageUnit* unit = Open("f.bin");
    // Reads within a chunk, across chunk bounds, of whole chunks and of several; with the storage
    // thread held (every fetched chunk still queued when the next read asks for it) and free.
    for (const bool held : {true, false}) {
        for (const int32_t block : {256, 1000, int32_t(K), 3000, 3 * int32_t(K) + 5}) {
            SCOPED_TRACE(testing::Message() << "block " << block << (held ? " held" : " free"));
            ASSERT_TRUE(unit->MarkRemote(0, kFileSize));
            const size_t first = m_server.TotalRequests();
            std::string read;
            // The storage thread writes under the tracker mutex.
            if (held)
                Kestrave::Lock::MutexEnter(&m_tracker->GetMutex());
            for (int64_t at = 0; at < kFileSize; at += block)
                read += Fetch(unit, at, block);
            if (held) {
                EXPECT_GT(unit->PendingWriteCount(), 0u);
                Kestrave::Lock::MutexLeave(&m_tracker->GetMutex());
            }
            EXPECT_TRUE(read == m_data[0]);
            ASSERT_TRUE(Drained(unit));
            EXPECT_TRUE(unit->IsComplete());
            EXPECT_TRUE(OnDisk("f.bin", 0, kFileSize) == m_data[0]);
            // The ranges asked follow each other and cover the file once.
            int64_t next = 0;
            for (const TestSupport::HttpRequestLog& request : m_server.RequestsFrom(first)) {
                long long from = -1;
                long long to = -1;
                ASSERT_EQ(sscanf(request.Header("Range").c_str(), "bytes=%lld-%lld", &from, &to),
                          2);
                EXPECT_EQ(from, next) << request.Header("Range");
                next = to + 1;
            }
            EXPECT_EQ(next, kFileSize);
        }
    }
}

TEST_F(StorageSystem, ReadsOfTwoFilesWaitForTheirServersAtOnce)
{
    KS::StorageUnit* units[2] = {Open("f.bin"), Open("g.bin")};
    // Each answer waits long enough that one fetch after the other would be plain to see.
    for (const char* path : {"/d/f.bin", "/d/g.bin"}) {
        TestSupport::HttpRoute route = Route(m_data[path[3] == 'f' ? 0 : 1]);
        route.delayMs = 1000;
        m_server.Serve(path, route);
    }
    std::atomic<int> finished{0};
    std::string read[2];
    auto reader = [&](int n) {
        read[n] = Fetch(units[n], 0, K);
        ++finished;
    };
    std::thread first(reader, 0);
    std::thread second(reader, 1);
    // Both requests reach the server while neither fetch has its answer.
    EXPECT_TRUE(TestSupport::WaitFor([&] { return m_server.TotalRequests() == 2; },
                                     std::chrono::seconds(5)));
    EXPECT_EQ(finished, 0);
    first.join();
    second.join();
    for (int n = 0; n < 2; ++n)
        EXPECT_TRUE(read[n] == m_data[n].substr(0, K)) << n;
}

TEST_F(StorageSystem, FullPoolFailsUnalignedAndWritesAlignedStraightThrough)
{
    KS::StorageUnit* unit = Open("f.bin");
    m_held = HoldAll(m_tracker->GetStorageSystem());
    ASSERT_EQ(m_tracker->GetStorageSystem().GetCurrentChunks(), KS::StorageSystem::kCapacity);

    Fetch(unit, 100, 50, false);
    EXPECT_EQ(Kestrave::Debug::GetErrorStack()->code, 104);
    EXPECT_EQ(Kestrave::Debug::GetErrorStack()->category, 4);
    EXPECT_EQ(TestSupport::NewestErrorText(),
              "FetchData - fail to fetch remote unaligned data: offset 100 amount 50");
    EXPECT_FALSE(unit->IsRangeLocal(0, K));

    EXPECT_TRUE(Fetch(unit, 2 * K, 3 * K) == m_data[0].substr(2 * K, 3 * K));
    EXPECT_EQ(unit->PendingWriteCount(), 0u);
    EXPECT_TRUE(unit->IsRangeLocal(2 * K, 3 * K));
    EXPECT_TRUE(OnDisk("f.bin", 2 * K, 3 * K) == m_data[0].substr(2 * K, 3 * K));

    // A request pass finds no chunk either.
    CountingRequest request(6 * K, K);
    EXPECT_EQ(unit->ReadRequest(&request), 2);
    EXPECT_EQ(request.m_added, 0);
}

TEST_F(StorageSystem, QueuedWritesKeepToChunkBounds)
{
    KS::StorageUnit* unit = Open("f.bin");
    KS::StorageSystem& pool = m_tracker->GetStorageSystem();
    const KS::ChunkHandle handle = pool.AllocateExact(2);
    m_held.push_back(handle);
    memcpy(pool.Address(handle), m_data[0].data() + 9 * K, K + 300);
    {
        TestSupport::AssertRecorder recorder;
        EXPECT_FALSE(unit->QueueWrite(nullptr, handle, 100, K));
        EXPECT_TRUE(recorder.Saw("logicalPosition%GetChunkSize()==0"));
        recorder.Clear();
        EXPECT_FALSE(unit->QueueWrite(nullptr, handle, 0, K + 1));
        EXPECT_TRUE(recorder.Saw(
            "(amount % GetChunkSize()) == 0 || logicalPosition + amount == logicalFileSize"));
        EXPECT_EQ(unit->PendingWriteCount(), 0u);
        EXPECT_EQ(pool.GetMarker(handle.m.start), 1);
        EXPECT_EQ(pool.GetMarker(handle.m.start + 1), 1);
    }
    // The last, short write ends at the logical size.
    CountingRequest request(9 * K, K + 300);
    EXPECT_TRUE(unit->QueueWrite(&request, handle, 9 * K, K + 300));
    EXPECT_EQ(request.m_added, 1);
    ASSERT_TRUE(Drained(unit));
    EXPECT_TRUE(TestSupport::WaitFor([&] { return request.m_done == 1; }, std::chrono::seconds(5)));
    EXPECT_EQ(request.m_failed, 0);
    EXPECT_TRUE(unit->IsRangeLocal(9 * K, K + 300));
    EXPECT_TRUE(OnDisk("f.bin", 9 * K, K + 300) == m_data[0].substr(9 * K));
    EXPECT_EQ(pool.GetMarker(handle.m.start), 1); // the allocation's own hold is left
}

TEST_F(StorageSystem, RequestPassesFetchUntilTheRangeIsLocal)
{
    KS::StorageUnit* unit = Open("f.bin");
    KS::StorageSystem& pool = m_tracker->GetStorageSystem();
    // Four free chunks: the range of seven is fetched in two passes.
    m_held = HoldAll(pool);
    pool.Release(m_held[0]);
    m_held[0] = pool.AllocateExact(123);
    ASSERT_EQ(pool.GetCurrentChunks(), 124);

    CountingRequest request(K + 5, 6 * K);
    EXPECT_EQ(unit->ReadRequest(&request), 1);
    ASSERT_TRUE(Drained(unit));
    EXPECT_TRUE(unit->IsRangeLocal(K, 4 * K));
    EXPECT_EQ(unit->ReadRequest(&request), 0);
    ASSERT_TRUE(Drained(unit));
    EXPECT_TRUE(TestSupport::WaitFor([&] { return request.m_done == 2; }, std::chrono::seconds(5)));
    EXPECT_EQ(request.m_added, 2);
    EXPECT_TRUE(unit->IsRangeLocal(K + 5, 6 * K));
    EXPECT_TRUE(OnDisk("f.bin", K, 7 * K) == m_data[0].substr(K, 7 * K));
    // Nothing absent any more.
    EXPECT_EQ(unit->ReadRequest(&request), 0);
    EXPECT_EQ(request.m_added, 2);

    // Past the logical size, a unit without backing store and a failing server.
    CountingRequest past(kFileSize - 10, 11);
    EXPECT_EQ(unit->ReadRequest(&past), 2);
    KS::StorageUnitRef bare = m_tracker->GetOrCreateUnit(-7);
    CountingRequest any(0, 1);
    EXPECT_EQ(bare->ReadRequest(&any), 2);
    m_server.Serve("/d/f.bin", Route("no", 404));
    CountingRequest far(9 * K, K);
    EXPECT_EQ(unit->ReadRequest(&far), 2);
    EXPECT_EQ(far.m_added, 0);
    EXPECT_EQ(pool.GetCurrentChunks(), 124);
}

TEST_F(StorageSystem, RequestsWaitForQueuedChunksInsteadOfFetchingThem)
{
    KS::StorageUnit* unit = Open("f.bin");
    // With the storage thread held, the chunks of the first request are still queued when the
    // later passes ask for them: the second request shares chunk 1 and fetches only chunk 2; a
    // third one over all three chunks fetches nothing.
    CountingRequest first(0, 2 * K);
    CountingRequest second(K + 100, 2 * K - 100);
    CountingRequest around(0, 3 * K);
    Kestrave::Lock::MutexEnter(&m_tracker->GetMutex());
    EXPECT_EQ(unit->ReadRequest(&first), 0);
    EXPECT_EQ(unit->ReadRequest(&second), 0);
    EXPECT_EQ(unit->ReadRequest(&second), 0); // again: it waits for each write once
    EXPECT_EQ(unit->ReadRequest(&around), 0); // all of it queued
    EXPECT_EQ(second.m_added, 2);
    EXPECT_EQ(around.m_added, 2);
    EXPECT_EQ(first.m_done + second.m_done + around.m_done, 0);
    Kestrave::Lock::MutexLeave(&m_tracker->GetMutex());
    ASSERT_TRUE(Drained(unit));
    EXPECT_TRUE(TestSupport::WaitFor(
        [&] { return first.m_done == 1 && second.m_done == 2 && around.m_done == 2; },
        std::chrono::seconds(5)));
    EXPECT_EQ(second.m_failed + around.m_failed, 0);
    EXPECT_TRUE(OnDisk("f.bin", 0, 3 * K) == m_data[0].substr(0, 3 * K));
    std::vector<std::string> ranges;
    for (const TestSupport::HttpRequestLog& request : m_server.Requests())
        ranges.push_back(request.Header("Range"));
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-2047", "bytes=2048-3071"}));
}

TEST_F(StorageSystem, TwoFilesReadAtOnceBothProgress)
{
    KS::StorageUnit* units[2] = {Open("f.bin"), Open("g.bin")};
    std::string read[2];
    std::atomic<bool> failed{false};
    auto reader = [&](int n) {
        for (int64_t at = 0; at < kFileSize; at += 700) {
            std::string part(700, '\0');
            int32_t count = 700;
            if (!KS::FetchData(units[n], at, &count, part.data()))
                failed = true;
            read[n] += part.substr(0, size_t(count));
        }
    };
    std::thread first(reader, 0);
    std::thread second(reader, 1);
    first.join();
    second.join();
    EXPECT_FALSE(failed);
    for (int n = 0; n < 2; ++n) {
        EXPECT_TRUE(read[n] == m_data[n]) << n;
        ASSERT_TRUE(Drained(units[n]));
        EXPECT_TRUE(units[n]->IsComplete()) << n;
    }
    EXPECT_TRUE(OnDisk("f.bin", 0, kFileSize) == m_data[0]);
    EXPECT_TRUE(OnDisk("g.bin", 0, kFileSize) == m_data[1]);
    EXPECT_EQ(m_tracker->GetStorageSystem().GetCurrentChunks(), 0);
}

TEST_F(StorageSystem, ShutdownWithWritesQueuedLosesNothing)
{
    KS::StorageUnit* units[2] = {Open("f.bin"), Open("g.bin")};
    TestSupport::AssertRecorder recorder;
    {
        // The storage thread waits for the tracker mutex while the chunks are queued.
        Kestrave::Lock::AutoLock lock(m_tracker->GetMutex());
        for (KS::StorageUnit* unit : units)
            Fetch(unit, 0, 6 * K);
        EXPECT_GT(units[0]->PendingWriteCount() + units[1]->PendingWriteCount(), 0u);
    }
    m_tracker->Shutdown();
    EXPECT_FALSE(m_tracker->IsThreadRunning());
    EXPECT_EQ(recorder.Count(), 0u);
    for (int n = 0; n < 2; ++n) {
        EXPECT_EQ(units[n]->PendingWriteCount(), 0u);
        EXPECT_TRUE(units[n]->IsRangeLocal(0, 6 * K)) << n;
    }
    EXPECT_EQ(m_tracker->GetStorageSystem().GetCurrentChunks(), 0);

    // After the stop, a fetch still reaches the disk, on the reading thread.
    EXPECT_TRUE(Fetch(units[0], 8 * K, K) == m_data[0].substr(8 * K, K));
    EXPECT_EQ(units[0]->PendingWriteCount(), 0u);
    EXPECT_TRUE(units[0]->IsRangeLocal(8 * K, K));
    EXPECT_FALSE(m_tracker->IsThreadRunning());

    // Reopened, the partial files hold what was fetched.
    m_units.clear();
    Kestrave::Streaming::ReleaseManifestInfo();
    EXPECT_TRUE(OnDisk("f.bin", 0, 6 * K) == m_data[0].substr(0, 6 * K));
    EXPECT_TRUE(OnDisk("g.bin", 0, 6 * K) == m_data[1].substr(0, 6 * K));
    EXPECT_EQ(recorder.Count(), 0u);
}

TEST_F(StorageSystem, ClosingAUnitWritesItsQueue)
{
    KS::StorageUnit* unit = Open("f.bin");
    {
        Kestrave::Lock::AutoLock lock(m_tracker->GetMutex());
        Fetch(unit, 0, 3 * K);
        EXPECT_GT(unit->PendingWriteCount(), 0u);
        m_units.clear(); // the last reference
        EXPECT_EQ(m_tracker->UnitCount(), 0u);
    }
    EXPECT_EQ(m_tracker->GetStorageSystem().GetCurrentChunks(), 0);
    KS::StorageUnit* again = Open("f.bin");
    EXPECT_TRUE(again->IsRangeLocal(0, 3 * K));
}

TEST_F(StorageSystem, PartialFileIsOpenedAtTheEntrysPath)
{
    // Path keys ignore case; the file is made where the manifest says.
    KS::StorageUnit* unit = Open("F.BIN");
    EXPECT_EQ(unit, KS::FindUnitForPath(temp.Path("f.bin").c_str()).Get());
    EXPECT_TRUE(StreamingTest::Exists(temp.Path("f.bin")));
    EXPECT_FALSE(StreamingTest::Exists(temp.Path("F.BIN")));

    // A second open keeps the matching store; a folder in the file's place fails the open.
    KS::PartialFileBase* store = unit->GetBackingStore();
    const int32_t key = GetManifestInfo()->LookupPathKey(temp.Path("f.bin").c_str());
    EXPECT_TRUE(KS::OpenBackingStore(unit, key, false, nullptr, nullptr));
    EXPECT_EQ(unit->GetBackingStore(), store);
    temp.Folder("g.bin");
    KS::StorageUnitRef other = KS::GetUnitForPath(temp.Path("g.bin").c_str());
    EXPECT_FALSE(KS::OpenBackingStore(other.Get(),
                                      GetManifestInfo()->LookupPathKey(temp.Path("g.bin").c_str()),
                                      false, nullptr, nullptr));
    EXPECT_EQ(other->GetBackingStore(), nullptr);
    EXPECT_FALSE(KS::FindUnitForPath(temp.Path("none.bin").c_str()));
}

TEST_F(StorageSystem, FailingServerFailsTheFetch)
{
    KS::StorageUnit* unit = Open("gone.bin");
    Fetch(unit, 0, 2 * K, false);
    EXPECT_EQ(TestSupport::NewestErrorText(),
              "FetchData - fail to fetch remote aligned data: offset 0 amount 2048");
    EXPECT_EQ(Kestrave::Debug::GetErrorStack()->category, 4);
    EXPECT_FALSE(unit->IsRangeLocal(0, 1));
    EXPECT_EQ(m_tracker->GetStorageSystem().GetCurrentChunks(), 0);
}

TEST_F(StorageSystem, PoolFollowsAChunkSizeSetBeforeTheFirstUnit)
{
    EXPECT_EQ(m_tracker->GetStorageSystem().GetChunkSize(), K);
    KS::SetChunkSize(4 * K);
    KS::StorageUnit* unit = Open("g.bin");
    EXPECT_EQ(m_tracker->GetStorageSystem().GetChunkSize(), 4 * K);
    EXPECT_EQ(unit->GetChunkSize(), 4 * K);
    EXPECT_TRUE(Fetch(unit, 100, 9 * K) == m_data[1].substr(100, 9 * K));
    ASSERT_TRUE(Drained(unit));
    EXPECT_TRUE(unit->IsRangeLocal(0, 12 * K));
    EXPECT_TRUE(OnDisk("g.bin", 0, kFileSize) == m_data[1]);
}

TEST_F(StorageSystem, RemotePartsAreAtMostEightMebibytes)
{
    const std::string big = StreamingTest::Pattern(kBigSize, 3);
    m_server.Serve("/d/big.bin", Route(big));
    KS::StorageUnit* unit = Open("big.bin");
    EXPECT_TRUE(Fetch(unit, 0, int32_t(kBigSize)) == big);
    std::vector<std::string> ranges;
    for (const TestSupport::HttpRequestLog& request : m_server.Requests())
        ranges.push_back(request.Header("Range"));
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-8388607", "bytes=8388608-8393727",
                                                "bytes=8393728-8393737"}));
    ASSERT_TRUE(Drained(unit));
    EXPECT_TRUE(unit->IsComplete());

    // Without a backing store the bytes come from the server alone, in parts as well.
    KS::StorageUnitRef bare = m_tracker->GetOrCreateUnit(unit->GetKey() + 1000);
    bare->SetLogicalSize(kBigSize);
    bare->SetHttpSource(unit->GetKey(), kBigSize);
    EXPECT_TRUE(Fetch(bare.Get(), 100, int32_t(kBigSize) - 100) == big.substr(100));
    EXPECT_EQ(m_server.Requests().size(), 5u);
    EXPECT_EQ(m_server.Requests().back().Header("Range"), "bytes=8388708-8393737");
}

TEST_F(StorageSystem, StorageThreadServesUnitsInTurn)
{
    // 32 KiB chunks: the pool holds 4 MiB, more than one turn's 1 MiB.
    constexpr int32_t chunk = 32 * 1024;
    KS::SetChunkSize(chunk);
    KS::StorageUnit* units[2] = {Open("big.bin"), Open("big2.bin")};
    if (units[0]->GetKey() > units[1]->GetKey())
        std::swap(units[0], units[1]);
    std::vector<char> order;
    std::mutex orderMutex;
    OrderedRequest busy('a', &order, &orderMutex);
    OrderedRequest other('b', &order, &orderMutex);
    KS::StorageSystem& pool = m_tracker->GetStorageSystem();
    {
        // Everything is queued before the thread's first turn; the first unit in key order
        // has 100 writes, the other 20.
        Kestrave::Lock::AutoLock lock(m_tracker->GetMutex());
        for (int i = 0; i < 120; ++i) {
            const KS::ChunkHandle h = pool.AllocateExact(1);
            ASSERT_NE(h.all, 0u);
            KS::StorageUnit* unit = i < 100 ? units[0] : units[1];
            EXPECT_TRUE(unit->QueueWrite(i < 100 ? &busy : &other, h,
                                         int64_t(i < 100 ? i : i - 100) * chunk, chunk));
            pool.Release(h);
        }
    }
    ASSERT_TRUE(TestSupport::WaitFor([&] { return busy.m_done + other.m_done == 120; },
                                     std::chrono::seconds(20)));
    EXPECT_EQ(busy.m_failed + other.m_failed, 0);
    // The second file was written before the first one was done.
    std::lock_guard<std::mutex> lock(orderMutex);
    const std::string sequence(order.begin(), order.end());
    EXPECT_LT(sequence.rfind('b'), sequence.rfind('a')) << sequence;
    EXPECT_EQ(sequence.find('a'), 0u) << sequence;
    EXPECT_TRUE(units[1]->IsRangeLocal(0, 20 * chunk));
    EXPECT_TRUE(units[0]->IsRangeLocal(0, 100 * chunk));
}

// Runs the body with the file access of the user "nobody" and answers what it wrote. A process
// running as root (to whom no permission bits apply) changes the file-system ids of the calling
// thread only, which drops root's file capabilities for that thread, and restores them after;
// other threads keep theirs. Empty with skip set when the ids cannot be changed.
std::string AsAnotherUser(const std::function<std::string()>& body, std::string* skip)
{
    if (geteuid() != 0)
        return body();
    const uid_t nobody = 65534;
    const int groupBefore = setfsgid(nobody);
    const int userBefore = setfsuid(nobody);
    std::string out;
    if (setfsuid(uid_t(-1)) == int(nobody) && setfsgid(gid_t(-1)) == int(nobody))
        out = body();
    else
        *skip = "cannot take the file access of uid 65534";
    setfsuid(uid_t(userBefore));
    setfsgid(gid_t(groupBefore));
    return out;
}

// A partial file that this user may not write: its path a folder, the file read-only, its folder
// read-only. An open that cannot heal fails at once (no retry delay); a read-only file whose
// trailer is good serves its present chunks, and a read that needs an absent one fails at once,
// without asking the server.
TEST_F(StorageSystem, PartialFilesThatCannotBeWrittenFailAtOnceOrServeWhatTheyHold)
{
    temp.Folder("gone.bin");
    const std::string image =
        StreamingTest::PartialImage(m_data[0], StreamingTest::BitmapOf("11000000000"), K, 0);
    StreamingTest::WriteBytes(temp.Path("f.bin"), image);
    chmod(temp.Path("f.bin").c_str(), 0444);
    // g.bin has no partial file yet, and its folder may not be written.
    chmod(temp.Root().c_str(), 0555);
    const size_t requestsBefore = m_server.TotalRequests();
    std::string skip;
    const std::string seen = AsAnotherUser(
        [&] {
            std::string out;
            for (const char* name : {"gone.bin", "f.bin", "g.bin"}) {
                KS::StorageUnitRef unit = KS::GetUnitForPath(temp.Path(name).c_str());
                const int32_t key = GetManifestInfo()->LookupPathKey(temp.Path(name).c_str());
                StreamingTest::RetryDelays::Seen().clear();
                const bool opened = KS::OpenBackingStore(unit.Get(), key, false, nullptr, nullptr);
                out += std::string(name) + (opened ? " opened" : " failed") + " after " +
                       std::to_string(StreamingTest::RetryDelays::Seen().size()) + " delays";
                if (opened) {
                    std::string bytes(size_t(2 * K), '\0');
                    int32_t count = 2 * K;
                    const bool present = KS::FetchData(unit.Get(), 0, &count, bytes.data());
                    out += present && bytes == m_data[0].substr(0, size_t(2 * K))
                               ? ", present chunks read"
                               : ", present chunks NOT read";
                    count = K;
                    Kestrave::Debug::ErrorStackSetTop(nullptr);
                    const bool absent = KS::FetchData(unit.Get(), 2 * K, &count, bytes.data());
                    out += absent ? ", absent chunk read"
                                  : ", absent chunk: " + TestSupport::NewestErrorText();
                }
                out += "\n";
            }
            return out;
        },
        &skip);
    chmod(temp.Root().c_str(), 0755);
    if (!skip.empty())
        GTEST_SKIP() << "no user without write access: " << skip;
    EXPECT_EQ(seen, "gone.bin failed after 0 delays\n"
                    "f.bin opened after 0 delays, present chunks read, absent chunk: FetchData - "
                    "the partial file is read-only and lacks the data: offset 2048 amount 1024\n"
                    "g.bin failed after 0 delays\n");
    EXPECT_EQ(m_server.TotalRequests(), requestsBefore);
    // Nothing of the file was changed.
    EXPECT_EQ(StreamingTest::ReadBytes(temp.Path("f.bin")), image);
}

} // namespace
