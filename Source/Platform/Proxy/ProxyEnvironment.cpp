// System proxy lookup: the proxy that the environment variables name for a URL, read the same way
// for the lookup and for the transfers.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "Platform/Proxy/Proxy.h"

namespace Platform::Proxy {
namespace {

// The first of the variables that is set and not empty, else null.
const char* FirstSet(std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        const char* value = getenv(name);
        if (value != nullptr && *value != '\0')
            return value;
    }
    return nullptr;
}

std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// The URL's scheme and host, in lower case (the host without brackets); false for a text that is
// no URL.
bool SchemeAndHost(const char* url, std::string* scheme, std::string* host)
{
    const char* separator = strstr(url, "://");
    if (separator == nullptr || separator == url)
        return false;
    *scheme = Lower(std::string(url, static_cast<size_t>(separator - url)));
    std::string authority(separator + 3, strcspn(separator + 3, "/?#"));
    const size_t at = authority.rfind('@');
    if (at != std::string::npos)
        authority.erase(0, at + 1);
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        *host = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else {
        *host = authority.substr(0, authority.find(':'));
    }
    *host = Lower(*host);
    return !host->empty();
}

// Whether the host is an IP address inside the entry "address/bits" (IPv4 or IPv6); false for a
// host name or an entry of another form.
bool InBlock(const std::string& host, const std::string& entry)
{
    const size_t slash = entry.find('/');
    if (slash == std::string::npos || slash + 1 == entry.size() ||
        entry.find_first_not_of("0123456789", slash + 1) != std::string::npos)
        return false;
    const std::string block = entry.substr(0, slash);
    const int family = block.find(':') == std::string::npos ? AF_INET : AF_INET6;
    unsigned char want[16];
    unsigned char have[16];
    if (inet_pton(family, block.c_str(), want) != 1 || inet_pton(family, host.c_str(), have) != 1)
        return false;
    const int size = family == AF_INET ? 4 : 16;
    const int bits = atoi(entry.c_str() + slash + 1);
    if (bits > size * 8)
        return false;
    for (int bit = 0; bit < bits; ++bit) {
        const unsigned char mask = static_cast<unsigned char>(0x80u >> (bit % 8));
        if ((want[bit / 8] & mask) != (have[bit / 8] & mask))
            return false;
    }
    return true;
}

// Whether "no_proxy" (or "NO_PROXY") exempts the host: "*", an entry that is the host or a domain
// the host lies in (with or without a leading '.', a trailing '.' ignored on both), or an address
// block "address/bits" that holds the host's IP address; ports on entries are ignored.
bool Exempt(std::string host)
{
    if (!host.empty() && host.back() == '.')
        host.pop_back();
    const char* list = FirstSet({"no_proxy", "NO_PROXY"});
    if (list == nullptr)
        return false;
    std::string entries = Lower(list);
    size_t start = 0;
    while (start <= entries.size()) {
        size_t end = entries.find(',', start);
        if (end == std::string::npos)
            end = entries.size();
        std::string entry = entries.substr(start, end - start);
        start = end + 1;
        entry.erase(0, entry.find_first_not_of(" \t"));
        entry.erase(entry.find_last_not_of(" \t") + 1);
        if (!entry.empty() && entry[0] == '[') {
            entry = entry.substr(1, entry.find(']') - 1);
        } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
            entry.erase(entry.find(':'));
        }
        if (entry == "*" || InBlock(host, entry))
            return true;
        if (!entry.empty() && entry[0] == '.')
            entry.erase(0, 1);
        if (!entry.empty() && entry.back() == '.')
            entry.pop_back();
        if (entry.empty())
            continue;
        if (host == entry || (host.size() > entry.size() &&
                              host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
                              host[host.size() - entry.size() - 1] == '.'))
            return true;
    }
    return false;
}

} // namespace

bool EnvironmentProxy(const char* url, std::string* out)
{
    if (out == nullptr)
        return false;
    out->clear();
    std::string scheme;
    std::string host;
    if (url == nullptr || !SchemeAndHost(url, &scheme, &host))
        return false;
    const char* value = nullptr;
    if (scheme == "http")
        value = FirstSet({"http_proxy", "HTTP_PROXY"});
    else if (scheme == "https")
        value = FirstSet({"https_proxy", "HTTPS_PROXY"});
    else if (scheme == "ftp")
        value = FirstSet({"ftp_proxy", "FTP_PROXY"});
    if (value == nullptr)
        value = FirstSet({"all_proxy", "ALL_PROXY"});
    if (value == nullptr)
        return false;
    std::string proxy = value;
    const size_t separator = proxy.find("://");
    // A script ("pac+http://...", "wpad://") is the system lookup's to run.
    if (separator != std::string::npos) {
        const std::string proxyScheme = Lower(proxy.substr(0, separator));
        if (proxyScheme.compare(0, 4, "pac+") == 0 || proxyScheme == "wpad")
            return false;
    }
    if (Exempt(host)) {
        *out = "direct://";
        return true;
    }
    // A proxy named without a scheme ("127.0.0.1:3128") is an HTTP proxy, as every client reads it.
    *out = separator == std::string::npos ? "http://" + proxy : proxy;
    return true;
}

} // namespace Platform::Proxy
