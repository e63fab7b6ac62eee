// Reading open archive members and the accessors of an open member handle (HSFile).
//
// An HSFile is a holder of one reference on the member's stacked handle. Reads go down the
// member's IO stack at the handle's position. A failed read is where repair on demand starts:
// the member's stored bytes are marked for fetching again and the read is retried with waits;
// without repair a single second attempt is made with the thread's read-retry flag set (unless
// read retry is off). Reading at or past the end is no failure when a count is asked for: it reads
// 0 bytes and sets the last error 38, as a short read does.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Packages/Tesral/ArchiveObject/Archive.h"
#include "Packages/Tesral/IO/StackedTesral.h"

using HSFile = System_Tesral::StackedHandleRef*;

namespace System_Tesral {

// The waits between the attempts of a read whose repairs succeed, in milliseconds.
constexpr uint32_t kReadRetryWaits[5] = {100, 200, 500, 1000, 1000};

// The member handle of a holder (null for a null holder).
StackedHandle* HandleOfFile(HSFile file);

} // namespace System_Tesral

bool SFileReadFile(HSFile file, void* buffer, uint32_t length, uint32_t* read);
bool SFileWriteFile(HSFile file, const void* data, uint32_t length);
// Repair on demand of one member: marks its stored span remote and fetches it again. False with
// repair off, for a member that cannot be repaired and when the storage cannot fetch it.
bool SFileRepairFile(HSFile file);

bool SFileCloseFile(HSFile file);
bool SFileReleaseFile(HSFile file);
bool SFileCloseFilePurge(HSFile file);
bool SFilePurgeFileCache(HSFile file);
bool SFileFlushFile(HSFile file);
bool SFileSetFileSize(HSFile file, int64_t size);

int64_t SFileGetFileSize(HSFile file);
uint32_t SFileGetFileSize32(HSFile file);
int64_t SFileGetFilePointer(HSFile file);
void SFileSetFilePosition(HSFile file, int64_t position);
// Method 1: from the position, 2: from the end, else from 0; a negative distance larger than the
// base gives 0.
int64_t SFileSetFilePointer(HSFile file, int64_t distance, int32_t method);
uint32_t SFileGetFileCompressedSize(HSFile file);
int64_t SFileGetFileCompressedSize64(HSFile file);
int64_t SFileGetFileOffset(HSFile file);
uint32_t SFileGetFileFlags(HSFile file);
uint32_t SFileGetFileCRC(HSFile file);
bool SFileGetFileMD5(HSFile file, uint8_t md5[16]);
const uint8_t* SFileGetFileMD5(HSFile file);
bool SFileGetFileTime(HSFile file, uint64_t* time);
bool SFileFileIsCompressed(HSFile file);
const char* SFileGetFileName(HSFile file);
bool SFileCopyFileName(HSFile file, char* buffer, size_t size);
bool SFileGetFileArchive(HSFile file, HSArchive* handle);
bool SFileGetFileParentArchive(HSFile file, HSArchive* handle);
void SFileSetFileParentArchive(HSFile file, HSArchive handle);
uint32_t SFileGetFileSectorSize(HSFile file);
// Hands the size the member will end at to its IO handler (a writer then finishes at that size
// as it is); a reading handler takes none (an assertion).
void SFileForwardToHandler(HSFile file, int64_t expectedSize);

// Opens the name (SFileOpenFile), reads it whole into a new buffer of its size plus extra bytes
// and zeroes the extra bytes. The buffer is freed with SFileFreeFileBuffer.
bool SFileLoadFile(HSArchive handle, const char* name, void** buffer, int64_t* size, uint32_t extra,
                   uint32_t flags);
// The same into the caller's buffer of capacity bytes, which must hold the member and the extra
// bytes.
bool SFileLoadFileToBuffer(HSArchive handle, const char* name, void* buffer, size_t capacity,
                           int64_t* size, uint32_t extra, uint32_t flags);
bool SFileFreeFileBuffer(void* buffer);
