// The signing layer: accumulates a member's CRC32 and MD5 while it is written or read in order.
// Written files get their sums stored in their block entry; files whose MD5 is to be checked
// compare it when the last byte has been read, report a mismatch through the signature-failure
// callback and, when a Close interrupts the reading, leave their state for the next open.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "Packages/Tesral/ArchiveFunctions.h"
#include "Packages/Tesral/ArchiveObject/BlockEntries.h"
#include "Packages/Tesral/IO/Layers/CheckingLayers.h"
#include "Packages/Tesral/IO/Layers/DeltaLayers.h"
#include "Packages/Tesral/StreamingSeam.h"
#include "Packages/Tesral/TesralGlobals.h"
#include "Packages/Util/Checksum.h"
#include "Packages/Util/MD5.h"
#include "System/String/String.h"

namespace System_Tesral {

namespace {

using Kestrave::Util::MD5;

// Gaps up to this size are read to catch up; pieces of the catch-up read are no larger.
constexpr int64_t kCatchUpPiece = 1024;
constexpr size_t kReportChars = 4096;
constexpr size_t kSignatureNameChars = 259;

struct SigningData;
using AccumulateFunction = void (*)(SigningData* data, const uint8_t* bytes, uint32_t length);
using FinishFunction = bool (*)(StackedHandle* handle, SigningData* data);

struct SigningData
{
    uint32_t crc32 = 0;
    MD5 md5 = {};
    int64_t m_position = 0;
    int64_t m_total = 0;
    AccumulateFunction accumulate = nullptr;
    FinishFunction finish = nullptr;
    // Read verification: the MD5 that the whole file must have.
    bool verify = false;
    uint8_t expected[MD5::SIZE] = {};
    // The member's name as opened, for the signature-failure callback.
    std::string name;
};

SigningData* SigningOf(const StackParms* parms)
{
    return static_cast<SigningData*>(parms->handle->signingData);
}

void AccumulateCRC(SigningData* data, const uint8_t* bytes, uint32_t length)
{
    data->crc32 = Kestrave::Util::CRC32(bytes, int32_t(length), data->crc32);
}

void AccumulateMD5(SigningData* data, const uint8_t* bytes, uint32_t length)
{
    MD5::Update(&data->md5, bytes, length);
}

void AccumulateBoth(SigningData* data, const uint8_t* bytes, uint32_t length)
{
    AccumulateCRC(data, bytes, length);
    AccumulateMD5(data, bytes, length);
}

// Whether the handle's sums also go into a block of its archive: the indices from kNoBlockIndex
// on (the user-data area, the compressor) name none.
bool HasBlock(const StackedHandle* handle)
{
    return handle->archivePtr != nullptr && handle->blockIndex < kNoBlockIndex;
}

bool StoreCRC(StackedHandle* handle, SigningData* data)
{
    handle->block.crc32 = data->crc32;
    if (HasBlock(handle)) {
        Kestrave::Lock::AutoLock lock(handle->archivePtr->m_mutex);
        System_SFile::SetBlockCRC32(handle->archivePtr, handle->blockIndex, data->crc32);
    }
    return true;
}

bool StoreMD5(StackedHandle* handle, SigningData* data)
{
    MD5::Final(&data->md5, handle->block.md5);
    if (HasBlock(handle)) {
        Kestrave::Lock::AutoLock lock(handle->archivePtr->m_mutex);
        System_SFile::SetBlockMD5(handle->archivePtr, handle->blockIndex, handle->block.md5);
    }
    return true;
}

bool StoreBoth(StackedHandle* handle, SigningData* data)
{
    return StoreCRC(handle, data) && StoreMD5(handle, data);
}

// The name under which the handle's archive is reported.
std::string ArchiveNameOf(const StackedHandle* handle)
{
    char name[System_SFile::kArchivePathChars] = {};
    if (handle->parentArchive != INVALID_ARCHIVE_HANDLE &&
        SFileGetArchiveFullName(handle->parentArchive, name, int32_t(sizeof(name))))
        return name;
    if (handle->archivePtr != nullptr)
        return handle->archivePtr->m_name;
    return "<<Direct File>>";
}

std::string BuildReport(const StackedHandle* handle, const SigningData* data,
                        const uint8_t computed[MD5::SIZE])
{
    char digest[2 * MD5::SIZE + 1] = {};
    Kestrave::Util::MD5ToString(computed, digest, int32_t(sizeof(digest)));
    const StreamingSeam& streaming = GetStreamingSeam();
    const int32_t streamingOn = streaming.isInitialised != nullptr && streaming.isInitialised();
    char line[64];
    Kestrave::String::Format(line, " %lld %d\n", static_cast<long long>(data->m_total),
                             streamingOn);
    // The handle's own archive, then those of the base files down its delta chain.
    std::string report = std::string(digest) + line;
    bool delta = false;
    for (const StackedHandle* level = handle; level != nullptr && report.size() <= kReportChars;
         level = DeltaSourceOf(level)) {
        report += ArchiveNameOf(level) + "\n";
        delta = delta || level != handle;
    }
    if (delta)
        report += "<<Broken Delta File Found>>\n";
    if (report.size() > kReportChars)
        report.resize(kReportChars);
    return report;
}

void ClearChecked(StackedHandle* handle)
{
    handle->block.md5Checked = 0;
    if (HasBlock(handle)) {
        Kestrave::Lock::AutoLock lock(handle->archivePtr->m_mutex);
        System_SFile::SetBlockMD5Checked(handle->archivePtr, handle->blockIndex, 0);
    }
}

bool VerifyMD5(StackedHandle* handle, SigningData* data)
{
    uint8_t computed[MD5::SIZE];
    MD5 copy = data->md5;
    MD5::Final(&copy, computed);
    if (memcmp(computed, data->expected, MD5::SIZE) == 0) {
        ClearChecked(handle);
        return true;
    }
    if (!handle->repaired && data->m_position == 0) {
        // Read whole in one request: the caller repairs the file and reads it again.
        MD5::Init(&data->md5);
        return false;
    }
    const std::string report = BuildReport(handle, data, computed);
    System_TSRGlobals::SignatureFailureCallback callback =
        System_TSRGlobals::GetGlobals()->signatureFailureCallback;
    if (callback != nullptr)
        callback(data->name.c_str(), report.c_str());
    ClearChecked(handle);
    return false;
}

// Adds the bytes [offset, offset + length) from m_position on; runs the finish function when they
// complete the file.
bool Accumulate(StackedHandle* handle, SigningData* data, const uint8_t* bytes, int64_t offset,
                uint32_t length)
{
    if (data->accumulate == nullptr || data->m_position < offset ||
        data->m_position - offset >= int64_t(length))
        return true;
    const uint32_t skip = uint32_t(data->m_position - offset);
    const uint32_t count = length - skip;
    data->accumulate(data, bytes + skip, count);
    const int64_t reached = data->m_position + count;
    if (reached == data->m_total && data->finish != nullptr && !data->finish(handle, data)) {
        // A silent verification failure starts the sums again from the first byte.
        if (data->verify && data->m_position == 0 && !handle->repaired)
            return false;
        data->m_position = reached;
        return false;
    }
    data->m_position = reached;
    return true;
}

std::string SignatureKey(const char* name)
{
    std::string key(name, strnlen(name, kSignatureNameChars));
    for (char& c : key)
        c = char(tolower(static_cast<unsigned char>(c)));
    return key;
}

// Read verification: the expected MD5 (the signature map's entry for the name wins) and a saved
// state of the same block, when one was left by an earlier Close.
void StartVerification(StackedHandle* handle, SigningData* data,
                       const System_SFile::BlockEntry* entry, const char* name)
{
    data->verify = true;
    data->accumulate = AccumulateMD5;
    data->finish = VerifyMD5;
    memcpy(data->expected, entry->md5, MD5::SIZE);
    System_SFile::Archive* archive = handle->archivePtr;
    if (archive == nullptr)
        return;
    Kestrave::Lock::AutoLock lock(archive->m_mutex);
    if (name != nullptr) {
        auto found = archive->m_fileSignatures.find(SignatureKey(name));
        if (found != archive->m_fileSignatures.end())
            memcpy(data->expected, found->second.data(), MD5::SIZE);
    }
    auto& saved = archive->m_savedSigningStates;
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
        if (it->blockIndex != handle->blockIndex)
            continue;
        data->m_position = it->position;
        data->md5 = it->md5;
        data->crc32 = it->crc32;
        saved.erase(std::next(it).base());
        break;
    }
}

bool Open(const IOStackLayer* layer, StackParms* parms)
{
    if (!PassDown(layer, parms))
        return false;
    StackedHandle* handle = parms->handle;
    const auto* entry = parms->block != nullptr
                            ? static_cast<const System_SFile::BlockEntry*>(parms->block)
                            : &handle->block;
    auto* data = new SigningData();
    data->m_total = entry->size;
    MD5::Init(&data->md5);
    const char* name = handle->name != nullptr ? handle->name : parms->name;
    data->name = name != nullptr ? name : "";
    if (entry->md5Checked && SFileGetSignatureChecks() != 0 && !(parms->flags & kOpenForWrite)) {
        StartVerification(handle, data, entry, name);
    } else if (handle->archivePtr != nullptr) {
        const uint32_t flags = handle->archivePtr->m_checksumFlags;
        const bool crc = (flags & Kestrave::Tesral::TSR_ATTRIB_CRC) != 0;
        const bool md5 = (flags & Kestrave::Tesral::TSR_ATTRIB_MD5) != 0;
        if (crc && md5) {
            data->accumulate = AccumulateBoth;
            data->finish = StoreBoth;
        } else if (crc) {
            data->accumulate = AccumulateCRC;
            data->finish = StoreCRC;
        } else if (md5) {
            data->accumulate = AccumulateMD5;
            data->finish = StoreMD5;
        }
    }
    handle->signingData = data;
    return true;
}

struct PositionRestore
{
    StackedHandle* handle;
    int64_t position;
    ~PositionRestore() { handle->position = position; }
};

bool Read(const IOStackLayer* layer, StackParms* parms)
{
    const int64_t offset = parms->offset;
    if (!PassDown(layer, parms))
        return false;
    SigningData* data = SigningOf(parms);
    if (data == nullptr || data->accumulate == nullptr)
        return true;
    StackedHandle* handle = parms->handle;
    const int64_t gap = offset - data->m_position;
    if (gap > 0) {
        // A far seek gives up on the sums until a later read comes back to m_position.
        if (gap > kCatchUpPiece && gap > data->m_total / 10)
            return true;
        // The catch-up reads leave the handle's position where the caller's read left it.
        const PositionRestore restore{handle, handle->position};
        uint8_t piece[kCatchUpPiece];
        while (data->m_position < offset) {
            const int64_t at = data->m_position;
            uint32_t amount = uint32_t(std::min<int64_t>(kCatchUpPiece, offset - at));
            int64_t position = at;
            if (!RequestBelow(layer, handle, kOpRead, piece, &position, &amount) || amount == 0)
                return true;
            if (!Accumulate(handle, data, piece, at, amount))
                return false;
        }
    }
    return Accumulate(handle, data, static_cast<const uint8_t*>(parms->buffer), offset,
                      parms->amount);
}

bool Write(const IOStackLayer* layer, StackParms* parms)
{
    const int64_t offset = parms->offset;
    if (!PassDown(layer, parms))
        return false;
    SigningData* data = SigningOf(parms);
    if (data == nullptr)
        return true;
    return Accumulate(parms->handle, data, static_cast<const uint8_t*>(parms->buffer), offset,
                      parms->amount);
}

bool SetSize(const IOStackLayer* layer, StackParms* parms)
{
    const int64_t size = parms->offset;
    if (!PassDown(layer, parms))
        return false;
    if (SigningData* data = SigningOf(parms))
        data->m_total = size;
    return true;
}

bool Close(const IOStackLayer* layer, StackParms* parms)
{
    StackedHandle* handle = parms->handle;
    if (SigningData* data = SigningOf(parms)) {
        if (data->verify && data->m_position > 0 && data->m_position < data->m_total &&
            handle->archivePtr != nullptr) {
            Kestrave::Lock::AutoLock lock(handle->archivePtr->m_mutex);
            handle->archivePtr->m_savedSigningStates.push_back(
                {handle->blockIndex, data->m_position, data->md5, data->crc32});
        }
        delete data;
        handle->signingData = nullptr;
    }
    return PassDown(layer, parms);
}

} // namespace

const IOStackLayer s_signingLayer = {
    STACK_SIGNING,
    nullptr,
    {Open, Close, Read, Write, nullptr, nullptr, SetSize, nullptr, nullptr, nullptr, nullptr}};

} // namespace System_Tesral
