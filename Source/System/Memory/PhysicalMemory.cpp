// Size of the installed physical memory, rounded up to a power-of-two multiple.
#include "Platform/SystemInfo/InstalledMemory.h"
#include "System/Debug/Assert.h"
#include "System/Memory/Memory.h"

namespace Kestrave::Memory {

uint64_t GetPhysicalMemory(uint64_t roundTo)
{
    // A roundTo that is not a power of two is reported; the rounding below still uses it.
    KESTRAVE_ASSERT((roundTo & (roundTo - 1)) == 0);
    uint64_t memsize = Platform::SystemInfo::InstalledMemoryBytes();
    return (memsize + roundTo - 1) & (~roundTo + 1);
}

} // namespace Kestrave::Memory
