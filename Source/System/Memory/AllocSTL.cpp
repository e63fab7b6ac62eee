// Blocks of the standard-container allocator Kestrave::Memory::AllocSTL.
#include <cstdlib>

#include "Kestrave/Sys/Allocator_STL.h"
#include "System/Debug/Assert.h"

namespace System_Memory {

void* AllocateContainerBlock(size_t bytes)
{
    void* block = malloc(bytes);
    KESTRAVE_ASSERT_MSG(block != NULL, "Out of memory");
    if (block == nullptr)
        abort();
    return block;
}

void FreeContainerBlock(void* block) noexcept
{
    free(block);
}

} // namespace System_Memory
