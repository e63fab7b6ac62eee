// The common part of both forms of partially present file: the logical size, chunk size and file
// version, the chunk-locality map (made, attached and freed through the installed bitfield
// factory), the complete flag, the lock file and the partial-chunk tracker, with the locality
// queries and marks built on them.
//
// Every query and mark cuts its range at the logical size and refuses a negative offset or
// amount; no map operation touches a bit at or past the chunk count.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Packages/Streaming/PartialFiles/LockFile.h"
#include "Packages/Streaming/PartialFiles/PartialChunkTracker.h"
#include "Packages/Streaming/PartialFiles/StorageSource.h"
#include "Packages/Util/BitField.h"
#include "System/File/StackedFile.h"

namespace Kestrave::Storage {

class PartialFileBase : public BackingStore
{
public:
    PartialFileBase();
    ~PartialFileBase() override;

    bool FindRemote(Range& range) override;
    bool GetRemotePrefix(Range& range) override;
    void AlignToChunks(Range& range) override;
    int32_t GetChunkSize() override { return m_chunkSize; }
    int64_t GetLocalSize() override;
    bool MarkLocal(int64_t offset, int64_t amount) override;
    bool IsRangeLocal(int64_t offset, int64_t amount) override;
    int64_t GetLocalAmount(int64_t offset, int64_t amount) override;
    bool MarkRemote(int64_t offset, int64_t amount) override;
    bool IsComplete() override { return m_complete; }
    bool IsReadOnly() override { return !m_lock.IsHeld() || m_dataReadOnly; }
    bool CanStoreChunks() override { return !m_dataReadOnly; }
    bool FindRemoteSpan(int64_t offset, int64_t amount, Range& range) override;

    int64_t GetLogicalSize() const { return m_logicalSize; }
    int32_t GetFileVersion() const { return m_fileVersion; }
    const Util::BitField* GetLocalityMap() const { return m_map; }
    int32_t ChunkCount() const;

protected:
    // The end of [offset, offset + amount) cut at the logical size; false for a negative offset
    // or amount and for a range that holds no byte below the logical size.
    bool CutRange(int64_t offset, int64_t amount, int64_t* end) const;
    // The chunk of a byte offset of 0 or more.
    int32_t ChunkOf(int64_t offset) const;
    // CutRange with the first and last chunk of the cut range.
    bool ChunkSpan(int64_t offset, int64_t amount, int64_t* end, int32_t* first,
                   int32_t* last) const;
    // What a mark of the range changes: refused for a negative offset or amount, nothing past the
    // logical size, else the chunks of ChunkSpan.
    enum class MarkSpan
    {
        refused,
        nothing,
        chunks
    };
    MarkSpan SpanToMark(int64_t offset, int64_t amount, int64_t* end, int32_t* first,
                        int32_t* last) const;
    bool ChunkPresent(int32_t chunk) const;
    // Set bits of chunks first to last (inside the map).
    int64_t CountPresent(int32_t first, int32_t last) const;
    int64_t ChunkEnd(int32_t chunk) const;
    void SetChunks(int32_t first, int32_t last);
    // The map for the file `name` of the chunk count's bits, all present or all absent; a private
    // map when the factory's Attach gives none. False when no factory is installed.
    bool MakeMap(const char* name, bool allPresent);
    void FreeMap();
    // The rules of Read, Write and MatchesFile on the given data stream.
    bool ReadData(File::StreamRecord* data, void* buffer, int64_t offset, int32_t amount);
    bool WriteData(File::StreamRecord* data, const void* buffer, int64_t offset, int32_t amount);
    bool DataMatches(const File::StreamRecord* data, const char* path, int64_t logicalSize,
                     int32_t fileVersion) const;
    // The stack the file's streams run on; null for the local stack.
    File::StackedFileRef* Stack() { return m_stack.Get() ? &m_stack : nullptr; }

    int64_t m_logicalSize = 0;
    int32_t m_chunkSize;
    int32_t m_fileVersion = 0;
    Util::BitField* m_map = nullptr;
    bool m_complete = false;
    bool m_dataReadOnly = false; // the data file was opened for reading only
    LockFile m_lock;
    std::string m_path;
    std::unique_ptr<PartialChunkTracker> m_tracker;
    File::StackedFileRef m_stack;
};

} // namespace Kestrave::Storage
