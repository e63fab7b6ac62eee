// The HTTP client: single requests (PlatformRequest), fetches from a ranked server list with
// failover (DownloadFromServerList), the request builders Get, Post and Delete, URL splitting,
// the user agent, the URL cache switch and the browser hand-off.
#pragma once

#include <cstdint>
#include <memory>

#include "Kestrave/SmallBuffer.h"
#include "Packages/URL/ResultCodes.h"
#include "Packages/URL/ServerList.h"
#include "Packages/URL/UrlCallback.h"

namespace Kestrave::URL {

// Builds and starts one request. A blocking callback's request is complete on return and the
// answer says whether it succeeded; for another, true says the request was handed to the
// download thread. False without any event for a URL or range that cannot make a request.
bool PlatformRequest(const char* url, const std::shared_ptr<IUrlCallback>& callback);

// Pushes why a blocking request for the URL failed onto the calling thread's error stack: "HTTP
// request failed - <url>: <reason>" with the request's result code, category 21; the reason is
// the one the request was given (the connection refused, the certificate, the status). Nothing
// for a request that succeeded, that its caller stopped or that has not completed, or for a
// callback that keeps no reason.
void PushRequestFailure(const char* url, IUrlCallback& callback);

// Makes the platform's URL loading ready, once per process (requests do it themselves); see
// Platform::UrlLoading::Prepare for why a caller with exit-time work calls it first.
void PrepareUrlLoading();

// Fetches the URL relative to the list's servers, best-ranked first; a server that gives no
// answer within timeoutMs is abandoned (counted as a time-out) and the next one is tried. A null
// or empty list, or a URL that begins with "http://" or "https://", makes one plain request. The
// result of the last request started.
bool DownloadFromServerList(ServerList* list, const char* url,
                            const std::shared_ptr<IUrlCallback>& callback, uint32_t timeoutMs);

// A new callback for the method and buffer (an HttpPostCallback when the body is not null); it
// starts nothing.
std::shared_ptr<HttpCallback> MakeRequest(const char* method, const char* body,
                                          const char* contentType,
                                          std::shared_ptr<IDownloadBuffer> buffer,
                                          uint32_t timeoutMs);
std::shared_ptr<HttpCallback> Get(std::shared_ptr<IDownloadBuffer> buffer, uint32_t timeoutMs);
std::shared_ptr<HttpCallback> Post(const char* body, const char* contentType,
                                   std::shared_ptr<IDownloadBuffer> buffer, uint32_t timeoutMs);
std::shared_ptr<HttpCallback> Delete(std::shared_ptr<IDownloadBuffer> buffer, uint32_t timeoutMs);

constexpr int32_t SCHEME_HTTP = 1;
constexpr int32_t SCHEME_HTTPS = 2;
constexpr int32_t SCHEME_FILE = 3;

struct UrlParts
{
    const char* url = nullptr;
    int32_t scheme = 0;
    Kestrave::SmallBuffer<char, 64> host;
    int32_t port = 0;
    Kestrave::SmallBuffer<char, 256> path;
};

// Whether the text begins with "http://" or "https://" (ignoring case): a location the client
// fetches.
bool IsHttpUrl(const char* text);

// Splits an http, https or file URL; on failure pushes "Invalid url: %s" (code 1, category 21).
bool SplitUrl(UrlParts& parts, const char* url);

// The "User-Agent" of every request; a null text restores "Kestrave Web Client".
void SetUserAgent(const char* text);
const char* GetUserAgent();

// Once per process. Requests never use a cache on this platform: this only records the call.
void InstallUrlCache();
bool IsUrlCacheInstalled();

// Hands the URL to the desktop's opener ("xdg-open", found through PATH, the URL its one
// argument, no shell); true when the opener exited with 0.
bool OpenUrlInBrowser(const char* url);

} // namespace Kestrave::URL
