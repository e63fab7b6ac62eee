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

} // namespace Platform::UrlLoading
