// The "(attributes)" member: per-block CRC-32, file time, MD5 and delta bit, read into the block
// entries when the tables load. Its blocks follow an 8-byte header {version, flags} in flag order;
// the delta block comes as (count + 6) / 8 bytes of bits or, in its long form, as count * 4 bytes
// of which only the bits are read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Packages/Tesral/ArchiveObject/Archive.h"

namespace System_SFile {

constexpr uint32_t TSR_ATTRIBUTES_CRC = 1;
constexpr uint32_t TSR_ATTRIBUTES_TIME = 2;
constexpr uint32_t TSR_ATTRIBUTES_MD5 = 4;
constexpr uint32_t TSR_ATTRIBUTES_DELTA = 8;
constexpr uint32_t kAttributesKnownFlags = 0xF;
constexpr uint32_t kAttributesHeaderSize = 8;

// The values of an "(attributes)" file for count blocks; the vectors of absent blocks are empty.
struct AttributesData
{
    uint32_t flags = 0;
    std::vector<uint32_t> crc32;
    std::vector<uint64_t> fileTime;
    std::vector<std::array<uint8_t, 16>> md5;
    std::vector<uint8_t> delta; // one value per block but the last
};

// The largest "(attributes)" file read for count blocks (count * 512 + 8), free of overflow.
uint64_t MaxAttributesSize(uint32_t count);
// Parses the file's bytes for count blocks. False for a file shorter than its header or its
// flagged blocks, and for one longer than them whose flags carry no unknown bit.
bool ParseAttributes(const uint8_t* data, size_t size, uint32_t count, AttributesData* out);

// Reads the archive's "(attributes)" into its block entries. A missing member is no failure; a
// damaged one (size or length rules) is. With checkLocality a streamed member must be local.
bool ReadAttributes(Archive* archive, bool checkLocality);

} // namespace System_SFile
