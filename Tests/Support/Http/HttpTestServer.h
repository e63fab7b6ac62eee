// Test helper: an HTTP server on 127.0.0.1 (an ephemeral port) that serves what each path is
// given to serve, logs every request's method, path, headers and body, and injects faults per
// path: a status, a delay before the answer, a trickled body, a body cut after n bytes, a
// redirect, failures on the first k requests, and bodies sent whole in answer to a range.
//
// Handlers run on the server's own threads; every sleep is short and watches the stop flag, so
// that the destructor ends a stalled answer at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace TestSupport {

// What a path answers.
struct HttpRoute
{
    int status = 200;
    std::string body;     // the content, unless filePath is set
    std::string filePath; // content read from this file in pieces
    std::string location; // a redirect to this URL (status 302 unless status is a 3xx)
    int delayMs = 0;      // sleep before the answer
    int trickleMs = 0;    // with a body sent in pieces of trickleBytes, the pause between them
    size_t trickleBytes = 1;
    int64_t cutAfter = -1; // the content provider fails after this many bytes
    int failFirst = 0;     // the first k requests of the path answer 503
    // The body is sent whole (chunked, so the server applies no range): "more than the range"
    // with status 206, "range ignored" with status 200.
    enum class RangeMode
    {
        Apply,
        MoreThanRange,
        Ignored
    } range = RangeMode::Apply;
    bool chunked = false; // send the body chunked (no Content-Length)
    std::vector<std::pair<std::string, std::string>> headers; // extra response headers
};

struct HttpRequestLog
{
    std::string method;
    std::string path;
    std::string body;
    std::multimap<std::string, std::string> headers;
    // The value of the header (name compared ignoring case), "" when absent; count its entries
    // with HeaderCount.
    std::string Header(const std::string& name) const;
    size_t HeaderCount(const std::string& name) const;
};

class HttpTestServer
{
public:
    // Binds and listens before it returns; throws std::runtime_error when it cannot.
    HttpTestServer();
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    int Port() const { return m_Port; }
    // "http://127.0.0.1:<port>" followed by the path.
    std::string Url(const std::string& path = "/") const;

    void Serve(const std::string& path, HttpRoute route);
    // Requests served on one connection (1 unless raised).
    void SetKeepAliveMaxCount(size_t count);
    // Ends the server: stalled answers stop, the listening thread is joined.
    void Stop();

    std::vector<HttpRequestLog> Requests() const;
    // The log from entry first on (empty when there are no more).
    std::vector<HttpRequestLog> RequestsFrom(size_t first) const;
    // The last request for the path; throws std::runtime_error when there was none.
    HttpRequestLog LastRequest(const std::string& path) const;
    size_t RequestCount(const std::string& path) const;
    size_t TotalRequests() const;

private:
    void Handle(const httplib::Request& request, httplib::Response& response);
    // Sleeps in short steps; false when the server is stopping.
    bool Pause(int milliseconds) const;

    std::unique_ptr<httplib::Server> m_Server;
    std::thread m_Thread;
    int m_Port;
    std::atomic<bool> m_Stopping{false};
    mutable std::mutex m_Mutex;
    std::map<std::string, HttpRoute> m_Routes;
    std::map<std::string, int> m_Hits;
    std::vector<HttpRequestLog> m_Log;
    // Files served, mapped once: a large file is not faulted in again for every answer.
    struct MappedFile;
    std::shared_ptr<const MappedFile> MapFile(const std::string& path);
    std::map<std::string, std::shared_ptr<const MappedFile>> m_Mapped;
};

} // namespace TestSupport
