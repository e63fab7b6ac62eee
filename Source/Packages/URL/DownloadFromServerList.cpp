// DownloadFromServerList: a fetch through a ranked server list, moving on to the next server when
// one gives no answer within the time-out.
#include <strings.h>

#include <cstring>
#include <vector>

#include "Packages/URL/HttpClient.h"
#include "Packages/URL/MultiServerCallback.h"
#include "System/String/Path.h"

namespace Kestrave::URL {

namespace {

constexpr int32_t k_JoinedUrlSize = 5000;

struct Server
{
    std::string url;
    std::string host;
};

} // namespace

bool DownloadFromServerList(ServerList* list, const char* url,
                            const std::shared_ptr<IUrlCallback>& callback, uint32_t timeoutMs)
{
    if (!list || list->IsEmpty() || (url && IsHttpUrl(url)))
        return PlatformRequest(url, callback);

    Kestrave::Jobs::RefPtr<ServerList> hold(list);
    list->SortByScore();
    list->SetTimeout(timeoutMs);

    // A snapshot of the ranking; the statistics are recorded by URL.
    std::vector<Server> servers;
    {
        Kestrave::Lock::AutoLock lock(list->m_Mutex);
        for (const auto& entry : list->m_Entries)
            servers.push_back({entry.m_Url, entry.m_Host});
    }
    size_t index = 0;
    while (index < servers.size() && list->m_TriedServers.count(servers[index].url))
        ++index;
    if (index == servers.size())
        index = 0;

    bool result = false;
    std::string asked; // the URL of the last request started
    std::shared_ptr<MultiServerCallback> previous;
    for (; index < servers.size(); ++index) {
        if (previous && !previous->WaitForAnswer(timeoutMs))
            break;
        const Server& server = servers[index];
        // A server whose address and the path do not fit together is not asked at all.
        std::vector<char> joined(k_JoinedUrlSize, '\0');
        if (!Kestrave::Path::Join(joined.data(), k_JoinedUrlSize, server.url.c_str(), url)) {
            Kestrave::Path::FailJoin("DownloadFromServerList", server.url.c_str(), url,
                                     k_JoinedUrlSize);
            continue;
        }
        list->RecordAttempt(server.url.c_str());
        auto attempt = std::make_shared<MultiServerCallback>(callback, server.url.c_str(),
                                                             server.host.c_str(), list);
        list->m_TriedServers.insert(server.url);
        result = PlatformRequest(joined.data(), attempt);
        asked = joined.data();
        previous = attempt;
    }

    if (result && callback->IsBlocking()) {
        callback->Wait();
        PushRequestFailure(asked.c_str(), *callback);
    }
    return result;
}

} // namespace Kestrave::URL
