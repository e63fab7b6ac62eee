// The report's network table: each listed host resolved to its IPv4 addresses and the proxy the
// system would use for its probe URL. The look-ups wait on the network, so they run side by side
// on a bounded set of threads; the table is assembled in list order once all have answered.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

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

// Runs task(0) to task(count - 1) on at most `width` threads (the caller's among them) and returns
// when every task has ended. The first exception a task throws is thrown again here, after all
// threads have been joined; a thread that cannot be started leaves its share to the others.
void RunSideBySide(size_t count, size_t width, const std::function<void(size_t)>& task)
{
    std::atomic<size_t> next{0};
    std::mutex failureMutex;
    std::exception_ptr failure;
    auto work = [&] {
        for (size_t index; (index = next.fetch_add(1)) < count;) {
            try {
                task(index);
            } catch (...) {
                std::lock_guard<std::mutex> hold(failureMutex);
                if (!failure)
                    failure = std::current_exception();
            }
        }
    };
    std::vector<std::thread> helpers;
    const size_t helperCount = std::min(count, width) > 0 ? std::min(count, width) - 1 : 0;
    helpers.reserve(helperCount);
    for (size_t i = 0; i < helperCount; ++i) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
    for (std::thread& helper : helpers)
        helper.join();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace

std::vector<HostEntry> BuildHostEntries(const std::vector<HostName>& hosts,
                                        const AddressLookup& addresses, const ProxyLookup& proxies)
{
    // Two look-ups per host: even task numbers resolve the address, odd ones ask for the proxy.
    std::vector<HostAnswers> answers(hosts.size());
    RunSideBySide(hosts.size() * 2, k_hostLookupsAtOnce, [&](size_t task) {
        const HostName& name = hosts[task / 2];
        HostAnswers& answer = answers[task / 2];
        if (task % 2 == 0) {
            if (addresses)
                answer.addresses = addresses(name.host);
        } else if (proxies) {
            const std::string url = "http://" + name.host + ":" + HostGroupPort(name.group);
            answer.proxied = proxies(url, &answer.proxies);
        }
    });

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
    return BuildHostEntries(LoadHostNames(), ResolveHostAddresses,
                            [](const std::string& url, std::vector<std::string>* list) {
                                return FindProxiesForURL(url.c_str(), list);
                            });
}

} // namespace Vellicor
