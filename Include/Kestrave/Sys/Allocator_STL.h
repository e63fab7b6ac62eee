// Standard-container allocator over the core heap.
//
// allocate takes its block from malloc and deallocate returns it with free, so the blocks are
// ordinary core-heap blocks. Exhaustion fails the out-of-memory assertion of the core heap; a
// standard container cannot take a null block, so when the assertion dispatch returns the process
// aborts. Requests of 4 GiB or more reach malloc whole.
#pragma once

#include <cstddef>
#include <cstdint>

namespace System_Memory {
// malloc of the whole byte count; on failure the out-of-memory assertion, then abort.
void* AllocateContainerBlock(size_t bytes);
void FreeContainerBlock(void* block) noexcept;
} // namespace System_Memory

namespace Kestrave::Memory {

template <typename T> class AllocSTL
{
public:
    using value_type = T;
    using size_type = size_t;
    using difference_type = ptrdiff_t;

    AllocSTL() noexcept = default;
    template <typename U> AllocSTL(const AllocSTL<U>&) noexcept {}

    T* allocate(size_t count)
    {
        // A count whose byte size does not fit size_t cannot be satisfied: the largest request
        // stands in for it and fails like any other exhaustion.
        size_t bytes = count <= SIZE_MAX / sizeof(T) ? count * sizeof(T) : SIZE_MAX;
        return static_cast<T*>(::System_Memory::AllocateContainerBlock(bytes));
    }

    void deallocate(T* block, size_t) noexcept { ::System_Memory::FreeContainerBlock(block); }

    template <typename U> bool operator==(const AllocSTL<U>&) const noexcept { return true; }
};

} // namespace Kestrave::Memory
