// Huge-page advice for the large blocks that hold downloads.
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "Platform/UrlLoading/UrlLoading.h"

namespace Platform::UrlLoading {

void AdviseHugePages(void* block, size_t size)
{
    constexpr size_t k_Smallest = 8 * 1024 * 1024;
    if (!block || size < k_Smallest)
        return;
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<uintptr_t>(block);
    const uintptr_t start = first & ~(page - 1);
    const uintptr_t end = (first + malloc_usable_size(block) + page - 1) & ~(page - 1);
    madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE); // advice only
}

size_t HugePageBlockSize(size_t size)
{
    constexpr size_t k_Smallest = 8 * 1024 * 1024;
    constexpr size_t k_HugePage = 2 * 1024 * 1024;
    // malloc puts a large block in a mapping of its own, 16 bytes of header before the block and
    // the whole rounded up to pages; 32 bytes cover the header and the rounding of the size.
    constexpr size_t k_Overhead = 32;
    if (size < k_Smallest || size > SIZE_MAX - k_Overhead - k_HugePage)
        return size;
    return ((size + k_Overhead + k_HugePage - 1) & ~(k_HugePage - 1)) - k_Overhead;
}

} // namespace Platform::UrlLoading
