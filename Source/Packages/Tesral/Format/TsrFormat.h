// The stored format of a TSR archive: the user-data header and its placement, the archive header
// in its versions 0 to 3, the classic hash, block and extended block table entries, the block
// flags and the in-memory BlockEntry record of one stored file.
//
// All stored integers are little-endian; every parser works on a byte buffer of the given size,
// needs no alignment and refuses (false) what does not fit, never reading past the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace System_SFile {

// "TSR\x1b" and "TSR\x1a" as little-endian words.
constexpr uint32_t kUserDataMagic = 0x1B525354;
constexpr uint32_t kArchiveMagic = 0x1A525354;
constexpr uint32_t kUserDataHeaderSize = 12;
constexpr uint32_t kHeaderAlignment = 512;

// Archive header sizes by version (version 2 has either of its two sizes).
constexpr uint32_t kHeaderSizeV0 = 32;
constexpr uint32_t kHeaderSizeV1 = 44;
constexpr uint32_t kHeaderSizeV2Large = 68;
constexpr uint32_t kHeaderSizeV3 = 208;

// Block flags.
constexpr uint32_t TSR_FILE_EXISTS = 0x80000000;
constexpr uint32_t TSR_FILE_SECTOR_COMPRESSED = 0x04000000;
constexpr uint32_t TSR_FILE_DELETE_MARKER = 0x02000000;
constexpr uint32_t TSR_FILE_SINGLESECTOR = 0x01000000;
constexpr uint32_t TSR_FILE_METADATA_MASK = 0x00F00000;
constexpr uint32_t TSR_FILE_ENCRYPTED_MASK = 0x000F0000;
constexpr uint32_t TSR_FILE_KEY_ADJUSTED = 0x00020000;
constexpr uint32_t TSR_FILE_COMPRESSION_MASK = 0x0000FF00;
constexpr uint32_t TSR_COMPRESSED_SCOMP = 0x00000200;

// Classic hash table slot markers.
constexpr uint32_t kHashEntryFree = 0xFFFFFFFF;
constexpr uint32_t kHashEntryDeleted = 0xFFFFFFFE;

// The user-data header (the magic is implied).
struct UserDataHeader
{
    uint32_t userDataSize;    // size of the user-data area
    uint32_t offsetToTSRData; // distance from this header to the archive header
};

// Where an archive header goes behind a user-data area of the given size: the first multiple of
// 512 at or after the end of the header and area. With a raw-chunk MD5 size smaller than that
// distance, the area is first enlarged by room for its chunk MD5s. False for a raw-chunk size of 1
// to 511 (not combinable with user data) and for a result beyond 32 bits.
bool PlanUserData(uint32_t userDataSize, uint32_t rawChunkSize, UserDataHeader* out);
// False for a buffer shorter than 12 bytes or without the magic.
bool ParseUserDataHeader(const uint8_t* buffer, size_t size, UserDataHeader* out);
void WriteUserDataHeader(const UserDataHeader& header, uint8_t out[kUserDataHeaderSize]);

// The archive header in memory; the fields that a version does not store are derived on reading.
struct ArchiveHeader
{
    uint32_t headerSize = 0;
    uint32_t archiveSize32 = 0;
    uint16_t version = 0;
    uint16_t sectorSizeShift = 0;
    uint64_t hashTablePos = 0; // 48 bits stored
    uint64_t blockTablePos = 0;
    uint32_t hashTableCount = 0;
    uint32_t blockTableCount = 0;
    uint64_t extBlockTablePos = 0; // 0 = none
    uint64_t archiveSize64 = 0;
    uint64_t betPos = 0;
    uint64_t hetPos = 0;
    uint64_t hashTableSize = 0;
    uint64_t blockTableSize = 0;
    uint64_t extBlockTableSize = 0;
    uint64_t hetSize = 0;
    uint64_t betSize = 0;
    uint32_t rawChunkSize = 0;
    uint8_t md5BlockTable[16] = {};
    uint8_t md5HashTable[16] = {};
    uint8_t md5ExtBlockTable[16] = {};
    uint8_t md5Bet[16] = {};
    uint8_t md5Het[16] = {};
    uint8_t md5Header[16] = {};
};

// True when size and version belong together: 32 for version 0, 44 for 1, 44 or 68 for 2, at
// least 208 for 3 and up.
bool IsValidHeaderSize(uint16_t version, uint32_t headerSize);
// Reads a header; false without the magic, with a size that does not fit the version, or when the
// buffer ends before the fields of the version. Version 2 is read as version 1; for versions 0
// and 1 the version-3 fields are derived.
bool ParseArchiveHeader(const uint8_t* buffer, size_t size, ArchiveHeader* out);
// Bytes that WriteArchiveHeader writes for the header's version (0 for version 2).
uint32_t GetArchiveHeaderBytes(const ArchiveHeader& header);
// Writes the header of version 0, 1 or 3 and up (as the 208-byte form, with the MD5 of bytes
// 0..191); version 2 is the assertion "false". False when the buffer is too small.
bool WriteArchiveHeader(const ArchiveHeader& header, uint8_t* buffer, size_t size);

// One classic hash table entry.
struct HashEntry
{
    uint32_t nameHashA;
    uint32_t nameHashB;
    uint16_t locale;
    uint8_t platform;
    uint8_t reserved;
    uint32_t blockIndex; // kHashEntryFree, kHashEntryDeleted or a block index
};
constexpr uint32_t kHashEntrySize = 16;
constexpr uint32_t kClassicBlockEntrySize = 16;

// Reads count entries from count * 16 bytes, clearing the reserved byte. False for a short buffer
// and for an entry whose block index is neither free nor below blockCount.
bool ParseHashTable(const uint8_t* buffer, size_t size, uint32_t count, uint32_t blockCount,
                    std::vector<HashEntry>* out);
void WriteHashEntry(const HashEntry& entry, uint8_t out[kHashEntrySize]);

#pragma pack(push, 1)
// The in-memory record of one stored file: the same 58 bytes everywhere.
struct BlockEntry
{
    int64_t offset;    // archive-relative; -1 while not placed
    int64_t sizealloc; // stored size
    int64_t size;      // file size
    uint32_t flags;
    uint64_t fileTime;
    uint32_t crc32;
    uint8_t md5[16];
    uint8_t md5Checked;
    uint8_t patch;
};
#pragma pack(pop)
static_assert(sizeof(BlockEntry) == 58, "BlockEntry is 58 bytes");

// Widens the classic block table (count * 16 bytes) with its optional extended table (count u16,
// null for none) into BlockEntry records. False for a short buffer.
bool ParseBlockTable(const uint8_t* buffer, size_t size, const uint8_t* extended,
                     size_t extendedSize, uint32_t count, std::vector<BlockEntry>* out);
// Writes one classic entry and its extended word (bits 32..47 of the offset). False for a record
// whose offset or sizes do not fit the classic form.
bool WriteBlockEntry(const BlockEntry& entry, uint8_t out[kClassicBlockEntrySize],
                     uint16_t* extendedWord);

} // namespace System_SFile

namespace System_SFile {

// No zlib stream inflates its input by more than this factor: a compressed table that claims a
// larger size than its stored bytes times this is not data that they can hold.
constexpr uint64_t kMaxInflateRatio = 1032;

// Whether stored bytes of this length can inflate to the full length (with room for a stream's
// few fixed bytes).
constexpr bool InflatesWithinBound(uint64_t storedLength, uint64_t fullLength)
{
    return fullLength <= storedLength * kMaxInflateRatio + 64;
}

// The largest sector size shift an archive may have (sectors of 2 GiB).
constexpr uint16_t kMaxSectorSizeShift = 22;

// The largest raw-chunk MD5 size: chunk positions and lengths are signed 32-bit values.
constexpr uint32_t kMaxRawChunkSize = 0x7FFFFFFF;

// The memory that the tables of an archive of the given storage size may take: the entries its
// header counts (16 bytes a hash entry, one BlockEntry a block) and every table inflated from
// compressed bytes stay within 24 bytes for every byte of the storage, and 16 MiB at least. A
// table written by this library needs far less than that; a claim beyond it describes entries
// that the archive's bytes cannot hold, and is refused before anything is allocated for it.
uint64_t TableMemoryBudget(uint64_t storageSize);

// The position rules of a parsed header against the size of the storage that holds it (all sums
// in 64 bits): a hash table inside the storage, the block table behind it and within reach of the
// hash entries, the extended table behind the block table and inside the storage, the 64-bit
// archive size (version 3 and up) inside the storage, and a sector shift of at most 22. The
// stored table sizes and the HET and BET ranges of version 3 and up lie inside the storage, and
// its raw-chunk size is at most kMaxRawChunkSize. The counts must be holdable by the bytes that
// stand for them: the hash entries by the bytes from the hash to the block table, the blocks by
// the bytes from the block table to the extended one or the archive's end (a compressed table
// inflates by kMaxInflateRatio at most), and both together within TableMemoryBudget.
bool IsArchiveHeaderPlausible(const ArchiveHeader& header, uint64_t storageSize);

} // namespace System_SFile
