// A write session of the archive writer child ("session" mode) in a child process, stepped by
// the test through files in the session's folder.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Support/ArchiveWrites.h"
#include "Support/ChildProcess.h"
#include "Support/TempFolder.h"
#include "Support/WaitFor.h"

namespace TesralTest {

struct WriterSession
{
    WriterSession(TestSupport::TempFolder& folder, const std::string& path, const std::string& name,
                  const std::string& member, uint32_t seed)
        : dir(folder.Path(name)), member(member), seed(seed),
          child(TESRAL_WRITER_CHILD_PATH,
                {"session", path, MakeDir(dir), member, std::to_string(seed)})
    {}
    static std::string MakeDir(const std::string& dir)
    {
        mkdir(dir.c_str(), 0755);
        return dir;
    }
    // Creates the step's file and answers the flag the child writes back ('1', '0', or '?' when
    // it writes none in time).
    char Step(const char* step, const char* answer)
    {
        if (FILE* file = fopen((dir + "/" + step).c_str(), "w"))
            fclose(file);
        return Flag(answer);
    }
    char Flag(const char* name)
    {
        const std::string path = dir + "/" + name;
        if (!TestSupport::WaitFor([&] { return FileExists(path); }, std::chrono::seconds(30)))
            return '?';
        const std::vector<uint8_t> bytes = FileBytes(path);
        return bytes.empty() ? '?' : char(bytes[0]);
    }

    std::string dir;
    std::string member;
    uint32_t seed;
    TestSupport::Child child;
};

} // namespace TesralTest
