// The delta layer's open, read and close: the record's delta size and MD5 taken over, the base
// file opened through the archive list after the member's own archive (so every chain ends), the
// chain of patches applied deepest first with the source, patch and target MD5s checked, and the
// patched result of a partial read kept until Close. In raw delta mode reads pass the patch bytes
// through.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "Packages/Tesral/ArchiveTable.h"
#include "Packages/Tesral/IO/IOHandler.h"
#include "Packages/Tesral/IO/Layers/CheckingLayers.h"
#include "Packages/Tesral/IO/Layers/DeltaData.h"
#include "Packages/Tesral/IO/Layers/DeltaLayers.h"
#include "Packages/Tesral/IO/Layers/MD5Verify.h"
#include "Packages/Tesral/Members/FileLookup.h"
#include "Packages/Tesral/TesralErrors.h"
#include "Packages/Util/Patch/Patch.h"

namespace System_Tesral {

using Kestrave::Tesral::SFILE_ERROR_FILE_INVALID;
using Kestrave::Tesral::SFILE_ERROR_FILE_IO_ERROR;
using Kestrave::Tesral::SFILE_ERROR_INVALID_PARAMETER;
using Kestrave::Tesral::SFILE_ERROR_PATCH_FAILED;
using Kestrave::Util::MD5;

namespace {

std::atomic<PatchAppliedCallback> s_patchApplied{nullptr};

constexpr uint32_t kChunkHeaderSize = 8;

bool IsZeroMD5(const uint8_t md5[16])
{
    static const uint8_t kZero[16] = {};
    return memcmp(md5, kZero, 16) == 0;
}

bool HasMD5(const uint8_t* data, uint64_t length, const uint8_t expected[16])
{
    MD5 context;
    MD5::Init(&context);
    for (uint64_t done = 0; done < length;) {
        const uint32_t piece = uint32_t(std::min<uint64_t>(length - done, 0x40000000));
        MD5::Update(&context, data + done, piece);
        done += piece;
    }
    uint8_t digest[16];
    MD5::Final(&context, digest);
    return memcmp(digest, expected, 16) == 0;
}

bool Read(const IOStackLayer* layer, StackParms* parms);

// The delta layer of the handle's stack.
const IOStackLayer* DeltaLayerOf(const StackedHandle* handle)
{
    const int32_t slot = SlotOfRequest(kOpRead);
    for (const IOStackLayer* layer = handle->stack; layer != nullptr; layer = layer->next)
        if (layer->slots[slot] == Read)
            return layer;
    return nullptr;
}

// Exactly `amount` patch bytes at the offset, read through the layers below the delta layer;
// the handle's position stays where it was.
bool ReadPatchBytes(StackedHandle* handle, void* buffer, int64_t offset, uint32_t amount)
{
    const IOStackLayer* layer = DeltaLayerOf(handle);
    if (layer == nullptr)
        return false;
    const int64_t position = handle->position;
    const bool ok = TransferBelow(layer, handle, kOpRead, buffer, offset, amount);
    handle->position = position;
    return ok;
}

// The "MD5_" chunk of the patch, found by walking its chunk headers.
bool ReadPatchMD5s(DeltaData* data)
{
    if (!IsZeroMD5(data->m_sourceMD5))
        return true;
    StackedHandle* handle = data->m_handle;
    uint64_t cursor = 0;
    bool found = false;
    while (cursor + kChunkHeaderSize <= data->m_deltaSize) {
        uint8_t header[kChunkHeaderSize];
        if (!ReadPatchBytes(handle, header, int64_t(cursor), kChunkHeaderSize))
            break;
        uint32_t tag = 0;
        uint32_t size = 0;
        memcpy(&tag, header, 4);
        memcpy(&size, header + 4, 4);
        if (tag == Kestrave::Patch::Tag("MD5_")) {
            uint8_t chunk[kMD5ChunkSize];
            found = cursor + kMD5ChunkSize <= data->m_deltaSize &&
                    ReadPatchBytes(handle, chunk, int64_t(cursor), kMD5ChunkSize);
            if (found) {
                memcpy(data->m_sourceMD5, chunk + 8, 16);
                memcpy(data->m_targetMD5, chunk + 24, 16);
            }
            break;
        }
        if (tag == Kestrave::Patch::Tag("PTCH"))
            cursor += kPtchChunkSize;
        else if (size == 0)
            break;
        else
            cursor += size;
    }
    if (found && memcmp(data->m_sourceMD5, data->m_targetMD5, 16) != 0)
        return true;
    memset(data->m_sourceMD5, 0, 16);
    memset(data->m_targetMD5, 0, 16);
    ReportErrorFormat(SFILE_ERROR_PATCH_FAILED, "%s - %s", "ReadPatchMD5s",
                      found ? "source and target MD5 are equal" : "no MD5 chunk");
    return false;
}

bool OpenSrcFile(DeltaData* data)
{
    if (data->m_source != nullptr)
        return true;
    StackedHandle* handle = data->m_handle;
    HSArchive through = handle->parentArchive;
    if (through == INVALID_ARCHIVE_HANDLE && handle->archivePtr != nullptr)
        through = handle->archivePtr->m_handle;
    HSFile source = nullptr;
    if (handle->name == nullptr ||
        SFileOpenFileEx(through, handle->name, data->m_sourceMD5, System_SFile::kLookupAfterArchive,
                        &source, nullptr, -1) == 0) {
        ReportErrorFormat(SFILE_ERROR_FILE_INVALID, "%s - fail to open ", "OpenSrcFile");
        handle->repairable = 0;
        return false;
    }
    data->m_source = source;
    return true;
}

void CloseSource(DeltaData* data)
{
    if (data->m_source != nullptr)
        SFileCloseFile(data->m_source);
    data->m_source = nullptr;
}

// Reads the record of every base file down the chain, so that each knows its own base.
bool InitializeSourceChain(DeltaData* data)
{
    StackedHandle* source = HandleOfFile(data->m_source);
    while (source != nullptr) {
        if (!ReadAndInitializeMetadata(source)) {
            CloseSource(data);
            data->m_handle->repairable = 0;
            return false;
        }
        const DeltaData* next = DeltaOf(source);
        source = next != nullptr ? HandleOfFile(next->m_source) : nullptr;
    }
    return true;
}

bool PrepareDeltaSource(DeltaData* data, bool chainCheck)
{
    if (!ReadPatchMD5s(data) || !OpenSrcFile(data))
        return false;
    if (chainCheck && !InitializeSourceChain(data))
        return false;
    return data->m_handle->repairable != 0;
}

// One read and check, repaired and done again once when it fails.
template <typename Attempt> bool WithOneRepair(StackedHandle* handle, Attempt attempt)
{
    if (attempt())
        return true;
    StackedHandleRef holder(handle);
    return SFileRepairFile(&holder) && attempt();
}

// The base file's bytes, checked against the source MD5. Its size must be the one the patch was
// made from before a buffer of that size is allocated.
bool ReadSource(DeltaData* level, uint32_t sizeBefore, std::vector<uint8_t>* bytes)
{
    StackedHandle* source = HandleOfFile(level->m_source);
    const int64_t size = SFileGetFileSize(level->m_source);
    if (source == nullptr || size != int64_t(sizeBefore)) {
        ReportErrorFormat(SFILE_ERROR_FILE_IO_ERROR, "%s - Read source error %u", "ReadSource",
                          uint32_t(std::max<int64_t>(size, 0)));
        return false;
    }
    bytes->assign(size_t(size), 0);
    const auto attempt = [&]() {
        StackParms parms = {};
        parms.op = kOpRead;
        parms.handle = source;
        parms.buffer = bytes->data();
        parms.offset = 0;
        parms.amount = uint32_t(size);
        const bool ok =
            (size == 0 || (SendHandleRequest(source, &parms) && parms.amount == uint32_t(size))) &&
            HasMD5(bytes->data(), bytes->size(), level->m_sourceMD5);
        if (!ok)
            ReportErrorFormat(SFILE_ERROR_FILE_IO_ERROR, "%s - Read source error %u", "ReadSource",
                              uint32_t(size));
        return ok;
    };
    return WithOneRepair(source, attempt);
}

// One level's patch bytes, checked against the delta MD5, with the sizes it states.
struct LoadedPatch
{
    std::vector<uint8_t> bytes;
    uint32_t sizeBefore = 0;
};

// Reads and parses the level's patch. The listed size must be the patch's "size after": it sizes
// the result.
bool LoadPatch(DeltaData* level, LoadedPatch* patch)
{
    StackedHandle* handle = level->m_handle;
    patch->bytes.assign(level->m_deltaSize, 0);
    const auto attempt = [&]() {
        const bool ok = ReadPatchBytes(handle, patch->bytes.data(), 0, level->m_deltaSize) &&
                        HasMD5(patch->bytes.data(), patch->bytes.size(), level->m_deltaMD5);
        if (!ok)
            ReportErrorFormat(SFILE_ERROR_FILE_IO_ERROR, "%s - Read delta error %lld %u",
                              "PatchLevel", 0ll, level->m_deltaSize);
        return ok;
    };
    if (!WithOneRepair(handle, attempt))
        return false;
    std::string message;
    const auto parsed =
        Kestrave::Patch::Parse(Kestrave::Patch::StreamBuffer::FromMemory(
                                   patch->bytes.data(), uint32_t(patch->bytes.size())),
                               &message);
    if (!parsed || parsed->GetSizeAfter() != level->m_targetSize) {
        ReportErrorFormat(SFILE_ERROR_PATCH_FAILED, "%s - patch does not make the listed size %s",
                          "PatchLevel", message.c_str());
        return false;
    }
    patch->sizeBefore = parsed->GetSizeBefore();
    return true;
}

// Allocates without throwing; null when the memory is not there.
uint8_t* AllocateResult(uint64_t size)
{
    return new (std::nothrow) uint8_t[size_t(std::max<uint64_t>(size, 1))];
}

// Applies one level's patch to the source bytes. The output is the caller's buffer, or, when
// `output` is null, a new buffer of the level's target size handed out in `made`.
bool PatchLevel(DeltaData* level, const LoadedPatch& patch, const std::vector<uint8_t>& source,
                uint8_t* output, uint8_t** made)
{
    uint8_t* out = output;
    if (out == nullptr) {
        out = AllocateResult(level->m_targetSize);
        if (out == nullptr)
            return false;
        *made = out;
    }
    return Kestrave::Patch::Apply(patch.bytes.data(), uint32_t(patch.bytes.size()), out,
                                  uint32_t(level->m_targetSize), source.data(),
                                  uint32_t(source.size())) &&
           HasMD5(out, level->m_targetSize, level->m_targetMD5);
}

// Patches the member into `output` (its target size), or into a new m_applied when it is null.
// Every patch of the chain is read first, so that each size is known before it is allocated.
bool PatchIntoBuffer(DeltaData* data, uint8_t* output)
{
    std::vector<DeltaData*> chain;
    for (DeltaData* level = data; level != nullptr;
         level = DeltaOf(HandleOfFile(level->m_source))) {
        if (level->m_source == nullptr || level->raw)
            return false;
        chain.push_back(level);
    }
    std::vector<LoadedPatch> patches(chain.size());
    for (size_t n = 0; n < chain.size(); ++n) {
        if (!LoadPatch(chain[n], &patches[n]))
            return false;
        if (n > 0 && patches[n - 1].sizeBefore != chain[n]->m_targetSize) {
            ReportErrorFormat(SFILE_ERROR_PATCH_FAILED, "%s - PatchLevel error", "PatchIntoBuffer");
            return false;
        }
    }
    std::vector<uint8_t> current;
    if (!ReadSource(chain.back(), patches.back().sizeBefore, &current))
        return false;
    for (size_t n = chain.size(); n-- > 0;) {
        DeltaData* level = chain[n];
        uint8_t* made = nullptr;
        const bool top = n == 0;
        if (!PatchLevel(level, patches[n], current, top ? output : nullptr, &made)) {
            delete[] made;
            ReportErrorFormat(SFILE_ERROR_PATCH_FAILED, "%s - PatchLevel error", "PatchIntoBuffer");
            return false;
        }
        if (top) {
            if (made != nullptr) {
                data->m_applied = made;
                data->m_appliedSize = data->m_targetSize;
            }
        } else {
            current.assign(made, made + level->m_targetSize);
            delete[] made;
        }
    }
    if (PatchAppliedCallback callback = s_patchApplied.load()) {
        const uint8_t* result = output != nullptr ? output : data->m_applied;
        callback(result, data->m_targetSize, data->m_handle, data->m_targetMD5);
    }
    return true;
}

// Takes the record over: the handle reads the patch data behind it.
bool AdjustHandleBlockEntry(StackedHandle* handle, DeltaData* data)
{
    System_SFile::BlockEntry& block = handle->block;
    if (data->m_deltaSize == 0) {
        ReportErrorFormat(SFILE_ERROR_INVALID_PARAMETER, "%s - m_deltaSize is 0",
                          "AdjustHandleBlockEntry");
        return false;
    }
    // The patch data must lie inside the stored bytes behind the record: stored as it is, within
    // them; compressed, with its sector table inside them.
    const int64_t behind = block.sizealloc - int64_t(kMetadataRecordSize);
    const uint32_t sectorSize =
        handle->archivePtr != nullptr ? handle->archivePtr->m_sectorSize : 0;
    const bool compressed = (block.flags & kBlockCompressionMask) != 0;
    const bool fits =
        compressed ? (block.flags & TSR_FILE_SINGLESECTOR) ||
                         int64_t((CountSectors(data->m_deltaSize, sectorSize) + 1) * 4) <= behind
                   : int64_t(data->m_deltaSize) <= behind;
    if (behind < 0 || !fits) {
        ReportErrorFormat(SFILE_ERROR_INVALID_PARAMETER, "%s - m_deltaSize %u past the stored %lld",
                          "AdjustHandleBlockEntry", data->m_deltaSize, (long long)behind);
        return false;
    }
    block.offset = data->m_deltaOffset + kMetadataRecordSize;
    if (handle->ioHandler != nullptr)
        handle->ioHandler->ResetBaseOffset();
    block.sizealloc = behind;
    block.size = data->m_deltaSize;
    return true;
}

DeltaData* NewDeltaData(StackedHandle* handle, uint32_t openFlags)
{
    auto* data = new DeltaData();
    data->m_handle = handle;
    data->m_targetSize = uint64_t(std::max<int64_t>(handle->block.size, 0));
    data->m_deltaOffset = handle->block.offset;
    data->raw = RawDeltaMode(handle, openFlags);
    handle->deltaData = data;
    return data;
}

void FreeDeltaData(StackedHandle* handle)
{
    DeltaData* data = DeltaOf(handle);
    if (data == nullptr)
        return;
    delete[] data->m_applied;
    CloseSource(data);
    delete data;
    handle->deltaData = nullptr;
}

// A failed open leaves the handle closed on the stack on which every request fails.
bool FailOpen(StackedHandle* handle, const char* what)
{
    ReportErrorFormat(SFILE_ERROR_PATCH_FAILED, "%s - %s", "delta_open", what);
    StackParms close = {};
    close.op = kOpClose;
    close.handle = handle;
    SendHandleRequest(handle, &close);
    FreeDeltaData(handle);
    handle->stack = GetIOStack(0);
    return false;
}

bool Open(const IOStackLayer* layer, StackParms* parms)
{
    StackedHandle* handle = parms->handle;
    if (parms->buffer == nullptr) {
        if (!PassDown(layer, parms))
            return FailOpen(handle, "stack open error");
        NewDeltaData(handle, parms->flags)->writing = true;
        return true;
    }
    // The layers below are not open yet: a handler here is the one the metadata layer made to
    // read the record through the chunk-MD5 layer. The member's own handler takes its source over.
    std::unique_ptr<IOHandler> attached(handle->ioHandler);
    handle->ioHandler = nullptr;
    const FileMetadata record = DecodeFileMetadata(static_cast<const uint8_t*>(parms->buffer));
    DeltaData* data = NewDeltaData(handle, parms->flags);
    data->m_deltaSize = record.deltaSize;
    memcpy(data->m_deltaMD5, record.deltaMD5, 16);
    if (!AdjustHandleBlockEntry(handle, data)) {
        ReportErrorFormat(SFILE_ERROR_PATCH_FAILED, "%s - InitializeDeltaData error", "delta_open");
        return FailOpen(handle, "error and close");
    }
    if (!PassDown(layer, parms))
        return FailOpen(handle, "error and close");
    if (attached != nullptr &&
        !SetHandlerSource(handle, attached->source.Get(), handle->block.offset))
        return FailOpen(handle, "error and close");
    if (!data->raw && !PrepareDeltaSource(data, false))
        return FailOpen(handle, "error and close");
    return true;
}

bool Read(const IOStackLayer* layer, StackParms* parms)
{
    DeltaData* data = DeltaOf(parms->handle);
    if (data == nullptr || data->raw)
        return PassDown(layer, parms);
    const uint32_t asked = parms->amount;
    parms->amount = 0;
    if (!PrepareDeltaSource(data, true))
        return false;
    const uint64_t target = data->m_targetSize;
    if (parms->offset < 0 || uint64_t(parms->offset) > target) {
        ReportErrorFormat(SFILE_ERROR_INVALID_PARAMETER, "%s - offset:%lld out of range (0, %llu)",
                          "delta_read", (long long)parms->offset, (unsigned long long)target);
        return false;
    }
    const uint64_t offset = uint64_t(parms->offset);
    const uint32_t amount = uint32_t(std::min<uint64_t>(asked, target - offset));
    if (amount == 0)
        return true;
    auto* buffer = static_cast<uint8_t*>(parms->buffer);
    bool ok = true;
    if (data->m_applied == nullptr) {
        const bool whole = offset == 0 && amount == target;
        ok = PatchIntoBuffer(data, whole ? buffer : nullptr);
        if (!ok)
            ReportErrorFormat(SFILE_ERROR_PATCH_FAILED,
                              "%s - PatchIntoAppliedBuffer error %lld %d %llu", "Read",
                              (long long)offset, int32_t(amount), (unsigned long long)target);
        else if (whole) {
            parms->amount = amount;
            parms->handle->position = int64_t(offset + amount);
            return true;
        }
    }
    if (!ok || data->m_applied == nullptr || offset + amount > data->m_appliedSize)
        return false;
    memcpy(buffer, data->m_applied + offset, amount);
    parms->amount = amount;
    parms->handle->position = int64_t(offset + amount);
    return true;
}

bool Close(const IOStackLayer* layer, StackParms* parms)
{
    StackedHandle* handle = parms->handle;
    DeltaData* data = DeltaOf(handle);
    if (data == nullptr)
        return PassDown(layer, parms);
    System_SFile::Archive* owner = handle->archivePtr;
    if (owner != nullptr)
        AddInternalArchiveRef(owner);
    bool result = FinishDelta(handle, data);
    FreeDeltaData(handle);
    result = PassDown(layer, parms) && result;
    if (owner != nullptr)
        RemoveInternalArchiveRef(owner);
    return result;
}

bool GetSize(const IOStackLayer*, StackParms* parms)
{
    const DeltaData* data = DeltaOf(parms->handle);
    if (data == nullptr || data->writing)
        parms->offset = parms->handle->block.size;
    else
        parms->offset = data->raw ? int64_t(data->m_deltaSize) : int64_t(data->m_targetSize);
    return true;
}

} // namespace

System_SFile::BlockEntry ListedBlockEntry(const StackedHandle* handle)
{
    System_SFile::BlockEntry entry = handle->block;
    const DeltaData* data = DeltaOf(handle);
    if (data != nullptr && !data->writing) {
        entry.offset = data->m_deltaOffset;
        entry.sizealloc += kMetadataRecordSize;
        entry.size = int64_t(data->m_targetSize);
    }
    return entry;
}

StackedHandle* DeltaSourceOf(const StackedHandle* handle)
{
    const DeltaData* data = DeltaOf(handle);
    return data != nullptr ? HandleOfFile(data->m_source) : nullptr;
}

bool GetDeltaMD5s(const StackedHandleRef* holder, uint8_t sourceMD5[16], uint8_t targetMD5[16])
{
    DeltaData* data = DeltaOf(holder != nullptr ? holder->Get() : nullptr);
    if (data == nullptr)
        return false;
    // In raw delta mode nothing has read them yet: the patch's chunk is read now.
    if (!data->writing && !ReadPatchMD5s(data))
        return false;
    memcpy(sourceMD5, data->m_sourceMD5, 16);
    memcpy(targetMD5, data->m_targetMD5, 16);
    return true;
}

void SetPatchAppliedCallback(PatchAppliedCallback callback)
{
    s_patchApplied.store(callback);
}

const IOStackLayer s_deltaLayer = {
    STACK_DELTA,
    nullptr,
    {Open, Close, Read, DeltaWrite, nullptr, GetSize, nullptr, nullptr, nullptr, nullptr, nullptr}};

} // namespace System_Tesral
