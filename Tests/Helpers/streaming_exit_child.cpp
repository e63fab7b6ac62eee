// streaming_exit_child MANIFEST FOLDER PATH [BYTES]: initialises streaming on the manifest, reads
// the streamed file PATH through the file functions and returns from main without shutting
// streaming down: the exit-time shutdown does. Without BYTES it reads the file whole and closes
// it; with BYTES it reads the first BYTES bytes and leaves the stream open. Prints the bytes read;
// exits with 1 when a step fails.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Packages/Streaming/Streaming.h"
#include "System/File/File.h"

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: streaming_exit_child MANIFEST FOLDER PATH [BYTES]\n");
        return 2;
    }
    const bool leaveOpen = argc == 5;
    const long long limit = leaveOpen ? atoll(argv[4]) : -1;
    if (!InitializeStreaming(argv[1], argv[2], nullptr, nullptr))
        return 1;
    Kestrave::File::StreamRecord* stream = nullptr;
    if (!Kestrave::File::Open(argv[3], Kestrave::File::Perm::read, &stream))
        return 1;
    std::vector<char> buffer(64 * 1024);
    long long total = 0;
    while (limit < 0 || total < limit) {
        int32_t count = static_cast<int32_t>(buffer.size());
        if (limit >= 0 && limit - total < count)
            count = static_cast<int32_t>(limit - total);
        if (!Kestrave::File::ReadAt(stream, buffer.data(), total, &count, 0))
            break; // at the logical end
        total += count;
    }
    if (!leaveOpen)
        Kestrave::File::Close(stream);
    printf("%lld\n", total);
    return 0;
}
