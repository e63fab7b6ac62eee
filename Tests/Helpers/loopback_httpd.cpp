// loopback_httpd [--delay MS] [--log FILE] PATH: serves on 127.0.0.1 and prints its port on the
// first line of standard output; exits after 10 minutes or 100,000 requests. The benchmarks of the
// HTTP client, the transport and the streaming layer run it.
// - PATH a file: served at "/file" (with a Content-Length) and at "/chunked" (chunked).
// - PATH a folder: each regular file in it served at "/<its name>" (with a Content-Length and
//   byte ranges), such as the numbered pieces of a stored form.
// - --delay MS: every answer waits MS milliseconds first, as a distant server's would.
// - --log FILE: one line per request, "METHOD PATH RANGE" (RANGE "-" without a Range header),
//   appended to FILE within 20 ms of the request.
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Support/Http/HttpTestServer.h"

namespace {

// Serves every regular file of the folder under its name; false when the folder does not open.
bool ServeFolder(TestSupport::HttpTestServer& server, const std::string& folder, int delayMs)
{
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return false;
    while (const dirent* entry = readdir(dir)) {
        const std::string path = folder + "/" + entry->d_name;
        struct stat info = {};
        if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        TestSupport::HttpRoute route;
        route.filePath = path;
        route.delayMs = delayMs;
        server.Serve(std::string("/") + entry->d_name, route);
    }
    closedir(dir);
    return true;
}

// Appends the requests from entry first on to the log; answers the new count written.
size_t AppendLog(const TestSupport::HttpTestServer& server, FILE* log, size_t first)
{
    const std::vector<TestSupport::HttpRequestLog> entries = server.RequestsFrom(first);
    for (const TestSupport::HttpRequestLog& entry : entries) {
        const std::string range = entry.Header("Range");
        fprintf(log, "%s %s %s\n", entry.method.c_str(), entry.path.c_str(),
                range.empty() ? "-" : range.c_str());
    }
    fflush(log);
    return first + entries.size();
}

} // namespace

int main(int argc, char** argv)
{
    int delayMs = 0;
    const char* logPath = nullptr;
    int next = 1;
    for (; next + 1 < argc && argv[next][0] == '-'; next += 2) {
        if (strcmp(argv[next], "--delay") == 0)
            delayMs = atoi(argv[next + 1]);
        else if (strcmp(argv[next], "--log") == 0)
            logPath = argv[next + 1];
        else
            break;
    }
    if (next + 1 != argc || delayMs < 0) {
        fprintf(stderr, "usage: loopback_httpd [--delay MS] [--log FILE] FILE|FOLDER\n");
        return 2;
    }
    const char* served = argv[next];
    FILE* log = logPath ? fopen(logPath, "a") : nullptr;
    if (logPath && !log) {
        fprintf(stderr, "loopback_httpd: cannot open the log %s\n", logPath);
        return 1;
    }
    TestSupport::HttpTestServer server;
    // Clients reuse their connection for many requests (the library's default is 5).
    server.SetKeepAliveMaxCount(100000);
    struct stat info = {};
    if (stat(served, &info) == 0 && S_ISDIR(info.st_mode)) {
        if (!ServeFolder(server, served, delayMs)) {
            fprintf(stderr, "loopback_httpd: cannot read the folder %s\n", served);
            return 1;
        }
    } else {
        TestSupport::HttpRoute plain;
        plain.filePath = served;
        plain.delayMs = delayMs;
        server.Serve("/file", plain);
        TestSupport::HttpRoute chunked = plain;
        chunked.chunked = true;
        server.Serve("/chunked", chunked);
    }
    printf("%d\n", server.Port());
    fflush(stdout);

    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    size_t logged = 0;
    while (std::chrono::steady_clock::now() < end && server.TotalRequests() < 100000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (log)
            logged = AppendLog(server, log, logged);
    }
    if (log)
        fclose(log);
    return 0;
}
