// What table loading and the archive check need from the archive's listfile and attributes: the
// HET built from the names of "(listfile)", the name list with its completeness, and the reading
// of "(attributes)" into the block entries.
#pragma once

#include "Packages/Tesral/ArchiveObject/Archive.h"

namespace System_SFile {

// Fills the hash table `het` for the blocks of `bet` (built from the archive's classic block
// table, whose classic tables are still in place) from the names of the archive's own listfile.
// False when no table could be built; the loader then keeps the classic tables.
bool BuildNameTablesFromListfile(Archive* archive, HashEntryTable* het, BlockEntryTable* bet);

// Takes a hold on the archive's name list (building it on the first hold); the answer is whether
// every live hash entry has a name. Each hold is given back with ReleaseListfile.
bool AcquireListfile(Archive* archive);
void ReleaseListfile(Archive* archive);

// Reads "(attributes)" into the block entries; true when the archive has none. checkLocality:
// the storage is streamed and the member must be local before it is read.
bool ReadAttributes(Archive* archive, bool checkLocality);

} // namespace System_SFile
