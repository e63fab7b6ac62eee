// Reading archive members: the read with its end rules, repair on demand and retries, and the
// loading of whole members into memory.
#include "Packages/Tesral/Members/FileRead.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Packages/Tesral/Archive/ArchiveWrite.h"
#include "Packages/Tesral/ArchiveTable.h"
#include "Packages/Tesral/Members/FileLookup.h"
#include "Packages/Tesral/Members/StaleRead.h"
#include "Packages/Tesral/TesralErrors.h"
#include "Packages/Tesral/TesralGlobals.h"
#include "Packages/Tesral/ThreadValues.h"
#include "System/Debug/Assert.h"
#include "System/Debug/ErrorStack.h"
#include "System/Log/Log.h"
#include "System/String/String.h"
#include "System/Thread/Thread.h"

using namespace System_Tesral;
using Kestrave::Tesral::SFILE_ERROR_HANDLE_EOF;

namespace {

// The setting is read under the globals' mutex at each call, so a change takes effect with the
// next failed read.
bool RepairOff()
{
    System_TSRGlobals::Globals* globals = System_TSRGlobals::GetGlobals();
    Kestrave::Lock::AutoLock lock(*globals->mutex);
    return globals->repairOff != 0;
}

// Asked only after a repair has returned false, to decide whether the second attempt is made at
// all.
bool ReadRetryOff()
{
    System_TSRGlobals::Globals* globals = System_TSRGlobals::GetGlobals();
    Kestrave::Lock::AutoLock lock(*globals->mutex);
    return globals->readRetryOff != 0;
}

// One attempt at the position; the handle is taken anew each time, as a purge may swap it.
bool ReadAt(HSFile file, void* buffer, int64_t position, uint32_t length, uint32_t* amount)
{
    *amount = length;
    return StackedRead(file, buffer, position, amount);
}

// Works for a null handle or a missing name too. The archive's name is added only while the
// archive still has a valid handle.
void PushReadFailure(const StackedHandle* handle)
{
    const char* name = handle != nullptr && handle->name != nullptr ? handle->name : "";
    const System_SFile::Archive* owner = handle != nullptr ? handle->archivePtr : nullptr;
    char text[512];
    if (owner != nullptr && owner->m_handle != INVALID_ARCHIVE_HANDLE)
        Kestrave::String::Format(text, "SFileReadFile - %s - %s", name, owner->m_name);
    else
        Kestrave::String::Format(text, "SFileReadFile - %s", name);
    Kestrave::Debug::PushError(0, text, Kestrave::Tesral::kErrorCategory);
}

// Raw-chunk MD5 bytes that follow stored bytes of this size.
int64_t ChunkMD5Bytes(int64_t stored, uint32_t chunk)
{
    // Without chunk MD5s, or with nothing stored, no MD5 bytes follow.
    if (chunk == 0 || stored <= 0)
        return 0;
    // Each started chunk has one 16-byte MD5, so the count is rounded up: 100000 stored bytes in
    // chunks of 65536 make 2 chunks and 32 bytes.
    return (stored + int64_t(chunk) - 1) / int64_t(chunk) * 16;
}

constexpr const char kRepairLog[] = "Logs/repair-on-demand.log";

// The cache purge: a member of a writable (or force-remove) archive that cannot be fetched again
// is removed from it, and the next copy further down the archive list (same MD5) takes its place
// in the caller's holder.
bool PurgeCachedMember(HSFile file, HSArchive through)
{
    System_SFile::Archive* archive = GetArchivePtr(through, true);
    if (archive == nullptr)
        return false;
    const bool removable = (archive->m_flags & (System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION |
                                                System_SFile::SFILE_ARCHIVE_FORCE_REMOVE)) != 0;
    // Only the flags are needed from the archive, so its reference is given back before the
    // removal below, which goes by handle.
    RemoveInternalArchiveRef(archive);
    if (!removable)
        return false;
    const StackedHandle* handle = HandleOfFile(file);
    // The old handle goes with the swap: its name and MD5 are copied first.
    const std::string name = handle->name != nullptr ? handle->name : "";
    uint8_t md5[16];
    memcpy(md5, handle->block.md5, sizeof md5);
    const bool removed = !name.empty() && SFileRemoveFile(through, name.c_str(), 0) == 1;
    Kestrave::Log::Printf(0, kRepairLog, "Cache Purge of %s: %s\n", name.c_str(),
                          removed ? "success" : "failed");
    // Past this point the member is gone from the archive, even when no other copy is found and
    // the purge returns false.
    if (!removed)
        return false;
    HSFile next = nullptr;
    if (SFileOpenFileEx(through, name.c_str(), md5, System_SFile::kLookupAfterArchive, &next,
                        nullptr, -1) == 0)
        return false;
    // The caller's holder takes the new handle before the temporary holder is closed, so the
    // handle keeps a reference throughout.
    file->Assign(next->Get());
    SFileCloseFile(next);
    // Fetched again from the holder, because the handle pointer taken above belongs to the
    // replaced member.
    HandleOfFile(file)->repaired = 1;
    return true;
}

} // namespace

namespace System_Tesral {

// The pointer is borrowed from the holder. A purge can assign another handle to the holder, so
// code that repairs must call this again instead of keeping the old pointer.
StackedHandle* HandleOfFile(HSFile file)
{
    return file != nullptr ? file->Get() : nullptr;
}

} // namespace System_Tesral

// The read position is saved in a local and advanced only on success. All attempts therefore read
// the same place, and a failed read leaves the position where it was.
bool SFileReadFile(HSFile file, void* buffer, uint32_t length, uint32_t* read)
{
    StackedHandle* handle = HandleOfFile(file);
    const int64_t position = handle != nullptr ? handle->position : -1;
    const int64_t size = SFileGetFileSize(file);
    if (position >= size) {
        SFileSetLastError(SFILE_ERROR_HANDLE_EOF);
        // Without a count the caller could not tell an end from a full read, so the end is
        // reported as a failure.
        if (read == nullptr)
            return false;
        *read = 0;
        return true;
    }
    uint32_t amount = 0;
    bool ok = ReadAt(file, buffer, position, length, &amount);
    // Bytes read through tables that another writer has changed since are not the member's:
    // the read fails, neither repaired nor tried again.
    if (handle != nullptr && !System_SFile::ReadStillCurrent(handle->archivePtr))
        return false;
    if (!ok) {
        // A successful repair is followed by a read at once, then by a further repair and read
        // after 100, 200, 500 and 1000 ms as long as the read fails: at most five reads after the
        // first. The result of the later repairs is not looked at, the read itself decides.
        if (SFileRepairFile(file)) {
            ok = ReadAt(file, buffer, position, length, &amount);
            for (uint32_t wait = 0; !ok && wait < 5; ++wait) {
                Kestrave::Thread::Sleep(kReadRetryWaits[wait]);
                if (wait < 4) {
                    SFileRepairFile(file);
                    ok = ReadAt(file, buffer, position, length, &amount);
                }
            }
        } else if (!ReadRetryOff()) {
            // The flag belongs to the thread and is set around this one read only, so that later
            // reads on the thread do not see it.
            uint8_t* retry = GetReadRetryFlag();
            *retry = 1;
            ok = ReadAt(file, buffer, position, length, &amount);
            *retry = 0;
        }
    }
    // A repair may have purged the member and put another handle into the holder, so the pointer
    // from the start may be stale.
    handle = HandleOfFile(file);
    if (!ok) {
        PushReadFailure(handle);
        return false;
    }
    // Computed from the saved position, which also carries it over to a handle swapped in by a
    // purge.
    handle->position = position + amount;
    if (read != nullptr)
        *read = amount;
    // A short read still succeeds: if 20 bytes are asked for at 90 and 10 arrive, the count is 10,
    // the position 100 and the last error tells of the end.
    if (amount != length)
        SFileSetLastError(SFILE_ERROR_HANDLE_EOF);
    return true;
}

// Writes at the handle's position. A failed write leaves the position unchanged.
bool SFileWriteFile(HSFile file, const void* data, uint32_t length)
{
    StackedHandle* handle = HandleOfFile(file);
    if (handle == nullptr)
        return false;
    uint32_t amount = length;
    const int64_t position = handle->position;
    if (!StackedWrite(file, data, position, &amount))
        return false;
    handle->position = position + length;
    return true;
}

// After true the holder may contain a different handle, since a successful purge counts as a
// repair.
bool SFileRepairFile(HSFile file)
{
    StackedHandle* handle = HandleOfFile(file);
    if (handle == nullptr || RepairOff())
        return false;
    const char* name = handle->name != nullptr ? handle->name : "";
    // Such a member is given up before any fetch or purge, and the log line names the archive when
    // the handle has one.
    if (!handle->repairable) {
        if (handle->archivePtr != nullptr)
            Kestrave::Log::Printf(0, kRepairLog,
                                  "Repair of %s # %s: failed due to incomplete patch chain.\n",
                                  handle->archivePtr->m_name, name);
        else
            Kestrave::Log::Printf(0, kRepairLog,
                                  "Repair of %s: failed due to incomplete patch chain.\n", name);
        return false;
    }
    // The parent archive, when set, takes precedence over the archive that holds the member. The
    // same handle serves for the chunk size here and for the purge below.
    const HSArchive through = handle->parentArchive != INVALID_ARCHIVE_HANDLE
                                  ? handle->parentArchive
                                  : (handle->archivePtr != nullptr ? handle->archivePtr->m_handle
                                                                   : INVALID_ARCHIVE_HANDLE);
    System_SFile::Archive* archive = GetArchivePtr(through, true);
    const uint32_t chunk = archive != nullptr ? archive->m_rawChunkMD5Size : 0;
    const int64_t stored = handle->block.sizealloc;
    // The range starts at the member's first stored byte and takes in the chunk MD5s behind its
    // data; 100000 stored bytes with chunks of 65536 give 100032. With no archive found the chunk
    // size is 0 and only the stored bytes are covered.
    const bool repaired = RepairRange(file, 0, stored + ChunkMD5Bytes(stored, chunk));
    if (archive != nullptr)
        RemoveInternalArchiveRef(archive);
    if (repaired) {
        handle->repaired = 1;
        return true;
    }
    // The last resort when the storage cannot fetch the range: drop this copy and go on with one
    // from another archive.
    return PurgeCachedMember(file, through);
}

namespace {

// Reads size bytes from the start into buffer, in pieces a single read can carry.
bool ReadWhole(HSFile file, uint8_t* buffer, int64_t size)
{
    // The loop relies on each read advancing the handle's position, so it has to start from 0.
    SFileSetFilePosition(file, 0);
    int64_t done = 0;
    while (done < size) {
        // The read length is 32 bits wide, so a member of 2.5 GiB is read as 1, 1 and 0.5 GiB.
        const uint32_t piece = uint32_t(std::min<int64_t>(size - done, 0x40000000));
        uint32_t got = 0;
        // A read at the end succeeds with 0 bytes; without the second test a member shorter than
        // its reported size would loop forever.
        if (!SFileReadFile(file, buffer + done, piece, &got) || got == 0)
            return false;
        done += got;
    }
    return true;
}

// The member's size plus extra, when that is a size of this process.
bool LoadedSize(HSFile file, uint32_t extra, size_t* total, int64_t* memberSize)
{
    *memberSize = SFileGetFileSize(file);
    // The subtraction keeps the test itself from overflowing. A negative size means that the size
    // could not be had.
    if (*memberSize < 0 || uint64_t(*memberSize) > SIZE_MAX - extra)
        return false;
    *total = size_t(*memberSize) + extra;
    return true;
}

} // namespace

bool SFileLoadFile(HSArchive handle, const char* name, void** buffer, int64_t* size, uint32_t extra,
                   uint32_t flags)
{
    if (name == nullptr)
        KESTRAVE_ASSERT_FAILED("filename", "");
    if (buffer == nullptr)
        KESTRAVE_ASSERT_FAILED("buffer", "");
    // Tested again so that the call still fails cleanly if an assertion returns.
    if (name == nullptr || buffer == nullptr)
        return false;
    *buffer = nullptr;
    // Both results are cleared before the open, so every later failure leaves a null buffer and
    // size 0.
    if (size != nullptr)
        *size = 0;
    HSFile file = nullptr;
    if (!SFileOpenFile(handle, name, flags, &file))
        return false;
    size_t total = 0;
    int64_t memberSize = 0;
    uint8_t* block = nullptr;
    if (LoadedSize(file, extra, &total, &memberSize)) {
        // At least one byte is requested, because malloc(0) may return null and an empty member
        // would then look like a failed allocation.
        block = static_cast<uint8_t*>(malloc(total > 0 ? total : 1));
        if (block == nullptr)
            KESTRAVE_ASSERT_FAILED("block != NULL", "Out of memory");
    }
    // A null block stands for an unusable size as well as for failed memory.
    const bool ok = block != nullptr && ReadWhole(file, block, memberSize);
    SFileCloseFile(file);
    if (!ok) {
        free(block);
        return false;
    }
    // With extra 1 a 10-byte text gets a zero at index 10 and can be used as a C string; the size
    // handed out stays 10.
    memset(block + memberSize, 0, extra);
    *buffer = block;
    if (size != nullptr)
        *size = memberSize;
    return true;
}

// Unlike SFileLoadFile this does not assert on null arguments and leaves the caller's size
// untouched on failure. A failed read may leave part of the member in the buffer.
bool SFileLoadFileToBuffer(HSArchive handle, const char* name, void* buffer, size_t capacity,
                           int64_t* size, uint32_t extra, uint32_t flags)
{
    if (name == nullptr || buffer == nullptr)
        return false;
    HSFile file = nullptr;
    if (!SFileOpenFile(handle, name, flags, &file))
        return false;
    size_t total = 0;
    int64_t memberSize = 0;
    auto* bytes = static_cast<uint8_t*>(buffer);
    // The capacity is compared before the first byte is read, extra bytes included: a 10-byte
    // member with extra 1 needs 11.
    const bool ok = LoadedSize(file, extra, &total, &memberSize) && total <= capacity &&
                    ReadWhole(file, bytes, memberSize);
    SFileCloseFile(file);
    if (!ok)
        return false;
    memset(bytes + memberSize, 0, extra);
    if (size != nullptr)
        *size = memberSize;
    return true;
}

// Only for buffers from SFileLoadFile, which come from malloc.
bool SFileFreeFileBuffer(void* buffer)
{
    if (buffer == nullptr)
        KESTRAVE_ASSERT_FAILED("buffer != NULL", "");
    free(buffer);
    return true;
}
