// The chunk-MD5 layer and the verify handles it runs on.
//
// A verify handle has its own base IO handler over the archive's storage at the member's data
// position; requests reach it with archive-relative offsets (the member handler's base offset plus
// the member-relative offset) and the layer reads and writes the stored bytes through the verify
// handle's own hooks. Reading always covers whole chunks, so that each touched chunk can be
// checked against its MD5; bytes outside the request are read into a scratch chunk. Writing keeps
// one running MD5 for the chunk being appended; chunks written over again (a sector table placed
// at the start once the sectors behind it are known) are hashed again from their stored bytes when
// the member is completed.
#include "Packages/Tesral/IO/Layers/MD5Verify.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "Kestrave/Lock.h"
#include "Packages/Tesral/ArchiveObject/ArchiveAccess.h"
#include "Packages/Tesral/IO/IOHandler.h"
#include "Packages/Tesral/IO/TsrErrorHandler.h"
#include "Packages/Tesral/TesralErrors.h"
#include "Packages/Util/MD5.h"
#include "System/Debug/Assert.h"

namespace System_Tesral {

using Kestrave::Tesral::SFILE_ERROR_FILE_INVALID;
using Kestrave::Util::MD5;

namespace {

constexpr uint32_t kDigest = MD5::SIZE;
constexpr uint32_t kRawRead = 0x1;
constexpr uint32_t kMaxPiece = 0x40000000;
constexpr int32_t kAttempts = 3;

enum RequestClass : int32_t
{
    kWhole = 0,
    kInsideOneChunk = 1,
    kAcrossChunks = 2
};

struct MD5VerifyData
{
    std::vector<uint8_t> md5s; // one digest per chunk
    bool md5sLoaded = false;
    std::vector<uint8_t> head; // scratch chunks for a partial head and a partial tail
    std::vector<uint8_t> tail;
    int32_t frequency = 0;
    int64_t length = 0;
    int64_t chunkCount = 0;
    int64_t baseOffset = -1;
    StackedHandle* member = nullptr;
    bool writeMode = false;
    int64_t written = 0;
    // Writing: the running digest of the chunk being appended, and which digests are final.
    MD5 running = {};
    int64_t runningChunk = -1;
    std::vector<uint8_t> known;
    bool wrote = false;
    bool completed = false;
    bool existing = false; // writing over a member whose stored bytes and MD5s exist
    // One request at a time: the scratch chunks and the MD5s loaded on first use are shared by
    // every reader of the member.
    Kestrave::Lock::Mutex mutex;
};

MD5VerifyData* DataOf(const StackedHandle* handle)
{
    return static_cast<MD5VerifyData*>(handle->md5VerifyData);
}

int64_t ChunkStart(const MD5VerifyData* data, int64_t chunk)
{
    return chunk * data->frequency;
}

uint32_t ChunkLength(const MD5VerifyData* data, int64_t chunk)
{
    const int64_t start = ChunkStart(data, chunk);
    return uint32_t(std::min<int64_t>(data->frequency, data->length - start));
}

int64_t CountChunks(int64_t length, int32_t frequency)
{
    return length > 0 ? (length - 1) / frequency + 1 : 0;
}

// The member's base offset as its handler has it now (a new member gets its place on its first
// stored write); the verify handle's own handler follows it. A delta member's chunks start at its
// metadata record, ahead of the patch bytes its handler reads: its delta layer sets the offset.
void SyncBaseOffset(StackedHandle* verify, MD5VerifyData* data)
{
    if (data->member != nullptr && data->member->deltaData == nullptr &&
        data->member->ioHandler != nullptr && data->member->ioHandler->baseOffset >= 0)
        data->baseOffset = data->member->ioHandler->baseOffset;
    if (verify->ioHandler != nullptr)
        verify->ioHandler->baseOffset = data->baseOffset;
}

// Exactly `length` stored bytes at the member-relative offset, read through the handle's hook.
bool ReadStored(StackedHandle* verify, void* buffer, int64_t offset, uint64_t length)
{
    auto* out = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        uint32_t amount = uint32_t(std::min<uint64_t>(length, kMaxPiece));
        const uint32_t wanted = amount;
        if (verify->readHook == nullptr ||
            !verify->readHook(verify->ioHandler, out, offset, &amount) || amount != wanted)
            return false;
        out += amount;
        offset += amount;
        length -= amount;
    }
    return true;
}

bool WriteStored(StackedHandle* verify, const void* buffer, int64_t offset, uint64_t length)
{
    const auto* in = static_cast<const uint8_t*>(buffer);
    while (length > 0) {
        const uint32_t amount = uint32_t(std::min<uint64_t>(length, kMaxPiece));
        if (verify->writeHook == nullptr ||
            !verify->writeHook(verify->ioHandler, in, offset, amount))
            return false;
        in += amount;
        offset += amount;
        length -= amount;
    }
    return true;
}

bool LoadMD5s(StackedHandle* verify, MD5VerifyData* data)
{
    if (data->md5sLoaded || (data->writeMode && !data->existing))
        return true;
    const uint64_t bytes = uint64_t(data->chunkCount) * kDigest;
    // The last MD5 must be in the storage before room for all of them is made.
    uint8_t probe[kDigest];
    if (bytes == 0 || !ReadStored(verify, probe, data->length + int64_t(bytes - kDigest), kDigest))
        return false;
    try {
        data->md5s.assign(size_t(bytes), 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    data->md5sLoaded = ReadStored(verify, data->md5s.data(), data->length, bytes);
    if (data->md5sLoaded && data->writeMode)
        data->known.assign(size_t(data->chunkCount), 1);
    return data->md5sLoaded;
}

bool DigestMatches(const uint8_t* bytes, uint32_t length, const uint8_t* stored)
{
    uint8_t digest[kDigest];
    MD5::Compute(digest, bytes, int32_t(length));
    return memcmp(digest, stored, kDigest) == 0;
}

bool IsZeroDigest(const uint8_t* digest)
{
    return std::all_of(digest, digest + kDigest, [](uint8_t b) { return b == 0; });
}

// Checks one chunk (its bytes at `bytes`) against its MD5; a mismatch goes to the error handler
// at most three times, each done attempt followed by reading the chunk and its MD5 again.
bool ValidateBlock(StackedHandle* verify, MD5VerifyData* data, uint8_t* bytes, int64_t chunk,
                   uint32_t length)
{
    if (!(size_t(chunk) * kDigest + kDigest <= data->md5s.size())) {
        KESTRAVE_ASSERT_FAILED("(size_t)blockIndex * Kestrave::Util::MD5::SIZE + "
                               "Kestrave::Util::MD5::SIZE <= m_md5buffer.Size()",
                               "");
        return false;
    }
    uint8_t* stored = data->md5s.data() + size_t(chunk) * kDigest;
    if (data->writeMode && IsZeroDigest(stored))
        return true;
    if (DigestMatches(bytes, length, stored))
        return true;
    Kestrave::Tesral::TsrErrorHandler* handler = verify->errorHandler;
    if (handler == nullptr && data->member != nullptr)
        handler = data->member->errorHandler;
    const uint32_t dataLength = uint32_t(std::min<int64_t>(data->length, UINT32_MAX));
    for (int32_t attempt = 1; attempt <= kAttempts; ++attempt) {
        bool outcome = handler != nullptr && handler->HandleMD5BlockError(
                                                 data->member, bytes, dataLength, uint32_t(chunk),
                                                 uint32_t(data->frequency), length, stored);
        if (outcome) {
            // The handler fetched the chunk (and its MD5) again: check what is stored now.
            outcome = ReadStored(verify, bytes, ChunkStart(data, chunk), length) &&
                      (data->writeMode ||
                       ReadStored(verify, stored, data->length + chunk * kDigest, kDigest)) &&
                      DigestMatches(bytes, length, stored);
        }
        ReportErrorFormat(SFILE_ERROR_FILE_INVALID, "%s - ValidateBlock fail %d %d %d %d",
                          "ValidateBlock", int32_t(chunk), int32_t(length), attempt,
                          int32_t(outcome));
        if (outcome)
            return true;
        if (handler == nullptr)
            break;
    }
    return false;
}

// A chunk completed in a scratch chunk: the bytes of [start, end) of the chunk that lie outside
// the request are read, the rest comes from the caller's buffer; after the check the request's
// part goes back to the caller's buffer (a repair may have changed it).
bool ValidatePartialChunk(StackedHandle* verify, MD5VerifyData* data, uint8_t* scratch,
                          int64_t chunk, uint8_t* request, int64_t requestStart, int64_t requestEnd)
{
    const int64_t start = ChunkStart(data, chunk);
    const uint32_t length = ChunkLength(data, chunk);
    const int64_t end = start + length;
    const int64_t from = std::max(start, requestStart);
    const int64_t to = std::min(end, requestEnd);
    if (from > start && !ReadStored(verify, scratch, start, uint64_t(from - start)))
        return false;
    if (to < end && !ReadStored(verify, scratch + (to - start), to, uint64_t(end - to)))
        return false;
    memcpy(scratch + (from - start), request + (from - requestStart), size_t(to - from));
    if (!ValidateBlock(verify, data, scratch, chunk, length))
        return false;
    memcpy(request + (from - requestStart), scratch + (from - start), size_t(to - from));
    return true;
}

// A scratch chunk of at least `length` bytes; null when it cannot be had.
uint8_t* Scratch(std::vector<uint8_t>* scratch, uint32_t length)
{
    try {
        if (scratch->size() < length)
            scratch->resize(length);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return scratch->data();
}

bool ValidateRead(StackedHandle* verify, MD5VerifyData* data, uint8_t* buffer, int64_t offset,
                  uint32_t amount, RequestClass* requestClass)
{
    const int64_t end = offset + amount;
    const int64_t first = offset / data->frequency;
    const int64_t last = (end - 1) / data->frequency;
    const bool whole = offset == 0 && end == data->length;
    const bool partialHead = offset > ChunkStart(data, first);
    const bool partialTail = end < ChunkStart(data, last) + ChunkLength(data, last);
    *requestClass = whole ? kWhole : (first == last ? kInsideOneChunk : kAcrossChunks);
    if (!LoadMD5s(verify, data))
        return false;
    uint8_t* head =
        partialHead || partialTail ? Scratch(&data->head, ChunkLength(data, first)) : nullptr;
    uint8_t* tail =
        partialTail && first != last ? Scratch(&data->tail, ChunkLength(data, last)) : nullptr;
    if (((partialHead || partialTail) && head == nullptr) ||
        (partialTail && first != last && tail == nullptr))
        return false;
    if (first == last && (partialHead || partialTail)) {
        // Inside one chunk: the whole chunk is read into the scratch chunk and checked there.
        const uint32_t length = ChunkLength(data, first);
        if (!ReadStored(verify, head, ChunkStart(data, first), length) ||
            !ValidateBlock(verify, data, head, first, length))
            return false;
        memcpy(buffer, head + (offset - ChunkStart(data, first)), amount);
        return true;
    }
    if (!ReadStored(verify, buffer, offset, amount))
        return false;
    for (int64_t chunk = first; chunk <= last; ++chunk) {
        bool ok;
        if (chunk == first && partialHead)
            ok = ValidatePartialChunk(verify, data, head, chunk, buffer, offset, end);
        else if (chunk == last && partialTail)
            ok = ValidatePartialChunk(verify, data, tail, chunk, buffer, offset, end);
        else
            ok = ValidateBlock(verify, data, buffer + (ChunkStart(data, chunk) - offset), chunk,
                               ChunkLength(data, chunk));
        if (!ok)
            return false;
    }
    return true;
}

// Makes the MD5 buffer cover `length` data bytes (writing only grows it).
bool GrowTo(MD5VerifyData* data, int64_t length)
{
    if (length <= data->length)
        return true;
    const size_t oldSize = data->md5s.size();
    const int64_t chunks = CountChunks(length, data->frequency);
    const size_t newSize = size_t(chunks) * kDigest;
    if (!(oldSize <= newSize)) {
        KESTRAVE_ASSERT_FAILED("oldSize <= newSize", "");
        return false;
    }
    try {
        data->md5s.resize(newSize, 0);
        data->known.resize(size_t(chunks), 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    data->length = length;
    data->chunkCount = chunks;
    return true;
}

// A chunk's digest is no longer final: it is computed again from the stored bytes at the end.
void Forget(MD5VerifyData* data, int64_t chunk)
{
    data->known[size_t(chunk)] = 0;
    memset(data->md5s.data() + size_t(chunk) * kDigest, 0, kDigest);
    if (data->runningChunk == chunk)
        data->runningChunk = -1;
}

// Feeds bytes appended at `written` into the running digests, closing each chunk it completes.
void Append(MD5VerifyData* data, const uint8_t* bytes, uint64_t length)
{
    while (length > 0) {
        const int64_t chunk = data->written / data->frequency;
        const int64_t inChunk = data->written - ChunkStart(data, chunk);
        const uint32_t take =
            uint32_t(std::min<uint64_t>(length, uint64_t(data->frequency - inChunk)));
        if (inChunk == 0) {
            MD5::Init(&data->running);
            data->runningChunk = chunk;
        }
        if (data->runningChunk == chunk)
            MD5::Update(&data->running, bytes, take);
        data->written += take;
        bytes += take;
        length -= take;
        if (inChunk + take == uint32_t(data->frequency) && data->runningChunk == chunk) {
            MD5::Final(&data->running, data->md5s.data() + size_t(chunk) * kDigest);
            data->known[size_t(chunk)] = 1;
            data->runningChunk = -1;
        }
    }
}

bool WriteChunked(StackedHandle* verify, MD5VerifyData* data, const uint8_t* bytes, int64_t offset,
                  uint32_t amount)
{
    const int64_t end = offset + amount;
    if (offset < 0 || !LoadMD5s(verify, data) || !GrowTo(data, end))
        return false;
    data->wrote = true;
    // A gap behind the bytes written so far is filled with zeros first, so that every chunk is
    // written from its start.
    static const uint8_t kZeros[0x10000] = {};
    while (data->written < offset) {
        const uint32_t piece = uint32_t(std::min<int64_t>(offset - data->written, sizeof(kZeros)));
        if (!WriteStored(verify, kZeros, data->written, piece))
            return false;
        Append(data, kZeros, piece);
    }
    if (!WriteStored(verify, bytes, offset, amount))
        return false;
    if (offset < data->written) {
        const int64_t overlapEnd = std::min(end, data->written);
        for (int64_t chunk = offset / data->frequency; chunk <= (overlapEnd - 1) / data->frequency;
             ++chunk)
            Forget(data, chunk);
    }
    if (end > data->written)
        Append(data, bytes + (data->written - offset), uint64_t(end - data->written));
    return true;
}

bool Open(const IOStackLayer*, StackParms* parms)
{
    if (parms->block == nullptr) {
        KESTRAVE_ASSERT_FAILED("parms->block", "");
        return false;
    }
    if (!(parms->amount > 0 && parms->amount <= INT32_MAX)) {
        KESTRAVE_ASSERT_FAILED("freq > 0", "");
        return false;
    }
    auto* member = static_cast<StackedHandle*>(const_cast<void*>(parms->block));
    const bool writeMode = (parms->flags & kOpenForWrite) != 0;
    const int64_t length =
        member->block.sizealloc != 0 ? member->block.sizealloc : member->block.size;
    if (!(writeMode || length >= 0)) {
        KESTRAVE_ASSERT_FAILED("m_writeMode || length >= 0", "");
        return false;
    }
    auto* data = new (std::nothrow) MD5VerifyData();
    if (data == nullptr)
        return false;
    data->member = member;
    data->frequency = int32_t(parms->amount);
    data->writeMode = writeMode;
    data->length = std::max<int64_t>(length, 0);
    data->chunkCount = CountChunks(data->length, data->frequency);
    data->baseOffset = member->ioHandler != nullptr ? member->ioHandler->baseOffset : -1;
    bool ok = true;
    if (writeMode) {
        // A member that has stored bytes already is written over in place: its MD5s are loaded
        // before the first request, and no gap before a write is filled.
        data->existing = member->block.offset >= 0 && length > 0;
        if (data->existing)
            data->written = data->length;
        try {
            data->md5s.assign(size_t(data->chunkCount) * kDigest, 0);
            data->known.assign(size_t(data->chunkCount), 0);
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    } else if (member->archivePtr != nullptr) {
        // The data and its MD5s lie inside the archive, which bounds the MD5 buffer.
        const uint64_t size = System_SFile::ArchiveSize(member->archivePtr);
        const uint64_t data64 = uint64_t(data->length);
        ok = data64 <= size && uint64_t(data->chunkCount) <= (size - data64) / kDigest;
        if (!ok)
            ReportErrorFormat(SFILE_ERROR_FILE_INVALID, "%s - chunk MD5s past the archive %lld",
                              "MD5VerifyOpen", (long long)data->length);
    }
    if (!ok) {
        delete data;
        return false;
    }
    parms->handle->md5VerifyData = data;
    return true;
}

bool Close(const IOStackLayer*, StackParms* parms)
{
    StackedHandle* verify = parms->handle;
    const bool result = FinishChunkMD5s(verify);
    delete DataOf(verify);
    verify->md5VerifyData = nullptr;
    delete verify->ioHandler;
    verify->ioHandler = nullptr;
    delete verify->errorHandler;
    verify->errorHandler = nullptr;
    return result;
}

bool Read(const IOStackLayer* layer, StackParms* parms)
{
    StackedHandle* verify = parms->handle;
    MD5VerifyData* data = DataOf(verify);
    if (data == nullptr)
        return PassDown(layer, parms);
    Kestrave::Lock::AutoLock lock(data->mutex);
    SyncBaseOffset(verify, data);
    const int64_t offset = parms->offset - data->baseOffset;
    const uint32_t amount = parms->amount;
    if (parms->flags & kRawRead)
        return ReadStored(verify, parms->buffer, offset, amount);
    if (amount == 0)
        return true;
    RequestClass requestClass = kAcrossChunks;
    const bool inside =
        offset >= 0 && offset <= data->length && int64_t(amount) <= data->length - offset;
    if (inside && ValidateRead(verify, data, static_cast<uint8_t*>(parms->buffer), offset, amount,
                               &requestClass))
        return true;
    ReportErrorFormat(SFILE_ERROR_FILE_INVALID, "%s - InitializeMD5Buffer fail %d %lld",
                      "ValidateRead", int32_t(requestClass), (long long)offset);
    if (!data->writeMode) {
        // Read again next time: a repair may have fetched them.
        data->md5s.clear();
        data->md5sLoaded = false;
    }
    parms->amount = 0;
    return false;
}

bool Write(const IOStackLayer* layer, StackParms* parms)
{
    StackedHandle* verify = parms->handle;
    MD5VerifyData* data = DataOf(verify);
    if (data == nullptr)
        return PassDown(layer, parms);
    Kestrave::Lock::AutoLock lock(data->mutex);
    if (!data->writeMode || data->completed)
        return false;
    SyncBaseOffset(verify, data);
    if (data->baseOffset < 0)
        return false;
    return WriteChunked(verify, data, static_cast<const uint8_t*>(parms->buffer),
                        parms->offset - data->baseOffset, parms->amount);
}

bool GetPhysicalAddressSpan(const IOStackLayer* layer, StackParms* parms)
{
    StackedHandle* verify = parms->handle;
    MD5VerifyData* data = DataOf(verify);
    if (data == nullptr)
        return PassDown(layer, parms);
    // The range is of the member's stored bytes (member-relative, as the sector handler maps it);
    // reading any of it means reading its chunks whole.
    const int64_t offset = std::max<int64_t>(parms->offset, 0);
    const int64_t start = offset / data->frequency * data->frequency;
    int64_t end = offset + parms->amount;
    end = std::min<int64_t>(CountChunks(end, data->frequency) * data->frequency, data->length);
    parms->offset = start;
    parms->amount = uint32_t(std::clamp<int64_t>(end - start, 0, UINT32_MAX));
    return true;
}

} // namespace

const IOStackLayer s_md5VerifyLayer = {STACK_MD5VERIFY,
                                       nullptr,
                                       {Open, Close, Read, Write, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, GetPhysicalAddressSpan}};

bool FinishChunkMD5s(StackedHandle* verify)
{
    MD5VerifyData* data = verify != nullptr ? DataOf(verify) : nullptr;
    if (data == nullptr || !data->writeMode)
        return true;
    Kestrave::Lock::AutoLock lock(data->mutex);
    if (data->completed)
        return true;
    data->completed = true;
    if (!data->wrote || data->written == 0)
        return true;
    // Only what was written carries digests; the planned length may have been longer.
    data->length = data->written;
    data->chunkCount = CountChunks(data->written, data->frequency);
    data->md5s.resize(size_t(data->chunkCount) * kDigest);
    std::vector<uint8_t> chunkBytes;
    for (int64_t chunk = 0; chunk < data->chunkCount; ++chunk) {
        if (data->known[size_t(chunk)])
            continue;
        uint8_t* digest = data->md5s.data() + size_t(chunk) * kDigest;
        if (data->runningChunk == chunk) {
            MD5::Final(&data->running, digest);
            data->runningChunk = -1;
            continue;
        }
        const uint32_t length = ChunkLength(data, chunk);
        chunkBytes.resize(length);
        if (!ReadStored(verify, chunkBytes.data(), ChunkStart(data, chunk), length)) {
            ReportErrorFormat(SFILE_ERROR_FILE_INVALID, "%s - read back of chunk %lld failed",
                              "FinishChunkMD5s", (long long)chunk);
            return false;
        }
        MD5::Compute(digest, chunkBytes.data(), int32_t(length));
    }
    if (verify->ioHandler != nullptr)
        verify->ioHandler->baseOffset = data->baseOffset;
    if (!WriteStored(verify, data->md5s.data(), data->written, data->md5s.size())) {
        ReportErrorFormat(SFILE_ERROR_FILE_INVALID, "%s - writing the chunk MD5s failed",
                          "FinishChunkMD5s");
        return false;
    }
    return true;
}

void SetMD5VerifyBaseOffset(StackedHandle* verify, int64_t offset)
{
    MD5VerifyData* data = verify != nullptr ? DataOf(verify) : nullptr;
    if (data != nullptr)
        data->baseOffset = offset;
}

} // namespace System_Tesral
