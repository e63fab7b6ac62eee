// The write-verify layer: every write of a storage file is read back from the layers below, one
// 1 MiB chunk at a time, and compared with the Adler-32 recorded for what was written. Writes
// start on a chunk boundary and cover whole chunks, except the one that ends the file.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "Packages/Tesral/IO/Layers/CheckingLayers.h"
#include "Packages/Util/Checksum.h"
#include "System/Debug/Assert.h"
#include "System/File/File.h"

namespace System_Tesral {

namespace {

// Checks storage writes by reading them back through the layers underneath. Open finds the file's
// size and hangs a VerifyData on the handle, which the other methods share until Close deletes it.
// Write sends the data down first, then records and reads back one chunk after another, stopping
// at the first that fails. SetSize cuts the table to the new length. Where the handle has no
// VerifyData, requests simply pass down.
constexpr uint32_t kGroupChunks = 32;
constexpr uint32_t kGroupWords = 1 + kGroupChunks; // the valid word, then 32 checksums
constexpr size_t kReadBackAlignment = 4096;

// Chunks are numbered from m_base. A mark is set when a chunk is recorded and cleared when its
// read-back matches, so a mark that stays belongs to a chunk not confirmed.
struct VerifyData
{
    // Groups of kGroupWords words; bit (31 - i % 32) of a group's first word marks chunk i valid.
    std::vector<uint32_t> m_checksumTable;
    int64_t m_base = 0;
    uint32_t m_chunkSize = 0x100000;
    int64_t m_total = 0;

    uint64_t Groups() const { return m_checksumTable.size() / kGroupWords; }
    uint32_t& ValidWord(uint64_t index) { return m_checksumTable[index / 32 * kGroupWords]; }
    // Chunk 37 lies in group 1 at place 5: its valid word is word 33, its checksum word 33 + 1 + 5
    // = 39 and its bit 0x04000000.
    uint32_t& Checksum(uint64_t index)
    {
        return m_checksumTable[index / 32 * kGroupWords + 1 + index % 32];
    }
    static uint32_t Bit(uint64_t index) { return 0x80000000u >> (index & 31); }

    void Record(uint64_t index, uint32_t checksum)
    {
        // The number of groups doubles until the chunk fits: chunk 100 needs group 3, so 1 grows
        // to 2 and then 4. New words are zero, which leaves their chunks unmarked.
        uint64_t groups = std::max<uint64_t>(Groups(), 1);
        while (groups <= index / 32)
            groups *= 2;
        if (groups != Groups())
            m_checksumTable.resize(groups * kGroupWords, 0);
        Checksum(index) = checksum;
        ValidWord(index) |= Bit(index);
    }
    uint32_t Recorded(uint64_t index)
    {
        // The group is tested first, because ValidWord would index past the table for a group that
        // isn't there.
        if (!(index / 32 < Groups() && (ValidWord(index) & Bit(index))))
            KESTRAVE_ASSERT_FAILED(
                "m_checksumTable[index / 32].valid & (0x80000000 >> (index & 31))", "");
        return Checksum(index);
    }
    // Clears the marks of every chunk from `first` on.
    void ClearFrom(uint64_t first)
    {
        // Goes bit by bit because `first` may lie inside a group whose earlier marks must stay.
        for (uint64_t index = first; index / 32 < Groups(); ++index)
            ValidWord(index) &= ~Bit(index);
    }
};

VerifyData* VerifyOf(const StackParms* parms)
{
    return static_cast<VerifyData*>(parms->handle->verifyData);
}

// Written and read-back bytes both go through here, so their sums are comparable.
uint32_t ChunkChecksum(const void* bytes, uint32_t length)
{
    return Kestrave::Util::Adler32(bytes, int32_t(length), 0);
}

bool Open(const IOStackLayer* layer, StackParms* parms)
{
    if (!PassDown(layer, parms))
        return false;
    StackedHandle* handle = parms->handle;
    // The file's size as its stream knows it; a handle without a stream asks the layers below.
    int64_t total = -1;
    if (handle->stream != nullptr) {
        if (const Kestrave::File::FileInfo* info = Kestrave::File::GetStreamInfo(handle->stream))
            total = info->size;
    } else if (!RequestBelow(layer, handle, kOpGetSize, nullptr, &total, nullptr)) {
        total = -1;
    }
    // The layers below are already open, so they are closed again before this Open fails.
    if (total == -1) {
        StackParms close = {};
        close.op = kOpClose;
        close.handle = handle;
        PassDown(layer, &close);
        return false;
    }
    auto* data = new VerifyData();
    data->m_total = total;
    handle->verifyData = data;
    return true;
}

// Reads the chunk at `start` back from the layers below and compares it with its record.
bool ReadBack(const IOStackLayer* layer, StackParms* parms, VerifyData* data, void* scratch,
              int64_t start)
{
    const uint64_t index = uint64_t(start - data->m_base) / data->m_chunkSize;
    // The file's last chunk may be short: with a total of 0x280000, the chunk at 0x200000 has
    // 0x80000 bytes. Write must therefore raise m_total before calling this.
    const uint32_t length = uint32_t(std::min<int64_t>(data->m_chunkSize, data->m_total - start));
    if (!TransferBelow(layer, parms->handle, kOpRead, scratch, start, length))
        return false;
    if (ChunkChecksum(scratch, length) != data->Recorded(index))
        return false;
    data->ValidWord(index) &= ~VerifyData::Bit(index);
    return true;
}

bool Write(const IOStackLayer* layer, StackParms* parms)
{
    VerifyData* data = VerifyOf(parms);
    if (data == nullptr)
        return PassDown(layer, parms);
    const int64_t offset = parms->offset;
    const uint32_t amount = parms->amount;
    // The middle test keeps offset + amount from overflowing.
    if (offset < data->m_base || offset > INT64_MAX - int64_t(amount) ||
        (offset - data->m_base) % data->m_chunkSize != 0)
        return false;
    const int64_t end = offset + int64_t(amount);
    // A partial chunk is allowed only at the end: with a total of 0x300000, writing 0x80000 bytes
    // at 0x100000 is refused, but with a total of 0x180000 it passes.
    if (end < data->m_total && amount % data->m_chunkSize != 0)
        return false;
    if (!PassDown(layer, parms))
        return false;
    // The layers below may change the amount; a short write counts as a failure.
    if (parms->amount != amount)
        return false;
    if (end >= data->m_total)
        data->m_total = end;
    void* scratch = nullptr;
    if (posix_memalign(&scratch, kReadBackAlignment, data->m_chunkSize) != 0)
        return false;
    const auto* bytes = static_cast<const uint8_t*>(parms->buffer);
    bool result = true;
    for (int64_t start = offset; result && start < end; start += data->m_chunkSize) {
        const uint32_t length = uint32_t(std::min<int64_t>(data->m_chunkSize, end - start));
        const uint64_t index = uint64_t(start - data->m_base) / data->m_chunkSize;
        // The sum is taken from the caller's buffer after the write, so the layers below must
        // leave that buffer unchanged.
        data->Record(index, ChunkChecksum(bytes + (start - offset), length));
        result = ReadBack(layer, parms, data, scratch, start);
    }
    free(scratch);
    return result;
}

bool GetSize(const IOStackLayer* layer, StackParms* parms)
{
    VerifyData* data = VerifyOf(parms);
    if (data == nullptr)
        return PassDown(layer, parms);
    parms->offset = data->m_total;
    return true;
}

bool SetSize(const IOStackLayer* layer, StackParms* parms)
{
    VerifyData* data = VerifyOf(parms);
    if (data == nullptr)
        return PassDown(layer, parms);
    const int64_t size = parms->offset;
    if (size == data->m_total)
        return true;
    if (size < data->m_base)
        return false;
    // Both divisions round up: a size of 0x280000 gives 3 chunks and 1 group.
    const uint64_t chunks =
        (uint64_t(size - data->m_base) + data->m_chunkSize - 1) / data->m_chunkSize;
    const uint64_t groups = (chunks + kGroupChunks - 1) / kGroupChunks;
    // The table is only ever cut here; Record makes it grow.
    if (groups < data->Groups())
        data->m_checksumTable.resize(groups * kGroupWords);
    // The last group kept may still hold marks past the new end.
    data->ClearFrom(chunks);
    data->m_total = size;
    return PassDown(layer, parms);
}

bool Flush(const IOStackLayer* layer, StackParms* parms)
{
    // Write has checked its chunks before it returns, so nothing waits here.
    return PassDown(layer, parms);
}

bool Close(const IOStackLayer* layer, StackParms* parms)
{
    delete VerifyOf(parms);
    parms->handle->verifyData = nullptr;
    return PassDown(layer, parms);
}

} // namespace

// The Read slot is null, so ordinary reads go past this layer without a check.
const IOStackLayer s_writeVerifyLayer = {
    STACK_VERIFY,
    nullptr,
    {Open, Close, nullptr, Write, Flush, GetSize, SetSize, nullptr, nullptr, nullptr, nullptr}};

} // namespace System_Tesral
