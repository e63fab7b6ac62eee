// The report's network table: each listed host resolved to its IPv4 addresses and the proxy the
// system would use for its probe URL. The look-ups wait on the network, so they run side by side
// on a bounded set of threads; the table is assembled in list order once all have answered, or
// once the table's time is up, which leaves the hosts still waiting unknown.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "Platform/Posix/SizedThread.h"
#include "Proxy/FindProxy.h"
#include "Report/HtmlReport.h"
#include "System/Socket/Socket.h"
#include "System/String/String.h"

namespace Vellicor {

bool HostEntryLess(const HostEntry& a, const HostEntry& b)
{
    if (a.m_group != b.m_group)
        return a.m_group < b.m_group;
    const int host = Kestrave::String::CompareNoCase(a.m_host.c_str(), b.m_host.c_str());
    if (host != 0)
        return host < 0;
    return Kestrave::String::CompareNoCase(a.m_address.c_str(), b.m_address.c_str()) < 0;
}

std::vector<std::string> ResolveHostAddresses(const std::string& host)
{
    std::vector<std::string> addresses;
    sockaddr_in list[16] = {};
    int32_t count = 16;
    if (host.empty() || !Kestrave::Socket::GetHostAddresses(host.c_str(), list, &count))
        return addresses;
    for (int32_t i = 0; i < count; ++i) {
        char text[INET_ADDRSTRLEN] = "";
        if (inet_ntop(AF_INET, &list[i].sin_addr, text, sizeof text) == nullptr || !text[0])
            addresses.push_back("#unknown");
        else
            addresses.push_back(text);
    }
    return addresses;
}

namespace {

// What the two look-ups of one host answered.
struct HostAnswers
{
    bool proxied = false;
    std::vector<std::string> proxies;
    std::vector<std::string> addresses;
};

// The state the look-up threads share with the table. It lives as long as the last of them: a
// thread still waiting on the network when the table's time is up ends on its own later, and
// what it answers then is dropped.
struct LookupWork
{
    std::vector<HostName> hosts;
    AddressLookup addresses;
    ProxyLookup proxies;
    std::atomic<size_t> next{0};
    std::atomic<bool> late{false};
    std::mutex mutex;
    std::condition_variable finished;
    size_t unanswered = 0;
    std::vector<HostAnswers> answers;
    std::exception_ptr failure;

    size_t TaskCount() const { return hosts.size() * 2; }

    // Task 2n resolves the address of host n, task 2n + 1 asks for its proxy.
    void Run(size_t task)
    {
        const HostName& name = hosts[task / 2];
        HostAnswers answer;
        std::exception_ptr error;
        try {
            if (task % 2 == 0) {
                if (addresses)
                    answer.addresses = addresses(name.host);
            } else if (proxies) {
                const std::string url = "http://" + name.host + ":" + HostGroupPort(name.group);
                answer.proxied = proxies(url, &answer.proxies);
            }
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> hold(mutex);
        if (late)
            return;
        HostAnswers& kept = answers[task / 2];
        if (task % 2 == 0) {
            kept.addresses = std::move(answer.addresses);
        } else {
            kept.proxied = answer.proxied;
            kept.proxies = std::move(answer.proxies);
        }
        if (error && !failure)
            failure = error;
        if (--unanswered == 0)
            finished.notify_all();
    }

    static void Work(const std::shared_ptr<LookupWork>& work)
    {
        for (size_t task; !work->late && (task = work->next.fetch_add(1)) < work->TaskCount();)
            work->Run(task);
    }
};

// Runs the look-ups on at most `width` threads and answers what they found within the time
// limit; a look-up still waiting then counts as unanswered. The first exception a look-up
// threw is thrown again here. When no thread can be started the look-ups run on the caller's
// thread, one after another.
std::vector<HostAnswers> LookUpSideBySide(const std::shared_ptr<LookupWork>& work, size_t width,
                                          std::chrono::milliseconds timeLimit)
{
    const size_t count = work->TaskCount();
    work->unanswered = count;
    work->answers.resize(work->hosts.size());
    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    size_t started = 0;
    // The threads only wait on the resolver: small stacks keep the address space of a long host
    // list to a few megabytes.
    for (; started < std::min(count, width); ++started) {
        if (!Platform::Posix::StartDetachedThread([work] { LookupWork::Work(work); },
                                                  Platform::Posix::k_waitingThreadStack))
            break;
    }
    std::unique_lock<std::mutex> hold(work->mutex);
    if (started == 0) {
        hold.unlock();
        LookupWork::Work(work);
        hold.lock();
    }
    work->finished.wait_until(hold, deadline, [&] { return work->unanswered == 0; });
    work->late = true;
    if (work->failure)
        std::rethrow_exception(work->failure);
    return std::move(work->answers);
}

} // namespace

std::chrono::milliseconds ResolverTimeLimit()
{
    // What the resolver library waits for one name at most: each server in turn for each
    // attempt, a time-out each; its own defaults when it has no configuration.
    struct __res_state state = {};
    int seconds = 5 * 2;
    if (res_ninit(&state) == 0) {
        seconds =
            std::max(state.retrans, 1) * std::max(state.retry, 1) * std::max(state.nscount, 1);
        res_nclose(&state);
    }
    return std::chrono::seconds(seconds);
}

std::vector<HostEntry> BuildHostEntries(const std::vector<HostName>& hosts,
                                        const AddressLookup& addresses, const ProxyLookup& proxies,
                                        std::chrono::milliseconds timeLimit)
{
    auto work = std::make_shared<LookupWork>();
    work->hosts = hosts;
    work->addresses = addresses;
    work->proxies = proxies;
    std::vector<HostAnswers> answers = LookUpSideBySide(work, k_hostLookupsAtOnce, timeLimit);

    std::vector<HostEntry> entries;
    for (size_t i = 0; i < hosts.size(); ++i) {
        HostAnswers& answer = answers[i];
        std::string proxyText = "# ";
        if (answer.proxied) {
            for (size_t p = 0; p < answer.proxies.size(); ++p) {
                if (p != 0)
                    proxyText += ";";
                proxyText += answer.proxies[p];
            }
        } else {
            proxyText += "no proxy";
        }
        if (answer.addresses.empty())
            answer.addresses.push_back("#unknown");
        for (std::string& address : answer.addresses)
            entries.push_back({hosts[i].host, std::move(address), hosts[i].group, proxyText});
    }
    std::stable_sort(entries.begin(), entries.end(), HostEntryLess);
    return entries;
}

std::vector<HostEntry> HtmlReport::BuildHostList()
{
    std::vector<std::string> warnings;
    const std::vector<HostName> hosts = LoadHostNames(&warnings);
    for (const std::string& warning : warnings)
        m_reporter->Send(Warning, warning.c_str());
    return BuildHostEntries(
        hosts, ResolveHostAddresses,
        [](const std::string& url, std::vector<std::string>* list) {
            return FindProxiesForURL(url.c_str(), list);
        },
        ResolverTimeLimit() + k_hostTableMargin);
}

} // namespace Vellicor
