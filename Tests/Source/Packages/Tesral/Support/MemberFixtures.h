// Test-side archive members: a bare archive object whose storage is a memory file over a byte
// buffer, and a packer that lays a member out in that storage the way the archive stores it
// (sectors compressed through the dispatcher or the dictionary encoder, sector and checksum
// tables, encryption with the member's key, single-unit members).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Packages/Tesral/ArchiveObject/Archive.h"
#include "Packages/Tesral/IO/Layers/BasicLayers.h"
#include "Packages/Tesral/IO/StackedTesral.h"

namespace TesralTest {

// How a member is packed.
struct MemberLayout
{
    enum class Codec
    {
        Stored, // no compression bits: read whole
        Zlib,   // sectors through the dispatcher (bits 0x0200)
        PKWare, // sectors from the dictionary encoder (bits 0x0100)
    };
    Codec codec = Codec::Zlib;
    bool checksums = false;
    bool encrypted = false;
    bool keyAdjusted = false; // 0x20000
    bool singleUnit = false;
    int32_t zeroChecksumSector = -1; // this sector's checksum is stored as 0 (unchecked)
};

// A member laid out: its stored bytes and its block entry (offset set when placed).
struct PackedMember
{
    std::vector<uint8_t> stored;
    System_SFile::BlockEntry entry = {};
    // Stored offsets of the sectors (entry i = sector i; the last the end of the last sector).
    std::vector<uint32_t> table;
    uint32_t sectorCount = 0;
};

// Packs data for a member called name, to be placed at blockOffset of the storage.
PackedMember PackMember(const std::vector<uint8_t>& data, uint32_t sectorSize,
                        const MemberLayout& layout, const std::string& name, int64_t blockOffset);

// Writes the table (entries as given) over the member's stored table, encrypting it as the
// member's layout needs. For damaging tables.
void RewriteTable(PackedMember* member, const std::vector<uint32_t>& entries,
                  const std::string& name);

// An archive with a slot, a sector size and a memory storage file.
class BareArchive
{
public:
    explicit BareArchive(uint32_t sectorSize);
    ~BareArchive();
    BareArchive(const BareArchive&) = delete;
    BareArchive& operator=(const BareArchive&) = delete;

    // Where the next placed member goes (pack members for this offset: adjusted keys use it).
    int64_t NextOffset() const { return storage.size; }
    // Appends the member's stored bytes to the storage and sets its entry's offset.
    void Place(PackedMember* member);
    // Opens a member over the storage.
    bool Open(System_Tesral::StackedHandleRef* out, const PackedMember& member,
              const std::string& name, uint32_t openFlags = 0,
              uint32_t stackFlags = System_Tesral::STACK_TSR);

    System_SFile::Archive* archive = nullptr;
    HSArchive handle = INVALID_ARCHIVE_HANDLE;
    System_Tesral::MemoryBuffer storage = {};
};

// Bytes that compress: runs and a counter.
std::vector<uint8_t> CompressibleBytes(size_t size, uint32_t seed = 1);
// Bytes that do not compress.
std::vector<uint8_t> NoiseBytes(size_t size, uint32_t seed = 1);

} // namespace TesralTest
