// Core heap over the platform allocator: no headers, pools or statistics, one platform call and a
// test of its result per request.
#include "System/Memory/Memory.h"

#include <cstdlib>

#include "System/Debug/Assert.h"

namespace Kestrave::Memory {

void* Allocate(uint32_t size, uint32_t flags, const char*, int32_t, const char*)
{
    void* block = (flags & kZeroFill) ? calloc(1, size) : malloc(size);
    KESTRAVE_ASSERT_MSG(block != NULL, "Out of memory");
    return block;
}

void* Allocate(void*, uint32_t size, uint32_t flags, const char* sourceFile, int32_t line,
               const char* name)
{
    return Allocate(size, flags, sourceFile, line, name);
}

void* Reallocate(void* previous, uint32_t size)
{
    // realloc to 0 bytes would free the block and answer null, which reads as exhaustion; a
    // minimal block keeps the result a valid block as Allocate(0) gives one.
    void* block = realloc(previous, size != 0 ? size : 1);
    KESTRAVE_ASSERT_MSG(block != NULL, "Out of memory");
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

void Free(void* block, uint32_t, const char*, int32_t, const char*)
{
    free(block);
}

void Free(void*, void* block, uint32_t flags, const char* sourceFile, int32_t line,
          const char* name)
{
    Free(block, flags, sourceFile, line, name);
}

} // namespace Kestrave::Memory
