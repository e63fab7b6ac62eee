// Adler-32 and CRC-32 checksums, computed by zlib.
//
// Each takes the running value as its seed; null data or a length of 0 or less adds nothing and
// returns the seed unchanged.
#pragma once

#include <cstdint>

namespace Kestrave::Util {

uint32_t Adler32(const void* data, int32_t length, uint32_t seed);
// The Adler-32 of two pieces joined, from the sums of each and the second piece's length.
uint32_t Adler32Combine(uint32_t adler1, uint32_t adler2, int64_t length2);
uint32_t CRC32(const void* data, int32_t length, uint32_t seed);

} // namespace Kestrave::Util
