// PlatformRequest: one request described by its callback, built into a request for the URL
// loading layer; and the request builders.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "Packages/URL/HttpClient.h"
#include "Platform/UrlLoading/UrlLoading.h"
#include "System/Debug/ErrorStack.h"
#include "System/String/String.h"

namespace Kestrave::URL {

namespace {

// The category of the client's errors (the one SplitUrl pushes in).
constexpr int32_t k_HttpClientCategory = 21;

// Declared ahead because PlatformRequest calls it before its definition in the second unnamed
// namespace.
std::string UserAgentCopy();

// The comparison is case-sensitive: "post" does not match, and PlatformRequest would then leave
// the body out.
bool MethodTakesBody(const char* method)
{
    return strcmp(method, "POST") == 0 || strcmp(method, "PUT") == 0 ||
           strcmp(method, "DELETE") == 0;
}

} // namespace

void PrepareUrlLoading()
{
    Platform::UrlLoading::Prepare();
}

// A missing URL or callback, or a reversed range, returns false before Perform is reached, so the
// callback gets no completion from this function.
bool PlatformRequest(const char* url, const std::shared_ptr<IUrlCallback>& callback)
{
    if (!url || !*url || !callback)
        return false;
    Platform::UrlLoading::RequestSpec spec;
    spec.url = url;
    spec.timeoutMs = callback->GetTimeout();
    const char* method = callback->GetMethod();
    spec.method = method ? method : "GET";

    const char* body = callback->GetBody();
    if (body && MethodTakesBody(spec.method.c_str())) {
        spec.hasBody = true;
        // The line end becomes part of the body: "a=1" is sent as five bytes.
        spec.body = std::string(body) + "\r\n";
        const char* contentType = callback->GetContentType();
        Platform::UrlLoading::SetHeader(spec.headers, "Content-type",
                                        contentType ? contentType : "text/html");
    }

    // A pair of -1 asks for the whole resource. Both ends are inclusive: first 0 and last 99 give
    // "bytes=0-99", which is 100 bytes. An open end cannot be expressed, since first 100 with last
    // -1 is rejected below.
    if (const ByteRange* range = callback->GetRange();
        range && !(range->first == -1 && range->last == -1)) {
        if (range->last < range->first)
            return false;
        // Two 64-bit numbers take at most 20 characters each, so 48 are enough with "bytes=", the
        // dash and the terminator.
        char text[64];
        snprintf(text, sizeof text, "bytes=%lld-%lld", static_cast<long long>(range->first),
                 static_cast<long long>(range->last));
        Platform::UrlLoading::SetHeader(spec.headers, "Range", text);
    }

    if (const Cookie* cookie = callback->GetCookie(); cookie && cookie->name && cookie->value)
        Platform::UrlLoading::SetHeader(spec.headers, "Cookie",
                                        std::string(cookie->name) + "=" + cookie->value);

    Platform::UrlLoading::SetHeader(spec.headers, "User-Agent", UserAgentCopy());

    // Applied after the headers set above. For a MultiServerCallback this map is the attempt's own
    // copy, with its Host entry.
    if (const HeaderMap* headers = callback->GetHeaders()) {
        for (const auto& [name, value] : *headers)
            Platform::UrlLoading::SetHeader(spec.headers, name, value);
    }
    const bool ok = Platform::UrlLoading::Perform(spec, callback);
    // A MultiServerCallback clears m_Blocking, so one failing server pushes no error here.
    if (!ok && callback->IsBlocking())
        PushRequestFailure(url, *callback);
    return ok;
}

// The result and failure text live in HttpCallback, so any other IUrlCallback implementation
// pushes nothing. Without m_Done there has been no completion, and m_Result does not describe an
// outcome yet.
void PushRequestFailure(const char* url, IUrlCallback& callback)
{
    auto* http = dynamic_cast<HttpCallback*>(&callback);
    // A request its caller stopped (once it had the bytes it wanted, say) did not fail.
    if (!http || !http->m_Done || http->m_Result == RESULT_SUCCESS ||
        http->m_Result == RESULT_STOPPED)
        return;
    const std::string reason =
        http->m_FailureText.empty() ? "no reason given" : http->m_FailureText;
    char text[1400];
    Kestrave::String::Format(text, "HTTP request failed - %s: %s", url ? url : "", reason.c_str());
    Kestrave::Debug::PushError(http->m_Result, text, k_HttpClientCategory);
}

// The presence of a body, not the method, picks the class. Post with a null body gives a plain
// HttpCallback whose GetBody is null, so the request goes out without one; an empty string gives
// an HttpPostCallback, and the line end alone is sent.
std::shared_ptr<HttpCallback> MakeRequest(const char* method, const char* body,
                                          const char* contentType,
                                          std::shared_ptr<IDownloadBuffer> buffer,
                                          uint32_t timeoutMs)
{
    std::shared_ptr<HttpCallback> callback;
    if (body)
        callback = std::make_shared<HttpPostCallback>(body, contentType, timeoutMs);
    else
        callback = std::make_shared<HttpCallback>(timeoutMs);
    callback->m_Method = method ? method : "GET";
    callback->m_Buffer = std::move(buffer);
    return callback;
}

std::shared_ptr<HttpCallback> Get(std::shared_ptr<IDownloadBuffer> buffer, uint32_t timeoutMs)
{
    return MakeRequest("GET", nullptr, nullptr, std::move(buffer), timeoutMs);
}

std::shared_ptr<HttpCallback> Post(const char* body, const char* contentType,
                                   std::shared_ptr<IDownloadBuffer> buffer, uint32_t timeoutMs)
{
    return MakeRequest("POST", body, contentType, std::move(buffer), timeoutMs);
}

std::shared_ptr<HttpCallback> Delete(std::shared_ptr<IDownloadBuffer> buffer, uint32_t timeoutMs)
{
    return MakeRequest("DELETE", nullptr, nullptr, std::move(buffer), timeoutMs);
}

// ---- User agent -------------------------------------------------------------------------------

namespace {

constexpr const char* k_DefaultUserAgent = "Kestrave Web Client";

struct UserAgentState
{
    Kestrave::Lock::Mutex mutex;
    std::string text = k_DefaultUserAgent;
};

// Allocated once and not destroyed, so code still running while static objects are torn down at
// exit can use the mutex and the text.
UserAgentState& UserAgent()
{
    static UserAgentState* state = new UserAgentState(); // kept for the process
    return *state;
}

// Copies under the lock, so a SetUserAgent on another thread cannot change the string while a
// request is being built from it.
std::string UserAgentCopy()
{
    Kestrave::Lock::AutoLock lock(UserAgent().mutex);
    return UserAgent().text;
}

} // namespace

void SetUserAgent(const char* text)
{
    Kestrave::Lock::AutoLock lock(UserAgent().mutex);
    // Null restores the default, while an empty string is stored as it is.
    UserAgent().text = text ? text : k_DefaultUserAgent;
}

const char* GetUserAgent()
{
    Kestrave::Lock::AutoLock lock(UserAgent().mutex);
    return UserAgent().text.c_str();
}

} // namespace Kestrave::URL
