// System proxy lookup: the "host:port" text of one of libproxy's HTTP or HTTPS answers.
#include <strings.h>

#include <cstring>

#include "Platform/Proxy/Proxy.h"

namespace Platform::Proxy {
namespace {

bool StartsWithNoCase(const char* text, const char* prefix)
{
    return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

} // namespace

bool ProxyAddress(const char* entry, std::string* out)
{
    if (out == nullptr)
        return false;
    out->clear();
    if (entry == nullptr)
        return false;

    const char* defaultPort;
    const char* rest;
    if (StartsWithNoCase(entry, "http://")) {
        defaultPort = "80";
        rest = entry + 7;
    } else if (StartsWithNoCase(entry, "https://")) {
        defaultPort = "443";
        rest = entry + 8;
    } else {
        return false;
    }

    // The authority ends at the path, the query or the fragment; user information ends at its
    // last '@'.
    std::string authority(rest, strcspn(rest, "/?#"));
    const size_t at = authority.rfind('@');
    if (at != std::string::npos)
        authority.erase(0, at + 1);

    std::string host = authority;
    std::string port;
    const size_t close = authority.rfind(']');
    const size_t colon = authority.rfind(':');
    if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty() || host == "[]")
        return false;
    if (port.empty()) {
        port = defaultPort;
    } else {
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
            return false;
        const long number = std::stol(port);
        if (number < 1 || number > 65535)
            return false;
        port = std::to_string(number);
    }
    *out = host + ":" + port;
    return true;
}

} // namespace Platform::Proxy
