// loopback_httpd FILE: serves FILE on 127.0.0.1 at "/file" (with a Content-Length) and at
// "/chunked" (chunked), prints its port on the first line of standard output, and exits after
// 10 minutes or 100,000 requests. The benchmarks of the HTTP client run it.
#include <chrono>
#include <cstdio>
#include <thread>

#include "Support/Http/HttpTestServer.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: loopback_httpd FILE\n");
        return 2;
    }
    TestSupport::HttpTestServer server;
    // Clients reuse their connection for many requests (the library's default is 5).
    server.SetKeepAliveMaxCount(100000);
    TestSupport::HttpRoute plain;
    plain.filePath = argv[1];
    server.Serve("/file", plain);
    TestSupport::HttpRoute chunked = plain;
    chunked.chunked = true;
    server.Serve("/chunked", chunked);
    printf("%d\n", server.Port());
    fflush(stdout);

    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (std::chrono::steady_clock::now() < end && server.TotalRequests() < 100000)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
}
