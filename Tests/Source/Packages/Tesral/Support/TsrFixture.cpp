// Test-side builder of archive storage files.
#include "TsrFixture.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "Packages/Tesral/Codecs/SComp.h"
#include "Packages/Tesral/Format/Cipher.h"
#include "Packages/Tesral/Format/FormatConstants.h"
#include "Packages/Tesral/Format/NameHash.h"
#include "Packages/Util/MD5.h"

namespace TesralTest {

using System_SFile::BlockEntry;
using System_SFile::HashEntry;

namespace {

// Lays out a whole archive in memory from a list of members and fills the header with the
// positions, sizes and digests of what was appended. Build packs the members from byte 512 on,
// then adds the optional new-format tables, the hash table, the block table and the optional
// extended table, and last puts any prefix and user data in front. Table positions count from the
// archive's start, not the storage's. The header, entries and blocks stay in the object, so a test
// can change them and call Rewrite to patch the storage in place.
constexpr uint64_t kDataStart = 512;

// Falls back to the plain bytes when compression fails or does not shrink them. A stored size
// equal to the plain size therefore means an uncompressed table, which Rewrite relies on.
std::vector<uint8_t> MaybeCompress(const std::vector<uint8_t>& plain, bool compress)
{
    if (!compress || plain.empty())
        return plain;
    std::vector<uint8_t> out(plain.size());
    uint32_t length = uint32_t(plain.size());
    bool needsChecksum = false;
    const System_SComp::MethodPair zlib[] = {{System_SComp::kTypeZlib, 0}};
    if (!System_SComp::Compress(out.data(), &length, &needsChecksum, plain.data(),
                                uint32_t(plain.size()), 1, zlib) ||
        length >= plain.size())
        return plain;
    out.resize(length);
    return out;
}

void Md5Of(const std::vector<uint8_t>& bytes, uint8_t out[16])
{
    Kestrave::Util::MD5::Compute(out, bytes.data(), int32_t(bytes.size()));
}

void Append(std::vector<uint8_t>* to, const std::vector<uint8_t>& bytes)
{
    to->insert(to->end(), bytes.begin(), bytes.end());
}

} // namespace

// Grows the vector with zero bytes when the value ends past it. 0x1234 in width 2 is stored as 34
// 12.
void PutLE(std::vector<uint8_t>* bytes, size_t offset, uint64_t value, int width)
{
    if (bytes->size() < offset + size_t(width))
        bytes->resize(offset + size_t(width));
    for (int i = 0; i < width; ++i)
        (*bytes)[offset + size_t(i)] = uint8_t(value >> (8 * i));
}

std::vector<uint8_t> EncodeHashTable(const std::vector<HashEntry>& entries, bool compress)
{
    std::vector<uint8_t> plain(entries.size() * System_SFile::kHashEntrySize);
    for (size_t i = 0; i < entries.size(); ++i)
        System_SFile::WriteHashEntry(entries[i], plain.data() + i * 16);
    // Compression comes before encryption, because encrypted bytes would hardly shrink.
    std::vector<uint8_t> stored = MaybeCompress(plain, compress);
    Kestrave::Tesral::EncryptBlock(stored.data(), uint32_t(stored.size()),
                                   Kestrave::Tesral::Format::kHashTableKey);
    return stored;
}

std::vector<uint8_t> EncodeBlockTable(const std::vector<BlockEntry>& blocks, bool compress)
{
    std::vector<uint8_t> plain(blocks.size() * System_SFile::kClassicBlockEntrySize);
    for (size_t i = 0; i < blocks.size(); ++i) {
        const BlockEntry& b = blocks[i];
        // Only the low 32 bits of the offset fit here, and the stored size goes before the full
        // size.
        PutLE(&plain, i * 16, uint64_t(b.offset) & 0xFFFFFFFF, 4);
        PutLE(&plain, i * 16 + 4, uint64_t(b.sizealloc), 4);
        PutLE(&plain, i * 16 + 8, uint64_t(b.size), 4);
        PutLE(&plain, i * 16 + 12, b.flags, 4);
    }
    std::vector<uint8_t> stored = MaybeCompress(plain, compress);
    Kestrave::Tesral::EncryptBlock(stored.data(), uint32_t(stored.size()),
                                   Kestrave::Tesral::Format::kBlockTableKey);
    return stored;
}

TsrFixture& TsrFixture::Add(const std::string& name, const std::vector<uint8_t>& data,
                            MemberLayout layout)
{
    FixtureMember member;
    member.name = name;
    member.data = data;
    member.layout = layout;
    members.push_back(member);
    return *this;
}

std::vector<uint8_t> TsrFixture::HeaderBytes() const
{
    const System_SFile::ArchiveHeader& h = header;
    std::vector<uint8_t> out(h.headerSize, 0);
    auto put = [&](size_t at, uint64_t value, int width) {
        // PutLE would grow the buffer, so a field that ends past a short headerSize is dropped
        // instead: with 32 bytes the one at 32 is left out.
        if (at + size_t(width) <= out.size())
            PutLE(&out, at, value, width);
    };
    put(0, System_SFile::kArchiveMagic, 4);
    put(4, h.headerSize, 4);
    put(8, h.archiveSize32, 4);
    put(12, h.version, 2);
    put(14, h.sectorSizeShift, 2);
    put(16, h.hashTablePos & 0xFFFFFFFF, 4);
    put(20, h.blockTablePos & 0xFFFFFFFF, 4);
    put(24, h.hashTableCount, 4);
    put(28, h.blockTableCount, 4);
    if (h.version == 0)
        return out;
    put(32, h.extBlockTablePos, 8);
    put(40, h.hashTablePos >> 32, 2);
    put(42, h.blockTablePos >> 32, 2);
    if (h.version < 3)
        return out;
    put(44, h.archiveSize64, 8);
    put(52, h.betPos, 8);
    put(60, h.hetPos, 8);
    put(68, h.hashTableSize, 8);
    put(76, h.blockTableSize, 8);
    put(84, h.extBlockTableSize, 8);
    put(92, h.hetSize, 8);
    put(100, h.betSize, 8);
    put(108, h.rawChunkSize, 4);
    if (out.size() >= 208) {
        std::memcpy(&out[112], h.md5BlockTable, 16);
        std::memcpy(&out[128], h.md5HashTable, 16);
        std::memcpy(&out[144], h.md5ExtBlockTable, 16);
        std::memcpy(&out[160], h.md5Bet, 16);
        std::memcpy(&out[176], h.md5Het, 16);
        // The header's own digest covers the 192 bytes before it, so it has to be computed after
        // the other fields are in place.
        Kestrave::Util::MD5::Compute(&out[192], out.data(), 192);
    }
    return out;
}

std::vector<uint8_t> TsrFixture::Build()
{
    const uint32_t sectorSize = 512u << sectorShift;
    std::vector<FixtureMember> all = members;
    std::vector<uint8_t> listText;
    if (listfile) {
        std::string text;
        if (listfileText) {
            text = *listfileText;
        } else {
            // Members without a hash entry cannot be found by name and stay out of the list, as
            // does the list itself.
            for (const FixtureMember& m : members)
                if (m.hashEntry)
                    text += m.name + "\r\n";
        }
        FixtureMember list;
        list.name = "(listfile)";
        list.data.assign(text.begin(), text.end());
        list.layout = {MemberLayout::Codec::Zlib};
        all.push_back(list);
    }
    const bool withAttributes = attributes || attributesBytes.has_value();
    if (withAttributes) {
        FixtureMember attr;
        attr.name = "(attributes)";
        attr.layout = {MemberLayout::Codec::Zlib};
        if (attributesBytes) {
            attr.data = *attributesBytes;
        } else {
            // One row for every block, including this member's own, which comes last. With 3
            // blocks that is 8 + 3 * 20 = 68 bytes: checksums from 8, MD5s from 20. Its own row
            // stays zero, because the data cannot hold its own digest.
            const size_t count = all.size() + 1;
            attr.data.assign(8 + count * 20, 0);
            PutLE(&attr.data, 0, 100, 4);
            PutLE(&attr.data, 4, 1 | 4, 4);
            for (size_t i = 0; i + 1 < count; ++i) {
                const std::vector<uint8_t>& d = all[i].data;
                PutLE(&attr.data, 8 + i * 4, crc32(0, d.data(), uInt(d.size())), 4);
                Kestrave::Util::MD5::Compute(&attr.data[8 + count * 4 + i * 16], d.data(),
                                             int32_t(d.size()));
            }
        }
        all.push_back(attr);
    }

    // Members.
    std::vector<uint8_t> archive(kDataStart, 0);
    // Both lists start afresh so that Build can run again; a position in them is the block index
    // that the hash entries store.
    blocks.clear();
    blockNames.clear();
    for (const FixtureMember& m : all) {
        PackedMember packed =
            PackMember(m.data, sectorSize, m.layout, m.name, int64_t(archive.size()));
        packed.entry.flags |= m.extraFlags;
        blocks.push_back(packed.entry);
        blockNames.push_back(m.name);
        Append(&archive, packed.stored);
        // The chunk digests follow the member without counting in its entry, and the next member
        // starts after them.
        if (version >= 3 && rawChunkSize > 0 && chunkMD5s)
            Append(&archive, ChunkMD5s(packed.stored, rawChunkSize));
    }

    header = System_SFile::ArchiveHeader();
    header.version = version;
    // A headerSize set by the test wins over the size of the version, so short or long headers can
    // be made.
    header.headerSize = headerSize != 0 ? headerSize
                        : version == 0  ? System_SFile::kHeaderSizeV0
                        : version < 3   ? System_SFile::kHeaderSizeV1
                                        : System_SFile::kHeaderSizeV3;
    header.sectorSizeShift = sectorShift;

    // New-format tables.
    if (newFormatTables) {
        System_SFile::BlockEntryTable bet;
        System_SFile::HashEntryTable het;
        // The HET is made against the BET, so the BET comes first. Names are inserted one by one,
        // which leaves out members without a hash entry while the block indices stay unchanged.
        if (!System_SFile::BuildBlockEntryTable(blocks.data(), uint32_t(blocks.size()), 0, &bet) ||
            !System_SFile::BuildHashEntryTable(uint32_t(blocks.size()), &het, &bet))
            throw std::runtime_error("new-format tables");
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].hashEntry &&
                !System_SFile::InsertHashEntry(
                    &het, &bet, Kestrave::Tesral::HashFileNameHET(all[i].name.c_str()),
                    uint32_t(i)))
                throw std::runtime_error("HET insert");
        std::vector<uint8_t> hetData(System_SFile::GetHashEntryTableBytes(het));
        System_SFile::SaveHashEntryTableToBuffer(het, hetData.data(), hetData.size());
        std::vector<uint8_t> betData(System_SFile::GetBlockTableBytes(bet));
        System_SFile::SaveBlockTableToBuffer(bet, betData.data(), betData.size());
        const std::vector<uint8_t> hetStored =
            System_SFile::EncodeStoredTable(System_SFile::kHetSignature, hetData, compressNewTables,
                                            Kestrave::Tesral::Format::kHashTableKey);
        const std::vector<uint8_t> betStored =
            System_SFile::EncodeStoredTable(System_SFile::kBetSignature, betData, compressNewTables,
                                            Kestrave::Tesral::Format::kBlockTableKey);
        // Position, size and digest describe the encoded table as it lies in the archive; the
        // position is read before the append moves the end.
        header.hetPos = archive.size();
        header.hetSize = hetStored.size();
        Md5Of(hetStored, header.md5Het);
        Append(&archive, hetStored);
        header.betPos = archive.size();
        header.betSize = betStored.size();
        Md5Of(betStored, header.md5Bet);
        Append(&archive, betStored);
    }

    // Classic hash table.
    uint32_t count = hashCount;
    // The smallest power of two from 4 up that leaves at least half the slots free: 5 members give
    // 16.
    if (count == 0) {
        count = 4;
        while (count < 2 * all.size())
            count *= 2;
    }
    HashEntry freeEntry;
    std::memset(&freeEntry, 0xFF, sizeof(freeEntry));
    freeEntry.reserved = 0;
    hashEntries.assign(count, freeEntry);
    for (size_t i = 0; i < all.size(); ++i) {
        if (!all[i].hashEntry)
            continue;
        const char* name = all[i].name.c_str();
        // Hash type 0 picks the starting slot, and types 1 and 2 are stored to identify the name.
        // The mask reaches the whole table only when count is a power of two. A taken slot sends
        // the entry on to the next one, wrapping at the end.
        uint32_t slot = Kestrave::Tesral::HashString(name, 0) & (count - 1);
        for (uint32_t probes = 0; probes < count; ++probes, slot = (slot + 1) % count)
            if (hashEntries[slot].blockIndex == System_SFile::kHashEntryFree)
                break;
        hashEntries[slot] = {Kestrave::Tesral::HashString(name, 1),
                             Kestrave::Tesral::HashString(name, 2),
                             all[i].locale,
                             all[i].platform,
                             0,
                             uint32_t(i)};
    }
    storedHash = EncodeHashTable(hashEntries, compressTables);
    // Rewrite places the table by builtHashPos, so a test can change header.hashTablePos without
    // moving the table.
    header.hashTablePos = builtHashPos = archive.size();
    header.hashTableCount = count;
    header.hashTableSize = storedHash.size();
    Md5Of(storedHash, header.md5HashTable);
    Append(&archive, storedHash);

    storedBlock = EncodeBlockTable(blocks, compressTables);
    header.blockTablePos = builtBlockPos = archive.size();
    header.blockTableCount = uint32_t(blocks.size());
    header.blockTableSize = storedBlock.size();
    Md5Of(storedBlock, header.md5BlockTable);
    Append(&archive, storedBlock);

    if (extendedTable) {
        const std::vector<uint8_t> ext(blocks.size() * 2, 0);
        header.extBlockTablePos = archive.size();
        header.extBlockTableSize = ext.size();
        Md5Of(ext, header.md5ExtBlockTable);
        Append(&archive, ext);
    }
    header.archiveSize32 = uint32_t(archive.size());
    header.archiveSize64 = archive.size();
    if (version >= 3)
        header.rawChunkSize = rawChunkSize;

    // The storage around the archive.
    std::vector<uint8_t> storage = prefix;
    if (userData) {
        // Rounds up to a multiple of 512: 700 becomes 1024, and 512 stays.
        storage.resize((storage.size() + 511) & ~size_t(511), 0);
        userDataOffset = storage.size();
        System_SFile::UserDataHeader ud{};
        System_SFile::PlanUserData(uint32_t(userData->size()), 0, &ud);
        storage.resize(storage.size() + ud.offsetToTSRData, 0);
        System_SFile::WriteUserDataHeader(ud, &storage[userDataOffset]);
        std::copy(userData->begin(), userData->end(), storage.begin() + userDataOffset + 12);
    }
    storage.resize((storage.size() + 511) & ~size_t(511), 0);
    headerOffset = storage.size();
    Append(&storage, archive);
    // The archive's header area is still zero at this point; this call writes the header into it.
    Rewrite(&storage);
    return storage;
}

// Writes the object's current header, hash entries and blocks over storage that Build returned.
// The table digests are taken from header as they stand; of the digests only the header's own is
// computed anew.
void TsrFixture::Rewrite(std::vector<uint8_t>* storage) const
{
    const std::vector<uint8_t> bytes = HeaderBytes();
    std::copy(bytes.begin(), bytes.end(), storage->begin() + headerOffset);
    // A table that would end past the storage is left out rather than growing it.
    auto place = [&](uint64_t at, const std::vector<uint8_t>& table) {
        const uint64_t where = headerOffset + at;
        if (where + table.size() <= storage->size())
            std::copy(table.begin(), table.end(), storage->begin() + where);
    };
    // A compressed table is shorter than 16 bytes an entry, so it fails this test and stays as
    // built.
    if (storedHash.size() == hashEntries.size() * 16)
        place(builtHashPos, EncodeHashTable(hashEntries, false));
    if (storedBlock.size() == blocks.size() * 16)
        place(builtBlockPos, EncodeBlockTable(blocks, false));
}

std::vector<uint8_t> ChunkMD5s(const std::vector<uint8_t>& data, uint32_t chunk)
{
    std::vector<uint8_t> md5s;
    // The last chunk may be short: 10000 bytes in chunks of 4096 end with one of 1808 and give 48
    // bytes of digests. chunk must be above zero, or start would not advance.
    for (size_t start = 0; start < data.size(); start += chunk) {
        uint8_t digest[16];
        Kestrave::Util::MD5::Compute(digest, data.data() + start,
                                     int32_t(std::min<size_t>(chunk, data.size() - start)));
        md5s.insert(md5s.end(), digest, digest + 16);
    }
    return md5s;
}

std::string WriteStorage(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // One check covers a failed open and a failed write, since both leave the stream in a failed
    // state.
    if (!out)
        throw std::runtime_error("cannot write " + path);
    return path;
}

} // namespace TesralTest
