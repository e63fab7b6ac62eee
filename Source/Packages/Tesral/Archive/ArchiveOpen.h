// Opening archives: storage files (found by a scan for the archive header, which follows
// user-data headers), directories as archives of loose files, and views restricted to a sub-path
// of another archive; the getters of an open archive's format values and its consistency check.
#pragma once

#include <cstdint>
#include <memory>

#include "Packages/Tesral/ArchiveObject/Archive.h"

namespace System_Tesral {
class StackedHandleRef;
}

// The storage functions (flush, purge) of an archive over its storage handle.
std::unique_ptr<System_SFile::ArchiveStorage> MakeArchiveStorage(System_SFile::Archive* archive);

void SFileInitArchiveOptions(System_SFile::SFileArchiveOptions* options);

// Opens the archive of a storage file or a directory (a relative name is looked for under the
// base path). Failures: 2 (nothing there), 2012 (the storage does not open), 108 (no valid
// header), 2100 (streamed and not local), 2200 (flag 0x800 and the tables do not load), 2201 on
// the thread's error (out of handles).
bool SFileOpenArchive(const char* name, uint32_t priority, uint32_t flags, HSArchive* out);
// An archive restricted to subPath of the archive behind handle.
bool SFileOpenArchiveView(HSArchive handle, const char* subPath, uint32_t priority, HSArchive* out);

// The format values; in brackets the answer for a bad handle.
uint32_t SFileGetSectorSize(HSArchive handle);    // (4096)
uint32_t SFileGetHeaderSize(HSArchive handle);    // (0)
uint32_t SFileGetRawChunkSize(HSArchive handle);  // (0) 0 unless the header has 208 bytes
int32_t SFileGetRawChunkOption(HSArchive handle); // (0) the options' raw-chunk size
uint32_t SFileGetFormatVersion(HSArchive handle); // (0)
uint64_t SFileGetArchiveSize(HSArchive handle);   // (0) 32 bits below version 3
uint32_t SFileGetBlockCount(HSArchive handle);    // (0)
bool SFileGetHeaderOffset(HSArchive handle, int64_t* offset);
// A new holder with its own reference on the storage handle; false for a directory archive.
bool SFileGetArchiveStorage(HSArchive handle, System_Tesral::StackedHandleRef* out);
bool SFileHasDeltaBits(HSArchive handle);
bool SFileReopenArchiveStorage(HSArchive handle);
bool SFileReopenFile(System_Tesral::StackedHandleRef* holder);

// Loads the tables and checks them: hash entries name blocks, blocks in offset order do not
// overlap and end inside the archive; then whether the listfile names every entry.
bool SFileCheckArchive(HSArchive handle);
