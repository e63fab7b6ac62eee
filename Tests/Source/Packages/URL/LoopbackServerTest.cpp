// The loopback test server as clients nobody here wrote see it: range answers on one keep-alive
// connection come without stalls, so that the client and transport benchmarks measure the
// clients, not the server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "Support/ChildProcess.h"
#include "Support/Http/HttpTestServer.h"
#include "Support/TempFolder.h"

namespace {

using TestSupport::HttpRoute;
using TestSupport::HttpTestServer;

// 1 MiB of data with its 64 digests, as the transport asks it of a stored form.
constexpr size_t k_RangeSize = 64 * (16384 + 32);

// Python's http.client asks 64 ranges of that size in turn on one connection, three times over (a
// connection each), checks every answer's status and length, and prints the slowest answer of
// each run in milliseconds.
constexpr const char* k_RangeClient = R"(
import http.client, sys, time
port, size = int(sys.argv[1]), int(sys.argv[2])
for run in range(3):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    slowest = 0.0
    for n in range(64):
        first = (n % 4) * size
        start = time.perf_counter()
        wanted = {"Range": "bytes=%d-%d" % (first, first + size - 1)}
        connection.request("GET", "/data", headers=wanted)
        answer = connection.getresponse()
        body = answer.read()
        slowest = max(slowest, time.perf_counter() - start)
        if answer.status != 206 or len(body) != size:
            sys.exit("answer %d: status %d, %d bytes" % (n, answer.status, len(body)))
    connection.close()
    print("%.2f" % (slowest * 1000))
)";

TEST(LoopbackServer, KeepAliveRangeAnswersDoNotWaitForDelayedAcknowledgements)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "python3 is not installed";
    TestSupport::TempFolder folder;
    HttpTestServer server;
    server.SetKeepAliveMaxCount(1000);
    HttpRoute route;
    route.filePath = folder.File("data", std::string(4 * k_RangeSize, 'r'));
    server.Serve("/data", route);

    const TestSupport::ChildResult result = TestSupport::RunChild(
        "/usr/bin/python3",
        {"-c", k_RangeClient, std::to_string(server.Port()), std::to_string(k_RangeSize)});
    ASSERT_TRUE(result.Finished()) << result.error;
    ASSERT_EQ(result.ExitStatus(), 0) << result.err;
    std::istringstream lines(result.out);
    std::vector<double> slowest;
    for (double ms; lines >> ms;)
        slowest.push_back(ms);
    ASSERT_EQ(slowest.size(), 3u) << result.out;
    // An answer whose end waits for the client's delayed acknowledgement takes 40 ms or more; a
    // prompt one about a millisecond. One run of the three without such a wait leaves room for a
    // loaded machine's scheduling.
    EXPECT_LT(*std::min_element(slowest.begin(), slowest.end()), 30.0) << result.out;
    EXPECT_EQ(server.RequestCount("/data"), 3u * 64u);
}

} // namespace
