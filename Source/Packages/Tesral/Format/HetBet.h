// The new-format hash and block tables of a TSR archive: the HET, which maps a name's 64-bit hash
// to a block index through one hash byte per slot and a packed index array, and the BET, which
// packs every block's offset, sizes and flag-word index into bit fields and keeps the hash check
// of each block's name. Building from block records and names, serialising, parsing (which
// refuses every layout that the values cannot have, so that nothing afterwards reads past an
// array), lookup and unpacking.
//
// Both tables are plain values; they are not shared between threads while being changed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Packages/Tesral/Format/BitPacking.h"
#include "Packages/Tesral/Format/TsrFormat.h"

namespace System_SFile {

// The common 12-byte header in front of the stored HET and BET data.
constexpr uint32_t kHetSignature = 0x1A544548; // "HET\x1a"
constexpr uint32_t kBetSignature = 0x1A544542; // "BET\x1a"
constexpr uint32_t kTableHeaderSize = 12;
constexpr uint32_t kHetHeaderSize = 32;
constexpr uint32_t kBetHeaderSize = 76;

// Archive flags that shape a BET in memory.
constexpr uint32_t SFILE_ARCHIVE_MD5_ARRAY = 0x40;         // one MD5 per block
constexpr uint32_t SFILE_ARCHIVE_CRC_ARRAY = 0x80;         // one CRC-32 per block
constexpr uint32_t SFILE_ARCHIVE_TIME_ARRAY = 0x100;       // one file time per block
constexpr uint32_t SFILE_ARCHIVE_CHECK_MD5_VALUES = 0x200; // one MD5-check bit per block
constexpr uint32_t SFILE_ARCHIVE_DELTA_ARRAY = 0x1000;     // one delta bit per block

// One bit field of a packed record.
struct BitField
{
    uint32_t offset = 0;
    uint32_t length = 0;
};

// The fields of a BET entry, in their stored order.
enum BetField : uint32_t
{
    OFFSET,
    PHY_SIZE,
    LOG_SIZE,
    FLAGS,
    OLD_MD5_CHECK,
    kBetFieldCount
};

// The layout of a packed record: its fields and its bit count.
struct BitLayout
{
    uint32_t numBits = 0;
    std::array<BitField, kBetFieldCount> fields{};

    uint32_t GetNumOfBits() const { return numBits; }
};

struct BlockEntryTable
{
    uint32_t m_numEntries = 0;
    uint32_t m_archiveFlags = 0; // the flag word stored at offset 8
    BitLayout m_layout;
    BitLayout m_hashCheckLayout; // one field, HASH_CHECK, in fields[0]
    BitLayout m_md5CheckLayout;  // 1 bit with SFILE_ARCHIVE_CHECK_MD5_VALUES, else 0
    std::vector<uint32_t> m_uniqueFlags;
    BitArray m_entries;
    BitArray m_hashChecks;
    BitArray m_md5Checks;
    // Side arrays, present as the archive flags ask.
    std::vector<uint32_t> m_crc32;
    std::vector<std::array<uint8_t, 16>> m_md5;
    std::vector<uint64_t> m_fileTime;
    std::vector<uint8_t> m_deltaBits;
};

struct HashEntryTable
{
    uint32_t m_numEntries = 0;
    uint32_t m_tableSize = 0; // slot count
    uint32_t m_hashBits = 0;  // name-hash width W
    BitLayout m_layout;       // bits per slot; the index in fields[0]
    std::vector<uint8_t> m_slotBytes;
    BitArray m_indices;
};

// Reads and writes the 12-byte common header.
struct TableHeader
{
    uint32_t signature;
    uint32_t version;
    uint32_t uncompressedSize;
};
bool ParseTableHeader(const uint8_t* buffer, size_t size, TableHeader* out);
void WriteTableHeader(const TableHeader& header, uint8_t out[kTableHeaderSize]);

// ---- BET

// Builds the table from the block records: field lengths from the largest offset and sizes (at
// least 1 bit each), FLAGS from the unique flag words in order of first appearance, side arrays
// and MD5-check bits from the archive flags (fields 5 to 9 of the records go into the side
// arrays). False for a record with a negative offset or size.
bool BuildBlockEntryTable(const BlockEntry* blocks, uint32_t count, uint32_t archiveFlags,
                          BlockEntryTable* table);
// Unpacks fields 1 to 4 of one block and takes fields 5 to 9 from the side arrays. False for an
// index past the table, a FLAGS index past the unique flag words or a table without flag words.
bool GetBlockEntry(const BlockEntryTable& table, uint32_t index, BlockEntry* out);
uint32_t GetBlockTableBytes(const BlockEntryTable& table);
// Writes the BET data (without the common header); false when size is short.
bool SaveBlockTableToBuffer(const BlockEntryTable& table, uint8_t* buffer, size_t size);
// Parses BET data; openFlags (the archive's own) decide the side arrays and MD5-check bits.
bool ParseBlockEntryTable(const uint8_t* buffer, size_t size, uint32_t openFlags,
                          BlockEntryTable* table);

// ---- HET

// Starts an empty table for count blocks (width 64, count * 100 / 75 slots) and sizes the BET's
// hash checks for 56 bits per block. False for a count of 0 or one whose slot count is 0.
bool BuildHashEntryTable(uint32_t count, HashEntryTable* het, BlockEntryTable* bet);
// Inserts one name hash (HashFileNameHET) for a block. False for a duplicate, a full table or a
// block index past the tables.
bool InsertHashEntry(HashEntryTable* het, BlockEntryTable* bet, uint64_t nameHash,
                     uint32_t blockIndex);
// BuildHashEntryTable and InsertHashEntry for the names of blocks 0 to count - 1.
bool BuildHashEntryTable(const char* const* names, uint32_t count, HashEntryTable* het,
                         BlockEntryTable* bet);
// The block index of a name hash, -1 when absent.
int64_t FindHashEntry(const HashEntryTable& het, const BlockEntryTable& bet, uint64_t nameHash);
int64_t FindHashEntry(const HashEntryTable& het, const BlockEntryTable& bet, const char* name);
// The packed block index of a slot (all ones for a free slot).
uint64_t GetSlotIndex(const HashEntryTable& het, uint32_t slot);
uint32_t GetHashEntryTableBytes(const HashEntryTable& het);
bool SaveHashEntryTableToBuffer(const HashEntryTable& het, uint8_t* buffer, size_t size);
// Parses HET data. Refused: a buffer shorter than its header or its own total size, parts that do
// not add up to the buffer, a name-hash width outside 9 to 64, a slot count other than
// count * 100 / 75 or of 0, an index field wider than 32 bits or past its slot.
bool ParseHashEntryTable(const uint8_t* buffer, size_t size, HashEntryTable* het);

// ---- Stored form: the common header, then the data, compressed with zlib when that is shorter
// and encrypted under the table side's key.

// The stored bytes of a HET or BET; compress asks for zlib.
std::vector<uint8_t> EncodeStoredTable(uint32_t signature, const std::vector<uint8_t>& data,
                                       bool compress, uint32_t key);
// Undoes EncodeStoredTable for stored bytes of the given size: false for a wrong signature, an
// impossible size or data that does not decode.
bool DecodeStoredTable(const uint8_t* stored, size_t size, uint32_t signature, uint32_t key,
                       std::vector<uint8_t>* data, bool* wasCompressed);

} // namespace System_SFile
