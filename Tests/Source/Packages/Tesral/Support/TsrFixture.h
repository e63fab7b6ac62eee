// Test-side builder of archive storage files: writes every stored field itself (the user-data
// header, the archive header of any version and size, the classic tables under the library's
// keys, compressed or not, the HET and BET, and the members, stored plain or through the member
// packer, with "(listfile)" and "(attributes)"), so that tests can write any value into any
// field, valid or not.
//
// Build() lays the storage out as: prefix bytes, an optional user-data header and area (padded
// to a multiple of 512), the archive header, the members from archive-relative 512 on, then the
// HET, the BET, the classic hash table, the block table and the extended block table. After
// Build() the layout and the records are kept; change them and call Rewrite() to store the
// header and the tables again at their places.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MemberFixtures.h"
#include "Packages/Tesral/Format/HetBet.h"
#include "Packages/Tesral/Format/TsrFormat.h"

namespace TesralTest {

struct FixtureMember
{
    std::string name;
    std::vector<uint8_t> data;
    MemberLayout layout = {MemberLayout::Codec::Stored};
    uint16_t locale = 0;
    uint8_t platform = 0;
    uint32_t extraFlags = 0; // or-ed into the block flags (a delete marker, say)
    bool hashEntry = true;   // false: a block that no hash entry names
};

class TsrFixture
{
public:
    // What is written.
    uint16_t version = 1;
    uint32_t headerSize = 0; // 0: the version's own (version 2: 44)
    uint16_t sectorShift = 3;
    std::vector<uint8_t> prefix;                  // bytes in front of everything
    std::optional<std::vector<uint8_t>> userData; // a user-data header and area
    bool compressTables = false;
    bool extendedTable = false;   // write an extended block table (all high bits 0)
    bool newFormatTables = false; // version 3: HET and BET as well
    bool compressNewTables = false;
    bool listfile = true;
    std::optional<std::string> listfileText; // else the member names, each ending in CR LF
    bool attributes = false;                 // CRC-32 and MD5 of every block
    std::optional<std::vector<uint8_t>> attributesBytes; // the file as given
    uint32_t hashCount = 0;    // 0: the smallest power of two >= 2 x names, >= 4
    uint32_t rawChunkSize = 0; // written into a version-3 header only
    bool chunkMD5s = true;     // with a raw-chunk size: each member's chunk MD5s behind its data
    std::vector<FixtureMember> members;

    // Adds a member; the data of a plain member is stored as it is.
    TsrFixture& Add(const std::string& name, const std::vector<uint8_t>& data,
                    MemberLayout layout = {MemberLayout::Codec::Stored});

    std::vector<uint8_t> Build();
    // Stores header, hash, block and extended tables again from the fields below (the tables
    // keep their stored sizes: change entries, not counts, of compressed tables).
    void Rewrite(std::vector<uint8_t>* storage) const;

    // The layout after Build(), archive-relative unless named absolute.
    uint64_t headerOffset = 0;   // absolute
    uint64_t userDataOffset = 0; // absolute, of the user-data header
    System_SFile::ArchiveHeader header;
    std::vector<System_SFile::HashEntry> hashEntries;
    std::vector<System_SFile::BlockEntry> blocks;
    std::vector<std::string> blockNames;
    std::vector<uint8_t> storedHash;  // the hash table as stored
    std::vector<uint8_t> storedBlock; // the block table as stored
    uint64_t builtHashPos = 0;        // where Build() put the tables
    uint64_t builtBlockPos = 0;

    // The bytes of the archive's header as Rewrite() writes it.
    std::vector<uint8_t> HeaderBytes() const;
};

// The MD5 of every chunk of `chunk` bytes of the data (the last one shorter), one after another.
std::vector<uint8_t> ChunkMD5s(const std::vector<uint8_t>& data, uint32_t chunk);

// Writes the storage to a file; the file's path.
std::string WriteStorage(const std::string& path, const std::vector<uint8_t>& bytes);

// The classic hash table bytes of the entries, optionally compressed, encrypted under the
// hash-side key (block side: EncodeBlockTable).
std::vector<uint8_t> EncodeHashTable(const std::vector<System_SFile::HashEntry>& entries,
                                     bool compress);
std::vector<uint8_t> EncodeBlockTable(const std::vector<System_SFile::BlockEntry>& blocks,
                                      bool compress);

// Puts a little-endian value of 2, 4 or 8 bytes into a byte vector.
void PutLE(std::vector<uint8_t>* bytes, size_t offset, uint64_t value, int width);

} // namespace TesralTest
