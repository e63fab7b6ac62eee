// Placement of new bytes in an archive being changed: one append cursor at the end of the
// archive's data, the free space in front of it that no member owns, and the sizes promised to
// members being written, all under the archive's reservation mutex. Sizes are counted with the
// raw-chunk MD5s that follow stored data.
#pragma once

#include <cstdint>

#include "Packages/Tesral/ArchiveObject/Archive.h"

namespace System_SFile {

// N data bytes with their chunk MD5s (K bytes per MD5): N + ((N - 1) / K) x 16 + 16; N for K = 0
// or N = 0.
uint64_t ChunkedSize(uint64_t size, uint32_t chunk);

// Sets the cursor behind the header and behind every block that holds a file (once), and lists
// the space in front of it that no such block owns as free.
void ComputeAppendCursor(Archive* archive, uint32_t headerSize);
// Promises room for a new member of the given size; false when the archive cannot take it.
bool ReserveSpace(Archive* archive, int64_t size);
// Splits a free span of b bytes into data and its chunk MD5s (K bytes per MD5): true when some
// d >= 1 data bytes with their MD5s fill it exactly; md5Bytes gets the MD5 part. Always true with
// md5Bytes 0 for b < 1 or K < 1. The products are taken in 128 bits.
bool SplitChunkedSize(int64_t span, int64_t* md5Bytes, uint32_t chunk);
// Space for a member's data or a table: with reuseFree the smallest free span that takes it (its
// lower part; the rest stays free), else the position at the cursor, which moves on by the size.
int64_t ReserveBlock(Archive* archive, int64_t size, bool reuseFree, bool raw);
// Lists again, from the blocks, the space in front of the cursor that no block holding a file
// owns, and gives back to the cursor the free space that ends the archive's data. Blocks that hold
// no file lose their space to it.
void CollapseFreeBlocks(Archive* archive);
// Gives the space of a block that no longer holds a file to the free space (the block keeps
// none), unless the old tables still name it (ProtectLiveBlocks).
void AddFreeBlock(Archive* archive, uint32_t blockIndex);
// Records the stored spans of the blocks that hold files and begin before floor (archive-
// relative), and the spans of the tables there: while the archive is changed no new bytes go over
// them, neither from the free space nor from the cursor moving back over a removed member. Then
// lists the free space again around them.
void ProtectLiveBlocks(Archive* archive, int64_t floor);
// Whether [start, end) meets a protected span.
bool OverlapsProtected(const Archive* archive, int64_t start, int64_t end);
// Gives back a reservation's unused tail: to the cursor when nothing was placed behind it, else
// to the free space.
void ShrinkReservation(Archive* archive, int64_t position, int64_t reserved, int64_t actual);
// Space for a member whose stored size is known only when it is complete: a free span or the
// cursor, which moves on by bound at once, so that members written meanwhile go elsewhere; the
// room promised at the member's creation is taken off the promises. ShrinkReservation gives back
// what the member did not use.
int64_t ReserveAppend(Archive* archive, int64_t bound, int64_t promised);

} // namespace System_SFile
