// Server lists: entries, statistics and the weighted ranking.
#include "Packages/URL/ServerList.h"

#include <algorithm>
#include <cstdlib>

#include "Packages/URL/ResultCodes.h"
#include "System/String/String.h"
#include "System/Time/Time.h"

namespace Kestrave::URL {

namespace {

constexpr int32_t k_AverageSamples = 20;
// Lies above the default source's 0 to 99; SortByScore replaces it before comparing entries.
constexpr int32_t k_NewEntryWeight = 100;

} // namespace

void TriedServers::insert(const std::string& url)
{
    Kestrave::Lock::AutoLock lock(m_Mutex);
    m_Sets[std::this_thread::get_id()].insert(url);
}

// Uses find because operator[] would add an empty set for a thread that has tried nothing, and
// m_Sets holds no empty sets.
size_t TriedServers::count(const std::string& url) const
{
    Kestrave::Lock::AutoLock lock(m_Mutex);
    auto found = m_Sets.find(std::this_thread::get_id());
    return found == m_Sets.end() ? 0 : found->second.count(url);
}

size_t TriedServers::size() const
{
    Kestrave::Lock::AutoLock lock(m_Mutex);
    auto found = m_Sets.find(std::this_thread::get_id());
    return found == m_Sets.end() ? 0 : found->second.size();
}

// Erases the thread's map entry instead of emptying its set, so ended sequences leave nothing
// behind.
void TriedServers::clear()
{
    Kestrave::Lock::AutoLock lock(m_Mutex);
    m_Sets.erase(std::this_thread::get_id());
}

ServerList::ServerEntry::ServerEntry(const char* url)
    : m_Url(url ? url : ""), m_Latency(k_AverageSamples), m_Throughput(k_AverageSamples),
      m_Errors(0.0), m_Attempts(0.0), m_Timeouts(0.0), m_MaxLatency(0.0), m_MaxThroughput(0.0),
      m_Weight(k_NewEntryWeight)
{}

ServerList::ServerList() : m_BestThroughput(0.0), m_Timeout(1000.0) {}

ServerList::~ServerList() = default;

// A URL already listed is ignored and keeps its statistics. The lock spans search and insertion;
// otherwise two threads could add the same URL.
void ServerList::AddServer(const char* url)
{
    Kestrave::Lock::AutoLock lock(m_Mutex);
    if (FindServer(url) == m_Entries.end())
        m_Entries.emplace_back(url);
}

ServerList::Entries::iterator ServerList::FindServer(const char* url)
{
    const std::string key = url ? url : "";
    return std::find_if(m_Entries.begin(), m_Entries.end(),
                        [&](const ServerEntry& entry) { return entry.m_Url == key; });
}

// The best throughput goes with the entries it was measured on; if kept, it would lower the scores
// of servers added later. The time-out and the tried sets stay.
void ServerList::Clear()
{
    Kestrave::Lock::AutoLock lock(m_Mutex);
    m_Entries.clear();
    m_BestThroughput = 0.0;
}

// The vector is a snapshot that the caller owns and must delete.
std::vector<std::string>* ServerList::GetServerUrls()
{
    Kestrave::Lock::AutoLock lock(m_Mutex);
    auto* urls = new std::vector<std::string>();
    for (const ServerEntry& entry : m_Entries)
        urls->push_back(entry.m_Url);
    return urls;
}

// The result points into url and is valid only as long as the argument. Entries are searched in
// their current order, which SortByScore changes, so where one entry's URL begins another's, the
// order decides how much is cut off.
const char* ServerList::StripServerPrefix(const char* url)
{
    Kestrave::Lock::AutoLock lock(m_Mutex);
    for (const ServerEntry& entry : m_Entries) {
        const char* found = Kestrave::String::Find(url, entry.m_Url.c_str(), 0x7fffffff);
        if (found)
            return found + entry.m_Url.size();
    }
    return url;
}

void ServerList::SetTimeout(double milliseconds)
{
    Kestrave::Lock::AutoLock lock(m_Mutex);
    m_Timeout = milliseconds;
}

void ServerList::UpdateBestThroughput(double bytesPerSecond)
{
    Kestrave::Lock::AutoLock lock(m_Mutex);
    m_BestThroughput = std::max(m_BestThroughput, bytesPerSecond);
}

// Multiplies 100 by factors for latency, errors, time-outs and throughput; using 1.1 keeps a ratio
// of 1 from making a factor zero. With a 1000 ms time-out, a latency of 250,000,000 ns gives 100 x
// 0.85 = 85; 1 error in 10 attempts multiplies by 1.0; 2 time-outs in 10 multiply by 0.9, giving
// 76.5; half the best throughput multiplies by 0.6, giving 45.9.
double ServerList::ServerScore(const ServerEntry& entry, double bestThroughput, double timeoutMs)
{
    // This is 100 x 1.1^4, the product of four perfect factors, so an untried server scores at the
    // top. Returning here also avoids dividing by zero attempts below.
    if (entry.m_Attempts == 0.0)
        return 146.41;
    const double latencyRatio = std::min(1.0, entry.m_Latency.Value() / (timeoutMs * 1000000.0));
    double score = 100.0 * (1.1 - latencyRatio);
    score *= 1.1 - entry.m_Errors / entry.m_Attempts;
    score *= 1.1 - entry.m_Timeouts / entry.m_Attempts;

    const double throughput = entry.m_Throughput.Value();
    double throughputFactor = 1.1;
    // Zero means that no throughput has been measured, which keeps the full 1.1 instead of
    // counting as slow.
    if (throughput != 0.0)
        throughputFactor = bestThroughput == 0.0 ? 0.1 : throughput / bestThroughput + 0.1;
    return score * throughputFactor;
}

// Strictly greater, as std::sort requires, and best first: weight 50 with score 146.41 gives
// 7320.5 and precedes weight 99 with score 45.9, which gives 4544.1.
bool ServerList::CompareByWeightedScore(const ServerEntry& a, const ServerEntry& b) const
{
    return static_cast<double>(a.m_Weight) * ServerScore(a, m_BestThroughput, m_Timeout) >
           static_cast<double>(b.m_Weight) * ServerScore(b, m_BestThroughput, m_Timeout);
}

void ServerList::SetWeightSource(WeightSource source)
{
    m_WeightSource = std::move(source);
}

void ServerList::SortByScore()
{
    if (!Kestrave::Lock::MutexTryEnter(&m_Mutex))
        return;
    // The weights are all drawn before sorting; drawn inside the comparison, they could give
    // contradictory answers for one pair, which std::sort does not allow.
    for (ServerEntry& entry : m_Entries)
        entry.m_Weight = m_WeightSource ? m_WeightSource() : rand() % 100;
    std::sort(m_Entries.begin(), m_Entries.end(),
              [this](const ServerEntry& a, const ServerEntry& b) {
                  return CompareByWeightedScore(a, b);
              });
    Kestrave::Lock::MutexLeave(&m_Mutex);
}

// The entry is looked up by URL on each call because sorting moves entries and Clear removes them,
// so a kept iterator would not stay valid.
void ServerList::RecordAttempt(const char* url)
{
    Kestrave::Lock::AutoLock lock(m_Mutex);
    auto entry = FindServer(url);
    if (entry != m_Entries.end())
        entry->m_Attempts += 1.0;
}

void ServerList::RecordLatency(const char* url, uint64_t startTicksNs)
{
    Kestrave::Lock::AutoLock lock(m_Mutex);
    auto entry = FindServer(url);
    if (entry == m_Entries.end())
        return;
    const double sample = static_cast<double>(Kestrave::Time::GetTicksNs() - startTicksNs) + 1.0;
    entry->m_MaxLatency = std::max(entry->m_MaxLatency, entry->m_Latency.Add(sample));
}

// Success feeds the throughput: 1,000,000 bytes in 500,000,000 ns is about 2,000,000 bytes per
// second. Codes 4, 5, 9 and 10 count neither as success nor as error and change nothing.
void ServerList::RecordCompletion(const char* url, int32_t code, int64_t bytes,
                                  uint64_t startTicksNs)
{
    Kestrave::Lock::AutoLock lock(m_Mutex);
    auto entry = FindServer(url);
    if (entry == m_Entries.end())
        return;
    if (code == RESULT_SUCCESS) {
        const double elapsed = static_cast<double>(Kestrave::Time::GetTicksNs() - startTicksNs);
        const double mean =
            entry->m_Throughput.Add(static_cast<double>(bytes) * 1000000000.0 / (elapsed + 1.0));
        entry->m_MaxThroughput = std::max(entry->m_MaxThroughput, mean);
        m_BestThroughput = std::max(m_BestThroughput, mean);
    } else if (IsStatisticsError(code)) {
        entry->m_Errors += 1.0;
    }
}

// Counted when WaitForAnswer gives up; the same attempt can still complete later and be recorded
// by RecordCompletion as well.
void ServerList::RecordTimeout(const char* url)
{
    Kestrave::Lock::AutoLock lock(m_Mutex);
    auto entry = FindServer(url);
    if (entry != m_Entries.end())
        entry->m_Timeouts += 1.0;
}

} // namespace Kestrave::URL
