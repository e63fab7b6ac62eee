// Changing archives: creating an empty archive in a new storage file, preparing an open archive
// for its first change, adding, replacing and removing members, and the commit that writes the
// new "(listfile)", "(attributes)", hash, block and extended tables and header when the archive's
// last internal reference goes.
//
// While an archive is changed its header is invalid (its first 8 bytes are zero) and its tables
// in the storage are stale; the commit makes them whole again. Every stored table is placed at
// the append cursor, so the hash, block and extended tables lie contiguous at the archive's end.
#pragma once

#include <cstdint>
#include <string>

#include "Packages/Tesral/ArchiveObject/Archive.h"
#include "Packages/Tesral/Members/FileRead.h"
#include "System/File/FileTypes.h"

namespace System_Tesral {
class ArchiveLock;
}

// Member creation flags.
namespace Kestrave::Tesral {
constexpr uint32_t TSR_ADD_REPLACE = 0x1;
constexpr uint32_t TSR_CREATE_LOOSE = 0x2;
constexpr uint32_t TSR_COMPRESSED_SCOMP = 0x200;
constexpr uint32_t TSR_FILE_SINGLESECTOR = 0x01000000;
constexpr uint32_t TSR_FILE_METADATA_MASK = 0x00F00000;
} // namespace Kestrave::Tesral

// The parameters of SFileCreateArchiveEx. SFileInitCreateArchiveParams fills the defaults and
// leaves the mode as it is; with Mode::preallocFast or Mode::preallocSlow in the mode the storage
// file is preallocated to prealloc.size, and prealloc.state tells whether the file was made (2)
// or not (1).
struct SFileCreateArchiveParams
{
    uint32_t priority = 0;
    uint32_t userDataSize = 0;
    uint32_t mode = 0; // extra Kestrave::File::Mode bits of the storage file
    System_SFile::SFileArchiveOptions options;
    Kestrave::File::PreallocParams prealloc = {};
};
// State 1 (nothing done), chunks of 1,000,000 bytes.
void SFileInitPreallocParams(Kestrave::File::PreallocParams* params);
void SFileInitCreateArchiveParams(SFileCreateArchiveParams* params);

// Makes the storage file (which must not exist) and an empty archive in it: version 3 with
// newFormat or a raw-chunk size, else 1; without options sectors of 4096 bytes. Failure: 110,
// the file removed.
bool SFileCreateArchive(const char* name, uint32_t priority, uint32_t userDataSize, HSArchive* out,
                        const System_SFile::SFileArchiveOptions* options);
// The same with the parameters' mode (an existing file is replaced). Failure: 3 on the thread.
bool SFileCreateArchiveEx(const char* name, HSArchive* out, SFileCreateArchiveParams* params);

namespace System_SFile {

// Run before every change: loads the tables, computes the append cursor, holds the name list,
// drops the special members and invalidates the header; the commit becomes the close callback.
// Refuses, before anything is written, an archive whose listfile does not name every entry or
// whose blocks overlap or leave the archive (such an archive could not be committed).
bool PrepareArchiveForWrite(Archive* archive);
// Inserts a hash entry for the name and appends the entry to the block table; grows the hash
// table once when it is full.
bool InsertHashEntry(Archive* archive, const char* name, const BlockEntry& entry,
                     uint32_t blockIndex);
// Rebuilds the classic hash table with the given power-of-two size from the name list.
bool GrowHashTable(Archive* archive, uint32_t entries);
// Removes the entry of the name (any locale) or of the given hash slot; gives its space back.
bool RemoveFileEntry(Archive* archive, const char* name, int64_t hashIndex);
// The commit (the close callback of a changed archive).
bool WriteArchiveChanges(Archive* archive);
// Rewrites the classic block table, and the extended table when an offset needs it, in their
// places in the storage (each only when it fits in the stored size there) and flushes. The
// header is left as it is. Failures are reported on standard error.
bool WriteArchiveBlockTable(Archive* archive);
// The hash and block table positions and the archive size become the archive's end (relative to
// its header); the extended table's position becomes 0.
void ResetTablePositions(Archive* archive);

// A loose file for the name (a relative name under the base path), its folder made, open for
// writing; an existing file is replaced only with TSR_ADD_REPLACE. Failure: last error 1006.
bool CreateLooseFile(const char* name, uint32_t flags, HSFile* out);
// The name a new member of the locked archive is made under: the archive's full name (a view's
// sub-path, a directory archive's folder) in front. A view's lock moves to its parent, which
// holds the tables. False when the name does not fit or the parent is gone.
bool ResolveCreateTarget(System_Tesral::ArchiveLock* lock, const char* name, char* out,
                         int32_t outSize);
// The loose-file part of SFileRemoveFile: true when the name was answered on disk (flag 0x1: the
// path itself, a relative one under the base path; a directory archive: the file under its
// folder), with *result 2 when the file was deleted, else 0 with last error 2 (not there, or flag
// 0x8 stopped the lookup) or 104 (the delete failed). False: the archive is asked.
bool RemoveLooseFile(HSArchive handle, const char* name, uint32_t flags, int32_t* result);
// The hash-table size the commit gives an archive of the given block count.
uint32_t CommitHashTableSize(uint32_t blocks);
// The HET and BET of a commit, placed at the append cursor, for archives of version 3 whose new
// listfile text names members (the classic tables and that text must be final); every other
// archive ends with the header's HET and BET fields cleared.
bool WriteNewFormatTables(Archive* archive, const std::string& listfileText);

} // namespace System_SFile

// A new member of the given size, open for writing. Flags: TSR_ADD_REPLACE replaces an entry of
// the name; TSR_COMPRESSED_SCOMP stores it compressed, TSR_FILE_SINGLESECTOR as one unit. False
// for a name with CR or LF, a name of 1024 characters or more, an existing name without
// TSR_ADD_REPLACE, no room, or an archive that cannot be changed.
bool SFileCreateFile(HSArchive handle, const char* name, int64_t size, uint32_t flags, HSFile* out);
// 0 failure, 1 removed from an archive (a view's member from its parent), 2 loose file deleted.
int32_t SFileRemoveFile(HSArchive handle, const char* name, uint32_t flags);
// An entry that hides the name in archives of lower priority.
bool SFileCreateDeleteMarker(HSArchive handle, const char* name);
// Stores the member's file time into its entry and the archive's block table (the archive is
// prepared for writing); false for a null file, a member without archive or a read-only archive.
bool SFileSetFileTime(HSFile file, uint64_t time);

// Copies of a member into an archive under the name. The fast copy takes the stored bytes and
// the entry's sizes, flags, checksums and time as they are; the slow copy reads the member and
// writes it as a new member under the destination's compression and checksum settings. A failed
// copy leaves no member of the name behind.
//
// SFileCopyFile copies fast when flag 0x2 and flag 0x00100000 are absent, no start offset is
// asked, the source is not encrypted and both archives have storage of the same sector size;
// otherwise, or when the fast copy fails, slowly (without the file time).
bool SFileCopyFile(HSFile source, HSArchive destination, const char* name, uint32_t flags,
                   int64_t startOffset);
bool SFileCopyFileSlow(HSFile source, HSArchive destination, const char* name, uint32_t flags,
                       int64_t startOffset);
// The slow copy: a source of 4 GiB or more fails with 1006; 2001, 2002 and 2003 for a failed
// creation, read and write. From a start offset only the bytes from there on are written (at 0).
bool InternalCopyFileSlow(HSFile source, HSArchive destination, const char* name, uint32_t flags,
                          bool copyTime, int64_t startOffset);

namespace System_Tesral {
// The fast copy; flags other than TSR_ADD_REPLACE, TSR_COMPRESSED_SCOMP and
// TSR_FILE_SINGLESECTOR are an assertion. The destination's checksum flags are the same after it.
bool CopyFileFast(HSFile source, HSArchive destination, const char* name, uint32_t flags);
} // namespace System_Tesral
