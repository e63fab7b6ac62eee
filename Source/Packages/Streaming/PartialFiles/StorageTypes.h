// The global chunk size of the streaming storage and the byte-range record that the chunk sources
// exchange.
#pragma once

#include <cstdint>

namespace Kestrave::Storage {

constexpr int32_t kDefaultChunkSize = 16384;

// Read when a storage unit, a partial file or the chunk pool is built; change it only before
// streaming starts.
void SetChunkSize(int32_t chunkSize);
int32_t GetChunkSize();

// A byte range of a streamed file, as the run calculation narrows and widens it.
struct Range
{
    int64_t offset = 0;
    int64_t length = 0;
    int32_t chunkCount = 0;
    bool reachesEnd = false; // the range reaches the end of the range first asked for
};

} // namespace Kestrave::Storage
