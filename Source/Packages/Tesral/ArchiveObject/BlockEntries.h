// One block's record of a loaded archive as the lookups, "(attributes)", the member writers, the
// signing layer and the signature functions reach it: the block count and the record of a block,
// read from the classic table or the BET, and the stores of whole records and single fields.
#pragma once

#include <cstdint>

#include "Packages/Tesral/ArchiveObject/Archive.h"

namespace System_SFile {

// The number of blocks of the loaded tables.
uint32_t GetBlockCount(const Archive* archive);
// The record of a block (zero-filled for an index past the tables): a copy of the classic
// entry, or the BET's entry completed from the side arrays that the archive's flags made.
BlockEntry GetBlockEntry(const Archive* archive, uint32_t index);
// Stores a whole record into the classic table (assertion with a BET).
void SetBlockEntry(Archive* archive, uint32_t index, const BlockEntry& entry);

// The setters of single fields. With a BET each value goes only into the side array that the
// archive's flags made (else it is dropped); the delta bit is only ever set there.
void SetBlockFileTime(Archive* archive, uint32_t index, uint64_t fileTime);
void SetBlockMD5(Archive* archive, uint32_t index, const uint8_t md5[16]);
void SetBlockCRC32(Archive* archive, uint32_t index, uint32_t crc32);
void SetBlockPatch(Archive* archive, uint32_t index, bool patch);
void SetBlockMD5Checked(Archive* archive, uint32_t index, uint8_t checked);

} // namespace System_SFile
