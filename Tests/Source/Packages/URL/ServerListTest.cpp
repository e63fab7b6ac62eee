// Server lists: the score, the weighted ranking, each thread's tried servers, the statistics a
// fetch records, and ServerUrl.
#include <gtest/gtest.h>

#include <thread>

#include "Packages/URL/ResultCodes.h"
#include "Packages/URL/ServerList.h"
#include "Support/WaitFor.h"
#include "System/Time/Time.h"

namespace {

using Kestrave::Jobs::RefPtr;
using Kestrave::URL::ServerList;
using Kestrave::URL::ServerUrl;

// The tests fill a server list, set statistics or weights by hand, and compare scores, order and
// counters with values worked out beforehand. Most build their list with ListOf and read the
// resulting order back through this helper, which takes ownership of the vector GetServerUrls
// allocates and returns a copy. Ranking multiplies a weight from a replaceable source by a score
// computed from the entry's statistics, so fixed draws make the order predictable. The last tests
// cover how a URL is split into a server list and a path, and how a known server is cut off the
// front of a URL.
std::vector<std::string> Urls(ServerList& list)
{
    std::unique_ptr<std::vector<std::string>> urls(list.GetServerUrls());
    return *urls;
}

// One row of the score table. The expected value is 100 times four factors, for latency, errors,
// time-outs and throughput. A factor is 1.1 at its best and 0.1 at its worst in these rows, so a
// perfect record gives 100 * 1.1^4 = 146.41.
struct ScoreCase
{
    const char* name;
    double attempts, errors, timeouts;
    double latencyMean; // nanoseconds, 0 for no sample
    double throughputMean;
    double best;
    double expected;
};

TEST(ServerList, ScoreFollowsEachFactor)
{
    // The time-out is in milliseconds but latencies are in nanoseconds: 5e8 ns is 500 ms, half of
    // the time-out, which gives the factor 1.1 - 0.5 = 0.6.
    const double timeoutMs = 1000.0;
    const ScoreCase cases[] = {
        // Without attempts the other fields do not count.
        {"no attempts", 0, 5, 5, 9e12, 1e6, 0, 146.41},
        {"one clean attempt", 1, 0, 0, 0, 0, 0, 146.41},
        {"latency past the time-out", 1, 0, 0, 5e9, 0, 0, 100 * 0.1 * 1.1 * 1.1 * 1.1},
        {"half the time-out", 1, 0, 0, 5e8, 0, 0, 100 * 0.6 * 1.1 * 1.1 * 1.1},
        {"errors and time-outs", 2, 1, 1, 0, 0, 0, 100 * 1.1 * 0.6 * 0.6 * 1.1},
        {"throughput, best throughput 0", 1, 0, 0, 0, 500, 0, 100 * 1.1 * 1.1 * 1.1 * 0.1},
        {"throughput equal to the best", 1, 0, 0, 0, 500, 500, 146.41},
        {"half the best throughput", 1, 0, 0, 0, 250, 500, 100 * 1.1 * 1.1 * 1.1 * 0.6},
    };
    for (const ScoreCase& c : cases) {
        SCOPED_TRACE(c.name);
        ServerList::ServerEntry entry("http://a/");
        entry.m_Attempts = c.attempts;
        entry.m_Errors = c.errors;
        entry.m_Timeouts = c.timeouts;
        // A zero mean adds no sample at all. An added 0 would be a measurement, whereas these rows
        // need the state in which nothing was measured.
        if (c.latencyMean > 0)
            entry.m_Latency.Add(c.latencyMean);
        if (c.throughputMean > 0)
            entry.m_Throughput.Add(c.throughputMean);
        EXPECT_NEAR(ServerList::ServerScore(entry, c.best, timeoutMs), c.expected, 1e-9);
    }
}

RefPtr<ServerList> ListOf(std::initializer_list<const char*> urls)
{
    RefPtr<ServerList> list(new ServerList());
    for (const char* url : urls)
        list->AddServer(url);
    return list;
}

// Hands out the given weights in turn.
ServerList::WeightSource Draws(std::vector<int32_t> weights)
{
    // The position sits behind a shared pointer because copies of the lambda must advance one
    // common counter, and because a lambda that is not mutable could not change a counter captured
    // by value.
    auto next = std::make_shared<size_t>(0);
    // Wraps around after the last weight, so a second sort sees the same sequence again. The
    // vector must not be empty, or the modulo divides by zero.
    return [weights, next] { return weights[(*next)++ % weights.size()]; };
}

TEST(ServerList, RankingOrdersByWeightTimesScore)
{
    RefPtr<ServerList> list = ListOf({"http://a/", "http://b/", "http://c/", "http://d/"});
    // b: many errors, so its big weight cannot beat c's smaller weight with a clean record.
    {
        auto b = list->FindServer("http://b/");
        b->m_Attempts = 10;
        b->m_Errors = 10;
    }
    // Weights are drawn in list order: a 0, b 90, c 50, d 20. With clean scores c reaches 50 *
    // 146.41 = 7320.5 and d 2928.2, so b ends up behind d only if its score is below about 32.5.
    // The zero weight puts a last whatever its score.
    list->SetWeightSource(Draws({0, 90, 50, 20}));
    list->SortByScore();
    EXPECT_EQ(Urls(*list),
              (std::vector<std::string>{"http://c/", "http://d/", "http://b/", "http://a/"}));
    EXPECT_EQ(list->FindServer("http://a/")->m_Weight, 0);
    EXPECT_EQ(list->FindServer("http://c/")->m_Weight, 50);
}

TEST(ServerList, RankingKeepsTheOrderWhileAnotherThreadHoldsTheMutex)
{
    RefPtr<ServerList> list = ListOf({"http://a/", "http://b/"});
    list->SetWeightSource(Draws({1, 99}));
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    // The mutex has to be held by a second thread, and held tells the test that the lock is really
    // taken before it sorts.
    std::thread holder([&] {
        Kestrave::Lock::AutoLock lock(list->m_Mutex);
        held = true;
        while (!release)
            std::this_thread::yield();
    });
    ASSERT_TRUE(TestSupport::WaitFor([&] { return held.load(); }, std::chrono::seconds(5)));
    // Must return without waiting for the mutex: release is set only after this call, so a
    // blocking sort would hang the test.
    list->SortByScore();
    release = true;
    holder.join();
    EXPECT_EQ(Urls(*list), (std::vector<std::string>{"http://a/", "http://b/"}));
    EXPECT_EQ(list->FindServer("http://a/")->m_Weight, 100); // not redrawn

    // With the mutex free the same call draws 1 for a and 99 for b, which reverses the order. This
    // shows that the first call was skipped because of the lock.
    list->SortByScore();
    EXPECT_EQ(Urls(*list), (std::vector<std::string>{"http://b/", "http://a/"}));
}

TEST(ServerList, EntriesAreKeptByExactUrlAndClearKeepsTheFetchState)
{
    RefPtr<ServerList> list = ListOf({"http://a/", "http://a/", "http://A/"});
    EXPECT_EQ(Urls(*list), (std::vector<std::string>{"http://a/", "http://A/"}));

    list->SetTimeout(250.0);
    list->m_TriedServers.insert("http://a/");
    list->UpdateBestThroughput(10.0);
    // The best throughput only rises: 5 after 10 leaves 10.
    list->UpdateBestThroughput(5.0);
    EXPECT_EQ(list->m_BestThroughput, 10.0);
    // Clear drops the entries and the best throughput derived from them, but keeps the time-out
    // and the calling thread's tried servers.
    list->Clear();
    EXPECT_TRUE(list->IsEmpty());
    EXPECT_EQ(list->m_BestThroughput, 0.0);
    EXPECT_EQ(list->m_Timeout, 250.0);
    EXPECT_EQ(list->m_TriedServers.size(), 1u);
}

TEST(ServerList, EachThreadKeepsItsOwnTriedServers)
{
    RefPtr<ServerList> list = ListOf({"http://a/", "http://b/"});
    // Inserted before the thread starts, so a set shared between threads would show up there as a
    // count of 1.
    list->m_TriedServers.insert("http://a/");
    std::thread other([&] {
        // Another thread's fetch sequence starts empty and leaves this one's alone.
        EXPECT_EQ(list->m_TriedServers.count("http://a/"), 0u);
        list->m_TriedServers.insert("http://b/");
        EXPECT_EQ(list->m_TriedServers.size(), 1u);
        list->m_TriedServers.clear();
        EXPECT_EQ(list->m_TriedServers.size(), 0u);
    });
    other.join();
    EXPECT_EQ(list->m_TriedServers.count("http://a/"), 1u);
    EXPECT_EQ(list->m_TriedServers.count("http://b/"), 0u);
    list->m_TriedServers.clear();
    EXPECT_EQ(list->m_TriedServers.size(), 0u);
}

TEST(ServerList, FetchesRecordTheirStatistics)
{
    using namespace Kestrave::URL;
    RefPtr<ServerList> list = ListOf({"http://a/"});
    // Backdating the start puts a lower bound of 1e6 ns on the latency and an upper bound on the
    // throughput, without any sleep.
    const uint64_t start = Kestrave::Time::GetTicksNs() - 1000000; // 1 ms ago
    list->RecordAttempt("http://a/");
    list->RecordLatency("http://a/", start);
    list->RecordCompletion("http://a/", RESULT_SUCCESS, 1000, start);
    // These six codes count as errors, one each; the four in the next loop leave the error count
    // alone. None of them adds a throughput sample, so the count stays at the one from the
    // success.
    for (int32_t code : {1, 2, 3, 6, 7, 8})
        list->RecordCompletion("http://a/", code, 0, start);
    for (int32_t code : {4, 5, 9, 10})
        list->RecordCompletion("http://a/", code, 0, start);
    list->RecordTimeout("http://a/");
    // A URL that is not in the list records nothing (and does not fail).
    list->RecordAttempt("http://gone/");
    list->RecordTimeout("http://gone/");

    const ServerList::ServerEntry& entry = *list->FindServer("http://a/");
    // Stays at 1 after eleven completions: only RecordAttempt counts attempts.
    EXPECT_EQ(entry.m_Attempts, 1.0);
    EXPECT_EQ(entry.m_Errors, 6.0);
    EXPECT_EQ(entry.m_Timeouts, 1.0);
    EXPECT_EQ(entry.m_Latency.Count(), 1);
    EXPECT_GE(entry.m_Latency.Value(), 1e6);
    EXPECT_EQ(entry.m_MaxLatency, entry.m_Latency.Value());
    // 1000 bytes in at least 1 ms: at most 1e6 bytes per second, and the list's best follows.
    EXPECT_EQ(entry.m_Throughput.Count(), 1);
    EXPECT_GT(entry.m_Throughput.Value(), 0.0);
    EXPECT_LE(entry.m_Throughput.Value(), 1e6);
    EXPECT_EQ(entry.m_MaxThroughput, entry.m_Throughput.Value());
    EXPECT_EQ(list->m_BestThroughput, entry.m_Throughput.Value());
}

struct ServerUrlCase
{
    const char* url;
    const char* hosts; // null: the one-URL form
    const char* path;
    std::vector<std::string> servers;
};

TEST(ServerList, ServerUrlSplitsIntoServersAndPath)
{
    const ServerUrlCase cases[] = {
        {"http://h/a/b.txt", nullptr, "b.txt", {"http://h/a/"}},
        {"http://h/a/b?x=/y", nullptr, "b?x=/y", {"http://h/a/"}},
        {"nohost", nullptr, "", {"nohost"}},
        {"http://one.invalid/p/f",
         "one.invalid|two.invalid|",
         "/p/f",
         {"http://one.invalid", "http://two.invalid", "http://"}},
        // The first host of the list that occurs decides.
        {"http://two.invalid/f",
         "one.invalid|two.invalid",
         "/f",
         {"http://one.invalid", "http://two.invalid"}},
        // A match at position 0 leaves no prefix: the one-URL form, other hosts ignored.
        {"one.invalid/p/f", "one.invalid|two.invalid", "f", {"one.invalid/p/"}},
        {"http://h/x/f", "none.invalid", "f", {"http://h/x/"}},
    };
    for (const ServerUrlCase& c : cases) {
        SCOPED_TRACE(c.url);
        std::unique_ptr<ServerUrl> split(c.hosts ? new ServerUrl(c.url, c.hosts)
                                                 : new ServerUrl(c.url));
        EXPECT_EQ(split->m_Url, c.url);
        EXPECT_EQ(split->m_Path, c.path);
        EXPECT_EQ(Urls(*split->m_ServerList), c.servers);
        // The split object holds the only reference, so the list is released together with it.
        EXPECT_EQ(split->m_ServerList->RefCount(), 1);
    }
}

TEST(ServerList, StripServerPrefix)
{
    RefPtr<ServerList> list = ListOf({"http://a.invalid/", "http://b.invalid/x/"});
    const char* other = "http://c.invalid/x/file";
    // Both arguments are char pointers, so this compares addresses: an unknown server gives back
    // the very pointer passed in, and a known one a pointer further into the same string, not a
    // copy.
    EXPECT_EQ(list->StripServerPrefix(other), other);
    const char* known = "http://b.invalid/x/file";
    EXPECT_EQ(list->StripServerPrefix(known), known + strlen("http://b.invalid/x/"));
}

} // namespace
