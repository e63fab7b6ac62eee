// The HTTP client against loopback servers: what the server sees, how statuses and transport
// faults end a request in both modes, the asynchronous events, fetches through a server list,
// URL splitting and the browser hand-off.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "Packages/URL/HttpClient.h"
#include "Support/ChildProcess.h"
#include "Support/Http/HttpTestServer.h"
#include "Support/Http/RawResponder.h"
#include "Support/ScopedEnv.h"
#include "Support/TempFolder.h"
#include "Support/WaitFor.h"
#include "System/Debug/ErrorStack.h"
#include "System/Thread/Thread.h"

namespace {

using namespace Kestrave::URL;
using TestSupport::HttpRoute;
using TestSupport::HttpTestServer;
using TestSupport::RawResponder;

// Each test sets up routes on a loopback server, or a raw responder for answers a proper server
// would not give, sends a request through PlatformRequest and checks the result, the status and
// the buffer. Fetch holds the common path: it builds a GET, lets the caller adjust it, starts it
// and collects its end state. A blocking request is over when PlatformRequest returns, while an
// asynchronous one has to be waited for before its fields are read. Callback subclasses log or
// refuse events, and the server-list tests watch failover between two servers.
constexpr uint32_t k_Timeout = 5000;

// The fill function runs at once and is not kept, so the lambdas passed in may capture locals by
// reference.
HttpRoute Route(const std::function<void(HttpRoute&)>& fill)
{
    HttpRoute route;
    fill(route);
    return route;
}

// The end state of a request, copied so that it outlives the callback and the buffer.
struct Outcome
{
    // What PlatformRequest returned. Its meaning depends on the mode: success for a blocking
    // request, a successful start for an asynchronous one.
    bool started;
    int32_t result;
    int32_t status;
    std::string held;
};

// The bytes a memory buffer holds.
std::string Held(IDownloadBuffer& buffer)
{
    // The pointer cast yields null for another kind of buffer and the next cast is tried. That one
    // works on a reference and throws std::bad_cast for a buffer that is neither kind.
    if (auto* raw = dynamic_cast<RawBuffer*>(&buffer))
        return std::string(reinterpret_cast<const char*>(raw->Data()), raw->GetSize());
    return dynamic_cast<StringBuffer&>(buffer).Text();
}

// Runs a GET (blocking or not) into the buffer (a fresh StringBuffer by default) and waits for
// its completion.
Outcome Fetch(const std::string& url, bool blocking,
              const std::function<void(HttpCallback&)>& configure = {},
              uint32_t timeoutMs = k_Timeout, std::shared_ptr<IDownloadBuffer> buffer = nullptr)
{
    if (!buffer)
        buffer = std::make_shared<StringBuffer>();
    auto request = Get(buffer, timeoutMs);
    request->m_Blocking = blocking;
    // Runs after the defaults are set and before the start, so it can override any field of the
    // request.
    if (configure)
        configure(*request);
    const bool started = PlatformRequest(url.c_str(), request);
    // A request that was turned down does not complete, so waiting is limited to those that
    // started.
    if (started && !blocking)
        request->Wait();
    return {started, request->m_Result, request->m_HttpStatus, Held(*buffer)};
}

// The framework makes a new fixture for each test, so the request logs and counts of its server
// start empty.
class HttpClient : public ::testing::Test
{
protected:
    HttpTestServer server;
};

TEST_F(HttpClient, TheServerSeesTheRequestHeaders)
{
    server.Serve("/h", Route([&](HttpRoute& r) { r.body = std::string(200, 'x'); }));
    const Outcome plain = Fetch(server.Url("/h"), true, [](HttpCallback& request) {
        // Both ends of a range are included: 0 to 99 asks for 100 of the 200 bytes.
        request.m_Range = {0, 99};
        request.m_Cookie = {"session", "abc"};
        request.m_Headers["X-Extra"] = "1";
        // Replaces the host name in the header alone. The connection still goes to the loopback
        // address in the URL.
        request.m_Headers["Host"] = "alias.invalid";
    });
    EXPECT_EQ(plain.result, RESULT_SUCCESS);
    EXPECT_EQ(plain.held, std::string(100, 'x'));
    TestSupport::HttpRequestLog seen = server.LastRequest("/h");
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.Header("Range"), "bytes=0-99");
    EXPECT_EQ(seen.Header("Cookie"), "session=abc");
    EXPECT_EQ(seen.Header("User-Agent"), "Kestrave Web Client");
    EXPECT_EQ(seen.Header("Host"), "alias.invalid");
    EXPECT_EQ(seen.Header("X-Extra"), "1");
    EXPECT_EQ(seen.HeaderCount("Expect"), 0u);
    // The file's own bytes are asked for.
    EXPECT_EQ(seen.Header("Accept-Encoding"), "identity");

    // A header of the caller's map replaces the one built from the cookie; the user agent
    // follows SetUserAgent, and a null text restores the default.
    SetUserAgent("Probe/1");
    Fetch(server.Url("/h"), false, [](HttpCallback& request) {
        request.m_Cookie = {"session", "abc"};
        // Header names compare without regard to case, so the lower-case key displaces the built
        // "Cookie" header and one header goes out, not two.
        request.m_Headers["cookie"] = "replaced=1";
    });
    seen = server.LastRequest("/h");
    EXPECT_EQ(seen.HeaderCount("Cookie"), 1u);
    EXPECT_EQ(seen.Header("Cookie"), "replaced=1");
    EXPECT_EQ(seen.Header("User-Agent"), "Probe/1");
    // The user agent belongs to the process and not to a request, so it has to be restored for the
    // tests that follow.
    SetUserAgent(nullptr);
    EXPECT_STREQ(GetUserAgent(), "Kestrave Web Client");
    Fetch(server.Url("/h"), true);
    EXPECT_EQ(server.LastRequest("/h").Header("User-Agent"), "Kestrave Web Client");
}

TEST_F(HttpClient, PostAndDeleteSendTheirMethodAndBody)
{
    server.Serve("/p", Route([&](HttpRoute& r) { r.body = "ok"; }));
    auto buffer = std::make_shared<StringBuffer>();
    // The null content type selects "text/html". The request is left blocking, which is why the
    // server's log and the buffer can be read right after the call.
    auto post = Post("name=value", nullptr, buffer, k_Timeout);
    ASSERT_TRUE(PlatformRequest(server.Url("/p").c_str(), post));
    TestSupport::HttpRequestLog seen = server.LastRequest("/p");
    EXPECT_EQ(seen.method, "POST");
    // A line end is added to the body on its way out: 10 characters are given and 12 arrive.
    EXPECT_EQ(seen.body, "name=value\r\n");
    EXPECT_EQ(seen.Header("Content-type"), "text/html");
    EXPECT_EQ(buffer->Text(), "ok");

    auto json = Post("{}", "application/json", std::make_shared<StringBuffer>(), k_Timeout);
    ASSERT_TRUE(PlatformRequest(server.Url("/p").c_str(), json));
    EXPECT_EQ(server.LastRequest("/p").Header("Content-type"), "application/json");

    auto remove = Delete(std::make_shared<StringBuffer>(), k_Timeout);
    ASSERT_TRUE(PlatformRequest(server.Url("/p").c_str(), remove));
    seen = server.LastRequest("/p");
    EXPECT_EQ(seen.method, "DELETE");
    EXPECT_EQ(seen.body, "");
}

TEST_F(HttpClient, StatusesEndTheRequestAlikeInBothModes)
{
    // HTTP status and expected result code. Both success statuses end with 0, the four from 304 to
    // 404 have a code each, and the two server errors share 1.
    const std::pair<int, int32_t> cases[] = {{200, 0}, {206, 0}, {304, 4}, {400, 10},
                                             {403, 6}, {404, 3}, {500, 1}, {503, 1}};
    for (const auto& [status, code] : cases) {
        const std::string path = "/s" + std::to_string(status);
        server.Serve(path, Route([&](HttpRoute& r) {
                         r.status = status;
                         r.body = "error text";
                     }));
        for (bool blocking : {true, false}) {
            SCOPED_TRACE(path + (blocking ? " blocking" : " async"));
            const Outcome outcome = Fetch(server.Url(path), blocking);
            // A blocking request answers whether it succeeded.
            EXPECT_EQ(outcome.started, !blocking || code == 0);
            EXPECT_EQ(outcome.result, code);
            EXPECT_EQ(outcome.status, status);
            // The server sends "error text" with every status set here, but the body of an answer
            // that counts as a failure must not reach the buffer.
            EXPECT_EQ(outcome.held, code == 0 ? "error text" : "");
        }
    }
}

// A callback whose target refuses every block.
class RefusingCallback : public HttpCallback
{
public:
    using HttpCallback::HttpCallback;
    // Returning false ends the transfer with RESULT_REFUSED. The base method, which would fill the
    // buffer, is not called, so the buffer stays empty.
    bool OnData(const void*, uint32_t) override { return false; }
};

TEST_F(HttpClient, TransportFaultsEndWithTheirCodes)
{
    // The answer is longer than the 100 bytes asked for, so the client itself has to cut at the
    // end of the range.
    server.Serve("/more", Route([&](HttpRoute& r) {
                     r.body = std::string(150, 'm');
                     r.range = HttpRoute::RangeMode::MoreThanRange;
                 }));
    // The body breaks off after 100 of its 1000 bytes. How many of them were stored by then is
    // left open in the table below.
    server.Serve("/cut", Route([&](HttpRoute& r) {
                     r.body = std::string(1000, 'c');
                     r.cutAfter = 100;
                 }));
    // The answer takes 2000 ms, well past the 300 ms timeout of its case.
    server.Serve("/idle", Route([&](HttpRoute& r) {
                     r.body = "late";
                     r.delayMs = 2000;
                 }));
    // A server must not be able to send the client to a local file, so this redirect has to fail.
    server.Serve("/file", Route([&](HttpRoute& r) { r.location = "file:///etc/passwd"; }));
    // The route leads back to itself, so the request ends only if the client limits the number of
    // redirects.
    server.Serve("/loop", Route([&](HttpRoute& r) { r.location = "/loop"; }));
    server.Serve("/plain", Route([&](HttpRoute& r) { r.body = "data"; }));
    // 10 bytes every 20 ms make about 8 seconds for the 4000 bytes, long enough to be stopped in
    // the middle.
    server.Serve("/slow", Route([&](HttpRoute& r) {
                     r.body = std::string(4000, 's');
                     r.trickleMs = 20;
                     r.trickleBytes = 10;
                 }));
    RawResponder silent(RawResponder::Mode::CloseWithoutAnswer);
    RawResponder noise(RawResponder::Mode::NotHttp);
    const std::string refused =
        "http://127.0.0.1:" + std::to_string(RawResponder::RefusedPort()) + "/";

    struct Case
    {
        const char* name;
        std::string url;
        // The expected result in each mode. The two differ in one case: an answer longer than its
        // range is a success (0) for a blocking request and ends an asynchronous one with 9.
        int32_t blocking;
        int32_t async;
        std::function<void(HttpCallback&)> configure;
        uint32_t timeoutMs;
        const char* held; // null: not checked
    };
    const Case cases[] = {
        {"more than the range", server.Url("/more"), 0, 9,
         [](HttpCallback& r) {
             r.m_Range = {0, 99};
         },
         k_Timeout, nullptr},
        {"cut body", server.Url("/cut"), 8, 8, {}, k_Timeout, nullptr},
        {"silent close", silent.Url(), 8, 8, {}, k_Timeout, ""},
        {"no HTTP status", noise.Url(), 1, 1, {}, k_Timeout, ""},
        {"refused port", refused, 8, 8, {}, k_Timeout, ""},
        {"idle server", server.Url("/idle"), 2, 2, {}, 300, ""},
        {"redirect to a file URL", server.Url("/file"), 1, 1, {}, k_Timeout, ""},
        {"endless redirects", server.Url("/loop"), 1, 1, {}, k_Timeout, ""},
    };
    for (const Case& c : cases) {
        for (bool blocking : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (blocking ? " blocking" : " async"));
            const Outcome outcome = Fetch(c.url, blocking, c.configure, c.timeoutMs);
            EXPECT_EQ(outcome.result, blocking ? c.blocking : c.async);
            // An empty text is a check of its own: nothing may have been stored. Null skips the
            // check.
            if (c.held) {
                EXPECT_EQ(outcome.held, c.held);
            }
        }
    }
    // The range cut: the buffer holds exactly the range in both modes.
    for (bool blocking : {true, false}) {
        for (bool raw : {false, true}) {
            SCOPED_TRACE(raw ? "RawBuffer" : "StringBuffer");
            std::shared_ptr<IDownloadBuffer> buffer;
            if (raw)
                buffer = std::make_shared<RawBuffer>();
            const Outcome outcome = Fetch(
                server.Url("/more"), blocking,
                [](HttpCallback& r) {
                    r.m_Range = {0, 99};
                },
                k_Timeout, buffer);
            // The asynchronous request keeps these 100 bytes as well, although it ends with code
            // 9.
            EXPECT_EQ(outcome.held, std::string(100, 'm'));
        }
    }
    // An answer without an HTTP status line leaves -1 as the status, in both modes.
    EXPECT_EQ(Fetch(noise.Url(), false).status, -1);
    EXPECT_EQ(Fetch(noise.Url(), true).status, -1);

    // A target that refuses the data, and a stop from another thread during a slow transfer.
    for (bool blocking : {true, false}) {
        SCOPED_TRACE(blocking ? "blocking" : "async");
        for (bool raw : {false, true}) {
            auto refusing = std::make_shared<RefusingCallback>(k_Timeout);
            refusing->m_Blocking = blocking;
            if (raw)
                refusing->m_Buffer = std::make_shared<RawBuffer>();
            else
                refusing->m_Buffer = std::make_shared<StringBuffer>();
            // A blocking request that failed answers false and is already over, so it is not
            // waited for. An asynchronous one is waited for whatever the call returned.
            if (PlatformRequest(server.Url("/plain").c_str(), refusing) || !blocking)
                refusing->Wait();
            EXPECT_EQ(refusing->m_Result, RESULT_REFUSED);
            EXPECT_EQ(refusing->m_Buffer->GetSize(), 0u);
        }

        auto stopped = Get(std::make_shared<StringBuffer>(), k_Timeout);
        stopped->m_Blocking = blocking;
        // In blocking mode this thread is held inside PlatformRequest, so the stop has to come
        // from another one. The lambda refers to the local request, hence the join before the
        // scope ends.
        std::thread stopper([&] {
            // Gives the transfer time to get under way, so that the stop hits a running request.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            stopped->Stop();
        });
        const auto start = std::chrono::steady_clock::now();
        if (PlatformRequest(server.Url("/slow").c_str(), stopped) || !blocking)
            stopped->Wait();
        stopper.join();
        EXPECT_EQ(stopped->m_Result, RESULT_STOPPED);
        // The full body would take about 8 seconds, so an end within 5 shows that the stop cut the
        // transfer short.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}

TEST_F(HttpClient, ARangeWithLastBeforeFirstMakesNoRequest)
{
    server.Serve("/r", Route([&](HttpRoute& r) { r.body = "x"; }));
    for (bool blocking : {true, false}) {
        auto request = Get(std::make_shared<StringBuffer>(), k_Timeout);
        request->m_Blocking = blocking;
        // The smallest reversed range. An equal pair such as {10, 10} would still ask for one
        // byte.
        request->m_Range = {10, 9};
        EXPECT_FALSE(PlatformRequest(server.Url("/r").c_str(), request));
        // The request is turned down before it starts, so it is not marked as done either, and a
        // caller must not wait for it.
        EXPECT_FALSE(request->m_Done);
    }
    // Counted after both modes, so one zero covers the two calls.
    EXPECT_EQ(server.RequestCount("/r"), 0u);
}

// Logs each event with the thread it arrived on.
class RecordingCallback : public HttpCallback
{
public:
    explicit RecordingCallback(bool blocking) : HttpCallback(k_Timeout)
    {
        m_Blocking = blocking;
        m_Buffer = std::make_shared<StringBuffer>();
    }
    // The event is logged and then handed to the base method, so that the request works as it
    // would without the recording.
    void SetHttpStatus(int32_t status) override
    {
        Log("status " + std::to_string(status));
        HttpCallback::SetHttpStatus(status);
    }
    void OnResponse() override { Log("response"); }
    void OnContentLength(int32_t length) override
    {
        Log("length " + std::to_string(length));
        HttpCallback::OnContentLength(length);
    }
    // How many blocks a body arrives in depends on the transport. A run of blocks is logged as one
    // "data" entry, so the expected list does not depend on it.
    bool OnData(const void* data, uint32_t length) override
    {
        if (events.empty() || events.back() != "data")
            Log("data");
        return HttpCallback::OnData(data, length);
    }
    // The entry is made before the base method gets the result, so that a test released from Wait
    // finds the list complete.
    void OnComplete(int32_t result) override
    {
        Log("complete " + std::to_string(result));
        HttpCallback::OnComplete(result);
    }

    // Filled by the thread that delivers the events and read by the test after Wait has returned,
    // which is why there is no lock.
    std::vector<std::string> events;
    std::set<std::string> threads;

private:
    void Log(const std::string& event)
    {
        events.push_back(event);
        // A null argument asks for the name of the calling thread.
        threads.insert(Kestrave::Thread::GetName(nullptr));
    }
};

TEST_F(HttpClient, AsyncEventsArriveInOrderOnTheDownloadThread)
{
    server.Serve("/e", Route([&](HttpRoute& r) { r.body = std::string(100000, 'e'); }));
    server.Serve("/hop", Route([&](HttpRoute& r) { r.location = "/e"; }));
    // The second path redirects to the first, so both must produce the same list of events.
    for (const char* path : {"/e", "/hop"}) {
        SCOPED_TRACE(path);
        auto request = std::make_shared<RecordingCallback>(false);
        ASSERT_TRUE(PlatformRequest(server.Url(path).c_str(), request));
        request->Wait();
        // The redirect's own status is not reported: only the final one, once.
        EXPECT_EQ(request->events,
                  (std::vector<std::string>{"status 200", "response", "length 100000", "data",
                                            "complete 0"}));
        // A set with one name proves that no event came on the calling thread or on a second
        // worker.
        EXPECT_EQ(request->threads,
                  (std::set<std::string>{"KestraveCore URLDownload Async Thread"}));
        EXPECT_EQ(request->m_Buffer->GetSize(), 100000u);
    }
}

TEST_F(HttpClient, ContentLengthsOutsideInt32AreNotPassedOn)
{
    // The first value is above 2147483647, the largest an int32_t holds, and the second is
    // negative. Neither may reach OnContentLength.
    for (const char* length : {"99999999999", "-5"}) {
        SCOPED_TRACE(length);
        // The responder sends this text as it stands, so the stated length can contradict the
        // three bytes of body.
        RawResponder canned(RawResponder::Mode::Canned,
                            std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + length +
                                "\r\nConnection: close\r\n\r\nabc");
        auto request = std::make_shared<RecordingCallback>(false);
        ASSERT_TRUE(PlatformRequest(canned.Url().c_str(), request));
        request->Wait();
        // The transfer then ends as it may (libcurl refuses a negative length itself).
        ASSERT_FALSE(request->events.empty());
        // A match at position 0 means that the entry starts with "length", whatever number
        // follows.
        for (const std::string& event : request->events)
            EXPECT_EQ(event.rfind("length", 0), std::string::npos) << event;
    }
}

TEST_F(HttpClient, FileBufferWritesTheBody)
{
    TestSupport::TempFolder folder;
    server.Serve("/f", Route([&](HttpRoute& r) { r.body = "file body"; }));
    // The folders a and b are not there yet, so opening the buffer has to create them.
    auto buffer = std::make_shared<FileBuffer>(folder.Path("a/b/out.bin").c_str());
    ASSERT_TRUE(buffer->Open());
    auto request = Get(buffer, k_Timeout);
    ASSERT_TRUE(PlatformRequest(server.Url("/f").c_str(), request));
    // The buffer object is still alive here, so the bytes must be in the file when the blocking
    // request returns and not just once the buffer is destroyed.
    std::ifstream file(folder.Path("a/b/out.bin"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "file body");
}

TEST_F(HttpClient, RawBufferAppendsFromItselfAndClears)
{
    RawBuffer buffer;
    buffer.Append("abcd", 4);
    // Reserving may move the block, so the pointer for the next append is taken from Data()
    // afterwards.
    buffer.Reserve(1000);
    buffer.Append(buffer.Data() + 1, 2); // a block inside the store itself
    ASSERT_EQ(buffer.GetSize(), 6u);
    // The two bytes from index 1, "bc", are added behind "abcd".
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.Data()), 6), "abcdbc");
    buffer.Clear();
    EXPECT_EQ(buffer.GetSize(), 0u);
    // Clearing gives up the block itself and does not just set the size to 0.
    EXPECT_EQ(buffer.Data(), nullptr);
}

// A blocking request's body reaches every kind of buffer whole, with and without a
// Content-Length; the body without one grows its block past several doublings, and both are large
// enough for huge pages, for their pages to be faulted in ahead of the transfer and for the copy
// past the cache.
TEST_F(HttpClient, BlockingBodiesArriveWholeInEveryBuffer)
{
    // The five bytes above 17 MiB (17825797 in all) keep the length from being a multiple of a
    // page, so an uneven tail has to be copied as well.
    std::string large(17 * 1024 * 1024 + 5, '\0');
    // The term i * 7 alone repeats every 256 bytes and would hide a block stored a page too early
    // or too late. With i / 4093 added, byte 0 is 0 but byte 4096 is 0 + 1 = 1, so such a shift
    // shows.
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>((i * 7 + i / 4093) & 0xff);
    for (bool chunked : {false, true}) {
        server.Serve(chunked ? "/large-chunked" : "/large", Route([&](HttpRoute& r) {
                         r.body = large;
                         r.chunked = chunked;
                     }));
        server.Serve(chunked ? "/empty-chunked" : "/empty",
                     Route([&](HttpRoute& r) { r.chunked = chunked; }));
    }
    // Who owns the memory the body goes into, and whether something is in it already.
    enum class Target
    {
        OwnStore,
        CallerStore,
        // A store of the buffer's own as well, but with four bytes in it before the request
        // starts.
        HoldingBytes,
        String
    };
    for (const char* path : {"/large", "/large-chunked", "/empty", "/empty-chunked"}) {
        // Comparing six characters matches both "/large" and "/large-chunked". The other two paths
        // carry no body.
        const std::string body = strncmp(path, "/large", 6) == 0 ? large : "";
        for (Target target :
             {Target::OwnStore, Target::CallerStore, Target::HoldingBytes, Target::String}) {
            SCOPED_TRACE(std::string(path) + " target " + std::to_string(int(target)));
            // The caller's store starts with a block of its own, which the request replaces.
            ByteStore store{16, static_cast<uint8_t*>(malloc(16))};
            std::shared_ptr<IDownloadBuffer> buffer;
            if (target == Target::String)
                buffer = std::make_shared<StringBuffer>();
            else if (target == Target::CallerStore)
                buffer = std::make_shared<RawBuffer>(&store);
            else
                buffer = std::make_shared<RawBuffer>();
            if (target == Target::HoldingBytes)
                buffer->Append("held", 4);
            auto request = Get(buffer, k_Timeout);
            EXPECT_TRUE(PlatformRequest(server.Url(path).c_str(), request));
            EXPECT_EQ(request->m_Result, RESULT_SUCCESS);
            // The body goes behind what the buffer holds and does not replace it: 4 + 17825797 =
            // 17825801 bytes for the large one.
            const std::string expected = (target == Target::HoldingBytes ? "held" : "") + body;
            EXPECT_EQ(buffer->GetSize(), expected.size());
            // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both texts of 17 MiB when
            // they differ.
            EXPECT_TRUE(Held(*buffer) == expected);
            // An empty body leaves the store at its 16 bytes. A large one sets the size to the
            // exact length of the body, not to a rounded-up capacity.
            if (target == Target::CallerStore) {
                // The store stays the caller's: a block from malloc at least as large as its size.
                EXPECT_EQ(store.size, std::max<uint64_t>(16, body.size()));
                // malloc may hand out more than was asked for, so the usable size is compared with
                // "at least". The call is valid for blocks from malloc alone.
                EXPECT_GE(malloc_usable_size(store.data), store.size);
            }
            // The request shares the buffer and the buffer may refer to the store, so both go
            // before the block is freed. The pointer is read from the store at that moment, since
            // the request may have replaced the first block.
            buffer.reset();
            request.reset();
            free(store.data);
        }
    }

    // The same callback and buffer again after Reset.
    auto buffer = std::make_shared<RawBuffer>();
    auto request = Get(buffer, k_Timeout);
    for (int round = 0; round < 2; ++round) {
        // Reset has to empty the buffer too: without that the second round would hold the body
        // twice, as bytes already held are kept.
        request->Reset();
        EXPECT_TRUE(PlatformRequest(server.Url("/large-chunked").c_str(), request));
        EXPECT_TRUE(Held(*buffer) == large);
    }

    // Bytes beyond the Content-Length are not part of the body.
    RawResponder longer(RawResponder::Mode::Canned,
                        "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\n"
                        "abcdefgh");
    const Outcome outcome = Fetch(longer.Url(), true, {}, k_Timeout, std::make_shared<RawBuffer>());
    // Eight bytes follow a stated length of three. The excess is dropped and does not count as an
    // error.
    EXPECT_EQ(outcome.result, RESULT_SUCCESS);
    EXPECT_EQ(outcome.held, "abc");
}

// Two servers with the same path: the slow one answers after 1.5 s.
struct FailoverServers
{
    FailoverServers()
    {
        slow.Serve("/res", Route([&](HttpRoute& r) {
                       r.body = "from slow";
                       r.delayMs = 1500;
                   }));
        fast.Serve("/res", Route([&](HttpRoute& r) { r.body = "from fast"; }));
        // The RefPtr holds the reference and releases it, so nothing here deletes the list.
        list = new ServerList();
        list->AddServer(slow.Url("/").c_str());
        list->AddServer(fast.Url("/").c_str());
        // The first entry in list order draws the highest weight.
        auto next = std::make_shared<int>(0);
        // The calls yield 99, 1, 99, 1 and so on, one pair for each pass over the two entries,
        // which puts the slow server first. The counter is held by a shared pointer because the
        // function outlives this constructor and its copies must go on counting together.
        list->SetWeightSource([next] { return (*next)++ % 2 == 0 ? 99 : 1; });
    }
    // Returns a copy made under the list's lock, since the download thread may be updating the
    // statistics. The server has to be in the list: the result of the search is dereferenced
    // unchecked.
    ServerList::ServerEntry Entry(const HttpTestServer& server)
    {
        Kestrave::Lock::AutoLock lock(list->m_Mutex);
        return *list->FindServer(server.Url("/").c_str());
    }

    // The tests unpack these three members by position, so changing their order would swap the
    // slow and the fast server there without a compiler error.
    HttpTestServer slow;
    HttpTestServer fast;
    Kestrave::Jobs::RefPtr<ServerList> list;
};

TEST_F(HttpClient, ASilentServerIsAbandonedAndTheNextServes)
{
    FailoverServers servers;
    auto& [slow, fast, list] = servers;
    {
        Kestrave::Lock::AutoLock lock(list->m_Mutex);
        list->FindServer(fast.Url("/").c_str())->m_Host = "mirror.invalid";
    }
    auto buffer = std::make_shared<StringBuffer>();
    auto request = Get(buffer, k_Timeout); // blocking: the fetch waits for the answer
    // The last argument limits the wait for one server to 500 ms. The slow one needs 1500 ms, so
    // it is given up and the fast one is asked within the same call.
    ASSERT_TRUE(DownloadFromServerList(list.Get(), "res", request, 500));
    EXPECT_EQ(request->m_Result, RESULT_SUCCESS);
    EXPECT_EQ(buffer->Text(), "from fast");
    // The entry's host name goes out as "Host".
    EXPECT_EQ(fast.LastRequest("/res").Header("Host"), "mirror.invalid");
    EXPECT_NE(slow.LastRequest("/res").Header("Host"), "mirror.invalid");
    EXPECT_EQ(list->m_Timeout, 500.0);
    // Both servers count as tried, the abandoned one included.
    EXPECT_EQ(list->m_TriedServers.size(), 2u);

    // The slow server is charged with an attempt and a timeout, while the fast one gets an attempt
    // and a latency.
    EXPECT_EQ(servers.Entry(slow).m_Attempts, 1.0);
    EXPECT_EQ(servers.Entry(slow).m_Timeouts, 1.0);
    EXPECT_EQ(servers.Entry(fast).m_Attempts, 1.0);
    EXPECT_EQ(servers.Entry(fast).m_Latency.Count(), 1);
    // The completion reaches the caller first and the statistics just after.
    EXPECT_TRUE(TestSupport::WaitFor([&] { return servers.Entry(fast).m_Throughput.Count() == 1; },
                                     std::chrono::seconds(5)));

    // The late answer reaches the statistics only: its latency is recorded, and its data,
    // refused by the detached attempt, ends it without touching the caller.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return servers.Entry(slow).m_Latency.Count() == 1; },
                                     std::chrono::seconds(10)));
    // The latency seen above belongs to the first and only request, not to a repeated one.
    EXPECT_EQ(slow.RequestCount("/res"), 1u);
    // Data refused because the attempt was abandoned is not held against the server as an error.
    EXPECT_EQ(servers.Entry(slow).m_Errors, 0.0);
    // Checked again after the late answer has come in: its body was neither added to the buffer
    // nor put in place of the first.
    EXPECT_EQ(buffer->Text(), "from fast");
    EXPECT_EQ(request->m_Result, RESULT_SUCCESS);
}

TEST_F(HttpClient, AnHttpOrHttpsUrlBypassesTheList)
{
    FailoverServers servers;
    auto& [slow, fast, list] = servers;
    // The scheme in capitals has to be recognised as well, or the text would be taken for a path
    // on the listed servers.
    const std::string direct = "HTTP://127.0.0.1:" + std::to_string(fast.Port()) + "/res";
    auto buffer = std::make_shared<StringBuffer>();
    ASSERT_TRUE(DownloadFromServerList(list.Get(), direct.c_str(), Get(buffer, k_Timeout), 500));
    EXPECT_EQ(buffer->Text(), "from fast");
    // Both counters are 0, so neither server was chosen through the list, although the fast one
    // did answer.
    EXPECT_EQ(servers.Entry(slow).m_Attempts + servers.Entry(fast).m_Attempts, 0.0);

    auto secure = Get(std::make_shared<StringBuffer>(), k_Timeout);
    // Port 1 is expected to have no listener. The outcome is read from the request below, so the
    // return value is not needed.
    DownloadFromServerList(list.Get(), "https://127.0.0.1:1/res", secure, 500);
    EXPECT_EQ(servers.Entry(slow).m_Attempts + servers.Entry(fast).m_Attempts, 0.0);
    EXPECT_EQ(secure->m_Result, RESULT_NO_CONNECTION);
}

TEST_F(HttpClient, SplitUrl)
{
    struct Case
    {
        const char* url;
        bool valid;
        int32_t scheme;
        const char* host;
        int32_t port;
        const char* path;
    };
    // A missing port becomes 80 for http, and a file URL has an empty host and port 0. A given
    // port may have up to five digits and is not held to 65535: 99999 passes, while 0 and the six
    // digits of 123456 are refused.
    const Case cases[] = {
        {"http://h.invalid/a/b", true, SCHEME_HTTP, "h.invalid", 80, "/a/b"},
        {"HTTPS://h.invalid:8443/", true, SCHEME_HTTPS, "h.invalid", 8443, "/"},
        {"file:///tmp/x", true, SCHEME_FILE, "", 0, "/tmp/x"},
        {"http://h.invalid:99999/p", true, SCHEME_HTTP, "h.invalid", 99999, "/p"},
        {"http://h.invalid", false, 0, "", 0, ""},          // no path
        {"http://h.invalid:/p", false, 0, "", 0, ""},       // empty port
        {"http://h.invalid:123456/p", false, 0, "", 0, ""}, // six digits
        {"http://h.invalid:0/p", false, 0, "", 0, ""},      // port 0
        {"http:///p", false, 0, "", 0, ""},                 // empty host
        {"ftp://h.invalid/p", false, 0, "", 0, ""},
        {"h.invalid/p", false, 0, "", 0, ""},
        {"", false, 0, "", 0, ""},
        {nullptr, false, 0, "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url ? c.url : "<null>");
        UrlParts parts;
        ASSERT_EQ(SplitUrl(parts, c.url), c.valid);
        if (!c.valid) {
            // A refused URL leaves an entry on top of the error stack. Its text contains the URL,
            // so an entry left by the case before would not match.
            const Kestrave::Debug::ErrorEntry* top = Kestrave::Debug::GetErrorStack();
            ASSERT_NE(top, nullptr);
            EXPECT_EQ(top->code, 1);
            EXPECT_EQ(top->category, 21);
            // A null URL appears in the message as "<NULL>", while an empty one leaves nothing
            // behind the colon.
            EXPECT_EQ(std::string(top->text),
                      std::string("Invalid url: ") + (c.url ? c.url : "<NULL>"));
            continue;
        }
        EXPECT_EQ(parts.scheme, c.scheme);
        EXPECT_STREQ(parts.host.Data(), c.host);
        EXPECT_EQ(parts.port, c.port);
        EXPECT_STREQ(parts.path.Data(), c.path);
    }
}

TEST_F(HttpClient, OpenUrlInBrowserPassesTheUrlAsOneArgument)
{
    TestSupport::TempFolder folder;
    const std::string log = folder.Path("args");
    // This script takes the place of the system's opener: it writes the number of its arguments
    // and the first of them to the log, then exits with OPEN_EXIT, or 0 if that is not set.
    folder.File("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" + log +
                                    "'\nexit \"${OPEN_EXIT:-0}\"\n");
    // Without the execute permission the search through PATH would pass the script over.
    chmod(folder.Path("bin/xdg-open").c_str(), 0755);
    // The test's folder comes first, so its script is found before an installed xdg-open.
    const std::string path = folder.Path("bin") + ":" + (getenv("PATH") ? getenv("PATH") : "");
    TestSupport::ScopedEnv pathEnv("PATH", path.c_str());

    // A space, a semicolon, a command substitution and both kinds of quotes: a shell would split
    // or expand these, so the text arrives unchanged only if the URL is handed over as a single
    // argument.
    const char* url = "http://h.invalid/a b;$(touch x)'\"";
    EXPECT_TRUE(OpenUrlInBrowser(url));
    std::ifstream file(log);
    std::string count;
    std::string argument;
    std::getline(file, count);
    std::getline(file, argument);
    EXPECT_EQ(count, "1");
    EXPECT_EQ(argument, url);

    // The script inherits this variable and exits with 3. The call can answer false only by
    // waiting for the opener and looking at its exit code.
    TestSupport::ScopedEnv failing("OPEN_EXIT", "3");
    EXPECT_FALSE(OpenUrlInBrowser("http://h.invalid/"));
}

TEST_F(HttpClient, InstallUrlCacheOnlyRecordsTheCall)
{
    InstallUrlCache();
    // A second call is allowed and leaves the mark set.
    InstallUrlCache();
    EXPECT_TRUE(IsUrlCacheInstalled());
}

TEST_F(HttpClient, ExitEndsRunningRequestsAndJoinsTheDownloadThread)
{
    // The behaviour under test happens while a process exits, so it needs a process of its own.
    const TestSupport::ChildResult child = TestSupport::RunChild(URL_EXIT_CHILD, {});
    // Checked before the exit code, so that a child that did not come to an end is told apart from
    // one that ended with an error.
    ASSERT_TRUE(child.Finished()) << child.err;
    EXPECT_TRUE(child.ExitedWith(0)) << child.err;
    // The completion is printed after the start and carries code 9: the request still gets its
    // final event when the process leaves.
    EXPECT_EQ(child.out, "started\ncomplete 9\n");
}

} // namespace
