// bench_streaming_read SERVER SIZE FOLDER: initialises streaming on a manifest (written into
// FOLDER) that names one file "file" of SIZE bytes on the server location SERVER (such as
// "http://127.0.0.1:8080/"), reads the whole file through the streaming layer in 1 MiB ReadAt
// calls and prints the bytes read and the nanoseconds the streaming work took (from
// InitializeStreaming to the layer's shutdown, the program's loading left out); the partial file
// is FOLDER/data/file. Run it on a fresh folder to stream every chunk, and again to read them all
// local. Exits with 1 when a read fails.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Packages/Streaming/FileStackStreaming.h"
#include "Packages/Streaming/Streaming.h"
#include "System/File/File.h"

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: bench_streaming_read SERVER SIZE FOLDER\n");
        return 2;
    }
    const std::string folder = argv[3];
    const long long size = atoll(argv[2]);
    const std::string manifest = folder + "/manifest.txt";
    FILE* out = fopen(manifest.c_str(), "w");
    if (!out)
        return 1;
    fprintf(out,
            "server=local\r\n\tlocation=%s\r\nfile=data/file\r\n\tname=file\r\n\tsize=%lld\r\n",
            argv[1], size);
    fclose(out);
    const auto start = std::chrono::steady_clock::now();
    if (!InitializeStreaming(manifest.c_str(), folder.c_str(), nullptr, nullptr)) {
        fprintf(stderr, "bench_streaming_read: InitializeStreaming failed\n");
        return 1;
    }
    const std::string path = folder + "/data/file";
    Kestrave::File::StreamRecord* stream = nullptr;
    if (!Kestrave::File::Open(path.c_str(), Kestrave::File::Perm::read, &stream)) {
        fprintf(stderr, "bench_streaming_read: open failed\n");
        return 1;
    }
    constexpr int32_t kBlock = 1 << 20;
    std::vector<char> buffer(kBlock);
    long long total = 0;
    bool ok = true;
    while (ok && total < size) {
        int32_t count = kBlock;
        ok = Kestrave::File::ReadAt(stream, buffer.data(), total, &count, 0) && count > 0;
        if (ok)
            total += count;
    }
    Kestrave::File::Close(stream);
    Kestrave::Streaming::FileStack_Streaming::Shutdown();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    printf("%lld %lld\n", total,
           static_cast<long long>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
    return ok ? 0 : 1;
}
