// streaming_load_child MANIFEST FOLDER MODE ...: reader threads on streamed files of the manifest
// (chunk size 1024), each with its own open of its file, used as callers use it: every open is
// closed once, right after the reads end, whatever they gave.
//   cycles N PATH...   N times: initialise streaming, start 8 readers (reader i on the i-th path,
//                      modulo their number) that read chunk 8 * cycle + i (modulo 40) and close;
//                      after 0 to 15 ms, with the reads in flight on a server that delays its
//                      answers, shut the layer down, join the readers and delete the partial
//                      files. Prints "fds A B threads C D": the open descriptors and the threads of
//                      the process after the first cycle and after the last.
//   racing N PATH...   as cycles, but after the first cycle (the baseline of the counts) each
//                      reader opens its file on its own thread while the shutdown may already
//                      run: its open may be refused (the reader then ends), and one that
//                      succeeds is closed once after its read.
//   exit PATH...       8 readers as above read chunk after chunk until a read fails, close and
//                      park; after 300 ms main prints "returning" and returns: the exit-time
//                      shutdown ends the reads while the readers close.
//   many N PATH SOURCE N readers read 700 bytes from byte 100 of chunk i (reader i, modulo the
//                      file's chunks) at once, compare them with the same bytes of the local file
//                      SOURCE and close; then the layer shuts down. Prints "ok A wrong B failed C
//                      threads D" (the threads left after the shutdown), and the newest error of
//                      a failed read on standard error.
// Exits with 1 when a step before the reads fails, 2 for wrong arguments.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Packages/Streaming/FileLayer/FileStackStreaming.h"
#include "Packages/Streaming/Streaming.h"
#include "System/Debug/ErrorStack.h"
#include "System/File/File.h"

namespace {

constexpr int32_t kChunk = 1024;
constexpr int kCycleReaders = 8;

using Kestrave::File::StreamRecord;

int CountEntries(const char* folder)
{
    DIR* dir = opendir(folder);
    if (!dir)
        return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count - (strcmp(folder, "/proc/self/fd") == 0 ? 1 : 0); // the listing's own
}

StreamRecord* OpenRead(const std::string& path)
{
    StreamRecord* stream = nullptr;
    return Kestrave::File::Open(path.c_str(), Kestrave::File::Perm::read, &stream) ? stream
                                                                                   : nullptr;
}

bool ReadAt(StreamRecord* stream, char* buffer, int64_t offset, int32_t count)
{
    int32_t done = count;
    return Kestrave::File::ReadAt(stream, buffer, offset, &done, 0) && done == count;
}

// Lets the readers go together once all of them have opened their streams.
class StartLine
{
public:
    explicit StartLine(int count) : m_Left(count) {}
    void Arrive()
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        if (--m_Left == 0)
            m_Go.notify_all();
        m_Go.wait(lock, [this] { return m_Left <= 0; });
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Go;
    int m_Left;
};

bool Init(char** argv)
{
    return InitializeStreaming(argv[1], argv[2], nullptr, nullptr);
}

int Cycles(char** argv, int cycles, const std::vector<std::string>& paths, bool racing)
{
    std::mt19937 pick(12345);
    int fds[2] = {0, 0};
    int threads[2] = {0, 0};
    for (int cycle = 0; cycle < cycles; ++cycle) {
        if (!Init(argv))
            return 1;
        std::vector<std::thread> readers;
        const bool race = racing && cycle > 0;
        StartLine start(race ? 1 : kCycleReaders + 1);
        std::atomic<bool> opened{true};
        for (int i = 0; i < kCycleReaders; ++i) {
            readers.emplace_back([&, i] {
                StreamRecord* stream = OpenRead(paths[size_t(i) % paths.size()]);
                if (!stream && !race)
                    opened = false;
                if (!race)
                    start.Arrive();
                if (!stream)
                    return;
                char buffer[kChunk];
                ReadAt(stream, buffer, int64_t((8 * cycle + i) % 40) * kChunk, kChunk);
                Kestrave::File::Close(stream);
            });
        }
        start.Arrive();
        usleep(useconds_t(pick() % 16) * 1000);
        Kestrave::Streaming::FileStack_Streaming::Shutdown();
        for (std::thread& reader : readers)
            reader.join();
        if (!opened)
            return 1;
        for (const std::string& path : paths)
            unlink(path.c_str());
        const int at = cycle == 0 ? 0 : 1;
        fds[at] = CountEntries("/proc/self/fd");
        threads[at] = CountEntries("/proc/self/task");
    }
    printf("fds %d %d threads %d %d\n", fds[0], cycles > 1 ? fds[1] : fds[0], threads[0],
           cycles > 1 ? threads[1] : threads[0]);
    return 0;
}

int Exit(char** argv, const std::vector<std::string>& paths)
{
    if (!Init(argv))
        return 1;
    static StartLine start(kCycleReaders + 1);
    for (int i = 0; i < kCycleReaders; ++i) {
        StreamRecord* stream = OpenRead(paths[size_t(i) % paths.size()]);
        if (!stream)
            return 1;
        // Detached: they outlive main, parked once they have closed.
        std::thread([stream, i] {
            start.Arrive();
            char buffer[kChunk];
            for (int64_t n = 0;
                 ReadAt(stream, buffer, ((i + kCycleReaders * n) % 40) * kChunk, kChunk); ++n) {
            }
            Kestrave::File::Close(stream);
            for (;;)
                pause();
        }).detach();
    }
    start.Arrive();
    usleep(300 * 1000);
    printf("returning\n");
    fflush(stdout);
    return 0;
}

int Many(char** argv, int count, const std::string& path, const std::string& sourcePath)
{
    std::ifstream in(sourcePath, std::ios::binary);
    const std::string source((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    const int64_t chunks = int64_t(source.size()) / kChunk;
    if (chunks == 0)
        return 1;
    // Every reader waits as long as it must for the server: the answers queue up behind each
    // other there.
    Kestrave::Streaming::SetHttpTimeout(60000);
    if (!Init(argv))
        return 1;
    std::atomic<int> ok{0};
    std::atomic<int> wrong{0};
    std::atomic<int> failed{0};
    std::atomic<bool> opened{true};
    std::mutex errorMutex;
    std::string firstError;
    StartLine start(count);
    std::vector<std::thread> readers;
    for (int i = 0; i < count; ++i) {
        readers.emplace_back([&, i] {
            StreamRecord* stream = OpenRead(path);
            if (!stream)
                opened = false;
            start.Arrive();
            if (!stream)
                return;
            const int64_t offset = (i % chunks) * kChunk + 100;
            char buffer[700];
            if (!ReadAt(stream, buffer, offset, sizeof buffer)) {
                ++failed;
                const Kestrave::Debug::ErrorEntry* top = Kestrave::Debug::GetErrorStack();
                std::lock_guard<std::mutex> lock(errorMutex);
                if (firstError.empty() && top)
                    firstError = top->text;
            } else if (source.compare(size_t(offset), sizeof buffer, buffer, sizeof buffer) != 0) {
                ++wrong;
            } else {
                ++ok;
            }
            Kestrave::File::Close(stream);
        });
    }
    for (std::thread& reader : readers)
        reader.join();
    Kestrave::Streaming::FileStack_Streaming::Shutdown();
    if (!opened)
        return 1;
    printf("ok %d wrong %d failed %d threads %d\n", ok.load(), wrong.load(), failed.load(),
           CountEntries("/proc/self/task"));
    if (!firstError.empty())
        fprintf(stderr, "%s\n", firstError.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 3 ? argv[3] : "";
    Kestrave::Streaming::SetChunkSize(kChunk);
    if ((mode == "cycles" || mode == "racing") && argc > 5)
        return Cycles(argv, atoi(argv[4]), std::vector<std::string>(argv + 5, argv + argc),
                      mode == "racing");
    if (mode == "exit" && argc > 4)
        return Exit(argv, std::vector<std::string>(argv + 4, argv + argc));
    if (mode == "many" && argc == 7)
        return Many(argv, atoi(argv[4]), argv[5], argv[6]);
    fprintf(stderr,
            "usage: streaming_load_child MANIFEST FOLDER cycles|racing N PATH... | exit PATH... "
            "| many N PATH SOURCE\n");
    return 2;
}
