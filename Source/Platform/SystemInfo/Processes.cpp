// Process facts from procfs: existence, command name, start time, executable, the process list.
#include "Platform/SystemInfo/Processes.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Platform/SystemInfo/TextFiles.h"

namespace Platform::SystemInfo {
namespace {

// Builds paths such as "/proc/42/stat" for the readers below.
std::string ProcPath(int32_t pid, const char* leaf)
{
    return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// Boot time in seconds since 1970 (the "btime" line of /proc/stat).
bool GetBootTime(int64_t* out)
{
    std::string stat;
    if (!ReadTextFile("/proc/stat", &stat))
        return false;
    // The newline in the pattern ties the match to the start of a line; the number begins 7
    // characters on, behind "\nbtime ".
    size_t at = stat.find("\nbtime ");
    if (at == std::string::npos)
        return false;
    *out = strtoll(stat.c_str() + at + 7, nullptr, 10);
    return *out > 0;
}

} // namespace

bool ProcessExists(int32_t pid)
{
    if (pid <= 0)
        return false;
    struct stat st;
    // Only looks the entry up without opening it, so no read permission on the file is needed.
    return stat(ProcPath(pid, "stat").c_str(), &st) == 0;
}

bool GetProcessName(int32_t pid, char* out, size_t size)
{
    // Clears the buffer here because a pid of 0 or less never reaches ReadFirstLine, which would
    // do it otherwise.
    if (out && size)
        out[0] = '\0';
    return pid > 0 && ReadFirstLine(ProcPath(pid, "comm").c_str(), out, size);
}

// Adds the start time, which the kernel counts in clock ticks since boot, to the boot time. On
// failure *unixSeconds is left untouched.
bool GetProcessStartTime(int32_t pid, int64_t* unixSeconds)
{
    if (pid <= 0 || !unixSeconds)
        return false;
    std::string stat;
    if (!ReadTextFile(ProcPath(pid, "stat").c_str(), &stat))
        return false;
    // The command name sits in parentheses and may hold anything: count fields after the last ')'.
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return false;
    const char* p = stat.c_str() + close + 1;
    // Fields after the name start at field 3; the start time is field 22.
    for (int field = 3; field < 22; ++field) {
        // Each pass skips the blanks and then one field. The 19 passes for fields 3 to 21 leave p
        // just before field 22; on a short line p stays at the terminator and the number parse
        // below fails.
        while (*p == ' ')
            ++p;
        while (*p && *p != ' ')
            ++p;
    }
    char* end = nullptr;
    unsigned long long ticks = strtoull(p, &end, 10);
    // Ticks per second: with 100, a count of 12345 is 123 whole seconds after boot, the rest being
    // dropped by the integer division.
    long perSecond = sysconf(_SC_CLK_TCK);
    int64_t boot = 0;
    if (end == p || perSecond <= 0 || !GetBootTime(&boot))
        return false;
    *unixSeconds = boot + static_cast<int64_t>(ticks / static_cast<unsigned long long>(perSecond));
    return true;
}

bool GetProcessExecutable(int32_t pid, char* out, size_t size)
{
    if (!out || size == 0)
        return false;
    out[0] = '\0';
    if (pid <= 0)
        return false;
    char buffer[4096];
    // readlink writes no terminator, so its result is the only length; the terminator is added to
    // out after the copy.
    ssize_t n = readlink(ProcPath(pid, "exe").c_str(), buffer, sizeof buffer - 1);
    // Kernel threads have no executable behind the link, and other users' processes may refuse it;
    // both end here with out as "".
    if (n <= 0 || static_cast<size_t>(n) >= size)
        return false;
    memcpy(out, buffer, static_cast<size_t>(n));
    out[n] = '\0';
    return true;
}

// Walks procfs once and passes the callback a path held in a local buffer, which is overwritten
// for the next process: a callback that needs the path later must copy it.
bool ForEachProcess(bool (*callback)(int32_t pid, const char* executable, void* param), void* param)
{
    if (!callback)
        return false;
    DIR* dir = opendir("/proc");
    if (!dir)
        return false;
    while (struct dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        // Process folders are named by their pid; this passes over entries such as "self" and
        // "meminfo".
        if (!isdigit(static_cast<unsigned char>(name[0])))
            continue;
        char* end = nullptr;
        long pid = strtol(name, &end, 10);
        if (*end != '\0' || pid <= 0)
            continue;
        char exe[4096];
        // A process may end between the listing and this read; it is skipped like one whose link
        // is unreadable.
        if (!GetProcessExecutable(static_cast<int32_t>(pid), exe, sizeof exe))
            continue;
        // Leaves by break so that the folder is still closed; stopping early counts as success.
        if (!callback(static_cast<int32_t>(pid), exe, param))
            break;
    }
    closedir(dir);
    return true;
}

} // namespace Platform::SystemInfo
