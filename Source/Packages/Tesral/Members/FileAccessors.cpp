// The accessors of an open member handle: closing and releasing, the requests sent down its
// stack, its position and its block entry's fields. A null handle answers as documented and the
// accessors never fail otherwise.
#include <cstring>

#include "Packages/Tesral/ArchiveTable.h"
#include "Packages/Tesral/Format/TsrFormat.h"
#include "Packages/Tesral/IO/IOHandler.h"
#include "Packages/Tesral/Members/FileRead.h"
#include "System/Debug/Assert.h"
#include "System/String/String.h"

using namespace System_Tesral;

namespace {

const uint8_t kNoMD5[16] = {};

// The offset goes both ways: it is sent with the request and whatever the handlers left in the
// block is copied back, even when the request failed. Without an offset, 0 is sent.
bool Send(HSFile file, int64_t op, int64_t* offset)
{
    StackParms parms = {};
    parms.op = op;
    parms.offset = offset != nullptr ? *offset : 0;
    const bool result = SendHandleRequest(HandleOfFile(file), &parms);
    if (offset != nullptr)
        *offset = parms.offset;
    return result;
}

} // namespace

bool SFileCloseFile(HSFile file)
{
    if (file == nullptr)
        return true;
    // Release comes first because it needs the object that the next line deletes. The HSFile is
    // invalid afterwards.
    file->Release();
    delete file;
    return true;
}

// Unlike SFileCloseFile this leaves the HSFile object allocated, so it still has to be closed to
// free it.
bool SFileReleaseFile(HSFile file)
{
    if (file != nullptr)
        file->Release();
    return true;
}

bool SFilePurgeFileCache(HSFile file)
{
    if (HandleOfFile(file) == nullptr)
        return false;
    return Send(file, kOpPurgeCache, nullptr);
}

bool SFileCloseFilePurge(HSFile file)
{
    // The purge is best effort: its result is dropped, and the file is closed either way.
    SFilePurgeFileCache(file);
    return SFileCloseFile(file);
}

bool SFileFlushFile(HSFile file)
{
    return StackedFlush(file);
}

bool SFileSetFileSize(HSFile file, int64_t size)
{
    return StackedSetSize(file, size);
}

int64_t SFileGetFileSize(HSFile file)
{
    // A missing handle and a failed size request both come out as -1, so the callers can't tell
    // them apart.
    int64_t size = -1;
    if (HandleOfFile(file) == nullptr || !StackedGetSize(file, &size))
        return -1;
    return size;
}

uint32_t SFileGetFileSize32(HSFile file)
{
    const int64_t size = SFileGetFileSize(file);
    // The comparison is signed, so the -1 of a failed query passes without the assertion and is
    // returned as 0xFFFFFFFF. The cast keeps only the low 32 bits of a size.
    if (size > int64_t(0xEFFFFFFF))
        KESTRAVE_ASSERT_FAILED("fileSize <= 0xEFFFFFFF", "");
    return uint32_t(size);
}

int64_t SFileGetFilePointer(HSFile file)
{
    const StackedHandle* handle = HandleOfFile(file);
    return handle != nullptr ? handle->position : -1;
}

void SFileSetFilePosition(HSFile file, int64_t position)
{
    SetHandlePosition(HandleOfFile(file), position);
}

// Method 1 counts from the current position and 2 from the end of the file; any other value counts
// from the start. The result is not limited to the file's size.
int64_t SFileSetFilePointer(HSFile file, int64_t distance, int32_t method)
{
    int64_t base = 0;
    if (method == 1)
        base = SFileGetFilePointer(file);
    else if (method == 2)
        base = SFileGetFileSize(file);
    // A negative distance larger than the base stops at 0; no sum leaves 64 bits.
    int64_t position;
    // Negating distance + 1 instead of distance keeps INT64_MIN from overflowing. With base 10, a
    // distance of -11 gives 10 >= 10 and stops at 0, while -10 gives 9 >= 10, which is false, and
    // the plain sum reaches 0 by itself.
    if (distance < 0 && -(distance + 1) >= base)
        position = 0;
    else if (distance > 0 && base > INT64_MAX - distance)
        position = INT64_MAX;
    else
        position = base + distance;
    SFileSetFilePosition(file, position);
    return position;
}

uint32_t SFileGetFileCompressedSize(HSFile file)
{
    const int64_t size = SFileGetFileCompressedSize64(file);
    // As with the 32-bit file size, -1 slips past the signed test and becomes 0xFFFFFFFF.
    if (size > int64_t(0xEFFFFFFF))
        KESTRAVE_ASSERT_FAILED("compressedSize <= 0xEFFFFFFF", "");
    return uint32_t(size);
}

int64_t SFileGetFileCompressedSize64(HSFile file)
{
    const StackedHandle* handle = HandleOfFile(file);
    return handle != nullptr ? handle->block.sizealloc : -1;
}

// This and the accessors below read the block entry kept in the handle, not the archive's table.
int64_t SFileGetFileOffset(HSFile file)
{
    const StackedHandle* handle = HandleOfFile(file);
    return handle != nullptr ? handle->block.offset : -1;
}

uint32_t SFileGetFileFlags(HSFile file)
{
    const StackedHandle* handle = HandleOfFile(file);
    return handle != nullptr ? handle->block.flags : 0;
}

uint32_t SFileGetFileCRC(HSFile file)
{
    const StackedHandle* handle = HandleOfFile(file);
    return handle != nullptr ? handle->block.crc32 : 0;
}

// The pointer leads into the handle's own entry and is good only while the file stays open. For a
// null handle it is a static block of zeros, so the result can be read in either case.
const uint8_t* SFileGetFileMD5(HSFile file)
{
    const StackedHandle* handle = HandleOfFile(file);
    return handle != nullptr ? handle->block.md5 : kNoMD5;
}

// The 16 bytes are copied in any case; false tells that they are all zero, which is also the
// answer for a null handle.
bool SFileGetFileMD5(HSFile file, uint8_t md5[16])
{
    const uint8_t* value = SFileGetFileMD5(file);
    memcpy(md5, value, 16);
    return memcmp(value, kNoMD5, 16) != 0;
}

bool SFileGetFileTime(HSFile file, uint64_t* time)
{
    const StackedHandle* handle = HandleOfFile(file);
    // A zero time counts as no time: *time is still written, but the result is false.
    const uint64_t value = handle != nullptr ? handle->block.fileTime : 0;
    if (time != nullptr)
        *time = value;
    return value != 0;
}

bool SFileFileIsCompressed(HSFile file)
{
    return (SFileGetFileFlags(file) & System_SFile::TSR_COMPRESSED_SCOMP) != 0;
}

const char* SFileGetFileName(HSFile file)
{
    const StackedHandle* handle = HandleOfFile(file);
    return handle != nullptr && handle->name != nullptr ? handle->name : "";
}

bool SFileCopyFileName(HSFile file, char* buffer, size_t size)
{
    // The copy is skipped without a buffer or room, yet the call reports success all the same.
    if (buffer != nullptr && size > 0)
        Kestrave::String::Copy(buffer, SFileGetFileName(file), size);
    return true;
}

bool SFileGetFileArchive(HSFile file, HSArchive* handle)
{
    const StackedHandle* member = HandleOfFile(file);
    const HSArchive value = member != nullptr && member->archivePtr != nullptr
                                ? member->archivePtr->m_handle
                                : INVALID_ARCHIVE_HANDLE;
    if (handle != nullptr)
        *handle = value;
    return value != INVALID_ARCHIVE_HANDLE;
}

// A parent set with SFileSetFileParentArchive takes precedence; without one the owning archive
// answers.
bool SFileGetFileParentArchive(HSFile file, HSArchive* handle)
{
    const StackedHandle* member = HandleOfFile(file);
    if (member != nullptr && member->parentArchive != INVALID_ARCHIVE_HANDLE) {
        if (handle != nullptr)
            *handle = member->parentArchive;
        return true;
    }
    return SFileGetFileArchive(file, handle);
}

void SFileSetFileParentArchive(HSFile file, HSArchive handle)
{
    StackedHandle* member = HandleOfFile(file);
    if (member == nullptr || member->parentArchive == handle)
        return;
    // The handle holds a reference on a parent other than its owner (dropped at Close): the new
    // parent's is taken before the old one's goes.
    const HSArchive own =
        member->archivePtr != nullptr ? member->archivePtr->m_handle : INVALID_ARCHIVE_HANDLE;
    // The owning archive is exempt, as no parent reference is counted for it. If the new parent
    // can't be resolved, the old one and its reference stay as they were. Passing the invalid
    // handle takes no reference and only clears the parent.
    if (handle != INVALID_ARCHIVE_HANDLE && handle != own && GetArchivePtr(handle, true) == nullptr)
        return;
    const HSArchive old = member->parentArchive;
    member->parentArchive = handle;
    // The same exemption applies in reverse: a reference is dropped only where one was taken. The
    // lookup passes false so that it adds none of its own. Changing the parent from B to C thus
    // takes one on C and drops one on B.
    if (old != INVALID_ARCHIVE_HANDLE && old != own)
        if (System_SFile::Archive* archive = GetArchivePtr(old, false))
            RemoveInternalArchiveRef(archive);
}

uint32_t SFileGetFileSectorSize(HSFile file)
{
    const StackedHandle* member = HandleOfFile(file);
    // The sector size is that of the owning archive, even when another parent is set.
    return member != nullptr && member->archivePtr != nullptr ? member->archivePtr->m_sectorSize
                                                              : 0;
}

// The size reaches the handler at the top of the member's stack; the writing handlers store it as
// their expectedSize. Without a handler the call does nothing.
void SFileForwardToHandler(HSFile file, int64_t expectedSize)
{
    StackedHandle* member = HandleOfFile(file);
    if (member != nullptr && member->ioHandler != nullptr)
        member->ioHandler->SetExpectedSize(expectedSize);
}
