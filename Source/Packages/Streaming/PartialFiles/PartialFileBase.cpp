// Locality queries and marks shared by both partial-file forms.
#include "Packages/Streaming/PartialFiles/PartialFileBase.h"

#include <strings.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <string>

#include "Packages/Streaming/PartialFiles/BitfieldFactory.h"
#include "Packages/Streaming/PartialFiles/LocalFile.h"
#include "Packages/Streaming/PartialFiles/PartialFileFooter.h"
#include "System/Debug/Assert.h"

namespace Kestrave::Storage {

// Answers which bytes of a file are present and records changes, with one bit per chunk in m_map.
// Byte ranges are cut at the logical size and turned into chunk numbers, mostly by ChunkSpan;
// queries then test or count bits, and marks change them and report the chunks to MarkDirtyChunks
// for a later write. Partly written chunks wait in m_tracker until they are whole. While
// m_complete is set the queries skip the map, so MarkRemote has to clear it. ReadData and
// WriteData tie these rules to a data stream.
PartialFileBase::PartialFileBase()
    : BackingStore(kSourcePartialFile), m_chunkSize(Storage::GetChunkSize())
{}

PartialFileBase::~PartialFileBase()
{
    FreeMap();
}

// The -1 that ChunkCountFor gives for unusable sizes becomes 0, so loops up to the count minus 1
// do nothing.
int32_t PartialFileBase::ChunkCount() const
{
    return std::max(ChunkCountFor(m_logicalSize, m_chunkSize), 0);
}

// Comparing the amount with the bytes left keeps offset + amount from overflowing. With a logical
// size of 150000, offset 140000 and amount 20000 end at 150000; an amount of 0 gives false.
bool PartialFileBase::CutRange(int64_t offset, int64_t amount, int64_t* end) const
{
    if (offset < 0 || amount < 0 || offset >= m_logicalSize || m_chunkSize <= 0)
        return false;
    *end = amount > m_logicalSize - offset ? m_logicalSize : offset + amount;
    return *end > offset;
}

int32_t PartialFileBase::ChunkOf(int64_t offset) const
{
    // Chunk sizes are powers of two in practice: a shift spares the division of every query.
    uint32_t size = uint32_t(m_chunkSize);
    // For 65536 the shift is 16, so offset 140000 falls in chunk 2.
    if (std::has_single_bit(size))
        return int32_t(offset >> std::countr_zero(size));
    return int32_t(offset / m_chunkSize);
}

// The last chunk comes from the last byte, not from the end: [0, 65536) touches chunk 0 only. On
// false, first and last are not set.
bool PartialFileBase::ChunkSpan(int64_t offset, int64_t amount, int64_t* end, int32_t* first,
                                int32_t* last) const
{
    if (!CutRange(offset, amount, end))
        return false;
    *first = ChunkOf(offset);
    *last = ChunkOf(*end - 1);
    return true;
}

PartialFileBase::MarkSpan PartialFileBase::SpanToMark(int64_t offset, int64_t amount, int64_t* end,
                                                      int32_t* first, int32_t* last) const
{
    // Tested first because ChunkSpan returns false both for negative values and for a range with
    // nothing to mark.
    if (offset < 0 || amount < 0)
        return MarkSpan::refused;
    return ChunkSpan(offset, amount, end, first, last) ? MarkSpan::chunks : MarkSpan::nothing;
}

// Bits count from the lowest of each byte: chunk 10 is bit 2 of byte 1. Without a map, or outside
// it, a chunk reads as absent.
bool PartialFileBase::ChunkPresent(int32_t chunk) const
{
    // The map holds exactly the chunk count's bits.
    return m_map && chunk >= 0 && chunk < m_map->BitCount() &&
           (m_map->Data()[chunk >> 3] >> (chunk & 7) & 1) != 0;
}

int64_t PartialFileBase::CountPresent(int32_t first, int32_t last) const
{
    if (!m_map)
        return 0;
    first = std::max(first, 0);
    last = std::min(last, m_map->BitCount() - 1);
    // GetLocalAmount relies on this 0 when its two edge chunks are neighbours and nothing lies
    // between them.
    if (first > last)
        return 0;
    // Up to 64 bits at a time: the bitmap's bit order is the little-endian order of its words.
    static_assert(std::endian::native == std::endian::little);
    const uint8_t* bytes = m_map->Data();
    int32_t length = m_map->Length();
    int64_t count = 0;
    for (int32_t bit = first; bit <= last;) {
        int32_t byte = bit >> 3;
        // Near the end of the map fewer than 8 bytes are left, and only those are copied, so
        // nothing past the map is read.
        int32_t available = std::min(8, length - byte);
        uint64_t word = 0;
        if (available == 8)
            std::memcpy(&word, bytes + byte, sizeof word);
        else
            std::memcpy(&word, bytes + byte, size_t(available));
        // For chunks 10 to 20 the word starts at bit 8, so 2 bits are shifted out and a span of 11
        // is kept by the mask. A longer range goes on at a byte boundary.
        int32_t skip = bit & 7;
        int32_t span = std::min(available * 8 - skip, last - bit + 1);
        word >>= skip;
        // A span of 64 needs no mask, and shifting a 64-bit value by 64 would be undefined.
        if (span < 64)
            word &= (uint64_t(1) << span) - 1;
        count += std::popcount(word);
        bit += span;
    }
    return count;
}

int64_t PartialFileBase::ChunkEnd(int32_t chunk) const
{
    return std::min(int64_t(chunk + 1) * m_chunkSize, m_logicalSize);
}

// Changes bits in memory only; the caller has to report the chunks to MarkDirtyChunks for them to
// be written.
void PartialFileBase::SetChunks(int32_t first, int32_t last)
{
    last = std::min(last, ChunkCount() - 1);
    for (int32_t chunk = std::max(first, 0); chunk <= last; ++chunk)
        SetBitAtomic(m_map, chunk);
}

// An earlier m_map is not freed here, so it must be released before the call.
bool PartialFileBase::MakeMap(const char* name, bool allPresent)
{
    IBitfieldFactory* factory = GetBitfieldFactory();
    if (!factory)
        return false;
    int32_t bits = ChunkCount();
    auto fill = [&](Util::BitField* map) {
        // This also sets the unused bits of the last byte; ChunkPresent and CountPresent stop at
        // the bit count and do not see them.
        if (map && allPresent && map->Length() > 0)
            std::memset(map->Data(), 0xFF, size_t(map->Length()));
        return map;
    };
    Util::BitField* map = fill(factory->Create(bits));
    if (!map)
        return false;
    // The map is handed to Attach and not used again here, so a null result needs a newly made and
    // filled one.
    map = factory->Attach(name, bits, map);
    if (!map)
        map = fill(factory->Create(bits));
    m_map = map;
    m_complete = allPresent;
    return m_map != nullptr;
}

void PartialFileBase::FreeMap()
{
    if (!m_map)
        return;
    // The factory made the map, so it also releases it as long as one is installed.
    if (IBitfieldFactory* factory = GetBitfieldFactory())
        factory->Free(m_map);
    else
        delete m_map;
    m_map = nullptr;
}

bool PartialFileBase::ReadData(File::StreamRecord* data, void* buffer, int64_t offset,
                               int32_t amount)
{
    if (!data || offset < 0 || amount < 0 || offset + amount > m_logicalSize)
        return false;
    // One absent chunk refuses the whole read, so the caller does not take unwritten bytes for
    // data.
    if (!m_complete && !IsRangeLocal(offset, amount))
        return false;
    return LocalFile::ReadAt(Stack(), data, buffer, offset, amount);
}

bool PartialFileBase::WriteData(File::StreamRecord* data, const void* buffer, int64_t offset,
                                int32_t amount)
{
    if (!data || offset < 0 || amount < 0 || offset + amount > m_logicalSize)
        return false;
    // The bytes are written before they are marked, so a failed write leaves no chunk falsely
    // present.
    if (!LocalFile::WriteAt(Stack(), data, buffer, offset, amount))
        return false;
    return MarkLocal(offset, amount);
}

bool PartialFileBase::DataMatches(const File::StreamRecord* data, const char* path,
                                  int64_t logicalSize, int32_t fileVersion) const
{
    if (fileVersion != m_fileVersion || logicalSize != m_logicalSize || !path || !data ||
        !data->path)
        return false;
    // Brings the given path to forward slashes and at most 1023 characters, then ignores case:
    // Data\A.bin matches data/a.bin.
    std::string normalised(path);
    if (normalised.size() > 1023)
        normalised.resize(1023);
    std::replace(normalised.begin(), normalised.end(), '\\', '/');
    return strcasecmp(normalised.c_str(), data->path) == 0;
}

bool PartialFileBase::FindRemote(Range& range)
{
    int64_t end;
    int32_t first, last;
    if (m_complete || !ChunkSpan(range.offset, range.length, &end, &first, &last))
        return false;
    for (int32_t chunk = first; chunk <= last; ++chunk) {
        if (ChunkPresent(chunk))
            continue;
        // Only the start moves and the end stays. With 65536-byte chunks, 100000 bytes at 10000
        // and chunk 0 present, the result is 44464 bytes at 65536. The length is changed first
        // because it needs the old offset.
        int64_t start = chunk == first ? range.offset : int64_t(chunk) * m_chunkSize;
        range.length -= start - range.offset;
        range.offset = start;
        return true;
    }
    return false;
}

// Shortens the range to its leading absent bytes and leaves the offset alone. For 100000 bytes at
// 10000 with chunk 0 absent and chunk 1 present, 55536 remain; a present first chunk gives 0 and
// false.
bool PartialFileBase::GetRemotePrefix(Range& range)
{
    if (range.length < 1)
        return false;
    int64_t end;
    int64_t absent = 0;
    if (!m_complete && CutRange(range.offset, range.length, &end)) {
        int64_t position = range.offset;
        for (int32_t chunk = int32_t(position / m_chunkSize); position < end; ++chunk) {
            if (ChunkPresent(chunk))
                break;
            int64_t next = std::min(ChunkEnd(chunk), end);
            absent += next - position;
            position = next;
        }
    }
    range.length = absent;
    return absent != 0;
}

void PartialFileBase::AlignToChunks(Range& aRange)
{
    KESTRAVE_ASSERT(aRange.length >= 0);
    if (aRange.length <= 0 || m_chunkSize <= 0) {
        aRange.chunkCount = 0;
        return;
    }
    // With a logical size of 150000 and 65536-byte chunks, 70000 bytes at 70000 become 84464 bytes
    // at 65536: the end rounds up to 196608 and is cut, and two chunks are counted.
    int64_t start = aRange.offset - aRange.offset % m_chunkSize;
    int64_t end = aRange.offset + aRange.length;
    end = std::min((end + m_chunkSize - 1) / m_chunkSize * m_chunkSize, m_logicalSize);
    // A start past the logical size would put the cut end before it; this makes the length 0
    // instead of negative.
    end = std::max(end, start);
    aRange.offset = start;
    aRange.length = end - start;
    int64_t temporaryCount = (aRange.length + m_chunkSize - 1) / m_chunkSize;
    KESTRAVE_ASSERT(temporaryCount <= INT_MAX);
    aRange.chunkCount = int32_t(std::min<int64_t>(temporaryCount, INT_MAX));
}

int64_t PartialFileBase::GetLocalSize()
{
    if (m_complete)
        return m_logicalSize;
    int32_t count = ChunkCount();
    if (count == 0)
        return 0;
    // Counts the chunks at full size first. With a logical size of 150000 and only chunk 2
    // present, 65536 less the missing 46608 gives 18928.
    int64_t size = CountPresent(0, count - 1) * m_chunkSize;
    // A present short last chunk holds only L mod K bytes.
    if (ChunkPresent(count - 1))
        size -= int64_t(count) * m_chunkSize - m_logicalSize;
    return size;
}

bool PartialFileBase::IsRangeLocal(int64_t offset, int64_t amount)
{
    if (offset < 0 || amount < 0)
        return false;
    // An empty range counts as local and must be answered here, since ChunkSpan returns false for
    // it.
    if (m_complete || amount == 0)
        return true;
    int64_t end;
    int32_t first, last;
    if (!m_map || !ChunkSpan(offset, amount, &end, &first, &last))
        return false;
    return CountPresent(first, last) == int64_t(last) - first + 1;
}

int64_t PartialFileBase::GetLocalAmount(int64_t offset, int64_t amount)
{
    int64_t end;
    int32_t first, last;
    if (!ChunkSpan(offset, amount, &end, &first, &last))
        return 0;
    if (m_complete)
        return end - offset;
    // Handled apart, as the sum below would count a single chunk twice, once for each edge.
    if (first == last)
        return ChunkPresent(first) ? end - offset : 0;
    // Whole middle chunks are counted, then the edges are added by their bytes: 130000 bytes at
    // 10000, all present, give 65536 + 55536 + 8928.
    int64_t local = CountPresent(first + 1, last - 1) * m_chunkSize;
    if (ChunkPresent(first))
        local += ChunkEnd(first) - offset;
    if (ChunkPresent(last))
        local += end - int64_t(last) * m_chunkSize;
    return local;
}

bool PartialFileBase::MarkLocal(int64_t offset, int64_t amount)
{
    int64_t end;
    int32_t first, last;
    MarkSpan span = SpanToMark(offset, amount, &end, &first, &last);
    if (span != MarkSpan::chunks)
        return span == MarkSpan::nothing;
    int32_t doneFirst = INT32_MAX;
    int32_t doneLast = -1;
    auto completed = [&](int32_t chunk) {
        SetBitAtomic(m_map, chunk);
        doneFirst = std::min(doneFirst, chunk);
        doneLast = std::max(doneLast, chunk);
    };
    for (int32_t chunk = first; chunk <= last; ++chunk) {
        int64_t chunkStart = int64_t(chunk) * m_chunkSize;
        int64_t from = std::max(offset, chunkStart);
        int64_t to = std::min(end, ChunkEnd(chunk));
        // ChunkEnd is cut at the logical size, so a short last chunk counts as whole without the
        // tracker.
        if (from == chunkStart && to == ChunkEnd(chunk)) {
            completed(chunk);
            continue;
        }
        // Made at the first partial write, so a file written in whole chunks has no tracker. It is
        // keyed by m_path, which has to be set by then.
        if (!m_tracker)
            m_tracker =
                std::make_unique<PartialChunkTracker>(m_path.c_str(), m_logicalSize, m_chunkSize);
        // Add takes offsets inside the chunk and returns true once it is whole: after bytes 0 to
        // 40000, the bit is set when 40000 to 65536 arrive.
        if (m_tracker->Add(chunk, int32_t(from - chunkStart), int32_t(to - chunkStart)))
            completed(chunk);
    }
    // Chunks that are still partial changed no bit, so they give the bitmap nothing to write.
    if (doneLast >= 0)
        MarkDirtyChunks(doneFirst, doneLast);
    return true;
}

bool PartialFileBase::MarkRemote(int64_t offset, int64_t amount)
{
    int64_t end;
    int32_t first, last;
    MarkSpan span = SpanToMark(offset, amount, &end, &first, &last);
    if (span != MarkSpan::chunks)
        return span == MarkSpan::nothing;
    // A chunk has one bit, so marking even a single byte remote makes its whole chunk absent.
    for (int32_t chunk = first; chunk <= last; ++chunk)
        ClearBitAtomic(m_map, chunk);
    MarkDirtyChunks(first, last);
    m_complete = false;
    return true;
}

// Finds the first run of absent chunks and returns true when no chunk of the range follows it.
// With chunks 2 and 3 absent out of 0 to 5, it gives a count of 2 and false, so the caller goes on
// after the run. True with an empty range means nothing is absent.
bool PartialFileBase::FindRemoteSpan(int64_t offset, int64_t amount, Range& range)
{
    range = Range{};
    int64_t end;
    int32_t chunk, last;
    if (m_complete || !ChunkSpan(offset, amount, &end, &chunk, &last))
        return true;
    while (chunk <= last && ChunkPresent(chunk))
        ++chunk;
    if (chunk > last)
        return true;
    // The run starts at a chunk boundary, which can lie before the offset asked for.
    range.offset = int64_t(chunk) * m_chunkSize;
    range.chunkCount = 1;
    while (chunk + 1 <= last && !ChunkPresent(chunk + 1)) {
        ++chunk;
        ++range.chunkCount;
    }
    range.length = std::min(int64_t(range.chunkCount) * m_chunkSize, m_logicalSize - range.offset);
    return chunk == last;
}

} // namespace Kestrave::Storage
