// The tables of an open archive: their loading on first need (classic tables, decrypted and
// decompressed, or the new-format HET and BET), their reset to empty after a failed load, and
// the reads of table data; the access to one block's record is BlockEntries.h.
//
// Every size read from the storage is bounded before an array is made for it: an uncompressed
// table lies inside the storage, a compressed one may claim no more than its stored bytes can
// inflate to. A table that fails a rule is refused with its standard-error line.
#pragma once

#include <cstdint>

#include "Packages/Tesral/ArchiveObject/Archive.h"
#include "Packages/Tesral/ArchiveObject/BlockEntries.h"

namespace System_SFile {

// Loads the tables once, under the archive lock; a view loads its parent's. False (the tables
// then empty and marked loaded) when they cannot be read. Tables that cannot be read because
// another writer's session runs (or committed since the header was read) are waited for, up to
// two seconds, and the committed ones read then (the archive takes the committed header); after
// that bound false with the reason on the error stack, the tables left unloaded.
bool InitializeTables(Archive* archive);
// Drops every table: no blocks, a classic hash table of hashEntries free slots, an empty offset
// index marked built, tables marked loaded.
void ResetTables(Archive* archive, uint32_t hashEntries);

// The space the storage holds from the archive's header on (0 when its size is unknown).
uint64_t ArchiveSpace(const Archive* archive);

// Reads length bytes of the archive at position (archive-relative) and, when the archive has
// raw-chunk MD5s, verifies them against the expected MD5 (with a repair attempt unless repair
// is off). A zero length with an all-zero MD5 is refused.
bool ReadTableData(Archive* archive, uint8_t* destination, uint64_t position, uint64_t length,
                   const uint8_t expectedMD5[16]);

// 1 when the range (archive-relative) of the storage is present locally: always without
// streaming, without a storage unit or for a length of 0; else the storage unit's answer.
int32_t IsRangeLocal(System_Tesral::StackedHandle* storage, int64_t position, int64_t length);

} // namespace System_SFile
