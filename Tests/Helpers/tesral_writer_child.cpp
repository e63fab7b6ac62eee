// Helper program of the write checkpoint tests: changes the archive named by its first argument
// and is killed by the test while it does so.
//   hold <archive> <marker>  adds "new.bin", removes "one.txt", creates the marker file and waits
//                            to be killed (the archive never commits)
//   commit <archive>         adds "n0.bin" to "n19.bin", removes "one.txt" and commits
//   scenario <name> <archive> runs the steps of the named scenario of WriterChildScenarios and
//                            commits
//   session <archive> <folder> <member> <seed>
//                            opens the archive for writing, lists its members and creates
//                            <folder>/opened; once <folder>/add exists adds the member and writes
//                            <folder>/added ("1" or "0"), once <folder>/commit exists closes the
//                            archive and writes <folder>/committed ("1" or "0")
//   churn <archive> <sessions> <flags>
//                            runs that many sessions, each replacing "r0" to "r7" with the
//                            session's generation of GenerationBytes (block flags as given);
//                            a session the archive refuses is tried again
//   generations <archive> <count>
//                            replaces the stored member "x" with generation 1 to <count> (its
//                            first 4 bytes the generation), one session each; after every commit
//                            that returned true opens the archive afresh and reads x back: exits
//                            7 when it holds another generation, 8 when the open fails, 5 when a
//                            commit fails
//   opener <archive> <stop>  opens and closes the archive read-only until <stop> exists
// Member bytes come from WriterChildBytes and WriterChild::Bytes, which the tests compute the
// same way.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Packages/Tesral/Archive/ArchiveOpen.h"
#include "Packages/Tesral/Archive/ArchiveWrite.h"
#include "Packages/Tesral/ArchiveFunctions.h"
#include "Packages/Tesral/Enumerators/Enumerator.h"
#include "Support/WaitFor.h"
#include "WriterChildBytes.h"
#include "WriterChildScenarios.h"

namespace {

bool Add(HSArchive handle, const std::string& name, uint32_t seed)
{
    const std::vector<uint8_t> data = WriterChildBytes(seed);
    HSFile file = nullptr;
    if (!SFileCreateFile(handle, name.c_str(), int64_t(data.size()),
                         Kestrave::Tesral::TSR_COMPRESSED_SCOMP, &file))
        return false;
    const bool ok = SFileWriteFile(file, data.data(), uint32_t(data.size()));
    SFileCloseFile(file);
    return ok;
}

bool RunStep(HSArchive handle, const WriterChild::Step& step)
{
    const WriterChild::Member& member = step.member;
    switch (step.kind) {
    case WriterChild::StepKind::Add: {
        const std::vector<uint8_t> data = WriterChild::Bytes(member.seed, member.size);
        HSFile file = nullptr;
        if (!SFileCreateFile(handle, member.name.c_str(), int64_t(data.size()), member.flags,
                             &file))
            return false;
        const bool ok = SFileWriteFile(file, data.data(), uint32_t(data.size()));
        SFileCloseFile(file);
        return ok;
    }
    case WriterChild::StepKind::Remove:
        return SFileRemoveFile(handle, member.name.c_str(), 0) == 1;
    case WriterChild::StepKind::Marker:
        return SFileCreateDeleteMarker(handle, member.name.c_str());
    }
    return false;
}

int RunScenario(const char* name, const char* path)
{
    const std::vector<WriterChild::Scenario> scenarios = WriterChild::Scenarios();
    const WriterChild::Scenario* scenario = WriterChild::FindScenario(scenarios, name);
    HSArchive handle = INVALID_ARCHIVE_HANDLE;
    if (scenario == nullptr ||
        !SFileOpenArchive(path, 0, System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION, &handle))
        return 3;
    for (const WriterChild::Step& step : scenario->steps)
        if (!RunStep(handle, step))
            return 4;
    return SFileCloseArchive(handle) ? 0 : 5;
}

void WriteFlag(const std::string& path, bool value)
{
    const std::string part = path + ".part";
    if (FILE* file = fopen(part.c_str(), "w")) {
        fputs(value ? "1" : "0", file);
        fclose(file);
        rename(part.c_str(), path.c_str());
    }
}

// Waits up to a minute for the test to make the file.
bool WaitForFile(const std::string& path)
{
    struct stat info;
    return TestSupport::WaitFor([&] { return stat(path.c_str(), &info) == 0; },
                                std::chrono::seconds(60), std::chrono::milliseconds(2));
}

int RunSession(const char* path, const std::string& folder, const char* member, uint32_t seed)
{
    HSArchive handle = INVALID_ARCHIVE_HANDLE;
    if (!SFileOpenArchive(path, 0, System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION, &handle))
        return 3;
    // The members are listed (the enumerator holds the name list while it is open).
    Kestrave::Tesral::Enumerator* enumerator = nullptr;
    if (!SFileOpenArchiveEnumerator(handle, nullptr, 0x3, &enumerator))
        return 3;
    char name[1024];
    while (SFileEnumeratorNext(enumerator, name, sizeof name) > 0) {
    }
    WriteFlag(folder + "/opened", true);
    if (!WaitForFile(folder + "/add"))
        return 6;
    WriteFlag(folder + "/added", Add(handle, member, seed));
    if (!WaitForFile(folder + "/commit"))
        return 6;
    SFileCloseEnumerator(enumerator);
    WriteFlag(folder + "/committed", SFileCloseArchive(handle));
    return 0;
}

constexpr uint32_t kGenerationSize = 3000;

std::vector<uint8_t> GenerationBytes(uint32_t generation)
{
    std::vector<uint8_t> data = WriterChild::Bytes(generation, kGenerationSize);
    memcpy(data.data(), &generation, sizeof(generation));
    return data;
}

// Replaces x with the generation; false when no session could be begun (another process held
// the file each time) or when the commit failed (*failed).
bool CommitGeneration(const char* path, uint32_t generation, bool* failed)
{
    const std::vector<uint8_t> data = GenerationBytes(generation);
    for (int attempt = 0; attempt < 10000; ++attempt) {
        HSArchive handle = INVALID_ARCHIVE_HANDLE;
        if (!SFileOpenArchive(path, 0, System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION, &handle)) {
            usleep(100);
            continue;
        }
        HSFile file = nullptr;
        if (!SFileCreateFile(handle, "x", int64_t(data.size()), Kestrave::Tesral::TSR_ADD_REPLACE,
                             &file)) {
            SFileCloseArchive(handle);
            usleep(100);
            continue;
        }
        const bool written = SFileWriteFile(file, data.data(), uint32_t(data.size()));
        SFileCloseFile(file);
        *failed = !(SFileCloseArchive(handle) && written);
        return !*failed;
    }
    return false;
}

int RunGenerations(const char* path, uint32_t count)
{
    for (uint32_t generation = 1; generation <= count; ++generation) {
        bool failed = false;
        if (!CommitGeneration(path, generation, &failed))
            return failed ? 5 : 6;
        HSArchive handle = INVALID_ARCHIVE_HANDLE;
        if (!SFileOpenArchive(path, 0, 0, &handle)) {
            fprintf(stderr, "after the commit of generation %u returned true, a fresh open fails\n",
                    generation);
            return 8;
        }
        void* buffer = nullptr;
        int64_t size = 0;
        uint32_t seen = 0;
        if (SFileLoadFile(handle, "x", &buffer, &size, 0, 0) && size == kGenerationSize) {
            if (memcmp(buffer, GenerationBytes(generation).data(), kGenerationSize) == 0)
                seen = generation;
            else
                memcpy(&seen, buffer, sizeof(seen));
        }
        if (buffer != nullptr)
            SFileFreeFileBuffer(buffer);
        SFileCloseArchive(handle);
        if (seen != generation) {
            fprintf(stderr,
                    "after the commit of generation %u returned true, a fresh open reads x as "
                    "generation %u\n",
                    generation, seen);
            return 7;
        }
    }
    return 0;
}

int RunOpener(const char* path, const char* stop)
{
    struct stat info;
    while (stat(stop, &info) != 0) {
        HSArchive handle = INVALID_ARCHIVE_HANDLE;
        if (SFileOpenArchive(path, 0, 0, &handle))
            SFileCloseArchive(handle);
    }
    return 0;
}

} // namespace

int RunChurn(const char* path, int sessions, uint32_t flags)
{
    for (int generation = 1; generation <= sessions;) {
        HSArchive handle = INVALID_ARCHIVE_HANDLE;
        if (!SFileOpenArchive(path, 0, System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION, &handle))
            continue;
        bool ok = true;
        for (int i = 0; ok && i < 8; ++i) {
            const std::string name = "r" + std::to_string(i);
            const std::vector<uint8_t> data = GenerationBytes(name, uint32_t(generation));
            HSFile file = nullptr;
            ok = SFileCreateFile(handle, name.c_str(), int64_t(data.size()),
                                 flags | Kestrave::Tesral::TSR_ADD_REPLACE, &file) &&
                 SFileWriteFile(file, data.data(), uint32_t(data.size()));
            SFileCloseFile(file);
        }
        if (!ok) {
            SFileCloseArchiveDiscard(handle);
            continue;
        }
        if (!SFileCloseArchive(handle))
            return 6;
        ++generation;
    }
    return 0;
}

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    if (strcmp(argv[1], "scenario") == 0)
        return argc > 3 ? RunScenario(argv[2], argv[3]) : 2;
    if (strcmp(argv[1], "churn") == 0)
        return argc > 4 ? RunChurn(argv[2], atoi(argv[3]), uint32_t(strtoul(argv[4], nullptr, 0)))
                        : 2;
    if (strcmp(argv[1], "generations") == 0)
        return argc > 3 ? RunGenerations(argv[2], uint32_t(atoi(argv[3]))) : 2;
    if (strcmp(argv[1], "opener") == 0)
        return argc > 3 ? RunOpener(argv[2], argv[3]) : 2;
    if (strcmp(argv[1], "session") == 0)
        return argc > 5 ? RunSession(argv[2], argv[3], argv[4], uint32_t(atoi(argv[5]))) : 2;
    HSArchive handle = INVALID_ARCHIVE_HANDLE;
    if (!SFileOpenArchive(argv[2], 0, System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION, &handle))
        return 3;
    if (strcmp(argv[1], "hold") == 0 && argc > 3) {
        if (!Add(handle, "new.bin", 100) || SFileRemoveFile(handle, "one.txt", 0) != 1)
            return 4;
        if (FILE* marker = fopen(argv[3], "w"))
            fclose(marker);
        for (;;)
            pause();
    }
    if (strcmp(argv[1], "commit") == 0) {
        for (uint32_t i = 0; i < 20; ++i)
            if (!Add(handle, "n" + std::to_string(i) + ".bin", i))
                return 4;
        if (SFileRemoveFile(handle, "one.txt", 0) != 1)
            return 4;
        return SFileCloseArchive(handle) ? 0 : 5;
    }
    return 2;
}
