// The public functions on an open archive: close, flush, enable, the per-archive settings and
// names, and the search of the open archives by name. Each takes an internal reference for its
// duration and answers false, 0 or null on a stale, foreign or zero handle (with 6 for a non-zero
// one).
#pragma once

#include <cstdint>

#include "Packages/Tesral/ArchiveObject/Archive.h"

bool SFileCloseArchive(HSArchive handle);
// Drops the close callback (pending changes are not written), purges the storage's cache, then
// closes.
bool SFileCloseArchiveDiscard(HSArchive handle);
bool SFileFlushArchive(HSArchive handle);
// Enabling lowers, disabling raises the archive's disable count; name lookups skip an archive
// with a count of 1 or more.
bool SFileEnableArchive(HSArchive handle, bool enable);
bool SFileGetArchivePriority(HSArchive handle, uint32_t* priority);
uint16_t SFileGetLocale(HSArchive handle);
void SFileSetLocale(HSArchive handle, uint16_t locale);
void SFileSetPlatform(HSArchive handle, uint8_t platform);
void* SFileGetUserPointer(HSArchive handle);
void SFileSetUserPointer(HSArchive handle, void* pointer);
bool SFileGetArchiveName(HSArchive handle, char* buffer, int32_t size);
// "name#subPath" for an archive with both, else the name or the full path.
bool SFileGetArchiveFullName(HSArchive handle, char* buffer, int32_t size);
bool SFileGetChecksumFlags(HSArchive handle, uint32_t* flags);
bool SFileSetChecksumFlags(HSArchive handle, uint32_t flags);
void SFileSetCompressionTypes(HSArchive handle, uint32_t count, const uint16_t* types);
// Always true; *isTSR tells whether the handle names an archive backed by a storage file.
bool SFileIsTSR(HSArchive handle, bool* isTSR);
bool SFileIsView(HSArchive handle, bool* isView);
// The open archive whose name equals name and whose sub-path or full path equals subPath (null
// counts as ""), both without regard to case; INVALID_ARCHIVE_HANDLE when none.
HSArchive SFileFindArchive(const char* name, const char* subPath);
HSArchive SFileFindArchive(const char* name);

namespace System_SFile {

// The full name of SFileGetArchiveFullName for an archive the caller holds.
void FormatArchiveFullName(const Archive* archive, char* buffer, int32_t size);

} // namespace System_SFile
