// Blocks of the standard-container allocator Kestrave::Memory::AllocSTL.
#include <cstdlib>

#include "Kestrave/Sys/Allocator_STL.h"
#include "System/Memory/Memory.h"

namespace System_Memory {

void* AllocateContainerBlock(size_t bytes)
{
    void* block = malloc(bytes);
    if (block == nullptr) {
        ReportOutOfMemory();
        // Reached only if the report returns; stopping here means the caller never gets a null
        // block.
        abort();
    }
    return block;
}

void FreeContainerBlock(void* block) noexcept
{
    // Pairs with the malloc above; null is a no-op.
    free(block);
}

} // namespace System_Memory
