// loopback_httpd PATH: serves on 127.0.0.1 and prints its port on the first line of standard
// output; exits after 10 minutes or 100,000 requests. The benchmarks of the HTTP client and the
// transport run it.
// - PATH a file: served at "/file" (with a Content-Length) and at "/chunked" (chunked).
// - PATH a folder: each regular file in it served at "/<its name>" (with a Content-Length and
//   byte ranges), such as the numbered pieces of a stored form.
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "Support/Http/HttpTestServer.h"

namespace {

// Serves every regular file of the folder under its name; false when the folder does not open.
bool ServeFolder(TestSupport::HttpTestServer& server, const std::string& folder)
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
        server.Serve(std::string("/") + entry->d_name, route);
    }
    closedir(dir);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: loopback_httpd FILE|FOLDER\n");
        return 2;
    }
    TestSupport::HttpTestServer server;
    // Clients reuse their connection for many requests (the library's default is 5).
    server.SetKeepAliveMaxCount(100000);
    struct stat info = {};
    if (stat(argv[1], &info) == 0 && S_ISDIR(info.st_mode)) {
        if (!ServeFolder(server, argv[1])) {
            fprintf(stderr, "loopback_httpd: cannot read the folder %s\n", argv[1]);
            return 1;
        }
    } else {
        TestSupport::HttpRoute plain;
        plain.filePath = argv[1];
        server.Serve("/file", plain);
        TestSupport::HttpRoute chunked = plain;
        chunked.chunked = true;
        server.Serve("/chunked", chunked);
    }
    printf("%d\n", server.Port());
    fflush(stdout);

    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (std::chrono::steady_clock::now() < end && server.TotalRequests() < 100000)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
}
