// Per-archive file signatures (expected MD5s of files verified while they are read), the
// "(patch_metadata)" member read whole once, and the lookup of blocks by offset.
#include <cctype>
#include <cstring>
#include <string>

#include "Packages/Tesral/Archive/ArchiveTables.h"
#include "Packages/Tesral/ArchiveLock.h"
#include "Packages/Tesral/ArchiveObject/ArchiveAccess.h"
#include "Packages/Tesral/ArchiveTable.h"
#include "Packages/Tesral/Members/FileLookup.h"
#include "Packages/Tesral/Members/FileRead.h"
#include "Packages/Tesral/TesralErrors.h"
#include "System/Debug/Assert.h"
#include "System/Debug/ErrorStack.h"
#include "System/String/String.h"

using namespace System_SFile;
using namespace System_Tesral;

namespace {

const uint8_t kAnyMD5[16] = {};

// The map key: the name lower-cased, at most 259 characters.
std::string SignatureKey(const char* path)
{
    // strnlen stops at the limit, so longer names are cut and two names that agree in their first
    // 259 characters share one key.
    std::string key(path, strnlen(path, 259));
    for (char& c : key)
        c = char(tolower(static_cast<unsigned char>(c)));
    return key;
}

// The block of a name found in an archive, with the archive's reference for the caller.
bool FindBlock(const char* path, Archive** archive, int64_t* index, int32_t* result)
{
    *result = GetFileBlockEntry(INVALID_ARCHIVE_HANDLE, path, kAnyMD5, 0, nullptr, archive, index,
                                nullptr, -1);
    if (*result == kFoundInArchive)
        return true;
    // The lookup may hand back an archive with other results too. Its reference is dropped here,
    // so callers release one only after true.
    if (*archive != nullptr)
        RemoveInternalArchiveRef(*archive);
    *archive = nullptr;
    return false;
}

} // namespace

// Stores the expected MD5 under the archive that the name is found in and marks the block for
// checking. A second call for the same name replaces the first value.
bool SetFileSignature(const char* path, const uint8_t signature[16])
{
    Archive* archive = nullptr;
    int64_t index = -1;
    int32_t result = 0;
    if (!FindBlock(path, &archive, &index, &result)) {
        char text[128];
        Kestrave::String::Format(text, "%s - GetFileBlockEntry returns %d", "SetFileSignature",
                                 result);
        Kestrave::Debug::PushError(0, text, Kestrave::Tesral::kErrorCategory);
        return false;
    }
    {
        // The signature and the block's mark change under one lock, so that no other holder of it
        // sees one without the other.
        Kestrave::Lock::AutoLock lock(archive->m_mutex);
        std::array<uint8_t, 16> value;
        memcpy(value.data(), signature, 16);
        archive->m_fileSignatures[SignatureKey(path)] = value;
        SetBlockMD5Checked(archive, uint32_t(index), 1);
    }
    // The mutex is part of the archive, so the lock's scope ends before the reference that keeps
    // the archive alive is given up.
    RemoveInternalArchiveRef(archive);
    return true;
}

// A name that is not found in an archive gives false, just like a block whose mark is clear.
bool SFileIsFileSignatureChecked(const char* path)
{
    Archive* archive = nullptr;
    int64_t index = -1;
    int32_t result = 0;
    if (!FindBlock(path, &archive, &index, &result))
        return false;
    // Copied out while the reference is still held.
    const bool checked = GetBlockEntry(archive, uint32_t(index)).md5Checked != 0;
    RemoveInternalArchiveRef(archive);
    return checked;
}

namespace System_SFile {

// Clears the marks of the blocks only; the stored signatures stay in their maps.
void SFileResetSignatureChecks()
{
    HSArchive list[kArchiveSlots];
    const uint32_t count = GetArchivesInPriorityOrder(list, kArchiveSlots);
    for (uint32_t i = 0; i < count; ++i) {
        ArchiveLock archive(list[i]);
        // Handles that can no longer be locked and views are passed over.
        if (!archive || archive->m_isView)
            continue;
        // The tables have to be set up before their blocks can be counted.
        InitializeTables(archive.Get());
        const uint64_t blocks = GetBlockCount(archive.Get());
        for (uint64_t block = 0; block < blocks; ++block)
            SetBlockMD5Checked(archive.Get(), uint32_t(block), 0);
    }
}

} // namespace System_SFile

bool SFileGetPatchMetadata(HSArchive handle, std::vector<uint8_t>* buffer)
{
    ArchiveLock archive(handle, false);
    if (!archive || buffer == nullptr)
        return false;
    // Held during the load as well, so that callers arriving together read the member once and the
    // others find it loaded.
    Kestrave::Lock::AutoLock lock(archive->m_patchMetadataMutex);
    if (!archive->m_patchMetadataLoaded) {
        InitializeTables(archive.Get());
        void* bytes = nullptr;
        int64_t size = 0;
        // A failed load is not remembered: the flag stays clear and the next call tries again. The
        // one extra byte puts a zero behind the data.
        if (!SFileLoadFile(handle, "(patch_metadata)", &bytes, &size, 1, kLookupAnyArchiveState))
            return false;
        const auto* data = static_cast<const uint8_t*>(bytes);
        archive->m_patchMetadata.assign(data, data + size + 1);
        archive->m_patchMetadataLoaded = true;
        SFileFreeFileBuffer(bytes);
    }
    // The kept copy includes the zero byte and the caller's does not: 20 bytes are kept as 21 and
    // returned as 20. That byte also makes end() - 1 valid for an empty member.
    buffer->assign(archive->m_patchMetadata.begin(), archive->m_patchMetadata.end() - 1);
    return true;
}

// Gives the lowest block number at this offset that is not below index, or -1 if there is none;
// index -1 admits any block. With blocks 4, 7 and 9 at the offset, index 5 gives 7 and -1 gives 4.
int64_t SFileFindBlockByOffset(Archive* archive, int64_t offset, int64_t index)
{
    if (archive == nullptr)
        return -1;
    Kestrave::Lock::AutoLock lock(archive->m_mutex);
    // The offset index is built on first use and reused while the flag stays set.
    if (!archive->m_offsetIndexBuilt) {
        InitializeTables(archive);
        archive->m_offsetIndex.clear();
        const uint64_t blocks = GetBlockCount(archive);
        for (uint64_t block = 0; block < blocks; ++block) {
            const BlockEntry entry = GetBlockEntry(archive, uint32_t(block));
            // Blocks without an existing file are left out. Several blocks may share an offset,
            // and each gets its own entry.
            if (entry.flags & TSR_FILE_EXISTS)
                archive->m_offsetIndex.emplace(entry.offset, uint32_t(block));
        }
        archive->m_offsetIndexBuilt = true;
    }
    auto range = archive->m_offsetIndex.equal_range(offset);
    int64_t best = -1;
    // Entries of one offset are not ordered by block number here, so the whole range is searched
    // for the lowest.
    for (auto it = range.first; it != range.second; ++it) {
        const int64_t block = int64_t(it->second);
        if (index == -1 || block >= index)
            if (best == -1 || block < best)
                best = block;
    }
    return best;
}
