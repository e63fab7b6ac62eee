// Answers a server nobody here wrote gives on purpose (a raw-socket Python server): the
// "Content-Range" of a partial answer as the request's callback receives it, and the rate floor of
// a request, which ends a server that drips its headers or its body although bytes keep coming
// within the idle time-out, and leaves a slow but steady one alone.
//   /range/<n>    206 with the n-th header value of the script's table
//   /dripheaders  a status line, then one header line every 250 ms
//   /dripbody     a header block for 1000 bytes, then one byte every 250 ms
//   /steady       7000 bytes in pieces of 700 every 250 ms (2800 bytes a second for 2.5 s)
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Packages/URL/DownloadBuffer.h"
#include "Packages/URL/ResultCodes.h"
#include "Packages/URL/UrlCallback.h"
#include "Platform/UrlLoading/UrlLoading.h"
#include "Support/Http/PythonServer.h"

namespace {

using Kestrave::URL::ContentRange;

constexpr const char* k_HostileServer = R"(
ranges = ['bytes 5-9/100', 'bytes 5-9/*', 'BYTES  0-0/1', 'bytes 9-5/100', 'items 5-9/100',
          'bytes 5-9/9', 'bytes 5-9', 'bytes -5-9/100', 'bytes 5-9/100 x',
          'bytes 1234567890123-1234567890124/1234567890125', 'bytes 1-2/1234567890123456789']
def serve(connection, request):
    path = request.split(b' ')[1].decode()
    if path.startswith('/range/'):
        value = ranges[int(path[7:])]
        connection.sendall(('HTTP/1.1 206 Partial Content\r\nContent-Range: %s\r\n'
                            'Content-Length: 5\r\nConnection: close\r\n\r\nabcde' % value).encode())
    elif path == '/dripheaders':
        connection.sendall(b'HTTP/1.1 200 OK\r\n')
        for n in range(100000):
            time.sleep(0.25)
            connection.sendall(b'X-Drip: %d\r\n' % n)
    elif path == '/dripbody':
        connection.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n')
        for n in range(1000):
            time.sleep(0.25)
            connection.sendall(b'd')
    elif path == '/steady':
        connection.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 7000\r\n\r\n')
        for n in range(10):
            time.sleep(0.25)
            connection.sendall(b's' * 700)
    connection.close()
)";

class RecordingCallback : public Kestrave::URL::HttpCallback
{
public:
    RecordingCallback(uint32_t timeoutMs, bool blocking) : HttpCallback(timeoutMs)
    {
        m_Blocking = blocking;
        m_Buffer = std::make_shared<Kestrave::URL::StringBuffer>();
    }
    std::string Held() { return static_cast<Kestrave::URL::StringBuffer*>(m_Buffer.get())->Text(); }
};

// Runs the request; blocking ones on a thread of their own.
struct Request
{
    std::shared_ptr<RecordingCallback> callback;
    std::thread thread;
};

Request Start(const TestSupport::PythonServer& server, const std::string& path, uint32_t timeoutMs,
              bool blocking)
{
    Request run{std::make_shared<RecordingCallback>(timeoutMs, blocking), {}};
    Platform::UrlLoading::RequestSpec spec;
    spec.url = server.Url(path);
    spec.method = "GET";
    spec.timeoutMs = timeoutMs;
    auto callback = run.callback;
    if (blocking)
        run.thread =
            std::thread([spec, callback] { Platform::UrlLoading::Perform(spec, callback); });
    else
        EXPECT_TRUE(Platform::UrlLoading::Perform(spec, callback));
    return run;
}

TEST(UrlLoading, TheContentRangeOfAnAnswerReachesTheCallback)
{
    auto server = TestSupport::PythonServer::RawSocketServer(k_HostileServer, {});
    // Forms that cannot be read (last before first, another unit, a last byte past the total,
    // no total, a sign, trailing text, a total of 19 digits) reach the callback as none.
    const ContentRange none{};
    const ContentRange expected[] = {
        {5, 9, 100}, {5, 9, -1}, {0, 0, 1}, none, none,
        none,        none,       none,      none, {1234567890123, 1234567890124, 1234567890125},
        none,
    };
    for (bool blocking : {true, false}) {
        for (size_t n = 0; n < std::size(expected); ++n) {
            SCOPED_TRACE(std::to_string(n) + (blocking ? " blocking" : " async"));
            Request run = Start(*server, "/range/" + std::to_string(n), 5000, blocking);
            if (blocking)
                run.thread.join();
            else
                run.callback->Wait();
            EXPECT_EQ(run.callback->m_Result.load(), Kestrave::URL::RESULT_SUCCESS);
            EXPECT_EQ(run.callback->Held(), "abcde");
            const ContentRange& got = run.callback->m_ContentRange;
            EXPECT_EQ(got.first, expected[n].first);
            EXPECT_EQ(got.last, expected[n].last);
            EXPECT_EQ(got.total, expected[n].total);
        }
    }
}

TEST(UrlLoading, DrippingServersAreEndedAndASteadySlowOneIsNot)
{
    auto server = TestSupport::PythonServer::RawSocketServer(k_HostileServer, {});
    struct Case
    {
        const char* path;
        bool blocking;
        Request run;
    };
    std::vector<Case> cases;
    for (bool blocking : {true, false})
        for (const char* path : {"/dripheaders", "/dripbody", "/steady"})
            cases.push_back({path, blocking, {}});
    // All at once; the idle time-out of 1 s gives a rate window of 2 s, which no drip survives
    // and the steady answer outlasts.
    for (Case& c : cases)
        c.run = Start(*server, c.path, 1000, c.blocking);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    bool ended = true;
    for (Case& c : cases)
        if (!c.blocking)
            ended = Kestrave::Lock::EventWaitTimeout(
                        uint32_t(std::max<int64_t>(
                            1, std::chrono::duration_cast<std::chrono::milliseconds>(
                                   limit - std::chrono::steady_clock::now())
                                   .count())),
                        &c.run.callback->m_Completed) != nullptr &&
                    ended;
    if (!ended) {
        ADD_FAILURE() << "a request did not end within 15 s";
        server.reset(); // the connections close, and the requests end
    }
    for (Case& c : cases)
        if (c.blocking)
            c.run.thread.join();
    for (Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.blocking ? " blocking" : " async"));
        const int32_t result = c.run.callback->m_Result;
        if (std::string(c.path) == "/steady") {
            EXPECT_EQ(result, Kestrave::URL::RESULT_SUCCESS);
            EXPECT_EQ(c.run.callback->Held(), std::string(7000, 's'));
        } else {
            EXPECT_EQ(result, Kestrave::URL::RESULT_TIMED_OUT);
        }
    }
}

} // namespace
