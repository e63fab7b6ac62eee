// Which bytes of partly written chunks have arrived. A chunk becomes present only when every one of
// its bytes was written; the tracker keeps, per partly written chunk, the byte ranges written so
// far (so that overlapping writes are not counted twice). The progress of a file outlives its
// tracker: a destroyed tracker saves its chunk map under the file's name, and the next tracker
// for that name takes it over.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Kestrave::Storage {

class PartialChunkTracker
{
public:
    // Per chunk: start -> end of the disjoint byte ranges written so far (offsets in the chunk).
    using ChunkMap = std::map<int32_t, std::map<int32_t, int32_t>>;

    PartialChunkTracker(const char* fileName, int64_t logicalSize, int32_t chunkSize);
    ~PartialChunkTracker();
    PartialChunkTracker(const PartialChunkTracker&) = delete;
    PartialChunkTracker& operator=(const PartialChunkTracker&) = delete;

    // Records [begin, end) of the chunk (offsets inside it); true when the chunk is now whole,
    // and its entry is then gone.
    bool Add(int32_t chunk, int32_t begin, int32_t end);
    bool IsEmpty() const { return m_chunks.empty(); }

private:
    int32_t ChunkLength(int32_t chunk) const;

    int32_t m_chunkSize;
    int32_t m_chunkCount;
    int32_t m_lastChunkLength; // L mod K, 0 when L is a multiple of K
    std::string m_name;        // '\' as '/', at most 1023 characters
    ChunkMap m_chunks;
};

// Forgets the saved progress of every closed file.
void ClearSavedChunkProgress();
// Forgets the saved progress of one file, whose earlier bytes no longer count (it starts again).
void ForgetSavedChunkProgress(const char* fileName);

} // namespace Kestrave::Storage
