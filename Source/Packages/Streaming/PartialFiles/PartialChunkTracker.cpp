// The partial-chunk tracker and the process-wide saved progress.
#include "Packages/Streaming/PartialFiles/PartialChunkTracker.h"

#include <algorithm>
#include <mutex>

#include "Packages/Streaming/PartialFiles/PartialFileFooter.h"

namespace Kestrave::Storage {
namespace {

// Collects the byte ranges received of each chunk and tells when they cover the chunk. Unfinished
// ranges outlive their tracker: the destructor moves them into a process-wide map under the
// normalised file name, and the next tracker of that name takes them out again. The mutex guards
// only that map; a tracker's own ranges are changed without a lock.
struct SavedProgress
{
    std::mutex mutex;
    std::map<std::string, PartialChunkTracker::ChunkMap> files;
};

// Never destroyed: trackers of files closed from exit-time destructors still save and clear.
SavedProgress& Saved()
{
    static SavedProgress* saved = new SavedProgress;
    return *saved;
}

std::string NormalisedName(const char* fileName)
{
    std::string name = fileName ? fileName : "";
    if (name.size() > 1023)
        name.resize(1023);
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

} // namespace

PartialChunkTracker::PartialChunkTracker(const char* fileName, int64_t logicalSize,
                                         int32_t chunkSize)
    : m_chunkSize(chunkSize), m_chunkCount(ChunkCountFor(logicalSize, chunkSize)),
      m_lastChunkLength(chunkSize > 0 ? int32_t(logicalSize % chunkSize) : 0),
      m_name(NormalisedName(fileName))
{
    SavedProgress& saved = Saved();
    std::lock_guard<std::mutex> hold(saved.mutex);
    auto found = saved.files.find(m_name);
    if (found != saved.files.end()) {
        m_chunks = std::move(found->second);
        saved.files.erase(found);
    }
}

PartialChunkTracker::~PartialChunkTracker()
{
    if (m_chunks.empty())
        return;
    SavedProgress& saved = Saved();
    std::lock_guard<std::mutex> hold(saved.mutex);
    // Replaces whatever another tracker of the same name has saved before.
    saved.files[m_name] = std::move(m_chunks);
}

int32_t PartialChunkTracker::ChunkLength(int32_t chunk) const
{
    // A remainder of 0 means that the last chunk is full. 250 bytes in chunks of 100 leave a
    // remainder of 50.
    return chunk == m_chunkCount - 1 && m_lastChunkLength != 0 ? m_lastChunkLength : m_chunkSize;
}

bool PartialChunkTracker::Add(int32_t chunk, int32_t begin, int32_t end)
{
    int32_t length = ChunkLength(chunk);
    begin = std::max(begin, 0);
    end = std::min(end, length);
    // Checked before m_chunks is indexed, which would create an entry for the chunk.
    if (chunk < 0 || chunk >= m_chunkCount || begin >= end)
        return false;
    std::map<int32_t, int32_t>& ranges = m_chunks[chunk];
    // Merge [begin, end) with every range it overlaps or touches.
    auto it = ranges.upper_bound(begin);
    // With [0,10) and [20,30) held, adding [10,20) finds the range at 20 and steps back to the one
    // at 0, which ends at 10; the loop then joins all three into [0,30).
    if (it != ranges.begin() && std::prev(it)->second >= begin)
        --it;
    while (it != ranges.end() && it->first <= end) {
        begin = std::min(begin, it->first);
        end = std::max(end, it->second);
        it = ranges.erase(it);
    }
    ranges[begin] = end;
    // Held ranges never touch, so a full chunk is always this single range. Its entry is dropped,
    // and a later Add to it starts from nothing.
    if (begin == 0 && end == length) {
        m_chunks.erase(chunk);
        return true;
    }
    return false;
}

void ClearSavedChunkProgress()
{
    SavedProgress& saved = Saved();
    std::lock_guard<std::mutex> hold(saved.mutex);
    // Trackers still alive keep their ranges and save them when destroyed.
    saved.files.clear();
}

} // namespace Kestrave::Storage

namespace Kestrave::Storage {

void ForgetSavedChunkProgress(const char* fileName)
{
    SavedProgress& saved = Saved();
    std::lock_guard<std::mutex> hold(saved.mutex);
    saved.files.erase(NormalisedName(fileName));
}

} // namespace Kestrave::Storage
