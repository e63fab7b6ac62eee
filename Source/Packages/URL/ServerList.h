// Server lists: the alternative servers from which one resource can be fetched, each with what
// has been learnt about it (latency, throughput, errors, time-outs), and the ranking that orders
// them by a score with a random weight before every fetch.
//
// A list is reference-counted; every member operation but the score is taken on a list that the
// caller holds a reference to. The entries, their statistics, the time-out and the best
// throughput are guarded by the list's recursive mutex. Fetches through one list may run on
// several threads at once: the tried set keeps one fetch sequence per thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Kestrave/Average.h"
#include "Kestrave/Lock.h"

namespace Kestrave::URL {

// The URLs of the servers already tried by the calling thread's fetch sequence, as an ordered set
// of strings; each thread sees and changes its own set only.
class TriedServers
{
public:
    void insert(const std::string& url);
    size_t count(const std::string& url) const;
    size_t size() const;
    // Empties the calling thread's set.
    void clear();

private:
    mutable Kestrave::Lock::Mutex m_Mutex;
    std::map<std::thread::id, std::set<std::string>> m_Sets; // no empty sets
};

class ServerList : public Kestrave::Lock::RefCounted
{
public:
    struct ServerEntry
    {
        explicit ServerEntry(const char* url);

        std::string m_Url;
        Kestrave::Average<double> m_Latency;    // nanoseconds to the first 2xx response
        Kestrave::Average<double> m_Throughput; // bytes per second of completed requests
        double m_Errors;
        double m_Attempts;
        double m_Timeouts;
        double m_MaxLatency;
        double m_MaxThroughput;
        int32_t m_Weight;
        std::string m_Host; // sent as "Host" when not empty
    };
    using Entries = std::vector<ServerEntry>;

    // The ranking's random weight: a value from 0 to 99 for each entry, in entry order.
    using WeightSource = std::function<int32_t()>;

    ServerList();
    ~ServerList() override;

    void AddServer(const char* url);
    // The entry with this URL (byte for byte), or end(); the caller holds the mutex while it
    // uses the result.
    Entries::iterator FindServer(const char* url);
    void Clear();
    bool IsEmpty() const { return m_Entries.empty(); }
    std::vector<std::string>* GetServerUrls();
    // The position behind the first entry URL found in the argument, else the argument itself.
    const char* StripServerPrefix(const char* url);
    void SetTimeout(double milliseconds);
    void UpdateBestThroughput(double bytesPerSecond);
    // Gives every entry a new weight and sorts by weight x score; returns at once when another
    // thread holds the mutex.
    void SortByScore();
    static double ServerScore(const ServerEntry& entry, double bestThroughput, double timeoutMs);
    bool CompareByWeightedScore(const ServerEntry& a, const ServerEntry& b) const;
    // Replaces the weight source (rand() % 100 by default); an empty function restores it.
    void SetWeightSource(WeightSource source);

    // What a fetch records (each under the mutex, for the entry with the URL; a URL no longer in
    // the list records nothing).
    void RecordAttempt(const char* url);
    void RecordLatency(const char* url, uint64_t startTicksNs);
    void RecordCompletion(const char* url, int32_t code, int64_t bytes, uint64_t startTicksNs);
    void RecordTimeout(const char* url);

    TriedServers m_TriedServers;
    Entries m_Entries;
    mutable Kestrave::Lock::Mutex m_Mutex;
    double m_BestThroughput;
    double m_Timeout;

private:
    WeightSource m_WeightSource;
};

// One URL split into a list of servers and the part fetched from each.
class ServerUrl
{
public:
    explicit ServerUrl(const char* url);
    // hostList: host names separated by '|'; the first one found in the URL is replaced by each
    // of them in turn.
    ServerUrl(const char* url, const char* hostList);
    ~ServerUrl();
    ServerUrl(const ServerUrl&) = delete;
    ServerUrl& operator=(const ServerUrl&) = delete;

    std::string m_Url;
    std::string m_Path;
    ServerList* m_ServerList;

private:
    void SplitSingle();
};

} // namespace Kestrave::URL
