// streaming_readers_child MANIFEST FOLDER PATH MODE: initialises streaming on the manifest with a
// chunk size of 1024 bytes and starts 8 reader threads on the streamed file PATH, each with its
// own open of it, while the server delays its answers.
//   shutdown  each reader reads one chunk of its own (chunks 0, 4, 8 ...); after 500 ms, with the
//             reads in flight, the streaming layer shuts down. Then the readers are joined and
//             "reads ok N failed M" is printed, then "after ok" or "after failed" for one more
//             read on the stream; then each open is closed.
//   exit      each reader reads chunk after chunk (reader i: chunks i, i + 8 ... modulo 40) until
//             a read fails; after 500 ms main prints "returning" and returns with the reads in
//             flight: the exit-time shutdown has to end them.
// Exits with 1 when a step before the reads fails.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Packages/Streaming/FileLayer/FileStackStreaming.h"
#include "Packages/Streaming/Streaming.h"
#include "System/File/File.h"

namespace {

constexpr int kReaders = 8;
constexpr int32_t kChunk = 1024;

// Trivially destroyed: in the exit mode the readers outlive main.
Kestrave::File::StreamRecord* g_Streams[kReaders];
std::atomic<int> g_Ok{0};
std::atomic<int> g_Failed{0};

bool ReadChunk(Kestrave::File::StreamRecord* stream, int64_t chunk)
{
    char buffer[kChunk];
    int32_t count = kChunk;
    return Kestrave::File::ReadAt(stream, buffer, chunk * kChunk, &count, 0) && count == kChunk;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5 || (strcmp(argv[4], "shutdown") != 0 && strcmp(argv[4], "exit") != 0)) {
        fprintf(stderr, "usage: streaming_readers_child MANIFEST FOLDER PATH shutdown|exit\n");
        return 2;
    }
    const bool exitMode = strcmp(argv[4], "exit") == 0;
    Kestrave::Streaming::SetChunkSize(kChunk);
    if (!InitializeStreaming(argv[1], argv[2], nullptr, nullptr))
        return 1;
    for (Kestrave::File::StreamRecord*& stream : g_Streams)
        if (!Kestrave::File::Open(argv[3], Kestrave::File::Perm::read, &stream))
            return 1;

    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.emplace_back([exitMode, i] {
            if (!exitMode) {
                (ReadChunk(g_Streams[i], 4 * i) ? g_Ok : g_Failed)++;
                return;
            }
            for (int64_t n = 0; ReadChunk(g_Streams[i], (i + kReaders * n) % 40); ++n) {
            }
            // Parked until the process ends.
            for (;;)
                pause();
        });
    }
    usleep(500 * 1000);
    if (exitMode) {
        for (std::thread& reader : readers)
            reader.detach();
        printf("returning\n");
        fflush(stdout);
        return 0;
    }
    Kestrave::Streaming::FileStack_Streaming::Shutdown();
    for (std::thread& reader : readers)
        reader.join();
    printf("reads ok %d failed %d\n", g_Ok.load(), g_Failed.load());
    printf("after %s\n", ReadChunk(g_Streams[0], 1) ? "ok" : "failed");
    // The opens share one stream, which the shutdown kept for them: each open is closed, and the
    // last close frees it.
    for (Kestrave::File::StreamRecord* stream : g_Streams)
        Kestrave::File::Close(stream);
    return 0;
}
