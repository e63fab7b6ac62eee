// Facts about running processes, from procfs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Platform::SystemInfo {

// True when the process has an entry in procfs (any user's).
bool ProcessExists(int32_t pid);

// The process's command name (at most 15 characters, as the kernel keeps it).
bool GetProcessName(int32_t pid, char* out, size_t size);

// The process's start as whole seconds since 1970-01-01 UTC.
bool GetProcessStartTime(int32_t pid, int64_t* unixSeconds);

// The process's executable (procfs link); false for processes whose link cannot be read.
bool GetProcessExecutable(int32_t pid, char* out, size_t size);

// Calls the callback for every process whose executable can be read, with its pid and the path,
// until the callback answers false. False when procfs cannot be listed.
bool ForEachProcess(bool (*callback)(int32_t pid, const char* executable, void* param),
                    void* param);

} // namespace Platform::SystemInfo
