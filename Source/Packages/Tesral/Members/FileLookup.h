// Finding and opening files by name: the lookup chain (loose files on disk when asked, the archive
// named by the handle with a view's sub-path in front of the name, or every open archive from the
// highest priority down), the opening of the block found as a member on an IO stack chosen from
// its flags, the user-data area as a file, file signatures, "(patch_metadata)" and the lookup of
// blocks by offset.
//
// A name too long for the 1024-character name buffer is not found: it can name nothing stored.
#pragma once

#include <cstdint>

#include "Packages/Tesral/ArchiveObject/Archive.h"
#include "Packages/Tesral/Format/TsrFormat.h"
#include "Packages/Tesral/Members/FileRead.h"

namespace System_SFile {

// File open and lookup flags.
constexpr uint32_t kLookupDiskPath = 0x1;         // the path itself on disk first
constexpr uint32_t kLookupDiskBaseName = 0x2;     // the last component in the base path
constexpr uint32_t kLookupDiskOnly = 0x8;         // stop after the disk check
constexpr uint32_t kLookupAnyArchiveState = 0x10; // closed and disabled archives too
constexpr uint32_t kOpenLocking = 0x20;
constexpr uint32_t kOpenLooseNoCache = 0x40;
constexpr uint32_t kOpenLooseVerify = 0x80;
constexpr uint32_t kLookupAfterArchive = 0x1000; // the archive list after the given archive
constexpr uint32_t kOpenLooseShareWrite = 0x8000;

// Results of GetFileBlockEntry.
enum LookupResult : int32_t
{
    kNotFound = 0,
    kFoundInArchive = 1,
    kFoundInDirectory = 2,
    kFoundOnDisk = 3,
    kFoundDeleteMarker = 4,
};

// Characters of a lookup's name and path buffers.
constexpr int32_t kLookupPathChars = 1024;

// The archive's full name string in front of the path, into out (maxLength characters with the
// terminator). False when the result does not fit; *prefixed tells whether a prefix was added.
bool BuildArchiveFileName(const Archive* archive, const char* path, char* out, int32_t maxLength,
                          bool* prefixed);
// Whether a regular file answers the disk flags (1: the path, relative ones against the base
// path; 2: the last component in the base path); the path checked last is left in out.
bool LooseFileExists(const char* path, uint32_t flags, char* out, int32_t outSize);
// The disk path of a loose file's name: an absolute path as it is, a relative one joined to the
// base path (separators left as given). False when it does not fit out.
bool DiskPathOf(const char* path, char* out, int32_t outSize);

// The classic hash slot of a name (loads the tables), -1 when absent: an entry with the archive's
// locale and platform at once, else with anyLocale the last match whose locale and platform are
// the archive's or 0.
int64_t FindHashEntry(Archive* archive, const char* name, bool anyLocale);

// The lookup chain. archive (when found in one) carries an internal reference for the caller;
// entry (optional) gets a copy of the block entry found, taken while the tables were locked (a
// writer may grow them as soon as the lookup returns).
int32_t GetFileBlockEntry(HSArchive handle, const char* path, const uint8_t md5Filter[16],
                          uint32_t flags, HSArchive* foundHandle, Archive** archive,
                          int64_t* blockIndex, char* pathBuffer, int64_t expectedOffset,
                          BlockEntry* entry = nullptr);
// Found in an archive: a copy of its block entry and the archive with a reference.
bool LookupFileBlockEntry(HSArchive handle, const char* path, const uint8_t md5Filter[16],
                          uint32_t flags, HSArchive* foundHandle, Archive** archive,
                          BlockEntry* entry);

// Turns the open archives' blocks of signature-checked files back to unchecked.
void SFileResetSignatureChecks();

// The open archives with handles, highest (priority, serial) first; at most 256.
uint32_t GetArchivesInPriorityOrder(HSArchive* out, uint32_t capacity);

// The archive that holds the tables of an archive: a view's parent (with a reference the caller
// gives back through ReleaseTablesArchive), else the archive itself.
Archive* TablesArchive(Archive* archive);
void ReleaseTablesArchive(Archive* archive, Archive* tables);

} // namespace System_SFile

// 0 failure, 1 an archive member, 2 a loose file. blockIndexHint (optional) takes that block
// instead of searching the name; expectedOffset -1 accepts any offset.
int32_t SFileOpenFileEx(HSArchive handle, const char* path, const uint8_t md5Filter[16],
                        uint32_t flags, HSFile* file, const int64_t* blockIndexHint,
                        int64_t expectedOffset);
bool SFileOpenFile(HSArchive handle, const char* path, uint32_t flags, HSFile* file);
bool SFileOpenFileByPath(const char* path, HSFile* file);
bool SFileOpenFileByPathMD5(const char* path, const uint8_t md5Filter[16], HSFile* file);
bool SFileReopenFileByName(HSFile file, HSFile* out);
// The lookup's result, a delete marker reported as 0.
int32_t SFileHasFile(HSArchive handle, const char* path, const uint8_t md5Filter[16],
                     uint32_t flags, HSArchive* foundHandle, int64_t* blockIndex,
                     int64_t expectedOffset);
int32_t SFileHasFile(HSArchive handle, const char* path, uint32_t flags);
// False when path1 is in no archive, true when path2 is in none, else whether path1's archive
// comes first by (priority, serial).
bool SFileIsHigherPriority(const char* path1, const char* path2);

bool SFileOpenArchiveUserData(HSArchive handle, HSFile* file);
// Opens a new member of a writable archive for writing (through the archive's write handlers).
bool OpenArchiveFileForWrite(System_SFile::Archive* archive, const char* name,
                             const System_SFile::BlockEntry& entry, uint32_t blockIndex,
                             uint32_t flags, HSFile* out);
bool OpenUserDataFile(System_SFile::Archive* archive, HSFile* file);
// The user-data area open for writing: a directory archive or a view makes the member
// "(user data)" of the size; an archive with storage opens its area, which must hold the size
// (else 87).
bool SFileCreateArchiveUserData(HSArchive handle, int64_t size, HSFile* file);
// A handle that compresses what is written to it through the archive's writers, as a new member
// of the size and block flags would be stored (its stored bytes go to the archive's end), but
// names no member: its entry stays in the handle. Open flags 0x4 and 0x20 are taken from the
// flags, 0x400 is an assertion. Failure: 1006.
bool SFileOpenTesralCompressor(HSArchive handle, int64_t size, uint32_t flags, HSFile* file);

bool SetFileSignature(const char* path, const uint8_t signature[16]);
bool SFileIsFileSignatureChecked(const char* path);
// The bytes of "(patch_metadata)" (loaded once), without the terminating NUL the copy keeps.
bool SFileGetPatchMetadata(HSArchive handle, std::vector<uint8_t>* buffer);
// The block at the offset (index -1), or the first at the offset whose index is at least index;
// -1 when none.
int64_t SFileFindBlockByOffset(System_SFile::Archive* archive, int64_t offset, int64_t index);
