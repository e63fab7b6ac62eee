// Test-side archive members and the bare archive they are read from.
#include "MemberFixtures.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "ArchiveFixtures.h"
#include "PKWareEncoder.h"
#include "Packages/Tesral/ArchiveFunctions.h"
#include "Packages/Tesral/Codecs/SComp.h"
#include "Packages/Tesral/Format/Cipher.h"
#include "Packages/Tesral/Format/NameHash.h"
#include "Packages/Tesral/IO/IOHandler.h"

namespace TesralTest {

namespace {

// The output starts as a raw copy, which is also the fallback: a PKWare result is taken only when
// strictly smaller, so 100 bytes that pack to 100 stay raw. An empty unit returns before any codec
// runs.
std::vector<uint8_t> CompressUnit(const uint8_t* data, uint32_t size, MemberLayout::Codec codec)
{
    std::vector<uint8_t> out(data, data + size);
    if (size == 0)
        return out;
    if (codec == MemberLayout::Codec::PKWare) {
        std::vector<uint8_t> packed = TestSupport::PKWareImplode(data, size, 0, 6);
        if (packed.size() < size)
            out = packed;
        return out;
    }
    const System_SComp::MethodPair zlib = {System_SComp::kTypeZlib, 0};
    // The length goes in as the size of the output buffer and comes back as the size of the
    // result, to which the buffer is then cut.
    uint32_t length = size;
    bool needsChecksum = false;
    System_SComp::Compress(out.data(), &length, &needsChecksum, data, size, 1, &zlib);
    out.resize(length);
    return out;
}

// Writes little-endian, so 0x12345678 becomes 78 56 34 12. The four bytes at `at` must already
// exist, as nothing is grown or checked.
void PutWord(std::vector<uint8_t>* bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        (*bytes)[at + i] = uint8_t(value >> (8 * i));
}

// The key is computed from the entry's offset, size and flags as well as the name, so those fields
// must be final before the call.
uint32_t MemberKey(const System_SFile::BlockEntry& entry, const std::string& name)
{
    return Kestrave::Tesral::GetFileKey(name.c_str(), uint64_t(entry.offset), uint32_t(entry.size),
                                        entry.flags);
}

uint32_t Flags(const MemberLayout& layout)
{
    uint32_t flags = System_SFile::TSR_FILE_EXISTS;
    if (layout.codec == MemberLayout::Codec::Zlib)
        flags |= System_Tesral::TSR_COMPRESSED_SCOMP;
    else if (layout.codec == MemberLayout::Codec::PKWare)
        flags |= 0x0100;
    if (layout.encrypted)
        flags |= 0x10000;
    if (layout.keyAdjusted)
        flags |= 0x20000;
    if (layout.singleUnit)
        flags |= System_Tesral::TSR_FILE_SINGLESECTOR;
    if (layout.checksums)
        flags |= 0x04000000;
    return flags;
}

} // namespace

// Builds one of three forms: the plain bytes, one packed unit, or an offset table followed by
// packed sectors and optional checksums. The entry keeps the unpacked size, while the allocated
// size is that of the built bytes.
PackedMember PackMember(const std::vector<uint8_t>& data, uint32_t sectorSize,
                        const MemberLayout& layout, const std::string& name, int64_t blockOffset)
{
    PackedMember member;
    member.entry.offset = blockOffset;
    member.entry.size = int64_t(data.size());
    member.entry.flags = Flags(layout);
    const uint32_t key = MemberKey(member.entry, name);
    if (layout.codec == MemberLayout::Codec::Stored) {
        member.stored = data;
    } else if (layout.singleUnit) {
        member.stored = CompressUnit(data.data(), uint32_t(data.size()), layout.codec);
        // Encryption covers whole 4-byte words only: of a 10-byte unit the first 8 bytes are
        // encrypted and the last 2 stay plain.
        if (layout.encrypted)
            Kestrave::Tesral::EncryptBlock(member.stored.data(),
                                           uint32_t(member.stored.size()) & ~3u, key);
        member.sectorCount = 1;
        member.table = {0, uint32_t(member.stored.size())};
    } else {
        const uint32_t count = uint32_t(System_Tesral::CountSectors(member.entry.size, sectorSize));
        member.sectorCount = count;
        // Each sector has a start entry and one more marks the end of the last; checksums add
        // another end. Three sectors need 4 entries (16 bytes), or 5 (20 bytes) with checksums.
        const uint32_t entries = count + (layout.checksums ? 2 : 1);
        // Room for the table is reserved first, so the offsets taken while sectors are appended
        // already count from the start of the member.
        member.stored.assign(size_t(entries) * 4, 0);
        std::vector<uint32_t> sums(count, 0);
        member.table.assign(entries, 0);
        member.table[0] = entries * 4;
        for (uint32_t i = 0; i < count; ++i) {
            const size_t start = size_t(i) * sectorSize;
            // The last sector may be short: 9000 bytes in sectors of 4096 give 4096, 4096 and 808.
            const uint32_t length = uint32_t(std::min<size_t>(sectorSize, data.size() - start));
            std::vector<uint8_t> sector = CompressUnit(data.data() + start, length, layout.codec);
            // The sum is taken over the packed bytes before encryption, so moving it below the
            // encryption would change its value.
            uint32_t sum =
                sector.empty() ? 0 : uint32_t(adler32(0, sector.data(), uInt(sector.size())));
            // A zero is kept for the sector the layout names; a sum that comes out as 0 elsewhere
            // is stored as 0xFFFFFFFF so the two stay distinct.
            sums[i] = int32_t(i) == layout.zeroChecksumSector ? 0 : (sum == 0 ? 0xFFFFFFFF : sum);
            if (layout.encrypted)
                Kestrave::Tesral::EncryptBlock(sector.data(), uint32_t(sector.size()) & ~3u,
                                               key + i);
            member.stored.insert(member.stored.end(), sector.begin(), sector.end());
            // The end of sector i is also the start of sector i + 1.
            member.table[i + 1] = uint32_t(member.stored.size());
        }
        if (layout.checksums) {
            std::vector<uint8_t> packed(sums.size() * 4);
            memcpy(packed.data(), sums.data(), packed.size());
            const System_SComp::MethodPair sparse = {System_SComp::kTypeSparse, 0};
            uint32_t length = uint32_t(packed.size());
            bool needsChecksum = false;
            // Packs the sums in place: `length` is passed by value as the input size and by
            // address to receive the packed size.
            System_SComp::Compress(packed.data(), &length, &needsChecksum, packed.data(), length, 1,
                                   &sparse);
            member.stored.insert(member.stored.end(), packed.begin(), packed.begin() + length);
            // With three sectors, entry 3 is where the checksums start and entry 4 where they end.
            member.table[count + 1] = uint32_t(member.stored.size());
        }
        // The table goes in last, when all offsets are known; `member.table` keeps the plain
        // values even when the stored copy is encrypted.
        RewriteTable(&member, member.table, name);
    }
    member.entry.sizealloc = int64_t(member.stored.size());
    return member;
}

// Writes the entries over the front of the stored bytes, cut at their end. A shorter list leaves
// the rest of the old table, a longer one runs into the sector data. `member->table` is not
// updated, and name and entry must be those used for packing or the key differs.
void RewriteTable(PackedMember* member, const std::vector<uint32_t>& entries,
                  const std::string& name)
{
    std::vector<uint8_t> words(entries.size() * 4);
    for (size_t i = 0; i < entries.size(); ++i)
        PutWord(&words, i * 4, entries[i]);
    // The table uses the member's key minus one, while sector i uses the key plus i, so no two of
    // them share a key.
    if (member->entry.flags & 0xF0000)
        Kestrave::Tesral::EncryptBlock(words.data(), uint32_t(words.size()),
                                       MemberKey(member->entry, name) - 1);
    std::copy(words.begin(), words.begin() + std::min(words.size(), member->stored.size()),
              member->stored.begin());
}

BareArchive::BareArchive(uint32_t sectorSize)
{
    handle = OpenTestArchive("bare.tsr", 0, &archive);
    archive->m_sectorSize = sectorSize;
    System_Tesral::StackedHandleRef storageRef;
    System_Tesral::OpenMemoryFile(&storageRef, &storage);
    // Place appends at this size, so the first member lands at offset 0.
    storage.size = 0;
    archive->m_storageHandle = storageRef.Get();
    // The archive holds a plain pointer and needs its own reference before `storageRef` goes out
    // of scope.
    System_Tesral::StackedHandle::AddRef(archive->m_storageHandle);
}

BareArchive::~BareArchive()
{
    // The archive is closed before the buffer behind its storage handle is freed.
    SFileCloseArchive(handle);
    free(storage.data);
}

// Appends at the current end of the storage: after a first member of 500 stored bytes the next
// goes to 500. The offset is part of the key's input, so an encrypted member should be packed with
// the offset it will get here.
void BareArchive::Place(PackedMember* member)
{
    const int64_t offset = storage.size;
    member->entry.offset = offset;
    System_Tesral::StackParms parms = {};
    parms.op = System_Tesral::kOpWrite;
    parms.buffer = member->stored.data();
    parms.offset = offset;
    parms.amount = uint32_t(member->stored.size());
    System_Tesral::SendHandleRequest(archive->m_storageHandle, &parms);
}

bool BareArchive::Open(System_Tesral::StackedHandleRef* out, const PackedMember& member,
                       const std::string& name, uint32_t openFlags, uint32_t stackFlags)
{
    // The request only points at the caller's name and entry, so both must stay alive during the
    // open.
    System_Tesral::OpenRequest request;
    request.name = name.c_str();
    request.flags = openFlags;
    request.block = &member.entry;
    request.blockIndex = 0;
    return System_Tesral::OpenStackedHandle(out, stackFlags, archive, request);
}

// The base value changes every 64 bytes and a 0, 1, 2 cycle is added, so bytes stay within 0 to 8
// and repeat a lot. Seed 1 begins 3, 4, 5, 3, 4, 5.
std::vector<uint8_t> CompressibleBytes(size_t size, uint32_t seed)
{
    std::vector<uint8_t> bytes(size);
    uint32_t state = seed;
    for (size_t i = 0; i < size; ++i) {
        if (i % 64 == 0)
            state = state * 1103515245u + 12345u;
        bytes[i] = uint8_t((state >> 16) % 7 + (i % 3));
    }
    return bytes;
}

// The state advances for every byte and bits 23 to 30 are taken, as the low bits of such a
// generator repeat quickly. Equal seeds give equal bytes; seed 1 begins with 131.
std::vector<uint8_t> NoiseBytes(size_t size, uint32_t seed)
{
    std::vector<uint8_t> bytes(size);
    uint32_t state = seed;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = uint8_t(state >> 23);
    }
    return bytes;
}

} // namespace TesralTest
