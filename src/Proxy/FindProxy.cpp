// Which proxy the system would use for a URL, over the platform's proxy lookup.
#include "Proxy/FindProxy.h"

#include <strings.h>

#include "Platform/Proxy/Proxy.h"

namespace Vellicor {

bool FindProxiesForURL(const char* url, std::vector<std::string>* list, int32_t timeLimitMs)
{
    if (url == nullptr || list == nullptr)
        return false;
    std::vector<std::string> proxies;
    if (!Platform::Proxy::GetProxiesForURL(url, timeLimitMs, &proxies))
        return false;
    std::string proxy;
    if (!FindProxyInList(url, proxies, &proxy))
        return false;
    list->push_back(proxy);
    return true;
}

bool FindProxyInList(const char*, const std::vector<std::string>& proxies, std::string* out)
{
    if (out == nullptr)
        return false;
    out->clear();
    // A script named by the settings has already been run by the lookup, so the list holds only
    // proxies and direct connections.
    for (const std::string& entry : proxies) {
        if (strncasecmp(entry.c_str(), "http://", 7) == 0 ||
            strncasecmp(entry.c_str(), "https://", 8) == 0)
            return Platform::Proxy::ProxyAddress(entry.c_str(), out);
    }
    return false;
}

} // namespace Vellicor
