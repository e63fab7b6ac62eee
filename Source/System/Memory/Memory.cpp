// Core heap over the platform allocator: no headers, pools or statistics, one platform call and a
// test of its result per request. Allocate and Free live inline in the header; this module holds
// what is out of line: reallocation and the out-of-memory report with its handler.
#include "System/Memory/Memory.h"

#include <atomic>
#include <cstdlib>

#include "System/Debug/Assert.h"

namespace System_Memory {
namespace {

std::atomic<Kestrave::Memory::OutOfMemoryHandler> g_outOfMemory{nullptr};

} // namespace

void ReportOutOfMemory()
{
    if (Kestrave::Memory::OutOfMemoryHandler handler = g_outOfMemory.load())
        handler();
    KESTRAVE_ASSERT_FAILED("block != NULL", "Out of memory");
}

} // namespace System_Memory

namespace Kestrave::Memory {

OutOfMemoryHandler SetOutOfMemoryHandler(OutOfMemoryHandler handler)
{
    return System_Memory::g_outOfMemory.exchange(handler);
}

void* Reallocate(void* previous, uint32_t size)
{
    // realloc to 0 bytes would free the block and answer null, which reads as exhaustion; a
    // minimal block keeps the result a valid block as Allocate(0) gives one.
    void* block = realloc(previous, size != 0 ? size : 1);
    if (__builtin_expect(block == nullptr, 0))
        ::System_Memory::ReportOutOfMemory();
    return block;
}

void* Reallocate(void*, void* block, uint32_t size)
{
    return Reallocate(block, size);
}

void* ReallocateRaw(void* block, uint64_t size)
{
    return realloc(block, static_cast<size_t>(size));
}

} // namespace Kestrave::Memory
