// The streaming front door: asynchronous and synchronous read requests on the installed queue,
// cancel, drain, pause and resume, refused ranges, the streaming rate, and InitializeStreaming's
// own rules (a second call, the working directory).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "Packages/Streaming/StreamingInternal.h"
#include "Support/StreamingFixture.h"
#include "Support/WaitFor.h"

using namespace Kestrave;
using StreamingTest::StreamCloser;

namespace {

using StreamingRequests = StreamingTest::StreamingFixture;

// Records its completion; lives on the test's stack, so its references end with the request.
class RecordingCallback : public Streaming::CompletionCallback
{
public:
    // The copy of m_success is taken before m_completed is set, and both flags are atomic. A test
    // thread that has seen m_completed true can therefore rely on m_successSeen; in the reverse
    // order it could still read the initial false.
    void OnComplete() override
    {
        m_successSeen = m_success.load();
        m_completed = true;
    }
    std::atomic<bool> m_completed{false};
    std::atomic<bool> m_successSeen{false};
};

TEST_F(StreamingRequests, AsyncOnOrdinaryAndLocalRangesCompletesBeforeReturning)
{
    const std::string path = m_Folder.File("data/ordinary.txt", "hello");
    File::StreamRecord* ordinary = nullptr;
    ASSERT_TRUE(File::Open(path.c_str(), File::Perm::read, &ordinary));
    StreamCloser closeOrdinary{ordinary};
    RecordingCallback unstreamed;
    // The return value and the callback's success are separate answers. For this ordinary file the
    // call returns true, yet the callback completes without success, so a caller must not take
    // true to mean that bytes were streamed.
    EXPECT_TRUE(Streaming::ReadAsync(ordinary, 0, 5, &unstreamed, nullptr));
    EXPECT_TRUE(unstreamed.m_completed);
    EXPECT_FALSE(unstreamed.m_successSeen);

    File::StreamRecord* stream = Open("plain.bin");
    ASSERT_NE(stream, nullptr);
    StreamCloser closer{stream};
    // This read brings in the first two chunks, and the wait below makes sure they are reported as
    // local. Without that, the requests that follow could take the queue's path and complete later
    // instead of before returning.
    ASSERT_EQ(ReadAt(stream, 0, 2 * K), m_Plain.substr(0, 2 * K));
    ASSERT_TRUE(WaitLocal("plain.bin", 0, 2 * K));
    RecordingCallback local;
    EXPECT_TRUE(Streaming::ReadAsync(stream, 0, 2 * K, &local, nullptr));
    EXPECT_TRUE(local.m_completed);
    EXPECT_TRUE(local.m_successSeen);
    // The value -1 differs from the statuses 0, 1 and 2 that ReadSync stores in these tests, so an
    // untouched variable can be told from a written one.
    int32_t status = -1;
    EXPECT_TRUE(Streaming::ReadSync(stream, 10, 100, &status, nullptr));
    EXPECT_EQ(status, -1); // left as it was
}

TEST_F(StreamingRequests, AsyncPendingRangeIsFetchedByTheQueue)
{
    const std::string path = Path("plain.bin");
    File::StreamRecord* stream = Open("plain.bin");
    ASSERT_NE(stream, nullptr);
    StreamCloser closer{stream};
    RecordingCallback pending;
    // The arguments are an offset and a length: 3 * K and 5 * K cover the bytes from 3K up to 8K,
    // which are chunks 3 to 7 at a chunk size of K.
    EXPECT_TRUE(Streaming::ReadAsync(stream, 3 * K, 5 * K, &pending, nullptr));
    ASSERT_TRUE(
        TestSupport::WaitFor([&] { return pending.m_completed.load(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(pending.m_successSeen);
    EXPECT_EQ(Streaming::IsStreamedRangeLocal(path.c_str(), 3 * K, 5 * K), 1);
    // The three chunks in front of the range must still be absent, which shows that the request
    // fetched its own range and did not fill the file from the start.
    EXPECT_EQ(Streaming::IsStreamedRangeLocal(path.c_str(), 0, 3 * K), 0);
    // The bytes are there without another request.
    const size_t before = m_Server.TotalRequests();
    EXPECT_EQ(ReadAt(stream, 3 * K, 5 * K), m_Plain.substr(3 * K, 5 * K));
    EXPECT_EQ(m_Server.TotalRequests(), before);

    int32_t status = -1;
    EXPECT_TRUE(Streaming::ReadSync(stream, 20 * K, 3 * K, &status, nullptr));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Streaming::IsStreamedRangeLocal(path.c_str(), 20 * K, 3 * K), 1);
}

TEST_F(StreamingRequests, RangesPastTheLogicalEndAreRefused)
{
    File::StreamRecord* stream = Open("plain.bin");
    ASSERT_NE(stream, nullptr);
    StreamCloser closer{stream};
    const int64_t size = static_cast<int64_t>(m_Plain.size());
    RecordingCallback past;
    // The range starts 10 bytes before the end and is 20 long, so it runs 10 bytes past it. A
    // refused request still completes its callback, without success, so code that waits for
    // completion is not left hanging.
    EXPECT_FALSE(Streaming::ReadAsync(stream, size - 10, 20, &past, nullptr));
    EXPECT_TRUE(past.m_completed);
    EXPECT_FALSE(past.m_successSeen);
    int32_t status = -1;
    EXPECT_FALSE(Streaming::ReadSync(stream, size - 10, 20, &status, nullptr));
    // Status 2 marks a refused range, as opposed to 1 for a read that was accepted but not served
    // and 0 for one that was served.
    EXPECT_EQ(status, 2);
    // The queue is not blocked by them: a later request is served.
    EXPECT_TRUE(Streaming::ReadSync(stream, 0, 100, &status, nullptr));
    EXPECT_EQ(status, 0);
}

TEST_F(StreamingRequests, SyncAgainstAMissingFileGivesUpAfterFourWakeUps)
{
    File::StreamRecord* stream = Open("missing.bin");
    ASSERT_NE(stream, nullptr);
    StreamCloser closer{stream};
    int32_t status = -1;
    // True only says that the request was accepted. The failure to fetch shows in the status
    // alone, so callers have to check both.
    EXPECT_TRUE(Streaming::ReadSync(stream, 0, 100, &status, nullptr));
    EXPECT_EQ(status, 1);
    // One try per pass, with pauses between them: four failed passes, not hundreds.
    const size_t asked = m_Server.RequestCount("/files/missing.bin");
    EXPECT_GE(asked, 4u);
    EXPECT_LE(asked, 6u);
}

TEST_F(StreamingRequests, CancelEndsAFailingAsyncRequest)
{
    File::StreamRecord* stream = Open("missing.bin");
    ASSERT_NE(stream, nullptr);
    StreamCloser closer{stream};
    Storage::StorageUnit* unit = Streaming::FileStack_Streaming::AcquireUnit(stream);
    ASSERT_NE(unit, nullptr);
    auto* request = new Streaming::Request(unit, 0, 100);
    // The reference from AcquireUnit is given back as soon as the request is built; from here on
    // the test works through the request only.
    unit->Release();
    RecordingCallback callback;
    // The callback is set before Submit so that no completion can be missed. It is a local
    // variable, so the test has to stay in this scope until the completion has arrived.
    request->SetCallback(&callback);
    ASSERT_EQ(request->State(), Streaming::kRequestPending);
    Streaming::GetDefaultQueue()->Submit(request);
    // Failed passes signal state 4; the request stays queued until canceled.
    EXPECT_EQ(Streaming::WaitForRequest(request, 10000), Streaming::kRequestFailed);
    Streaming::CancelRequest(request);
    EXPECT_EQ(request->State(), Streaming::kRequestCanceled);
    request->Release();
    // The state reads canceled right after the cancel, but the completion may arrive later. This
    // wait checks that it comes at all and keeps the callback alive until then.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return callback.m_completed.load(); },
                                     std::chrono::seconds(10)));
    EXPECT_FALSE(callback.m_successSeen);
}

TEST_F(StreamingRequests, PauseHoldsRequestsAndDrainServesThemHere)
{
    const std::string path = Path("plain.bin");
    File::StreamRecord* stream = Open("plain.bin");
    ASSERT_NE(stream, nullptr);
    StreamCloser closer{stream};
    Streaming::PauseDefaultQueue();
    RecordingCallback first;
    ASSERT_TRUE(Streaming::ReadAsync(stream, 0, 4 * K, &first, nullptr));
    // The pause gives the queue time to pick up the request if it were going to. Checking at once
    // would pass even if pausing had no effect.
    usleep(300 * 1000);
    EXPECT_FALSE(first.m_completed);
    EXPECT_EQ(m_Server.RequestCount("/files/plain.bin"), 0u);
    // Drain runs the queue on this thread, paused or not.
    Streaming::DrainDefaultQueue();
    ASSERT_TRUE(
        TestSupport::WaitFor([&] { return first.m_completed.load(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(first.m_successSeen);

    // Draining does not lift the pause: a request made after it is held like the first one, until
    // ResumeDefaultQueue.
    RecordingCallback second;
    ASSERT_TRUE(Streaming::ReadAsync(stream, 10 * K, 4 * K, &second, nullptr));
    usleep(200 * 1000);
    EXPECT_FALSE(second.m_completed);
    Streaming::ResumeDefaultQueue();
    ASSERT_TRUE(
        TestSupport::WaitFor([&] { return second.m_completed.load(); }, std::chrono::seconds(10)));
    EXPECT_EQ(Streaming::IsStreamedRangeLocal(path.c_str(), 10 * K, 4 * K), 1);
}

TEST_F(StreamingRequests, StoppingTheQueueEndsAWaitingSyncRead)
{
    File::StreamRecord* stream = Open("plain.bin");
    ASSERT_NE(stream, nullptr);
    StreamCloser closer{stream};
    Streaming::PauseDefaultQueue();
    std::atomic<bool> done{false};
    // The answer and the status are plain variables written by the reader thread. They are read
    // only after join, which orders those writes before the checks.
    bool answer = false;
    int32_t status = -1;
    std::thread reader([&] {
        answer = Streaming::ReadSync(stream, 0, 4 * K, &status, nullptr);
        done = true;
    });
    // The sleep lets the reader get into its wait before the queue is stopped. As the queue is
    // paused, the read cannot be served in the meantime.
    usleep(200 * 1000);
    EXPECT_FALSE(done);
    Streaming::GetDefaultQueue()->Stop();
    EXPECT_TRUE(TestSupport::WaitFor([&] { return done.load(); }, std::chrono::seconds(10)));
    reader.join();
    EXPECT_TRUE(answer);
    EXPECT_EQ(status, 1);
}

// A Start that comes while a Stop is joining the processing thread waits for that thread to end,
// then starts a new one: it never revives the old thread, which the Stop would then wait for
// forever.
TEST_F(StreamingRequests, AStartDuringAStopWaitsForTheOldThread)
{
    TestSupport::HttpRoute slow;
    slow.body = m_Plain;
    // The delay keeps the processing thread inside its step while Stop and Start are called. Stop
    // comes once the request has reached the server and Start about 100 ms later, which leaves
    // roughly 500 ms before the answer.
    slow.delayMs = 600;
    m_Server.Serve("/files/plain.bin", slow);
    File::StreamRecord* stream = Open("plain.bin");
    ASSERT_NE(stream, nullptr);
    StreamCloser closer{stream};
    RecordingCallback pending;
    ASSERT_TRUE(Streaming::ReadAsync(stream, 0, 4 * K, &pending, nullptr));
    // The thread is in its step, waiting for the answer.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return m_Server.TotalRequests() > 0; },
                                     std::chrono::seconds(10)));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        Streaming::GetDefaultQueue()->Stop();
        stopped = true;
    });
    usleep(100 * 1000);
    std::atomic<bool> started{false};
    std::thread starter([&] {
        EXPECT_TRUE(Streaming::GetDefaultQueue()->Start(false));
        started = true;
    });
    // The flag is polled with a limit instead of joining at once, because a join would hang the
    // whole test run if Stop never returned.
    const bool stopEnded =
        TestSupport::WaitFor([&] { return stopped.load(); }, std::chrono::seconds(10));
    EXPECT_TRUE(stopEnded);
    EXPECT_TRUE(TestSupport::WaitFor([&] { return started.load(); }, std::chrono::seconds(10)));
    // Destroying a std::thread that is still joinable ends the process, so both threads are
    // detached before GTEST_FAIL returns from the test.
    if (!stopEnded) {
        // The Stop waits for a thread that will never end: nothing can be cleaned up.
        stopper.detach();
        starter.detach();
        GTEST_FAIL() << "Stop never returned";
    }
    stopper.join();
    starter.join();
    // The queue started again serves requests.
    RecordingCallback after;
    // This range does not overlap the first one, so bytes left by the earlier request cannot
    // satisfy it and the restarted queue has to do the work.
    ASSERT_TRUE(Streaming::ReadAsync(stream, 20 * K, 4 * K, &after, nullptr));
    EXPECT_TRUE(
        TestSupport::WaitFor([&] { return after.m_completed.load(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(after.m_successSeen);
}

TEST_F(StreamingRequests, QueriesBeforeInitialisationAndWithoutUnit)
{
    // The answer has three values: -1 for a null path, 1 for local and 0 for a range still to be
    // fetched. A range of length zero counts as local.
    EXPECT_EQ(Streaming::IsStreamedRangeLocal(nullptr, 0, 1), -1);
    EXPECT_EQ(Streaming::IsStreamedRangeLocal(Path("stored.bin").c_str(), 0, 10), 1);
    EXPECT_EQ(Streaming::IsStreamedRangeLocal(Path("plain.bin").c_str(), 0, 0), 1);
    // Without a path the requested length comes back unchanged: 77 bytes asked for, 77 reported as
    // local.
    EXPECT_EQ(Streaming::GetLocalAmount(static_cast<const char*>(nullptr), 5, 77), 77);
    Streaming::FileStack_Streaming::Shutdown();
    // After Shutdown the same path is no longer treated as streamed, so its range counts as local,
    // while the size query fails and there is no default queue.
    EXPECT_EQ(Streaming::IsStreamedRangeLocal(Path("plain.bin").c_str(), 0, 10), 1);
    EXPECT_FALSE(Streaming::GetStreamedFileSize(Path("plain.bin").c_str(), nullptr));
    EXPECT_EQ(Streaming::GetDefaultQueue(), nullptr);
    int32_t status = -1;
    EXPECT_FALSE(Streaming::ReadSync(nullptr, 0, 1, &status, nullptr));
    RecordingCallback callback;
    EXPECT_FALSE(Streaming::ReadAsync(nullptr, 0, 1, &callback, nullptr));
    EXPECT_TRUE(callback.m_completed);
    EXPECT_FALSE(callback.m_successSeen);
}

TEST_F(StreamingRequests, RateOfTheSampleRing)
{
    Streaming::StreamingStatistics& statistics = Streaming::Statistics();
    statistics.Reset(false);
    // With the index at 10, slot 12 holds the oldest sample and slot 30 the newest. From 1000 to
    // 6000 bytes over ticks 100 to 600 is 5000 / 500 = 10 per tick, and the expected rate is a
    // thousand times that. Counting slot 10 would give a far higher figure.
    statistics.index = 10;
    statistics.ring[12] = {1000, 100};
    statistics.ring[20] = {3000, 300};
    statistics.ring[30] = {6000, 600};
    statistics.ring[10] = {90000, 700}; // the current slot is not used
    EXPECT_EQ(Streaming::GetStreamingRate(), 10000u);
    // The manifest's statistics text leads with it.
    EXPECT_EQ(Streaming::GetManifestInfo()->GetStatisticsText().rfind("b,10000", 0), 0u);
    // Now the oldest sample has 1000 bytes and the newest 500. The negative difference must give a
    // rate of 0, not wrap round to a huge unsigned number.
    statistics.ring[30] = {500, 600}; // bytes going back
    statistics.ring[20] = {};
    EXPECT_EQ(Streaming::GetStreamingRate(), 0u);

    // Reports: throttled for 5000 ms after the start tick, then with the rate.
    statistics.Reset(false);
    // The callback is a lambda without captures, so it can reach only static variables. The
    // counter is also assigned below because a static initializer runs once per process, and the
    // test may be repeated.
    static uint64_t s_written = 0;
    static int s_reports = 0;
    s_reports = 0;
    Streaming::SetStatisticsCallback([](uint64_t, uint64_t, uint64_t written, uint64_t) {
        s_written = written;
        ++s_reports;
    });
    Streaming::StartStatistics();
    Streaming::AddBytesCounter1(5);
    EXPECT_EQ(s_reports, 0);
    Streaming::SetStatisticsThrottle(false);
    Streaming::AddBytesCounter2(5);
    EXPECT_EQ(s_reports, 1);
    // Recording written bytes sends no report by itself. The next counter call does, and it
    // carries the 4096, which brings the reports to two.
    Streaming::RecordWrittenBytes(4096);
    Streaming::AddBytesCounter1(1);
    EXPECT_EQ(s_written, 4096u);
    // Stopping with true also clears the written total. The counter call after it sends no report,
    // so the count stays at two.
    Streaming::StopStatistics(true);
    Streaming::AddBytesCounter1(1);
    EXPECT_EQ(s_reports, 2);
    EXPECT_EQ(statistics.written.load(), 0u);
    // These settings outlive the test, so the throttle and the empty callback are put back for the
    // tests that follow.
    Streaming::SetStatisticsThrottle(true);
    Streaming::SetStatisticsCallback(nullptr);
}

// A statistics report runs outside the statistics' own lock: a callback may wait for a streamed
// read, whose chunk write records its bytes on the reading thread.
TEST_F(StreamingRequests, AStatisticsReportMayWaitForAStreamedRead)
{
    static File::StreamRecord* s_stream = nullptr;
    static std::atomic<int> s_state{0}; // 1 in the callback, 2 read in time, 3 read stalled
    static std::atomic<bool> s_readDone{false};
    static std::string s_read;
    static std::thread s_reader;
    File::StreamRecord* stream = Open("plain.bin");
    ASSERT_NE(stream, nullptr);
    StreamCloser closer{stream};
    s_stream = stream;
    s_state = 0;
    s_readDone = false;
    Streaming::SetStatisticsThrottle(false);
    Streaming::SetStatisticsCallback([](uint64_t, uint64_t, uint64_t, uint64_t) {
        int idle = 0;
        // Only the first report moves the state from 0 to 1 and starts the reader. Reports that
        // come later, including while the read is running, return at once and do not start a
        // second thread.
        if (!s_state.compare_exchange_strong(idle, 1))
            return;
        s_reader = std::thread([] {
            s_read = ReadAt(s_stream, 20 * K, 4 * K);
            s_readDone = true;
        });
        const bool done =
            TestSupport::WaitFor([] { return s_readDone.load(); }, std::chrono::seconds(5));
        s_state = done ? 2 : 3;
    });
    Streaming::StartStatistics();
    // This call runs the callback on the test's own thread, so s_reader has been assigned by the
    // time it is looked at below.
    Streaming::AddBytesCounter1(1);
    // A stalled reader goes on once the callback has returned.
    if (s_reader.joinable())
        s_reader.join();
    Streaming::SetStatisticsCallback(nullptr);
    Streaming::SetStatisticsThrottle(true);
    Streaming::StopStatistics(true);
    // The bytes alone would not prove the point, since a stalled reader also finishes once the
    // callback has returned. State 2 shows that the read ended while the callback was still
    // waiting.
    EXPECT_EQ(s_state.load(), 2);
    EXPECT_EQ(s_read, m_Plain.substr(20 * K, 4 * K));
}

TEST_F(StreamingRequests, ASecondInitDoesNothing)
{
    Streaming::IQueue* queue = Streaming::GetDefaultQueue();
    ASSERT_NE(queue, nullptr);
    char before[1024];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    // Another manifest and folder would fail: the call does not look at them.
    EXPECT_TRUE(InitializeStreaming("/nonexistent/manifest.txt", "/nonexistent", nullptr, nullptr));
    EXPECT_EQ(Streaming::GetDefaultQueue(), queue);
    EXPECT_TRUE(Streaming::FileStack_Streaming::IsStreamingFile(Path("plain.bin").c_str()));
    char after[1024];
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(before, after);
}

TEST_F(StreamingRequests, AFailedInitRestoresTheWorkingDirectory)
{
    // Streaming has to be shut down first, because InitializeStreaming returns true without doing
    // anything while it is already initialised.
    Streaming::FileStack_Streaming::Shutdown();
    char before[1024];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    // Version 1 is refused: the load fails after the change into the manifest's folder.
    const std::string bad = m_Folder.File("bad/manifest.txt", "version=1\r\n");
    EXPECT_FALSE(InitializeStreaming(bad.c_str(), nullptr, nullptr, nullptr));
    EXPECT_EQ(TestSupport::NewestErrorText(), "InitializeStreaming - Could not load manifest");
    char after[1024];
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(before, after);
    EXPECT_FALSE(Streaming::IsStreamingInitialized());

    // Neither the base folder nor the manifest's folder can be changed to.
    Debug::ErrorStackSetTop(nullptr);
    EXPECT_FALSE(InitializeStreaming("/nonexistent/dir/manifest.txt", "/nonexistent/base", nullptr,
                                     nullptr));
    EXPECT_EQ(TestSupport::NewestErrorText(),
              "InitializeStreaming - Failed to change working directory");
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(before, after);
}

TEST_F(StreamingRequests, AFailingManifestFallsBackToItsCopy)
{
    EXPECT_FALSE(Streaming::IsUsingFallbackManifest());
    Streaming::FileStack_Streaming::Shutdown();
    // No file is written at this path, so the first load fails and the copy given as the last
    // argument is used. The read at the end shows that its entries work.
    const std::string absent = m_Folder.Path("absent.txt");
    ASSERT_TRUE(
        InitializeStreaming(absent.c_str(), m_Folder.Root().c_str(), nullptr, m_Manifest.c_str()))
        << TestSupport::NewestErrorText();
    EXPECT_TRUE(Streaming::IsUsingFallbackManifest());
    File::StreamRecord* stream = Open("plain.bin");
    ASSERT_NE(stream, nullptr);
    StreamCloser closer{stream};
    EXPECT_EQ(ReadAt(stream, 100, 50), m_Plain.substr(100, 50));
}

TEST_F(StreamingRequests, SettingsForward)
{
    Streaming::DisableTransfers();
    File::StreamRecord* stream = Open("plain.bin");
    ASSERT_NE(stream, nullptr);
    StreamCloser closer{stream};
    bool ok = true;
    ReadAt(stream, 0, 100, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(m_Server.TotalRequests(), 0u);
    Streaming::EnableTransfers();
    // The stream that failed while transfers were off is read again without being reopened, so the
    // earlier failure does not stick to it.
    EXPECT_EQ(ReadAt(stream, 0, 100), m_Plain.substr(0, 100));

    Streaming::EnableRangeRequests(false);
    EXPECT_FALSE(Streaming::GetManifestInfo()->m_DownloadCallback->GetOptionFlag());
    Streaming::EnableRangeRequests(true);
    EXPECT_TRUE(Streaming::GetManifestInfo()->m_DownloadCallback->GetOptionFlag());
    EXPECT_EQ(Streaming::GetChunkSize(), K);
}

} // namespace
