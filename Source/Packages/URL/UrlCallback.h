// The request description and event interface of the HTTP client, and its standard
// implementations: HttpCallback (a request into a download buffer) and HttpPostCallback (one with
// a body).
//
// The client asks the callback what to send (method, range, cookie, headers, body, time-out,
// blocking or not) and hands it the events of the request: the status, the first 2xx response,
// the content length, the byte range the answer holds (from "Content-Range"), the data blocks and
// the completion with one of the result codes of ResultCodes.h. A completed request has m_Done set,
// its code in m_Result and m_Completed signalled (an auto-reset event: one Wait consumes it).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Kestrave/Lock.h"
#include "Packages/URL/DownloadBuffer.h"

namespace Kestrave::URL {

struct ByteRange
{
    int64_t first;
    int64_t last;
};

// The bytes a partial answer says it holds: "Content-Range: bytes first-last/total". first is -1
// when the answer carries no such header (or one that cannot be read); total is -1 when the server
// gives none ("*").
struct ContentRange
{
    int64_t first = -1;
    int64_t last = -1;
    int64_t total = -1;
};

// What an answer says of the file it holds, to tell a changed file from the one read before:
// its validators ("ETag", else "Last-Modified"; empty when absent) and the URL asked for.
struct AnswerValidators
{
    std::string etag;
    std::string lastModified;
    std::string url;
};

struct Cookie
{
    const char* name;
    const char* value;
};

using HeaderMap = std::map<std::string, std::string>;

class IUrlCallback
{
public:
    virtual ~IUrlCallback() = default;
    virtual bool GetUserFlag() = 0;
    virtual const ByteRange* GetRange() = 0;
    virtual const Cookie* GetCookie() = 0;
    virtual const HeaderMap* GetHeaders() = 0;
    virtual const char* GetContentType() = 0;
    virtual const char* GetBody() = 0;
    virtual uint32_t GetTimeout() = 0;
    virtual const char* GetMethod() = 0;
    virtual void OnComplete(int32_t result) = 0;
    virtual void OnResponse() = 0;
    virtual void OnContentLength(int32_t length) = 0;
    virtual void SetHttpStatus(int32_t status) = 0;
    virtual bool OnData(const void* data, uint32_t length) = 0;
    virtual bool IsBlocking() = 0;
    virtual bool IsStopped() = 0;
    virtual bool GetOptionFlag() = 0;
    virtual void Wait() = 0;
    // The answer's "Content-Range", after OnContentLength and before its data; not called for an
    // answer without one.
    virtual void OnContentRange(const ContentRange& range) = 0;
    // The validators of an accepted answer, before its data.
    virtual void OnValidators(const AnswerValidators&) {}
    // Why the request failed, in words (the connection refused, the certificate, a coding
    // refused), before OnComplete with a code other than 0; not called for a success.
    virtual void OnFailureText(const char*) {}
};

class HttpCallback : public IUrlCallback
{
public:
    explicit HttpCallback(uint32_t timeoutMs);

    bool GetUserFlag() override { return m_UserFlag; }
    const ByteRange* GetRange() override { return &m_Range; }
    const Cookie* GetCookie() override { return &m_Cookie; }
    const HeaderMap* GetHeaders() override { return &m_Headers; }
    const char* GetContentType() override { return nullptr; }
    const char* GetBody() override { return nullptr; }
    uint32_t GetTimeout() override { return m_Timeout; }
    const char* GetMethod() override { return m_Method.c_str(); }
    void OnComplete(int32_t result) override;
    void OnResponse() override {}
    void OnContentLength(int32_t length) override;
    void SetHttpStatus(int32_t status) override { m_HttpStatus = status; }
    bool OnData(const void* data, uint32_t length) override;
    bool IsBlocking() override { return m_Blocking; }
    bool IsStopped() override { return m_Stopped; }
    bool GetOptionFlag() override { return m_OptionFlag; }
    void Wait() override { Kestrave::Lock::EventWait(&m_Completed); }
    void OnContentRange(const ContentRange& range) override { m_ContentRange = range; }
    void OnValidators(const AnswerValidators& validators) override { m_Validators = validators; }
    void OnFailureText(const char* text) override { m_FailureText = text ? text : ""; }

    // Ready for another request with the same buffer.
    void Reset();
    // Asks a running request to end; it completes with the code 9.
    void Stop() { m_Stopped = true; }

    bool m_Blocking;
    bool m_UserFlag;
    std::atomic<bool> m_Stopped;
    std::atomic<bool> m_Done;
    bool m_OptionFlag;
    std::atomic<int32_t> m_HttpStatus;
    std::atomic<int32_t> m_Result;
    ByteRange m_Range;
    ContentRange m_ContentRange;   // of the last answer; cleared by Reset
    int64_t m_ContentLength;       // of the last accepted answer, -1 for none; cleared by Reset
    AnswerValidators m_Validators; // of the last accepted answer; cleared by Reset
    // Why the last request failed ("" for no word); cleared by Reset. Written before the
    // completion, read after it.
    std::string m_FailureText;
    HeaderMap m_Headers;
    Cookie m_Cookie; // borrowed pointers
    uint32_t m_Timeout;
    std::string m_Method;
    std::shared_ptr<IDownloadBuffer> m_Buffer;
    Kestrave::Lock::Event m_Completed;
};

class HttpPostCallback : public HttpCallback
{
public:
    // A null content type stands for "text/html".
    HttpPostCallback(const char* body, const char* contentType, uint32_t timeoutMs);

    const char* GetContentType() override { return m_ContentType.c_str(); }
    const char* GetBody() override { return m_Body.c_str(); }

    std::string m_ContentType;
    std::string m_Body;
};

} // namespace Kestrave::URL
