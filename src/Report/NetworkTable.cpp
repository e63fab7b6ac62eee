// The report's network table: each listed host resolved to its IPv4 addresses and the proxy the
// system would use for its probe URL.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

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

std::vector<HostEntry> BuildHostEntries(const std::vector<HostName>& hosts,
                                        const AddressLookup& addresses, const ProxyLookup& proxies)
{
    std::vector<HostEntry> entries;
    for (const HostName& name : hosts) {
        const std::string url = "http://" + name.host + ":" + HostGroupPort(name.group);
        std::string proxyText = "# ";
        std::vector<std::string> found;
        if (proxies && proxies(url, &found)) {
            for (size_t i = 0; i < found.size(); ++i) {
                if (i != 0)
                    proxyText += ";";
                proxyText += found[i];
            }
        } else {
            proxyText += "no proxy";
        }
        std::vector<std::string> resolved;
        if (addresses)
            resolved = addresses(name.host);
        if (resolved.empty())
            resolved.push_back("#unknown");
        for (const std::string& address : resolved)
            entries.push_back({name.host, address, name.group, proxyText});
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
