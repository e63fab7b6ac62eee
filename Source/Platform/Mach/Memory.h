// Safe reads of the own process's memory and the region query behind them.
//
// Every read of memory that may be unmapped or belongs to another thread (stack words, image
// tables, memory dumps) goes through process_vm_readv on the own pid: a bad address makes the call
// fail with EFAULT instead of faulting, and the copy is made by the kernel, so the address
// sanitizer never sees a load from another thread's stack.
#pragma once

#include <cstdint>

namespace Platform::Mach {

// Copies `size` bytes at `address` into `buffer`; false (and the buffer's contents unspecified)
// when any byte of the range cannot be read. A size of 0 is true.
bool ReadMemory(uint64_t address, void* buffer, uint64_t size);

// One 64-bit word; false when unreadable.
bool ReadWord(uint64_t address, uint64_t* value);

// The mapping of the process that holds `address` (from /proc/self/maps): its start, its end (one
// past the last byte) and whether it is readable. False when no mapping holds the address. Each
// output may be null.
bool FindRegion(uint64_t address, uint64_t* start, uint64_t* end, bool* readable);

} // namespace Platform::Mach
