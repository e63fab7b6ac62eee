// Which proxy the system would use for a URL, for the report's network table: the first HTTP or
// HTTPS proxy that the system's proxy settings (and a proxy auto-configuration script they name)
// give, as "host:port".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Vellicor {

// How long one lookup may take, a script evaluation included.
constexpr int32_t k_findProxyTimeLimitMs = 120000;

// Appends exactly one entry, the proxy as "host:port", and answers true when a proxy applies;
// false, with the list unchanged, otherwise (no URL, no proxy, a failed or too slow lookup).
bool FindProxiesForURL(const char* url, std::vector<std::string>* list,
                       int32_t timeLimitMs = k_findProxyTimeLimitMs);

// The first HTTP or HTTPS proxy of an answered list as "host:port"; other kinds (a direct
// connection, SOCKS) are skipped. False, with the text emptied, when the list has none or that
// proxy names no host.
bool FindProxyInList(const char* url, const std::vector<std::string>& proxies, std::string* out);

} // namespace Vellicor
