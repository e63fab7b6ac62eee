// Core heap: every allocation of the program's own code goes through here.
//
// The heap is the platform allocator with nothing in front of it: blocks carry no header, so a
// block from Allocate may be released with free() and a malloc() block with Free. Exhaustion is the
// assertion "block != NULL" / "Out of memory", never an exception.
//
// Allocate and Free are defined here so that a request costs the platform call alone: the test of
// the result is inline and only the failure leaves for the heap's own module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace System_Memory {

// Calls the out-of-memory handler when one is set, else fails the out-of-memory assertion with
// the heap module's source position.
[[gnu::cold, gnu::noinline]] void ReportOutOfMemory();

} // namespace System_Memory

namespace Kestrave::Memory {

// What exhaustion does instead of the assertion, for a program that ends in its own way when
// memory runs out (the handler must not return); null puts the assertion back. The previous
// handler is returned.
using OutOfMemoryHandler = void (*)();
OutOfMemoryHandler SetOutOfMemoryHandler(OutOfMemoryHandler handler);

// Allocation flag bits; every other bit is accepted and ignored.
constexpr uint32_t kZeroFill = 0x1;   // calloc instead of malloc
constexpr uint32_t kFromNewOp = 0x80; // made or released by the global new and delete operators

// A new block of at least size bytes, zero-filled with kZeroFill. The source position and name
// are accepted and ignored. On exhaustion the out-of-memory assertion fails; null comes back only
// when the assertion dispatch returns.
inline void* Allocate(uint32_t size, uint32_t flags, const char*, int32_t, const char*)
{
    void* block = (flags & kZeroFill) ? calloc(1, size) : malloc(size);
    if (__builtin_expect(block == nullptr, 0))
        ::System_Memory::ReportOutOfMemory();
    return block;
}
// The same; the leading argument is ignored.
inline void* Allocate(void*, uint32_t size, uint32_t flags, const char* sourceFile, int32_t line,
                      const char* name)
{
    return Allocate(size, flags, sourceFile, line, name);
}

// realloc of the block (null allocates) with the out-of-memory check of Allocate.
void* Reallocate(void* block, uint32_t size);
// The same; the leading argument is ignored.
void* Reallocate(void* heap, void* block, uint32_t size);

// realloc without the out-of-memory check: null goes back to the caller.
void* ReallocateRaw(void* block, uint64_t size);

// Releases a block from Allocate or from malloc; null is ignored, the other arguments too.
inline void Free(void* block, uint32_t, const char*, int32_t, const char*)
{
    free(block);
}
// The same; the leading argument is ignored and the block comes second.
inline void Free(void*, void* block, uint32_t, const char*, int32_t, const char*)
{
    free(block);
}

// Installed physical memory in bytes, rounded up to a multiple of roundTo (a power of two).
uint64_t GetPhysicalMemory(uint64_t roundTo);

// Formats with String::VFormat into 4096 characters and writes the text to stderr.
void ErrorPrintf(const char* format, ...);

} // namespace Kestrave::Memory

// Global new and delete with the caller's allocation flags and source position; they forward to
// the core heap with the flags OR kFromNewOp.
void* operator new(size_t size, uint32_t flags, const char* sourceFile, int32_t line,
                   const char* name);
void* operator new[](size_t size, uint32_t flags, const char* sourceFile, int32_t line,
                     const char* name);
void operator delete(void* block, uint32_t flags, const char* sourceFile, int32_t line,
                     const char* name) noexcept;
void operator delete[](void* block, uint32_t flags, const char* sourceFile, int32_t line,
                       const char* name) noexcept;
