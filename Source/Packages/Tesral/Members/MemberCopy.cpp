// Copies of archive members into another archive (or into the same one under another name): the
// fast copy takes the member's stored bytes and its entry's sizes, flags and checksums as they
// are; the slow copy reads the member through its IO stack and writes it as a new member, which
// compresses and checksums it under the destination's settings.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Packages/Tesral/Archive/ArchiveTables.h"
#include "Packages/Tesral/Archive/ArchiveWrite.h"
#include "Packages/Tesral/ArchiveFunctions.h"
#include "Packages/Tesral/ArchiveLock.h"
#include "Packages/Tesral/IO/IOHandler.h"
#include "Packages/Tesral/IO/Layers/DeltaLayers.h"
#include "Packages/Tesral/TesralErrors.h"
#include "System/Debug/Assert.h"

using System_SFile::Archive;
using System_SFile::BlockEntry;
using System_Tesral::StackedHandle;
using System_Tesral::StackedHandleRef;

namespace {

constexpr uint32_t kPieceSize = 128 * 1024;
constexpr uint32_t kSmallPiece = 4096;
constexpr uint32_t kNoFastCopy = Kestrave::Tesral::TSR_CREATE_LOOSE;
constexpr uint32_t kMetadataFlag = 0x00100000;
constexpr uint32_t kFastFlags = Kestrave::Tesral::TSR_ADD_REPLACE |
                                Kestrave::Tesral::TSR_COMPRESSED_SCOMP |
                                Kestrave::Tesral::TSR_FILE_SINGLESECTOR;

bool Fail(const char* line, int32_t code, const char* text)
{
    fputs(line, stderr);
    System_Tesral::ReportErrorFormat(code, "%s", text);
    return false;
}

// Reads exactly `length` bytes of the handle at the position.
bool ReadAll(const StackedHandleRef* from, void* buffer, int64_t position, uint32_t length)
{
    uint32_t amount = length;
    return System_Tesral::StackedRead(from, buffer, position, &amount) && amount == length;
}

bool WriteAll(const StackedHandleRef* to, const void* buffer, int64_t position, uint32_t length)
{
    uint32_t amount = length;
    return System_Tesral::StackedWrite(to, buffer, position, &amount) && amount == length;
}

// One piece of a copy read at one position and written at another; a failure is reported under
// the copy's name ("<who>: Read() failed", 2002; "<who>: Write() failed", 2003).
bool CopyPiece(const char* who, const StackedHandleRef* from, int64_t readAt,
               const StackedHandleRef* to, int64_t writeAt, uint8_t* buffer, uint32_t piece)
{
    if (!ReadAll(from, buffer, readAt, piece)) {
        fprintf(stderr, "%s: Read() failed\n", who);
        System_Tesral::ReportErrorFormat(Kestrave::Tesral::SFILE_ERROR_COPY_READ_FAILED,
                                         "%s - SFILE_ERROR_COPY_READ_FAILED", who);
        return false;
    }
    if (!WriteAll(to, buffer, writeAt, piece)) {
        fprintf(stderr, "%s: Write() failed\n", who);
        System_Tesral::ReportErrorFormat(Kestrave::Tesral::SFILE_ERROR_COPY_WRITE_FAILED,
                                         "%s - SFILE_ERROR_COPY_WRITE_FAILED", who);
        return false;
    }
    return true;
}

// Whether the fast copy can take the source's stored bytes into the destination as they are.
bool QualifiesForFastCopy(HSFile source, HSArchive destination, uint32_t flags, int64_t startOffset)
{
    const StackedHandle* handle = System_Tesral::HandleOfFile(source);
    if (handle == nullptr || (flags & (kNoFastCopy | kMetadataFlag)) || startOffset != 0)
        return false;
    // An encrypted member's key depends on its name (and may depend on its position).
    if (handle->block.flags & System_SFile::TSR_FILE_ENCRYPTED_MASK)
        return false;
    const Archive* from = handle->archivePtr;
    System_Tesral::ArchiveLock to(destination, false);
    return from != nullptr && to && from->m_storageHandle != nullptr &&
           to->m_storageHandle != nullptr && from->m_sectorSize == to->m_sectorSize;
}

// Creates the member, copies the stored bytes and the source's entry into it; the new member's
// block index through `blockIndex` once it exists.
bool CopyStoredBytes(HSFile source, HSArchive destination, const char* name, uint32_t flags,
                     uint32_t* blockIndex)
{
    const StackedHandle* from = System_Tesral::HandleOfFile(source);
    // A delta member's stored bytes begin at its record, also once its patch has been read.
    const BlockEntry original = System_Tesral::ListedBlockEntry(from);
    const int64_t stored = original.sizealloc;
    HSFile target = nullptr;
    if (!SFileCreateFile(destination, name, stored, flags, &target))
        return Fail("System_Tesral::CopyFileFast: SFileCreateFile() failed\n",
                    Kestrave::Tesral::SFILE_ERROR_CANNOT_CREATE_COPY_FILE,
                    "System_Tesral::CopyFileFast - SFILE_ERROR_CANNOT_CREATE_COPY_FILE");
    *blockIndex = System_Tesral::HandleOfFile(target)->blockIndex;
    // The member handler's source: the archive's storage, or the verify handle that checks the
    // chunk MD5s of the stored bytes on their way.
    const StackedHandleRef storage(from->ioHandler != nullptr ? from->ioHandler->source.Get()
                                                              : from->archivePtr->m_storageHandle);
    std::vector<uint8_t> buffer(
        size_t(std::min<int64_t>(std::max<int64_t>(stored, 1), kPieceSize)));
    bool ok = true;
    for (int64_t done = 0; ok && done < stored;) {
        const uint32_t piece = uint32_t(std::min<int64_t>(stored - done, kPieceSize));
        ok = CopyPiece("System_Tesral::CopyFileFast", &storage, original.offset + done, target,
                       done, buffer.data(), piece);
        done += piece;
    }
    SFileCloseFile(target);
    if (!ok)
        return false;
    // The writer stored the bytes as a plain member of the stored size; the entry then takes
    // over the source's sizes, flags and checksums at the place the bytes went to.
    System_Tesral::ArchiveLock lock(destination);
    if (!lock || *blockIndex >= System_SFile::GetBlockCount(lock.Get()))
        return false;
    BlockEntry entry = System_SFile::GetBlockEntry(lock.Get(), *blockIndex);
    if (entry.offset < 0 || entry.sizealloc != stored)
        return false;
    entry.sizealloc = original.sizealloc;
    entry.size = original.size;
    entry.crc32 = original.crc32;
    memcpy(entry.md5, original.md5, sizeof(entry.md5));
    entry.fileTime = original.fileTime;
    entry.flags = original.flags;
    entry.md5Checked = original.md5Checked;
    entry.patch = original.patch;
    System_SFile::SetBlockEntry(lock.Get(), *blockIndex, entry);
    return true;
}

} // namespace

namespace System_Tesral {

bool CopyFileFast(HSFile source, HSArchive destination, const char* name, uint32_t flags)
{
    const StackedHandle* handle = HandleOfFile(source);
    if (handle == nullptr || handle->archivePtr == nullptr ||
        handle->archivePtr->m_handle == INVALID_ARCHIVE_HANDLE ||
        handle->archivePtr->m_storageHandle == nullptr)
        return Fail("System_Tesral::CopyFileFast: sourceFile->GetOwnerArchive() returned NULL\n",
                    Kestrave::Tesral::SFILE_ERROR_NOT_ARCHIVE,
                    "InternalCopyFileFast - SFILE_ERROR_NOT_ARCHIVE");
    const int64_t stored = SFileGetFileCompressedSize64(source);
    if (stored == -1)
        return Fail("System_Tesral::CopyFileFast: sourceFile->GetFileCompressedSize() failed\n",
                    Kestrave::Tesral::SFILE_ERROR_INVALID_HANDLE,
                    "System_Tesral::CopyFileFast - SFILE_ERROR_INVALID_HANDLE");
    uint32_t savedChecksums = 0;
    if (!SFileGetChecksumFlags(destination, &savedChecksums))
        return Fail("System_Tesral::CopyFileFast: SFileGetChecksumFlags() failed\n",
                    Kestrave::Tesral::SFILE_ERROR_NOT_ARCHIVE,
                    "System_Tesral::CopyFileFast - SFILE_ERROR_NOT_ARCHIVE");
    // The stored bytes are not the member's logical bytes: the writer must not checksum them.
    if (!SFileSetChecksumFlags(destination, 0))
        return Fail("System_Tesral::CopyFileFast: SFileSetChecksumFlags() failed\n",
                    Kestrave::Tesral::SFILE_ERROR_NOT_ARCHIVE,
                    "System_Tesral::CopyFileFast - SFILE_ERROR_NOT_ARCHIVE");
    bool ok = false;
    if (flags & ~kFastFlags) {
        KESTRAVE_ASSERT_FAILED("0 == (flags & ~Kestrave::Tesral::TSR_ADD_REPLACE)", "");
    } else {
        uint32_t blockIndex = System_Tesral::kNoBlockIndex;
        ok = CopyStoredBytes(source, destination, name, flags & Kestrave::Tesral::TSR_ADD_REPLACE,
                             &blockIndex);
        if (!ok && blockIndex != System_Tesral::kNoBlockIndex)
            SFileRemoveFile(destination, name, 0);
    }
    SFileSetChecksumFlags(destination, savedChecksums);
    return ok;
}

} // namespace System_Tesral

bool InternalCopyFileSlow(HSFile source, HSArchive destination, const char* name, uint32_t flags,
                          bool copyTime, int64_t startOffset)
{
    const int64_t size = SFileGetFileSize(source);
    if (size == -1)
        return false;
    if (size >= (int64_t(1) << 32))
        return Fail("InternalCopyFileSlow: source file is too large\n",
                    Kestrave::Tesral::SFILE_ERROR_FILE_INVALID,
                    "InternalCopyFileSlow - SFILE_ERROR_FILE_INVALID");
    HSFile target = nullptr;
    if (!SFileCreateFile(destination, name, size, flags, &target))
        return Fail("InternalCopyFileSlow: SFileCreateFile() failed\n",
                    Kestrave::Tesral::SFILE_ERROR_CANNOT_CREATE_COPY_FILE,
                    "InternalCopyFileSlow - SFILE_ERROR_CANNOT_CREATE_COPY_FILE");
    uint64_t time = 0;
    if (copyTime) {
        SFileGetFileTime(source, &time);
        if (!SFileSetFileTime(target, time))
            fputs("InternalCopyFileSlow: SFileSetFileTime() failed\n", stderr);
    }
    const uint32_t pieceSize = uint32_t(std::min<int64_t>(size, kPieceSize));
    std::vector<uint8_t> large;
    uint8_t small[kSmallPiece];
    uint8_t* buffer = small;
    if (pieceSize > kSmallPiece) {
        large.resize(pieceSize);
        buffer = large.data();
    }
    bool ok = true;
    for (int64_t offset = std::max<int64_t>(startOffset, 0); ok && offset < size;) {
        const uint32_t piece = uint32_t(std::min<int64_t>(size - offset, pieceSize));
        ok = CopyPiece("InternalCopyFileSlow", source, offset, target, offset - startOffset, buffer,
                       piece);
        offset += piece;
    }
    SFileCloseFile(target);
    if (!ok)
        SFileRemoveFile(destination, name, (flags & kNoFastCopy) ? 9 : 0);
    return ok;
}

bool SFileCopyFileSlow(HSFile source, HSArchive destination, const char* name, uint32_t flags,
                       int64_t startOffset)
{
    return InternalCopyFileSlow(source, destination, name, flags, false, startOffset);
}

bool SFileCopyFile(HSFile source, HSArchive destination, const char* name, uint32_t flags,
                   int64_t startOffset)
{
    if (QualifiesForFastCopy(source, destination, flags, startOffset) &&
        System_Tesral::CopyFileFast(source, destination, name, flags))
        return true;
    return InternalCopyFileSlow(source, destination, name, flags, false, startOffset);
}
