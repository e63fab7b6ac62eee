// The resident memory of the calling process, for the helper programs of the memory tests: the
// present and peak figures of /proc/self/status and a reset of the peak.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ResidentMemory {

// A "Name:   <value> kB" line of /proc/self/status, in KiB; -1 when absent.
inline long StatusKib(const char* name)
{
    FILE* status = fopen("/proc/self/status", "r");
    if (status == nullptr)
        return -1;
    char line[256];
    long value = -1;
    const size_t length = strlen(name);
    while (fgets(line, sizeof line, status) != nullptr)
        if (strncmp(line, name, length) == 0 && line[length] == ':')
            value = strtol(line + length + 1, nullptr, 10);
    fclose(status);
    return value;
}

// Resets the peak resident memory (VmHWM) to the present one.
inline void ResetPeak()
{
    if (FILE* clear = fopen("/proc/self/clear_refs", "w")) {
        fputs("5", clear);
        fclose(clear);
    }
}

} // namespace ResidentMemory
