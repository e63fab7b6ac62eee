// bench_streaming_read [--block BYTES] [--threads N] SERVER SIZE FOLDER [NAME...]: initialises
// streaming on a manifest (written into FOLDER) that names the files NAME... (default one, "file")
// of SIZE bytes each on the server location SERVER (such as "http://127.0.0.1:8080/"), reads each
// whole file through the streaming layer in ReadAt calls of BYTES (default 1 MiB) and prints the
// bytes read and the nanoseconds the streaming work took (from InitializeStreaming to the layer's
// shutdown, the program's loading left out); the partial files are FOLDER/data/NAME. With N
// threads (default 1), thread i reads the files i, i + N, ... one after another. Run it on a
// fresh folder to stream every chunk, and again to read them all local. Exits with 1 when a read
// fails.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Packages/Streaming/FileLayer/FileStackStreaming.h"
#include "Packages/Streaming/Streaming.h"
#include "System/File/File.h"

namespace {

// Reads the whole file in calls of block bytes; answers the bytes read, -1 when a read failed.
long long ReadWhole(const std::string& path, long long size, int32_t block)
{
    Kestrave::File::StreamRecord* stream = nullptr;
    if (!Kestrave::File::Open(path.c_str(), Kestrave::File::Perm::read, &stream)) {
        fprintf(stderr, "bench_streaming_read: open of %s failed\n", path.c_str());
        return -1;
    }
    std::vector<char> buffer(static_cast<size_t>(block));
    long long total = 0;
    bool ok = true;
    while (ok && total < size) {
        int32_t count = block;
        ok = Kestrave::File::ReadAt(stream, buffer.data(), total, &count, 0) && count > 0;
        if (ok)
            total += count;
    }
    Kestrave::File::Close(stream);
    if (!ok)
        fprintf(stderr, "bench_streaming_read: a read of %s at %lld failed\n", path.c_str(), total);
    return ok ? total : -1;
}

} // namespace

int main(int argc, char** argv)
{
    long long block = 1 << 20;
    int threads = 1;
    int next = 1;
    for (; next + 1 < argc && strncmp(argv[next], "--", 2) == 0; next += 2) {
        if (strcmp(argv[next], "--block") == 0)
            block = atoll(argv[next + 1]);
        else if (strcmp(argv[next], "--threads") == 0)
            threads = atoi(argv[next + 1]);
        else
            break;
    }
    if (argc - next < 3 || block <= 0 || block > (1 << 30) || threads <= 0) {
        fprintf(stderr, "usage: bench_streaming_read [--block BYTES] [--threads N] SERVER SIZE "
                        "FOLDER [NAME...]\n");
        return 2;
    }
    const char* server = argv[next];
    const long long size = atoll(argv[next + 1]);
    const std::string folder = argv[next + 2];
    std::vector<std::string> names(argv + next + 3, argv + argc);
    if (names.empty())
        names.push_back("file");
    const std::string manifest = folder + "/manifest.txt";
    FILE* out = fopen(manifest.c_str(), "w");
    if (!out)
        return 1;
    fprintf(out, "server=local\r\n\tlocation=%s\r\n", server);
    for (const std::string& name : names)
        fprintf(out, "file=data/%s\r\n\tname=%s\r\n\tsize=%lld\r\n", name.c_str(), name.c_str(),
                size);
    fclose(out);
    const auto start = std::chrono::steady_clock::now();
    if (!InitializeStreaming(manifest.c_str(), folder.c_str(), nullptr, nullptr)) {
        fprintf(stderr, "bench_streaming_read: InitializeStreaming failed\n");
        return 1;
    }
    std::atomic<long long> total{0};
    std::atomic<bool> failed{false};
    auto reader = [&](size_t first) {
        for (size_t n = first; n < names.size(); n += size_t(threads)) {
            const long long read = ReadWhole(folder + "/data/" + names[n], size, int32_t(block));
            if (read < 0)
                failed = true;
            else
                total += read;
        }
    };
    std::vector<std::thread> running;
    for (int i = 1; i < threads; ++i)
        running.emplace_back(reader, size_t(i));
    reader(0);
    for (std::thread& thread : running)
        thread.join();
    Kestrave::Streaming::FileStack_Streaming::Shutdown();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    printf("%lld %lld\n", total.load(),
           static_cast<long long>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
    return failed ? 1 : 0;
}
