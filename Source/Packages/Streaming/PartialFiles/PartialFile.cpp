// Partial file: data writes, locality marks and flushes, close and reads.
#include "Packages/Streaming/PartialFiles/PartialFile.h"

#include <algorithm>

#include "Packages/Streaming/PartialFiles/LocalFile.h"
#include "Packages/Streaming/PartialFiles/OpenRetry.h"
#include "Platform/Durable/Durable.h"
#include "System/Debug/Assert.h"
#include "System/File/File.h"
#include "System/Time/Time.h"

namespace Kestrave::Storage {

// Writes file data, keeps the locality bits in memory and brings them to the disk later.
// WriteChunks takes whole chunks and sets their bits itself, while Write takes any range and goes
// through WriteData and MarkLocal, which report back through MarkDirtyChunks. Both paths grow one
// dirty chunk range, which FlushLocality hands to WriteBitmapRange. Close compares the map with
// the digest taken at opening and writes the whole bitmap when they differ. The destructor closes
// only an owned file, so a wrapped stream stays open.
PartialFile::~PartialFile()
{
    if (m_ownsFile)
        Close();
}

// A missing or empty map gives the zero digest, which equals the default m_openDigest, so Close
// then has no bitmap to write.
Util::MD5Digest PartialFile::BitmapDigest() const
{
    if (!m_map || m_map->Length() == 0)
        return Util::MD5Digest{};
    return Util::MD5::Digest(m_map->Data(), m_map->Length());
}

bool PartialFile::Read(void* buffer, int64_t offset, int32_t amount)
{
    return ReadData(m_stream, buffer, offset, amount);
}

bool PartialFile::WriteChunks(const void* buffer, int64_t offset, int32_t amount)
{
    if (m_chunkSize <= 0)
        return false;
    bool aligned = (offset % m_chunkSize) == 0;
    if (!aligned) {
        KESTRAVE_ASSERT_FAILED("(offset % mChunkSize) == 0", "");
        return false;
    }
    // Only the write that reaches the end of the file may hold a broken chunk: with 65536-byte
    // chunks and a logical size of 150000, 18928 bytes at 131072 pass.
    bool whole = (amount % m_chunkSize) == 0 || offset + amount == m_logicalSize;
    if (!whole) {
        KESTRAVE_ASSERT_FAILED("(amount % mChunkSize) == 0 || offset + amount == mLogicalSize", "");
        return false;
    }
    if (!m_stream || offset < 0 || amount < 0 || offset + amount > m_logicalSize)
        return false;
    if (!LocalFile::WriteAt(Stack(), m_stream, buffer, offset, amount))
        return false;
    StartWriteback(offset, amount);
    if (amount > 0) {
        int32_t first = int32_t(offset / m_chunkSize);
        int32_t last = int32_t((offset + amount - 1) / m_chunkSize);
        SetChunks(first, last);
        MarkDirtyChunks(first, last);
    }
    uint64_t due = System_Storage::LocalityFlushInterval() + uint64_t(offset % 4096);
    // A failed flush does not fail the write: the dirty range and the old tick stay, so the next
    // WriteChunks tries again.
    if (Time::GetTicksMs() - m_lastFlushTick >= due)
        FlushLocality();
    return true;
}

void PartialFile::StartWriteback(int64_t offset, int32_t amount)
{
    constexpr int64_t kBatch = 4 * 1024 * 1024;
    if (amount <= 0 || m_stream->filefd < 0)
        return;
    // One span covers all the writes, gaps included: 1 MiB at 0 and 1 MiB at 8 MiB make a span of
    // 9 MiB, which exceeds the batch and is started at once.
    if (m_unstartedFirst < 0) {
        m_unstartedFirst = offset;
        m_unstartedEnd = offset + amount;
    } else {
        m_unstartedFirst = std::min(m_unstartedFirst, offset);
        m_unstartedEnd = std::max(m_unstartedEnd, offset + amount);
    }
    if (m_unstartedEnd - m_unstartedFirst < kBatch)
        return;
    Platform::Durable::StartWriteback(m_stream->filefd, m_unstartedFirst,
                                      m_unstartedEnd - m_unstartedFirst);
    m_unstartedFirst = m_unstartedEnd = -1;
}

bool PartialFile::Write(const void* buffer, int64_t offset, int32_t amount)
{
    return WriteData(m_stream, buffer, offset, amount);
}

// Keeps a single covering range, with -1 for clean: marks of 3 to 5 and then 40 give 3 to 40. The
// chunks between cost only some extra bitmap bytes, written with their current bits.
void PartialFile::MarkDirtyChunks(int32_t first, int32_t last)
{
    if (first > last)
        return;
    if (m_dirtyFirst < 0) {
        m_dirtyFirst = first;
        m_dirtyLast = last;
        return;
    }
    m_dirtyFirst = std::min(m_dirtyFirst, first);
    m_dirtyLast = std::max(m_dirtyLast, last);
}

bool PartialFile::WriteBitmapRange(int32_t first, int32_t last)
{
    // A reader tries to take over a stale lock here. The state is tested again below because the
    // attempt can fail and the data file may itself be open for reading only.
    if (IsReadOnly() && m_lock.IsStale(kStaleLockSeconds))
        m_lock.TryAcquire();
    if (IsReadOnly())
        return true;
    first = std::max(first, 0);
    last = std::min(last, ChunkCount() - 1);
    if (!m_map || !m_stream || first > last)
        return true;
    // A chunk is marked present on disk only once its data is: the data written since the last
    // bitmap write is synced first (one sync for all of it).
    if (!LocalFile::Flush(Stack(), m_stream))
        return false;
    // Whole bytes are written: chunks 10 to 20 lie in bytes 1 and 2, so two bytes go to the
    // logical size plus 1, and neighbouring bits go along with their values in memory.
    int32_t firstByte = first / 8;
    int32_t byteCount = last / 8 - firstByte + 1;
    bool written = LocalFile::WriteAt(Stack(), m_stream, m_map->Data() + firstByte,
                                      m_logicalSize + firstByte, byteCount);
    m_lock.Touch();
    return written;
}

bool PartialFile::FlushLocality()
{
    if (!IsDirty())
        return true;
    // On failure the dirty range must survive, or these marks would miss the next flush.
    if (!WriteBitmapRange(m_dirtyFirst, m_dirtyLast))
        return false;
    m_dirtyFirst = m_dirtyLast = -1;
    m_lastFlushTick = Time::GetTicksMs();
    return true;
}

void PartialFile::MarkAllLocal()
{
    if (!m_map) {
        CreateLocalityMap(true);
        return;
    }
    // With a map in place only memory changes here; the bits reach the file at the next flush or
    // at Close.
    int32_t count = ChunkCount();
    SetChunks(0, count - 1);
    m_complete = true;
    MarkDirtyChunks(0, count - 1);
}

bool PartialFile::Close()
{
    if (!m_open)
        return true;
    // A changed map is marked dirty from end to end, because earlier flushes may have dropped the
    // range while read-only. This must come before the stream is closed, since the flush writes
    // through it.
    if (!(BitmapDigest() == m_openDigest)) {
        MarkDirtyChunks(0, ChunkCount() - 1);
        FlushLocality();
    }
    if (m_stream)
        File::Close(m_stream);
    m_stream = nullptr;
    m_open = false;
    return true;
}

bool PartialFile::MatchesFile(const char* path, int64_t logicalSize, int32_t fileVersion)
{
    return DataMatches(m_stream, path, logicalSize, fileVersion);
}

} // namespace Kestrave::Storage
