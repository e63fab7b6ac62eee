// A write session's commit on the real disk against SQLite's: one session opens an archive of 32
// members of 4 KiB (and the ones earlier sessions added), adds a member of 64 KiB under a new
// name and commits at close; the reference is python3's sqlite3 committing a transaction that
// inserts a 64 KiB row under a new key into a table of the same rows, in its default (rollback
// journal) mode with PRAGMA synchronous=FULL. Both work in one folder below the working folder
// (the benchmark refuses tmpfs). A session that leaves 64 KiB or more free in front of the
// archive's tail (a member replaced or removed) also writes the tail again behind the data and
// shrinks the file after its commit, which this does not time.
//
// BM_Commit_Ratio alternates the two (ours first in one turn, SQLite first in the next) and
// reports the medians of each one's time per commit and of the ratio ours / SQLite (asked: 1.5 at
// most). BM_Commit_Syncs traces one session of each under strace and reports the syncs (fsync,
// fdatasync) each made (asked: ours at most SQLite's). SQLite's time is taken by the Python
// process around its transaction and commit, so the pipe between the two processes is not in it.
#include <benchmark/benchmark.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchTiming.h"
#include "Packages/Tesral/Archive/ArchiveOpen.h"
#include "Packages/Tesral/Archive/ArchiveWrite.h"
#include "Packages/Tesral/ArchiveFunctions.h"

namespace {

constexpr size_t kMembers = 32;
constexpr size_t kMemberSize = 4096;
constexpr size_t kChangeSize = 64 * 1024;
constexpr int kTurns = 31;

// The reference: "prepare DB" makes the table, "once DB" runs one transaction, "serve DB" runs
// one per line read and answers each with the seconds it took.
constexpr const char* kSqlite = R"py(
import os, sqlite3, sys, time
mode, path = sys.argv[1], sys.argv[2]
def noise(size, seed):
    return bytes((((i * 2654435761) & 0xFFFFFFFF) >> 13 ^ seed) & 0xFF for i in range(size))
if mode == "prepare":
    if os.path.exists(path):
        os.unlink(path)
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE t(name TEXT PRIMARY KEY, data BLOB)")
    for i in range(32):
        db.execute("INSERT INTO t VALUES(?, ?)", ("m%d.bin" % i, noise(4096, i + 1)))
    db.commit()
    sys.exit(0)
db = sqlite3.connect(path)
db.execute("PRAGMA synchronous=FULL")
change = noise(65536, 99)
def transaction(name):
    start = time.perf_counter()
    db.execute("INSERT INTO t VALUES(?, ?)", (name, change))
    db.commit()
    return time.perf_counter() - start
if mode == "once":
    transaction("once%d.bin" % os.getpid())
    sys.exit(0)
for line in sys.stdin:
    print(transaction(line.strip()), flush=True)
)py";

// Bytes that do not compress, as the reference makes them.
std::vector<uint8_t> Noise(size_t size, uint32_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = uint8_t((i * 2654435761u >> 13) ^ seed);
    return bytes;
}

std::string Folder()
{
    static const std::string folder = [] {
        char name[] = "commit_bench_XXXXXX";
        return mkdtemp(name) != nullptr ? std::string(name) : std::string();
    }();
    return folder;
}

std::string ArchivePath()
{
    return Folder() + "/a.tsr";
}

std::string DatabasePath()
{
    return Folder() + "/t.db";
}

std::string ScriptPath()
{
    static const std::string path = [] {
        const std::string script = Folder() + "/sqlite_commit.py";
        if (FILE* file = fopen(script.c_str(), "w")) {
            fputs(kSqlite, file);
            fclose(file);
        }
        return script;
    }();
    return path;
}

bool AddMember(HSArchive archive, const std::string& name, const std::vector<uint8_t>& bytes,
               uint32_t flags)
{
    HSFile file = nullptr;
    if (!SFileCreateFile(archive, name.c_str(), int64_t(bytes.size()), flags, &file))
        return false;
    const bool ok = SFileWriteFile(file, bytes.data(), uint32_t(bytes.size()));
    SFileCloseFile(file);
    return ok;
}

bool PrepareArchive(const std::string& path)
{
    unlink(path.c_str());
    HSArchive archive = INVALID_ARCHIVE_HANDLE;
    if (!SFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr))
        return false;
    bool ok = true;
    for (size_t i = 0; ok && i < kMembers; ++i)
        ok = AddMember(archive, "m" + std::to_string(i) + ".bin",
                       Noise(kMemberSize, uint32_t(i + 1)), 0);
    return SFileCloseArchive(archive) && ok;
}

bool Prepare()
{
    const std::string prepare =
        "python3 " + ScriptPath() + " prepare " + DatabasePath() + " >/dev/null 2>&1";
    return PrepareArchive(ArchivePath()) && system(prepare.c_str()) == 0;
}

// One session: the archive opened for writing, one member added, the archive committed.
bool Session(const std::string& path, const std::string& name)
{
    static const std::vector<uint8_t> change = Noise(kChangeSize, 99);
    HSArchive archive = INVALID_ARCHIVE_HANDLE;
    if (!SFileOpenArchive(path.c_str(), 0, System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION, &archive))
        return false;
    const bool added = AddMember(archive, name, change, 0);
    return SFileCloseArchive(archive) && added;
}

bool OnRealDisk(benchmark::State& state)
{
    struct statfs info = {};
    if (Folder().empty() || statfs(Folder().c_str(), &info) != 0) {
        state.SkipWithError("no folder for the benchmark");
        return false;
    }
    if (info.f_type == TMPFS_MAGIC || info.f_type == RAMFS_MAGIC) {
        state.SkipWithError("the working folder is in memory: run it on a disk");
        return false;
    }
    if (!Prepare()) {
        state.SkipWithError("the archive or the database could not be made");
        return false;
    }
    return true;
}

// The syncs one traced command made.
int SyncsOf(const std::string& command)
{
    const std::string trace = Folder() + "/syncs.trace";
    const std::string traced =
        "strace -f -qq -e trace=fsync,fdatasync -o " + trace + " " + command + " >/dev/null 2>&1";
    if (system(traced.c_str()) != 0)
        return -1;
    int syncs = 0;
    if (FILE* file = fopen(trace.c_str(), "r")) {
        char line[512];
        while (fgets(line, sizeof line, file) != nullptr)
            if (strstr(line, "sync(") != nullptr)
                ++syncs;
        fclose(file);
    }
    unlink(trace.c_str());
    return syncs;
}

void BM_Commit_Syncs(benchmark::State& state)
{
    if (system("strace -V >/dev/null 2>&1") != 0) {
        state.SkipWithError("strace is not installed");
        return;
    }
    if (!OnRealDisk(state))
        return;
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        state.SkipWithError("this program's path is unknown");
        return;
    }
    for (auto _ : state) {
        // The first session of each makes its journal's and checkpoint's names for the first
        // time; the second is the one counted, as every later one is alike.
        for (int run = 0; run < 2; ++run) {
            state.counters["ours_syncs"] = SyncsOf(std::string(self) + " session " + ArchivePath());
            state.counters["sqlite_syncs"] =
                SyncsOf("python3 " + ScriptPath() + " once " + DatabasePath());
        }
    }
}
BENCHMARK(BM_Commit_Syncs)->Iterations(1);

void BM_Commit_Ratio(benchmark::State& state)
{
    if (!OnRealDisk(state))
        return;
    int toSqlite[2], fromSqlite[2];
    if (pipe(toSqlite) != 0 || pipe(fromSqlite) != 0) {
        state.SkipWithError("no pipes");
        return;
    }
    const pid_t child = fork();
    if (child == 0) {
        dup2(toSqlite[0], 0);
        dup2(fromSqlite[1], 1);
        close(toSqlite[1]);
        close(fromSqlite[0]);
        execlp("python3", "python3", ScriptPath().c_str(), "serve", DatabasePath().c_str(),
               (char*)nullptr);
        _exit(127);
    }
    close(toSqlite[0]);
    close(fromSqlite[1]);
    FILE* sqlite = fdopen(fromSqlite[0], "r");
    const auto sqliteCommit = [&](const std::string& name) -> double {
        char line[64] = {};
        const std::string request = name + "\n";
        if (write(toSqlite[1], request.data(), request.size()) != ssize_t(request.size()) ||
            fgets(line, sizeof line, sqlite) == nullptr)
            return -1;
        return atof(line);
    };
    std::vector<double> ours, reference, ratios;
    bool failed = false;
    for (auto _ : state) {
        for (int turn = 0; turn < kTurns && !failed; ++turn) {
            const std::string name = "n" + std::to_string(turn) + ".bin";
            const auto session = [&] { failed |= !Session(ArchivePath(), name); };
            double a = 0, b = 0;
            if (turn % 2 == 0) {
                a = TesralBench::Seconds(session);
                b = sqliteCommit(name);
            } else {
                b = sqliteCommit(name);
                a = TesralBench::Seconds(session);
            }
            failed |= b <= 0;
            ours.push_back(a * 1e3);
            reference.push_back(b * 1e3);
            ratios.push_back(a / b);
        }
    }
    close(toSqlite[1]);
    fclose(sqlite);
    int status = 0;
    waitpid(child, &status, 0);
    if (failed) {
        state.SkipWithError("a commit failed");
        return;
    }
    state.counters["ours_ms"] = TesralBench::Median(ours);
    state.counters["sqlite_ms"] = TesralBench::Median(reference);
    state.counters["ours_over_sqlite"] = TesralBench::Median(ratios);
}
BENCHMARK(BM_Commit_Ratio)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

// "session ARCHIVE" runs one session (the traced half of BM_Commit_Syncs), "prepare ARCHIVE"
// makes the archive it changes; otherwise the benchmarks run.
int main(int argc, char** argv)
{
    if (argc == 3 && strcmp(argv[1], "session") == 0)
        return Session(argv[2], "once" + std::to_string(getpid()) + ".bin") ? 0 : 1;
    if (argc == 3 && strcmp(argv[1], "prepare") == 0)
        return PrepareArchive(argv[2]) ? 0 : 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::string remove = "rm -rf " + Folder();
    return system(remove.c_str()) == 0 ? 0 : 1;
}
