// The chunk sources of a streamed file: StorageSource is the base of every source (remote,
// partial file, cache), BackingStore the base of those kept on local disk.
#pragma once

#include <cstdint>

#include "Packages/Streaming/PartialFiles/StorageTypes.h"

namespace Kestrave::Storage {

// Source kinds.
constexpr int32_t kSourceRemote = 0;
constexpr int32_t kSourcePartialFile = 3;
constexpr int32_t kSourceCache = 4;

class StorageSource
{
public:
    explicit StorageSource(int32_t kind) : m_kind(kind) {}
    virtual ~StorageSource() = default;
    StorageSource(const StorageSource&) = delete;
    StorageSource& operator=(const StorageSource&) = delete;

    virtual bool Read(void* buffer, int64_t offset, int32_t amount) = 0;
    // Moves the range's start to the source's first absent chunk; false when all are present.
    virtual bool FindRemote(Range& range) = 0;
    // Sets the range's length to the absent run at its start; false when there is none.
    virtual bool GetRemotePrefix(Range& range) = 0;
    // Widens the range to chunk bounds and sets its chunk count.
    virtual void AlignToChunks(Range& range) = 0;

    int32_t GetKind() const { return m_kind; }

protected:
    int32_t m_kind;
};

class BackingStore : public StorageSource
{
public:
    using StorageSource::StorageSource;

    virtual int32_t GetChunkSize() = 0;
    virtual int64_t GetLocalSize() = 0;
    virtual bool WriteChunks(const void* buffer, int64_t offset, int32_t amount) = 0;
    virtual bool FlushLocality() = 0;
    virtual bool Close() = 0;
    virtual bool Write(const void* buffer, int64_t offset, int32_t amount) = 0;
    virtual bool MarkLocal(int64_t offset, int64_t amount) = 0;
    virtual bool IsRangeLocal(int64_t offset, int64_t amount) = 0;
    virtual int64_t GetLocalAmount(int64_t offset, int64_t amount) = 0;
    virtual bool MarkRemote(int64_t offset, int64_t amount) = 0;
    virtual bool IsComplete() = 0;
    virtual bool IsReadOnly() = 0;
    // False when absent chunks cannot be kept (the data file may only be read): a read that
    // needs one fails at once.
    virtual bool CanStoreChunks() { return true; }
    virtual bool FindRemoteSpan(int64_t offset, int64_t amount, Range& range) = 0;
    virtual bool MatchesFile(const char* path, int64_t logicalSize, int32_t fileVersion) = 0;
    virtual bool HasFileVersion(int32_t fileVersion) = 0;
    virtual void MarkDirtyChunks(int32_t first, int32_t last) = 0;
};

} // namespace Kestrave::Storage
