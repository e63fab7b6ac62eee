// ServerUrl: one URL, or one URL with alternative host names, turned into a server list and the
// relative part that is fetched from each server.
#include <cstring>
#include <vector>

#include "Packages/URL/ServerList.h"

namespace Kestrave::URL {

ServerUrl::ServerUrl(const char* url) : m_Url(url ? url : ""), m_ServerList(new ServerList())
{
    m_ServerList->AddRef();
    SplitSingle();
}

ServerUrl::ServerUrl(const char* url, const char* hostList)
    : m_Url(url ? url : ""), m_ServerList(new ServerList())
{
    m_ServerList->AddRef();

    // Every '|' ends one host name; empty names are kept.
    std::vector<std::string> hosts;
    const std::string list = hostList ? hostList : "";
    size_t start = 0;
    for (;;) {
        const size_t bar = list.find('|', start);
        hosts.push_back(
            list.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }

    for (const std::string& host : hosts) {
        const size_t at = m_Url.find(host);
        if (at == std::string::npos)
            continue;
        // The first host found decides; a match at the very start leaves no prefix to put in
        // front of the alternatives, and the URL is taken as one server.
        if (at == 0)
            break;
        m_Path = m_Url.substr(at + host.size());
        const std::string prefix = m_Url.substr(0, at);
        for (const std::string& alternative : hosts)
            m_ServerList->AddServer((prefix + alternative).c_str());
        return;
    }
    SplitSingle();
}

ServerUrl::~ServerUrl()
{
    m_ServerList->Release();
}

void ServerUrl::SplitSingle()
{
    const size_t query = m_Url.find('?');
    const size_t slash = m_Url.rfind('/', query == std::string::npos ? std::string::npos : query);
    if (slash == std::string::npos || (query != std::string::npos && slash > query)) {
        m_Path.clear();
        m_ServerList->AddServer(m_Url.c_str());
        return;
    }
    m_Path = m_Url.substr(slash + 1);
    m_ServerList->AddServer(m_Url.substr(0, slash + 1).c_str());
}

} // namespace Kestrave::URL
