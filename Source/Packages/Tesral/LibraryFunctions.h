// Small library-wide functions of the archive library: whether an archive has tables, the walk
// and the list of the open archive handles, the calling thread's read-retry flag, the name
// functions of the base path, and the bounded string searches the enumerators use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Packages/Tesral/ArchiveObject/Archive.h"

namespace Kestrave::Tesral {

// The last character c within the first n characters of text (the scan also stops at the
// terminator), null when there is none; *left (optional) takes the count of characters in front
// of it, the range still to search for an earlier one (0 when none is found).
const char* FindLastCharN(const char* text, char c, size_t n, size_t* left);
// The first character c within the first n characters of text, null when there is none; *left
// (optional) takes the count of characters of the range after it (0 when none is found).
const char* FindCharN(const char* text, char c, size_t n, size_t* left);
// Whether text begins with prefix, without regard to case; false when either is null.
bool HasPrefixNoCase(const char* text, const char* prefix);

} // namespace Kestrave::Tesral

// A view: true. Otherwise whether the archive's header counts at least one hash entry and one
// block entry. False for a handle that names no archive.
bool SFileArchiveHasTables(HSArchive handle);
// The largest open archive handle below the given one (below every handle for 0); 0 when there is
// none. Repeated calls walk the open archives from the highest handle down.
HSArchive SFileGetPreviousArchive(HSArchive handle);
// The open archives' handles, ascending, into handles (at most capacity of them); their count, or
// 256 when handles is null, capacity is 0 or the array was filled (there may be more).
uint32_t SFileGetOpenArchives(HSArchive* handles, uint32_t capacity);
// The calling thread's read-retry flag byte.
uint8_t SFileGetReadRetryFlag();
void SFileSetReadRetryFlag(uint8_t value);
// The library's base path joined with the path's last component (after its last '/' or '\\'; the
// empty name for null), made absolute, into out (1024 bytes). A join that does not fit leaves ""
// and answers false with the reason on the error stack.
bool SFileMakeBasePath(const char* path, char* out);
// The part after the path's last '/' or '\\' (the empty string for null).
const char* SFileGetFileNamePart(const char* path);
