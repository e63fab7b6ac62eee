// The global chunk size.
#include "Packages/Streaming/PartialFiles/StorageTypes.h"

#include <atomic>

namespace Kestrave::Storage {
namespace {
// Holds one process-wide chunk size in a relaxed atomic: a reader gets a whole value, with no
// ordering of other memory.
std::atomic<int32_t> s_chunkSize{kDefaultChunkSize};
} // namespace

void SetChunkSize(int32_t chunkSize)
{
    s_chunkSize.store(chunkSize, std::memory_order_relaxed);
}

int32_t GetChunkSize()
{
    return s_chunkSize.load(std::memory_order_relaxed);
}

} // namespace Kestrave::Storage
