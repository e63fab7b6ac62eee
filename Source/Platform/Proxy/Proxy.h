// System proxy lookup: which proxies the machine's proxy settings name for a URL.
//
// The environment variables ("http_proxy", "HTTP_PROXY", "https_proxy", "all_proxy", "no_proxy"
// and their upper-case forms) are read here, in one way for this lookup and for the transfers of
// the URL loading layer, so that both name the same proxy. Other settings (the desktop's, and
// proxy auto-configuration scripts) are libproxy's business. libproxy answers a
// list of proxy URLs in the order to try them ("http://host:port", "socks://host:port",
// "direct://" for no proxy). A lookup that needs a script may block on a slow or silent server,
// so every lookup runs on a helper thread of its own; the caller waits at most its time limit and,
// when that runs out, answers false and leaves the helper to finish and clean up by itself. The
// helpers share one libproxy factory for the process, which fetches a script once per run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Platform::Proxy {

// The time limit of one lookup when the caller names none.
constexpr int32_t k_defaultTimeLimitMs = 120000;

// The environment's answer for the URL ("http://host:port" for a value without a scheme,
// "direct://" for a host that "no_proxy" exempts), true when the environment decides; false
// (out emptied) when it names no proxy for the URL's scheme or names a script.
bool EnvironmentProxy(const char* url, std::string* out);

// The environment's answer as a list of one when it decides, else libproxy's answer, in order.
// False (out emptied) for a text that is no URL, when the lookup cannot start or fails, and when it
// has not finished within timeLimitMs milliseconds.
bool GetProxiesForURL(const char* url, int32_t timeLimitMs, std::vector<std::string>* out);

// An "http://" or "https://" answer as "host:port", with the scheme's default port (80, 443) when
// the answer has none; user information and any path are dropped. False for every other scheme,
// for an answer without a host and for a port that is not a number from 1 to 65535.
bool ProxyAddress(const char* entry, std::string* out);

} // namespace Platform::Proxy

namespace System_Proxy {

// Helper threads of lookups that have not finished yet (including those whose caller gave up).
int32_t PendingLookups();

} // namespace System_Proxy
