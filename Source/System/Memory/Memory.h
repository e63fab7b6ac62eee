// Core heap: every allocation of the program's own code goes through here.
//
// The heap is the platform allocator with nothing in front of it: blocks carry no header, so a
// block from Allocate may be released with free() and a malloc() block with Free. Exhaustion is the
// assertion "block != NULL" / "Out of memory", never an exception.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kestrave::Memory {

// Allocation flag bits.
constexpr uint32_t kZeroFill = 0x1;    // calloc instead of malloc
constexpr uint32_t kFromNewOp = 0x80;  // made or released by the global new and delete operators

void* Allocate(uint32_t size, uint32_t flags, const char* sourceFile, int32_t line,
               const char* name);
void* Reallocate(void* block, uint32_t size);
// realloc without the out-of-memory check: null goes back to the caller.
void* ReallocateRaw(void* block, uint64_t size);
void Free(void* block, uint32_t flags, const char* sourceFile, int32_t line, const char* name);

// Installed physical memory in bytes, rounded up to a multiple of roundTo (a power of two).
uint64_t GetPhysicalMemory(uint64_t roundTo);

// Formats with String::VFormat into 4096 characters and writes the text to stderr.
void ErrorPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace Kestrave::Memory
