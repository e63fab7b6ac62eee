// HttpTestServer over cpp-httplib.
#include "Support/Http/HttpTestServer.h"

#include <fcntl.h>
#include <httplib.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace TestSupport {

std::string HttpRequestLog::Header(const std::string& name) const
{
    for (const auto& [key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0)
            return value;
    }
    return "";
}

size_t HttpRequestLog::HeaderCount(const std::string& name) const
{
    return static_cast<size_t>(
        std::count_if(headers.begin(), headers.end(), [&](const auto& header) {
            return strcasecmp(header.first.c_str(), name.c_str()) == 0;
        }));
}

HttpTestServer::HttpTestServer() : m_Server(std::make_unique<httplib::Server>())
{
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        Handle(request, response);
    };
    m_Server->Get(".*", handler);
    m_Server->Post(".*", handler);
    m_Server->Put(".*", handler);
    m_Server->Delete(".*", handler);
    // One request per connection unless raised: the server then never waits on an idle
    // keep-alive connection when it stops.
    m_Server->set_keep_alive_max_count(1);
    // Each answer leaves at once: without this, the end of a body written after its header block
    // waits for the client's delayed acknowledgement of the bytes before it (40 ms on Linux).
    // Set on the listening socket before the bind; the accepted sockets inherit it.
    m_Server->set_tcp_nodelay(true);
    m_Port = m_Server->bind_to_any_port("127.0.0.1");
    if (m_Port <= 0)
        throw std::runtime_error("HttpTestServer: cannot bind 127.0.0.1");
    m_Thread = std::thread([this] { m_Server->listen_after_bind(); });
    // A stop before the accept loop runs would be lost, and the join would wait for ever.
    while (!m_Server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpTestServer::~HttpTestServer()
{
    Stop();
}

void HttpTestServer::Stop()
{
    m_Stopping = true;
    m_Server->stop();
    if (m_Thread.joinable())
        m_Thread.join();
}

std::string HttpTestServer::Url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_Port) + path;
}

void HttpTestServer::Serve(const std::string& path, HttpRoute route)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Routes[path] = std::move(route);
}

void HttpTestServer::SetKeepAliveMaxCount(size_t count)
{
    m_Server->set_keep_alive_max_count(count);
}

std::vector<HttpRequestLog> HttpTestServer::Requests() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Log;
}

std::vector<HttpRequestLog> HttpTestServer::RequestsFrom(size_t first) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (first >= m_Log.size())
        return {};
    return std::vector<HttpRequestLog>(m_Log.begin() + static_cast<std::ptrdiff_t>(first),
                                       m_Log.end());
}

HttpRequestLog HttpTestServer::LastRequest(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (auto entry = m_Log.rbegin(); entry != m_Log.rend(); ++entry) {
        if (entry->path == path)
            return *entry;
    }
    throw std::runtime_error("HttpTestServer: no request for " + path);
}

size_t HttpTestServer::RequestCount(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto found = m_Hits.find(path);
    return found == m_Hits.end() ? 0 : static_cast<size_t>(found->second);
}

size_t HttpTestServer::TotalRequests() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Log.size();
}

bool HttpTestServer::Pause(int milliseconds) const
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
        if (m_Stopping)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !m_Stopping;
}

struct HttpTestServer::MappedFile
{
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec changed = {};
    const char* data = nullptr;
    ~MappedFile()
    {
        if (data)
            munmap(const_cast<char*>(data), static_cast<size_t>(size));
    }
};

std::shared_ptr<const HttpTestServer::MappedFile> HttpTestServer::MapFile(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info = {};
    if (fd < 0 || fstat(fd, &info) != 0) {
        if (fd >= 0)
            close(fd);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto found = m_Mapped.find(path);
        // A mapping answers for the file while it is the same file with the same size and time.
        if (found != m_Mapped.end()) {
            const MappedFile& known = *found->second;
            if (known.device == info.st_dev && known.inode == info.st_ino &&
                known.size == info.st_size && known.changed.tv_sec == info.st_mtim.tv_sec &&
                known.changed.tv_nsec == info.st_mtim.tv_nsec) {
                close(fd);
                return found->second;
            }
        }
    }
    // Mapped outside the lock: the other answers and the request log go on meanwhile.
    auto file = std::make_shared<MappedFile>();
    file->device = info.st_dev;
    file->inode = info.st_ino;
    file->size = info.st_size;
    file->changed = info.st_mtim;
    if (info.st_size > 0) {
        void* map = mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ,
                         MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (map == MAP_FAILED) {
            close(fd);
            return nullptr;
        }
        file->data = static_cast<const char*>(map);
    }
    close(fd);
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Mapped[path] = file;
    return file;
}

void HttpTestServer::Handle(const httplib::Request& request, httplib::Response& response)
{
    HttpRoute route;
    int hit = 0;
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        HttpRequestLog entry{request.method, request.path, request.body, {}};
        for (const auto& header : request.headers)
            entry.headers.insert(header);
        m_Log.push_back(std::move(entry));
        hit = ++m_Hits[request.path];
        auto found = m_Routes.find(request.path);
        if (found != m_Routes.end()) {
            route = found->second;
            known = true;
        }
    }
    if (!known) {
        response.status = 404;
        response.set_content("no such path", "text/plain");
        return;
    }
    if (route.delayMs > 0 && !Pause(route.delayMs))
        return;
    if (hit <= route.failFirst) {
        response.status = 503;
        response.set_content("failing", "text/plain");
        return;
    }
    for (const auto& [name, value] : route.headers)
        response.set_header(name, value);
    if (!route.location.empty()) {
        response.set_redirect(route.location,
                              route.status >= 300 && route.status <= 399 ? route.status : 302);
        return;
    }
    response.status = route.status;

    // The content: the route's text, or the file's mapping (held for the length of the answer).
    struct Content
    {
        const char* data = nullptr;
        size_t size = 0;
        std::shared_ptr<const void> keep;
    };
    auto body = std::make_shared<Content>();
    if (!route.filePath.empty()) {
        std::shared_ptr<const MappedFile> file = MapFile(route.filePath);
        if (!file) {
            response.status = 500;
            return;
        }
        body->data = file->data;
        body->size = file->size;
        body->keep = file;
    } else {
        auto text = std::make_shared<std::string>(route.body);
        body->data = text->data();
        body->size = text->size();
        body->keep = text;
    }
    const bool whole = route.range != HttpRoute::RangeMode::Apply;
    if (whole && route.range == HttpRoute::RangeMode::MoreThanRange) {
        // It names the range asked for (of a size it does not give), as a server that knows
        // which bytes it was asked for would, and then sends more.
        response.status = 206;
        long long first = 0;
        long long last = 0;
        if (sscanf(request.get_header_value("Range").c_str(), "bytes=%lld-%lld", &first, &last) ==
            2)
            response.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                     std::to_string(last) + "/*");
    }
    // A range applied by the server is a partial answer, as a real server gives it.
    if (!whole && route.status == 200 && request.has_header("Range"))
        response.status = 206;

    // The body in pieces, at most length bytes from the offset (the rest of a range: more would
    // be read as the start of the connection's next answer), honouring the trickle and the cut;
    // false ends the connection.
    auto provide = [this, body, route](size_t offset, size_t length, httplib::DataSink& sink) {
        if (route.cutAfter >= 0 && offset >= static_cast<size_t>(route.cutAfter))
            return false;
        if (offset >= body->size) {
            sink.done();
            return true;
        }
        size_t piece = route.trickleMs > 0 ? route.trickleBytes : size_t{256} * 1024;
        piece = std::min({piece, body->size - offset, length});
        if (route.cutAfter >= 0)
            piece = std::min(piece, static_cast<size_t>(route.cutAfter) - offset);
        if (route.trickleMs > 0 && offset > 0 && !Pause(route.trickleMs))
            return false;
        return sink.write(body->data + offset, piece);
    };
    const bool streamed = route.trickleMs > 0 || route.cutAfter >= 0 || !route.filePath.empty();
    if (whole || route.chunked) {
        response.set_chunked_content_provider("application/octet-stream",
                                              [provide](size_t offset, httplib::DataSink& sink) {
                                                  return provide(offset, SIZE_MAX, sink);
                                              });
    } else if (streamed) {
        response.set_content_provider(
            body->size, "application/octet-stream",
            [provide](size_t offset, size_t length, httplib::DataSink& sink) {
                return provide(offset, length, sink);
            });
    } else {
        response.set_content(body->data, body->size, "application/octet-stream");
    }
}

} // namespace TestSupport
