// Thread queries of the own process: the kernel thread id of the calling thread and the list of the
// process's threads, read from procfs without touching the heap (crash handlers call these).
#pragma once

#include <cstdint>

namespace Platform::Mach {

// The calling thread's kernel thread id (gettid).
uint32_t CurrentThreadId();

// Stores the ids of the process's threads in procfs order (the order of /proc/self/task), at most
// `capacity` of them, and returns the number stored; 0 when the list cannot be read.
uint32_t ListThreads(uint32_t* threads, uint32_t capacity);

} // namespace Platform::Mach
