// File layer stack against the system calls below it: positioned reads of a cached 64 MiB file
// through Kestrave::File::ReadAt against pread(2), and a listing of 10,000 entries through
// Kestrave::File::ProcessDirFast against an opendir/readdir loop.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "System/File/File.h"

namespace {

// Measures reads and folder listings over one shared set of temporary files. The first call of
// Files() builds the Fixture, and since each benchmark makes that call before its timed loop, the
// setup is never measured. The read pair walks the data file block by block and wraps at its end;
// the listing pair counts the entries of one flat folder. Throughput is computed from the
// constants and the block size, not from the counts the calls return.
constexpr int64_t kFileSize = 64 * 1024 * 1024;
constexpr int kEntries = 10000;

// Callback for nftw in ~Fixture. Returning 0 keeps the walk going even when a removal fails; any
// other value would stop it and leave the rest behind.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
{
    ::remove(path);
    return 0;
}

// The bench's files, made once and removed at exit.
struct Fixture
{
    std::string dir;
    std::string file;
    std::string listing;

    Fixture()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestrave-bench-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
        buffer.push_back('\0');
        if (!mkdtemp(buffer.data()))
            std::abort();
        dir = buffer.data();
        file = dir + "/data";
        listing = dir + "/entries";

        std::vector<char> block(1024 * 1024);
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(i * 31);
        int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        // 64 writes of 1 MiB make up the file. The loop always writes whole blocks, so kFileSize
        // has to stay a multiple of the block size or the file would come out larger.
        for (int64_t done = 0; done < kFileSize; done += static_cast<int64_t>(block.size()))
            if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
                std::abort();
        // Read it once so that every measured read comes from the page cache.
        for (int64_t done = 0; done < kFileSize; done += static_cast<int64_t>(block.size()))
            if (::pread(fd, block.data(), block.size(), done) <= 0)
                std::abort();
        ::close(fd);

        ::mkdir(listing.c_str(), 0755);
        // The entries are empty regular files, since only their names and types matter to the
        // listing.
        for (int i = 0; i < kEntries; ++i) {
            std::string name = listing + "/entry" + std::to_string(i);
            int entry = ::open(name.c_str(), O_WRONLY | O_CREAT, 0644);
            ::close(entry);
        }
    }
    // FTW_DEPTH visits the contents before their folder, which remove needs because it cannot
    // delete a folder that is not empty. FTW_PHYS keeps the walk from following symbolic links out
    // of the tree.
    ~Fixture() { nftw(dir.c_str(), &RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }
};

Fixture& Files()
{
    // A function-local static is built once on first use and destroyed at normal exit, which is
    // when the folder goes away.
    static Fixture fixture;
    return fixture;
}

void BM_ReadAt_KestraveFile(benchmark::State& state)
{
    const int32_t blockSize = static_cast<int32_t>(state.range(0));
    std::vector<char> buffer(static_cast<size_t>(blockSize));
    Kestrave::File::StreamRecord* stream = nullptr;
    if (!Kestrave::File::Open(Files().file.c_str(), 0x1001, &stream)) {
        state.SkipWithError("open failed");
        return;
    }
    int64_t offset = 0;
    for (auto _ : state) {
        // The count is passed by address, so it is set back to the full block before each read.
        int32_t count = blockSize;
        Kestrave::File::ReadAt(stream, buffer.data(), offset, &count, 0);
        benchmark::DoNotOptimize(count);
        // Both block sizes divide the file size, so no read crosses the end: with 4096 bytes the
        // offset returns to 0 after 16,384 reads, with 1 MiB after 64.
        offset = (offset + blockSize) % kFileSize;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * blockSize);
    Kestrave::File::Close(stream);
}
BENCHMARK(BM_ReadAt_KestraveFile)->Arg(4096)->Arg(1024 * 1024);

void BM_ReadAt_Pread(benchmark::State& state)
{
    const int32_t blockSize = static_cast<int32_t>(state.range(0));
    std::vector<char> buffer(static_cast<size_t>(blockSize));
    int fd = ::open(Files().file.c_str(), O_RDONLY);
    int64_t offset = 0;
    for (auto _ : state) {
        ssize_t count = ::pread(fd, buffer.data(), static_cast<size_t>(blockSize), offset);
        benchmark::DoNotOptimize(count);
        offset = (offset + blockSize) % kFileSize;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * blockSize);
    ::close(fd);
}
BENCHMARK(BM_ReadAt_Pread)->Arg(4096)->Arg(1024 * 1024);

bool CountEntry(Kestrave::File::DirEntry* entry)
{
    // param carries the address of the benchmark's own counter, handed to ProcessDirFast.
    ++*static_cast<int64_t*>(entry->param);
    return true;
}

void BM_ProcessDir_KestraveFile(benchmark::State& state)
{
    const std::string& folder = Files().listing;
    for (auto _ : state) {
        int64_t entries = 0;
        Kestrave::File::ProcessDirFast(folder.c_str(), &entries, &CountEntry, false);
        benchmark::DoNotOptimize(entries);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kEntries);
}
BENCHMARK(BM_ProcessDir_KestraveFile);

void BM_ProcessDir_Readdir(benchmark::State& state)
{
    const std::string& folder = Files().listing;
    for (auto _ : state) {
        int64_t files = 0;
        int64_t folders = 0;
        DIR* dir = ::opendir(folder.c_str());
        while (struct dirent* entry = ::readdir(dir)) {
            // readdir also returns the folder itself and its parent; they are skipped so that the
            // count is that of the made entries.
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            // d_type spares a stat call per entry. A file system that does not fill it in reports
            // DT_UNKNOWN, which counts as a file here.
            if (entry->d_type == DT_DIR)
                ++folders;
            else
                ++files;
        }
        ::closedir(dir);
        benchmark::DoNotOptimize(files);
        benchmark::DoNotOptimize(folders);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kEntries);
}
BENCHMARK(BM_ProcessDir_Readdir);

} // namespace
