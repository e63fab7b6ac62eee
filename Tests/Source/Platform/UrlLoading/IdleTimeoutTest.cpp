// The idle time-out of blocking and asynchronous requests, against a Python server that stalls:
// silent after the request ("/silent"), after the header block and a few body bytes
// ("/headers"), or after body bytes trickled 100 ms apart for 0.8 s ("/trickle"). A request must
// end within 150 ms after no byte came for its time-out (libcurl's own loop looks about once a
// second), and no earlier: bytes that keep coming keep it alive.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

using Clock = std::chrono::steady_clock;

constexpr const char* k_StallingServer = R"(
def serve(connection, request):
    path = request.split(b' ')[1]
    if path != b'/silent':
        connection.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst')
    if path == b'/trickle':
        for i in range(8):
            time.sleep(0.1)
            connection.sendall(b'x')
    time.sleep(3600)
)";

int64_t Ms(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

class TimedCallback : public Kestrave::URL::HttpCallback
{
public:
    TimedCallback(uint32_t timeoutMs, bool blocking) : HttpCallback(timeoutMs)
    {
        m_Blocking = blocking;
        m_Buffer = std::make_shared<Kestrave::URL::StringBuffer>();
    }
    bool OnData(const void* data, uint32_t length) override
    {
        m_LastData = Clock::now().time_since_epoch().count();
        return HttpCallback::OnData(data, length);
    }
    void OnComplete(int32_t result) override
    {
        m_Ended = Clock::now().time_since_epoch().count();
        HttpCallback::OnComplete(result);
    }
    std::atomic<Clock::rep> m_LastData{0};
    std::atomic<Clock::rep> m_Ended{0};
};

struct Case
{
    std::string path;
    uint32_t timeoutMs;
    bool blocking;
    // Filled by the run.
    Clock::time_point start;
    std::shared_ptr<TimedCallback> callback;
};

TEST(UrlLoading, IdleTimeOutsEndRequestsWithin150Ms)
{
    auto server = TestSupport::PythonServer::RawSocketServer(k_StallingServer, {});
    std::vector<Case> cases;
    for (uint32_t timeout : {300u, 1000u, 2500u})
        for (bool blocking : {true, false})
            for (const char* path : {"/silent", "/headers"})
                cases.push_back({path, timeout, blocking, {}, nullptr});
    cases.push_back({"/trickle", 300, false, {}, nullptr});
    cases.push_back({"/trickle", 300, true, {}, nullptr});

    // All at once: the longest time-out bounds the test's time.
    std::vector<std::thread> threads;
    for (Case& c : cases) {
        c.callback = std::make_shared<TimedCallback>(c.timeoutMs, c.blocking);
        c.start = Clock::now();
        Platform::UrlLoading::RequestSpec spec;
        spec.url = server->Url(c.path);
        spec.method = "GET";
        spec.timeoutMs = c.timeoutMs;
        if (c.blocking)
            threads.emplace_back([spec, &c] { Platform::UrlLoading::Perform(spec, c.callback); });
        else
            ASSERT_TRUE(Platform::UrlLoading::Perform(spec, c.callback));
    }
    for (std::thread& thread : threads)
        thread.join();
    for (Case& c : cases)
        if (!c.blocking)
            c.callback->Wait();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.timeoutMs) +
                     (c.blocking ? " ms, blocking" : " ms, asynchronous"));
        EXPECT_EQ(c.callback->m_Result.load(), Kestrave::URL::RESULT_TIMED_OUT);
        const Clock::time_point ended{Clock::duration(c.callback->m_Ended.load())};
        const int64_t elapsed = Ms(c.start, ended);
        if (c.path != "/trickle") {
            EXPECT_GE(elapsed, c.timeoutMs);
            EXPECT_LE(elapsed, c.timeoutMs + 150);
        } else if (!c.blocking) {
            const Clock::time_point lastData{Clock::duration(c.callback->m_LastData.load())};
            EXPECT_GE(Ms(c.start, lastData), 700); // the bytes kept it alive
            EXPECT_GE(Ms(lastData, ended), c.timeoutMs);
            EXPECT_LE(Ms(lastData, ended), c.timeoutMs + 150);
        } else {
            // The body reaches a blocking request's callback only at its end: the time-out
            // counts from the last of the bytes, which came 0.8 s after the first.
            EXPECT_GE(elapsed, 800 + c.timeoutMs);
            EXPECT_LE(elapsed, 800 + c.timeoutMs + 300);
        }
    }
}

} // namespace
