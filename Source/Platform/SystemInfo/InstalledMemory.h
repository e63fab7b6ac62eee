// Machine facts from the kernel: the installed physical memory.
#pragma once

#include <cstdint>

namespace Platform::SystemInfo {

// The installed physical memory in bytes; 0 when the kernel cannot be asked.
uint64_t InstalledMemoryBytes();

} // namespace Platform::SystemInfo
