// A partially present file in one piece: the logical bytes at their offsets, then the locality
// bitmap, then the footer (PartialFileFooter.h). The process holding the ".lock" file writes data
// and locality; any other opens it read-only: it reads and queries, and its bitmap writes are
// skipped. The bitmap is written back by byte ranges, at most about every 28 seconds while chunks
// stream in, and at close when it changed.
#pragma once

#include <cstdint>

#include "Packages/Streaming/PartialFiles/PartialFileBase.h"
#include "Packages/Util/MD5.h"
#include "System/File/FileTypes.h"
#include "System/Time/Time.h"

namespace Kestrave::Storage {

// Partial-file write failures (disk full, failed trailer writes).
constexpr int32_t kPartialWriteErrorCategory = 22;

class PartialFile : public PartialFileBase
{
public:
    // Opens or creates the partial file of a streamed file of logicalSize bytes, on the stack given
    // (the local stack for the overload without one). Up to 11 attempts with growing delays; null
    // when every attempt failed, when the parameters say canceled, or at once after a disk-full or
    // write failure of the trailer.
    static PartialFile* Open(const char* path, int64_t logicalSize, int32_t fileVersion,
                             File::PreallocParams* params);
    static PartialFile* Open(File::StackedFileRef* stack, const char* path, int64_t logicalSize,
                             int32_t fileVersion, File::PreallocParams* params);
    // Wraps an open stream, which the destructor leaves open (Close closes it). With createNew the
    // logical size is the stream's size and the map is empty; otherwise footer and bitmap are read
    // (null on failure).
    static PartialFile* OpenStream(File::StreamRecord* stream, bool createNew, bool takeLock);

    ~PartialFile() override;

    bool Read(void* buffer, int64_t offset, int32_t amount) override;
    bool WriteChunks(const void* buffer, int64_t offset, int32_t amount) override;
    bool FlushLocality() override;
    bool Close() override;
    bool Write(const void* buffer, int64_t offset, int32_t amount) override;
    bool MatchesFile(const char* path, int64_t logicalSize, int32_t fileVersion) override;
    bool HasFileVersion(int32_t fileVersion) override { return fileVersion == m_fileVersion; }
    void MarkDirtyChunks(int32_t first, int32_t last) override;

    // Sets the file's size to L + B + 24 when it differs and writes bitmap and footer.
    bool RebuildHeader();
    bool CreateLocalityMap(bool allPresent);
    void MarkAllLocal();
    // Gives absent ranges back to a sparse volume; this system keeps no sparse partial files.
    void ReleaseAbsentRanges() {}

    bool IsOpen() const { return m_open; }
    File::StreamRecord* GetStream() const { return m_stream; }

private:
    PartialFile() = default;

    // Load or create the trailer of a freshly opened data stream.
    bool LoadOrCreateHeader();
    // Takes over a trailer written with another chunk size: the foreign map (freed here) is
    // carried over to this file's chunk size and the trailer rewritten. Read-only files fail.
    bool AdoptForeignChunks(Util::BitField* foreign, int32_t foreignChunkSize);
    // Writes the bitmap bytes of chunks first to last (skipped, with success, while read-only).
    bool WriteBitmapRange(int32_t first, int32_t last);
    bool IsDirty() const { return m_dirtyFirst >= 0; }
    // Starts the disk writes of the chunk bytes written so far once there are enough of them, so
    // that the data sync before the next bitmap write finds less left to wait for.
    void StartWriteback(int64_t offset, int32_t amount);
    Util::MD5Digest BitmapDigest() const;

    File::StreamRecord* m_stream = nullptr;
    File::PreallocParams m_prealloc{};
    int32_t m_dirtyFirst = -1;
    int32_t m_dirtyLast = -1;
    uint64_t m_lastFlushTick = Time::GetTicksMs();
    // The chunk bytes written since their disk writes were last started: lowest and end offset.
    int64_t m_unstartedFirst = -1;
    int64_t m_unstartedEnd = -1;
    Util::MD5Digest m_openDigest{}; // zero when the bitmap was created rather than read
    bool m_open = false;
    bool m_ownsFile = false;
    bool m_writeFailed = false; // RebuildHeader failed: the open gives up at once
};

} // namespace Kestrave::Storage
