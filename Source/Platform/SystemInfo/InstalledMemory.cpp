// Installed physical memory from sysinfo(2), with the page count times the page size as the
// fallback when sysinfo fails.
#include "Platform/SystemInfo/InstalledMemory.h"

#include <sys/sysinfo.h>
#include <unistd.h>

namespace Platform::SystemInfo {

uint64_t InstalledMemoryBytes()
{
    struct sysinfo info;
    if (sysinfo(&info) == 0 && info.totalram != 0) {
        uint64_t unit = info.mem_unit != 0 ? info.mem_unit : 1;
        return static_cast<uint64_t>(info.totalram) * unit;
    }
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

} // namespace Platform::SystemInfo
