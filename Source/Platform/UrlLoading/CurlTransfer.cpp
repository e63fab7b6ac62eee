// Transfer: libcurl's callbacks turned into the request callback's events.
#include "Platform/UrlLoading/CurlTransfer.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "Kestrave/Lock.h"
#include "Packages/URL/ResultCodes.h"
#include "Platform/Proxy/Proxy.h"
#include "System/Time/Time.h"

namespace Platform::UrlLoading {

using namespace Kestrave::URL;

namespace {

// Receive blocks of 100 KiB: fewer system calls and data events than libcurl's 16 KiB on fast
// links, while each block is still taken out of the socket soon enough for the sender to keep
// going (blocks of 256 KiB made a loopback download of 256 MiB about a fifth slower).
constexpr long k_ReceiveBufferSize = 100 * 1024;

// The floor on a request's rate, beside its idle time-out: once bytes have begun to come, each
// window of the time-out (at least k_MinRateWindowNs) must bring k_MinBytesPerSecond on average,
// or the request ends as timed out. 1 KiB/s is below any link that still carries data (the
// slowest modems move several times that), while a server that drips a byte or a header line a
// second, which the idle time-out never ends, is ended within one window.
constexpr uint64_t k_MinBytesPerSecond = 1024;
constexpr uint64_t k_MinRateWindowNs = 2000000000u;

// A refused answer whose rest is at most this long is read to its end and dropped, so that its
// connection serves the next request; a longer one ends the connection.
constexpr int64_t k_DrainLimit = 64 * 1024;

std::atomic<bool> g_Closed{false};
std::atomic<int32_t> g_LiveTransfers{0};

Kestrave::Lock::Once g_GlobalInit;

void InitOnce(void*)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

bool IsRedirectStatus(int32_t status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The value of "Name: value" when the line carries that header, else null.
const char* HeaderValue(const std::string& line, const char* name)
{
    const size_t length = strlen(name);
    if (line.size() <= length || line[length] != ':' ||
        strncasecmp(line.c_str(), name, length) != 0)
        return nullptr;
    const char* value = line.c_str() + length + 1;
    while (*value == ' ' || *value == '\t')
        ++value;
    return value;
}

bool IsIdentityCoding(const std::string& coding)
{
    return coding.empty() || strcasecmp(coding.c_str(), "identity") == 0;
}

// "bytes first-last/total", "bytes first-last/*", or "bytes */total" (the size of the file that a
// range did not fit, first and last -1); false for any other form.
bool ParseContentRange(const char* value, ContentRange& out)
{
    if (strncasecmp(value, "bytes", 5) != 0 || (value[5] != ' ' && value[5] != '\t'))
        return false;
    const char* at = value + 5;
    while (*at == ' ' || *at == '\t')
        ++at;
    // A number of decimal digits only (no sign, no blanks), at most 18 of them.
    auto number = [&at](int64_t& result) {
        const char* start = at;
        result = 0;
        while (*at >= '0' && *at <= '9' && at - start < 18)
            result = result * 10 + (*at++ - '0');
        return at != start && !(*at >= '0' && *at <= '9');
    };
    ContentRange range;
    if (at[0] == '*' && at[1] == '/') {
        at += 2;
        if (!number(range.total))
            return false;
        while (*at == ' ' || *at == '\t')
            ++at;
        if (*at != '\0')
            return false;
        out = range;
        return true;
    }
    if (!number(range.first) || *at++ != '-' || !number(range.last) || *at++ != '/')
        return false;
    if (*at == '*')
        ++at;
    else if (!number(range.total))
        return false;
    while (*at == ' ' || *at == '\t')
        ++at;
    if (*at != '\0' || range.last < range.first || (range.total >= 0 && range.last >= range.total))
        return false;
    out = range;
    return true;
}

} // namespace

void GlobalInit()
{
    Kestrave::Lock::CallOnce(&g_GlobalInit, &InitOnce, nullptr);
}

void CloseTransfers()
{
    g_Closed = true;
}

int32_t LiveTransfers()
{
    return g_LiveTransfers;
}

Transfer::Transfer(std::shared_ptr<IUrlCallback> callback, bool blocking)
    : m_Callback(std::move(callback)), m_Blocking(blocking), m_Easy(nullptr), m_Headers(nullptr),
      m_TimeoutNs(0), m_LastActivityNs(0), m_RateWindowStartNs(0), m_RateWindowBytes(0),
      m_Status(0), m_ContentLength(-1), m_HasContentRange(false), m_HasLocation(false),
      m_SawHeaderBlock(false), m_Redirected(false), m_Accepted(false), m_Completed(false),
      m_AbortCode(-1), m_ResultCode(-1)
{
    ++g_LiveTransfers;
}

Transfer::~Transfer()
{
    if (m_Easy)
        curl_easy_cleanup(m_Easy);
    curl_slist_free_all(m_Headers);
    --g_LiveTransfers;
}

bool Transfer::Setup(const RequestSpec& spec)
{
    // Counted live before the look at the flag: the shutdown either sees this transfer or it is
    // seen here to have begun, and libcurl is never used after its cleanup.
    if (g_Closed)
        return false;
    GlobalInit();
    m_Easy = curl_easy_init();
    if (!m_Easy)
        return false;

    for (const auto& header : spec.headers) {
        // "Name;" is libcurl's form of a header sent with an empty value.
        const std::string line =
            header.second.empty() ? header.first + ";" : header.first + ": " + header.second;
        m_Headers = curl_slist_append(m_Headers, line.c_str());
    }
    // No "Expect: 100-continue" round trip before a body.
    m_Headers = curl_slist_append(m_Headers, "Expect:");
    bool codingAsked = false;
    for (const auto& header : spec.headers) {
        m_Ranged = m_Ranged || strcasecmp(header.first.c_str(), "Range") == 0;
        codingAsked = codingAsked || strcasecmp(header.first.c_str(), "Accept-Encoding") == 0;
    }

    m_Url = spec.url;
    const std::string url = EscapeUrl(spec.url.c_str());
    bool ok = curl_easy_setopt(m_Easy, CURLOPT_URL, url.c_str()) == CURLE_OK &&
              curl_easy_setopt(m_Easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              curl_easy_setopt(m_Easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
    if (!ok)
        return false;
    curl_easy_setopt(m_Easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(m_Easy, CURLOPT_MAXREDIRS, 20L);
    curl_easy_setopt(m_Easy, CURLOPT_NOSIGNAL, 1L);
    // Each request leaves in one write without waiting for the acknowledgement of the last one
    // (libcurl's default, kept whatever the build's default is).
    curl_easy_setopt(m_Easy, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(m_Easy, CURLOPT_BUFFERSIZE, k_ReceiveBufferSize);
    curl_easy_setopt(m_Easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(m_Easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // The certificates trusted are the system's, or those that OpenSSL's variables name.
    if (const char* file = getenv("SSL_CERT_FILE"); file && *file)
        curl_easy_setopt(m_Easy, CURLOPT_CAINFO, file);
    if (const char* folder = getenv("SSL_CERT_DIR"); folder && *folder)
        curl_easy_setopt(m_Easy, CURLOPT_CAPATH, folder);
    curl_easy_setopt(m_Easy, CURLOPT_ERRORBUFFER, m_ErrorText);
    // The proxy is the one the system lookup names from the environment, read the same way (a
    // value without a scheme, "HTTP_PROXY", "no_proxy"); without one the request goes direct.
    std::string proxy;
    if (!Platform::Proxy::EnvironmentProxy(spec.url.c_str(), &proxy) || proxy == "direct://")
        proxy.clear();
    curl_easy_setopt(m_Easy, CURLOPT_PROXY, proxy.c_str());
    // That reading has applied "no_proxy" already; libcurl's own reading of it may differ.
    curl_easy_setopt(m_Easy, CURLOPT_NOPROXY, "");
    // The head of a tunnel's "CONNECT" answer is the proxy's, not the server's answer.
    curl_easy_setopt(m_Easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // The file's own bytes are asked for. A range is a range of those bytes, so a range in
    // another coding is refused; an answer without a range in another coding is decoded.
    if (!codingAsked) {
        if (m_Ranged)
            m_Headers = curl_slist_append(m_Headers, "Accept-Encoding: identity");
        else
            curl_easy_setopt(m_Easy, CURLOPT_ACCEPT_ENCODING, "identity");
    }
    curl_easy_setopt(m_Easy, CURLOPT_HTTPHEADER, m_Headers);
    curl_easy_setopt(m_Easy, CURLOPT_HEADERFUNCTION, &HeaderCallback);
    curl_easy_setopt(m_Easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(m_Easy, CURLOPT_WRITEFUNCTION, &WriteCallback);
    curl_easy_setopt(m_Easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(m_Easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(m_Easy, CURLOPT_XFERINFOFUNCTION, &ProgressCallback);
    curl_easy_setopt(m_Easy, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(m_Easy, CURLOPT_PRIVATE, this);
    if (spec.timeoutMs > 0) {
        curl_easy_setopt(m_Easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(spec.timeoutMs));
        m_TimeoutNs = static_cast<uint64_t>(spec.timeoutMs) * 1000000u;
        m_RateWindowNs = std::max(m_TimeoutNs, k_MinRateWindowNs);
    }

    if (spec.method == "GET")
        curl_easy_setopt(m_Easy, CURLOPT_HTTPGET, 1L);
    else if (spec.method == "HEAD")
        curl_easy_setopt(m_Easy, CURLOPT_NOBODY, 1L);
    else if (spec.method != "POST" || !spec.hasBody)
        curl_easy_setopt(m_Easy, CURLOPT_CUSTOMREQUEST, spec.method.c_str());
    if (spec.hasBody) {
        curl_easy_setopt(m_Easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(spec.body.size()));
        curl_easy_setopt(m_Easy, CURLOPT_COPYPOSTFIELDS, spec.body.c_str());
    }
    Touch();
    return true;
}

void Transfer::Touch()
{
    m_LastActivityNs = Kestrave::Time::GetTicksNs();
}

void Transfer::Received(size_t bytes)
{
    Touch();
    if (m_RateWindowStartNs == 0)
        m_RateWindowStartNs = m_LastActivityNs;
    m_RateWindowBytes += bytes;
}

bool Transfer::TooSlow(uint64_t now)
{
    if (m_RateWindowNs == 0 || m_RateWindowStartNs == 0 ||
        now - m_RateWindowStartNs < m_RateWindowNs)
        return false;
    const uint64_t elapsed = now - m_RateWindowStartNs;
    if (m_RateWindowBytes * 1000000000u < k_MinBytesPerSecond * elapsed)
        return true;
    m_RateWindowStartNs = now;
    m_RateWindowBytes = 0;
    return false;
}

bool Transfer::ShouldAbort()
{
    if (m_Completed)
        return true;
    if (m_Callback->IsStopped() || g_Closed) {
        m_AbortCode = RESULT_STOPPED;
        return true;
    }
    const uint64_t now = Kestrave::Time::GetTicksNs();
    const bool idle = m_TimeoutNs > 0 && now - m_LastActivityNs > m_TimeoutNs;
    if (idle || TooSlow(now)) {
        m_AbortCode = RESULT_TIMED_OUT;
        char text[160];
        if (idle)
            snprintf(text, sizeof text, "no byte came for %llu ms",
                     static_cast<unsigned long long>(m_TimeoutNs / 1000000u));
        else
            snprintf(text, sizeof text, "fewer than %llu bytes a second came",
                     static_cast<unsigned long long>(k_MinBytesPerSecond));
        m_AbortText = text;
        return true;
    }
    return false;
}

int Transfer::WaitMs(int limit) const
{
    if (m_TimeoutNs == 0)
        return limit;
    const uint64_t idle = Kestrave::Time::GetTicksNs() - m_LastActivityNs;
    if (idle >= m_TimeoutNs)
        return 1;
    // Rounded up, and 1 ms past the time-out: ShouldAbort asks for more than the time-out.
    const uint64_t left = (m_TimeoutNs - idle + 999999u) / 1000000u + 1;
    return left < static_cast<uint64_t>(limit) ? static_cast<int>(left) : limit;
}

void Transfer::Complete(int32_t code)
{
    if (m_Completed)
        return;
    m_Completed = true;
    m_ResultCode = code;
    m_Callback->OnComplete(code);
}

size_t Transfer::HeaderCallback(char* data, size_t size, size_t count, void* self)
{
    auto* transfer = static_cast<Transfer*>(self);
    const size_t length = size * count;
    transfer->Received(length);
    std::string line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    const bool go = line.empty() ? transfer->OnHeaderBlockEnd() : transfer->OnHeaderLine(line);
    return go ? length : 0;
}

bool Transfer::OnHeaderLine(const std::string& line)
{
    if (m_Accepted || m_Completed)
        return !m_Completed; // trailers of an accepted response
    if (line.compare(0, 5, "HTTP/") == 0) {
        m_SawHeaderBlock = true;
        const size_t space = line.find(' ');
        m_Status = space == std::string::npos ? 0 : atoi(line.c_str() + space + 1);
        m_ContentLength = -1;
        m_HasContentRange = false;
        m_ContentRangeLines = 0;
        m_HasLocation = false;
        m_ContentEncoding.clear();
        m_ETag.clear();
        m_LastModified.clear();
        return true;
    }
    if (const char* value = HeaderValue(line, "Content-Length")) {
        char* end = nullptr;
        errno = 0;
        const long long length = strtoll(value, &end, 10);
        m_ContentLength = (errno == 0 && end != value) ? length : -1;
    } else if (const char* range = HeaderValue(line, "Content-Range")) {
        // One that cannot be read counts as none, and so do two or more, whatever they say: the
        // answer does not say which bytes it holds.
        m_HasContentRange = ++m_ContentRangeLines == 1 && ParseContentRange(range, m_ContentRange);
    } else if (HeaderValue(line, "Location")) {
        m_HasLocation = true;
    } else if (const char* coding = HeaderValue(line, "Content-Encoding")) {
        m_ContentEncoding = coding;
        while (!m_ContentEncoding.empty() &&
               (m_ContentEncoding.back() == ' ' || m_ContentEncoding.back() == '\t'))
            m_ContentEncoding.pop_back();
    } else if (const char* etag = HeaderValue(line, "ETag")) {
        m_ETag = etag;
    } else if (const char* modified = HeaderValue(line, "Last-Modified")) {
        m_LastModified = modified;
    }
    return true;
}

bool Transfer::OnHeaderBlockEnd()
{
    if (m_Accepted || m_Completed)
        return !m_Completed;
    // Interim replies and redirects that libcurl follows are not the final status.
    if (m_Status >= 100 && m_Status <= 199)
        return true;
    if (IsRedirectStatus(m_Status) && m_HasLocation) {
        m_Redirected = true;
        return true;
    }
    m_Callback->SetHttpStatus(m_Status);
    const int32_t refusal = MapHttpStatus(m_Status);
    if (refusal != RESULT_SUCCESS) {
        // "bytes */total" of a 416 tells the caller the file's size.
        if (m_HasContentRange)
            m_Callback->OnContentRange(m_ContentRange);
        return Refuse(refusal, "the server answered " + std::to_string(m_Status));
    }
    if (m_Ranged && !IsIdentityCoding(m_ContentEncoding))
        return Refuse(RESULT_FAILURE, "the server sent the range in the \"" + m_ContentEncoding +
                                          "\" coding, not as the file's own bytes");
    m_Accepted = true;
    m_Callback->OnResponse();
    // OnContentLength takes 32 bits: a negative length or one beyond that range is not passed
    // on (it would reserve a buffer of the server's choosing).
    if (m_ContentLength >= 0 && m_ContentLength <= std::numeric_limits<int32_t>::max()) {
        m_Callback->OnContentLength(static_cast<int32_t>(m_ContentLength));
        if (m_Blocking)
            m_Body.Reserve(static_cast<uint64_t>(m_ContentLength));
    }
    if (m_HasContentRange)
        m_Callback->OnContentRange(m_ContentRange);
    m_Callback->OnValidators({m_ETag, m_LastModified, m_Url});
    return true;
}

bool Transfer::Refuse(int32_t code, const std::string& reason)
{
    if (!reason.empty())
        m_Callback->OnFailureText(reason.c_str());
    curl_off_t received = 0;
    curl_easy_getinfo(m_Easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
    if (m_ContentLength >= 0 && m_ContentLength - received <= k_DrainLimit) {
        m_RefusedCode = code;
        return true;
    }
    Complete(code);
    return false;
}

size_t Transfer::WriteCallback(char* data, size_t size, size_t count, void* self)
{
    auto* transfer = static_cast<Transfer*>(self);
    const size_t length = size * count;
    transfer->Received(length);
    return transfer->OnBody(data, length) ? length : CURL_WRITEFUNC_ERROR;
}

bool Transfer::OnBody(const char* data, size_t length)
{
    if (m_Completed)
        return false;
    if (m_RefusedCode >= 0)
        return true; // the rest of a refused answer, read to keep the connection
    if (!m_Accepted)
        return true; // the body of a reply that is not the final one
    if (m_Blocking) {
        m_Body.Append(data, length);
        return true;
    }
    const bool accepted = m_Callback->OnData(data, static_cast<uint32_t>(length));
    if (m_Callback->IsStopped()) {
        Complete(RESULT_STOPPED);
        return false;
    }
    return accepted || Refuse(RESULT_REFUSED, "");
}

int Transfer::ProgressCallback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<Transfer*>(self)->ShouldAbort() ? 1 : 0;
}

std::string Transfer::CurlFailureText(CURLcode code) const
{
    std::string text = m_ErrorText[0] ? m_ErrorText : curl_easy_strerror(code);
    // The system's word for a connection that failed ("Connection refused"), when libcurl's
    // text does not give it.
    long osError = 0;
    curl_easy_getinfo(m_Easy, CURLINFO_OS_ERRNO, &osError);
    if (osError != 0) {
        const char* reason = strerror(static_cast<int>(osError));
        if (text.find(reason) == std::string::npos)
            text += std::string(" (") + reason + ")";
    }
    if (code == CURLE_BAD_CONTENT_ENCODING && !m_ContentEncoding.empty())
        text = "the server sent the answer in the \"" + m_ContentEncoding +
               "\" coding, which cannot be decoded: " + text;
    return text;
}

void Transfer::Finish(CURLcode code)
{
    if (m_Completed)
        return; // our own aborts (a refused status or data block) have completed already
    if (m_RefusedCode >= 0) {
        Complete(m_RefusedCode); // the reason was given with the refusal
        return;
    }
    if (code == CURLE_OK) {
        if (!m_Accepted) {
            m_Callback->SetHttpStatus(-1);
            m_Callback->OnFailureText("the answer carries no HTTP status");
            Complete(RESULT_FAILURE);
        } else if (m_Blocking) {
            Complete(m_Body.Deliver(*m_Callback) ? RESULT_SUCCESS : RESULT_REFUSED);
        } else {
            Complete(RESULT_SUCCESS);
        }
        return;
    }
    if (code == CURLE_ABORTED_BY_CALLBACK && m_AbortCode >= 0) {
        if (!m_AbortText.empty())
            m_Callback->OnFailureText(m_AbortText.c_str());
        Complete(m_AbortCode);
        return;
    }
    // A peer that answered without an HTTP status line.
    long localPort = 0;
    curl_easy_getinfo(m_Easy, CURLINFO_LOCAL_PORT, &localPort);
    if ((code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_WEIRD_SERVER_REPLY) &&
        !m_SawHeaderBlock && localPort > 0) {
        m_Callback->SetHttpStatus(-1);
        m_Callback->OnFailureText("the server answered without an HTTP status line");
        Complete(RESULT_FAILURE);
        return;
    }
    m_Callback->OnFailureText(CurlFailureText(code).c_str());
    // A redirect refused: too many of them, or one to a scheme other than http and https.
    if (m_Redirected && (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_TOO_MANY_REDIRECTS)) {
        Complete(RESULT_FAILURE);
        return;
    }
    Complete(MapCurlError(code));
}

} // namespace Platform::UrlLoading
