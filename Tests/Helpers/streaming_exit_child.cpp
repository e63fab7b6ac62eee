// streaming_exit_child MANIFEST FOLDER PATH: initialises streaming on the manifest, reads the
// streamed file PATH whole through the file functions, closes it and returns from main without
// shutting streaming down: the exit-time shutdown does. Prints the bytes read; exits with 1 when
// a step fails.
#include <cstdio>
#include <vector>

#include "Packages/Streaming/Streaming.h"
#include "System/File/File.h"

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: streaming_exit_child MANIFEST FOLDER PATH\n");
        return 2;
    }
    if (!InitializeStreaming(argv[1], argv[2], nullptr, nullptr))
        return 1;
    Kestrave::File::StreamRecord* stream = nullptr;
    if (!Kestrave::File::Open(argv[3], Kestrave::File::Perm::read, &stream))
        return 1;
    std::vector<char> buffer(64 * 1024);
    long long total = 0;
    for (;;) {
        int32_t count = static_cast<int32_t>(buffer.size());
        if (!Kestrave::File::ReadAt(stream, buffer.data(), total, &count, 0))
            break; // at the logical end
        total += count;
    }
    Kestrave::File::Close(stream);
    printf("%lld\n", total);
    return 0;
}
