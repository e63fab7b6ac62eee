// The stored format of a TSR archive: user data, archive header, classic tables.
#include "Packages/Tesral/Format/TsrFormat.h"

#include <algorithm>
#include <cstring>

#include "Packages/Tesral/Format/ByteOrder.h"
#include "Packages/Util/MD5.h"
#include "System/Debug/Assert.h"

namespace System_SFile {

namespace {

// The first multiple of 512 at or after the end of a user-data header and its area.
uint64_t HeaderDistance(uint64_t userDataSize)
{
    // Adding 511 and clearing the low nine bits rounds up to a multiple of 512. A size of 500
    // gives 500 + 12 + 511 = 1023, masked to 512, while 501 gives 1024 and stays there. The sum is
    // in 64 bits, so a 32-bit size near its maximum does not wrap.
    return (userDataSize + kUserDataHeaderSize + kHeaderAlignment - 1) & ~uint64_t(511);
}

} // namespace

bool PlanUserData(uint32_t userDataSize, uint32_t rawChunkSize, UserDataHeader* out)
{
    if (rawChunkSize >= 1 && rawChunkSize < kHeaderAlignment)
        return false;
    // Both values are kept in 64 bits until the range check below, because the rounding and the
    // added digest room can pass 32 bits.
    uint64_t size = userDataSize;
    uint64_t distance = HeaderDistance(size);
    if (rawChunkSize > 0 && rawChunkSize < distance) {
        // One 16-byte MD5 for each started chunk of the distance: the division counts the chunks
        // before the last one, and the final 16 stands for the last. With 900 bytes of user data
        // and chunks of 512, the distance is 1024, so 1023 / 512 = 1 gives 32 bytes. The size
        // becomes 932 and the distance stays 1024.
        size += ((distance - 1) / rawChunkSize) * 16 + 16;
        distance = HeaderDistance(size);
    }
    // The distance is at least the size plus 12, so this one check also covers the narrowing of
    // the size.
    if (distance > UINT32_MAX)
        return false;
    out->userDataSize = uint32_t(size);
    out->offsetToTSRData = uint32_t(distance);
    return true;
}

bool ParseUserDataHeader(const uint8_t* buffer, size_t size, UserDataHeader* out)
{
    // The length is tested first, so the magic is loaded only from a buffer that holds all 12
    // bytes. On failure the output is left untouched.
    if (size < kUserDataHeaderSize || LoadLE32(buffer) != kUserDataMagic)
        return false;
    out->userDataSize = LoadLE32(buffer + 4);
    out->offsetToTSRData = LoadLE32(buffer + 8);
    return true;
}

void WriteUserDataHeader(const UserDataHeader& header, uint8_t out[kUserDataHeaderSize])
{
    StoreLE32(out, kUserDataMagic);
    StoreLE32(out + 4, header.userDataSize);
    StoreLE32(out + 8, header.offsetToTSRData);
}

bool IsValidHeaderSize(uint16_t version, uint32_t headerSize)
{
    switch (version) {
    case 0:
        return headerSize == kHeaderSizeV0;
    case 1:
        return headerSize == kHeaderSizeV1;
    case 2:
        return headerSize == kHeaderSizeV1 || headerSize == kHeaderSizeV2Large;
    // Versions from 3 up may declare a longer header than 208 bytes. ParseArchiveHeader still
    // reads just the first 208.
    default:
        return headerSize >= kHeaderSizeV3;
    }
}

bool ParseArchiveHeader(const uint8_t* buffer, size_t size, ArchiveHeader* out)
{
    if (size < kHeaderSizeV0 || LoadLE32(buffer) != kArchiveMagic)
        return false;
    // Filled locally and copied out at the end, so a refused header leaves the caller's object
    // unchanged.
    ArchiveHeader header;
    header.headerSize = LoadLE32(buffer + 4);
    header.archiveSize32 = LoadLE32(buffer + 8);
    header.version = LoadLE16(buffer + 12);
    header.sectorSizeShift = LoadLE16(buffer + 14);
    // The size must be checked against the stored version, before version 2 is turned into 1
    // below. The other way round, a 68-byte version 2 header would be refused.
    if (!IsValidHeaderSize(header.version, header.headerSize))
        return false;
    // Version 2 counts as version 1 from here on: its fields from 44 on are not read.
    if (header.version == 2)
        header.version = 1;
    // The bytes needed follow from the fields that are read, not from the declared header size: a
    // version 2 header that declares 68 bytes needs only 44 here.
    const uint32_t needed = header.version == 0   ? kHeaderSizeV0
                            : header.version == 1 ? kHeaderSizeV1
                                                  : kHeaderSizeV3;
    if (size < needed)
        return false;
    header.hashTablePos = LoadLE32(buffer + 16);
    header.blockTablePos = LoadLE32(buffer + 20);
    header.hashTableCount = LoadLE32(buffer + 24);
    header.blockTableCount = LoadLE32(buffer + 28);
    if (header.version >= 1) {
        header.extBlockTablePos = LoadLE64(buffer + 32);
        // The table positions are 48 bits wide, split into a low word at 16 or 20 and a high
        // half-word here. A low word of 0x1000 with a high one of 1 gives 0x100001000.
        header.hashTablePos |= uint64_t(LoadLE16(buffer + 40)) << 32;
        header.blockTablePos |= uint64_t(LoadLE16(buffer + 42)) << 32;
    }
    if (header.version >= 3) {
        header.archiveSize64 = LoadLE64(buffer + 44);
        header.betPos = LoadLE64(buffer + 52);
        header.hetPos = LoadLE64(buffer + 60);
        header.hashTableSize = LoadLE64(buffer + 68);
        header.blockTableSize = LoadLE64(buffer + 76);
        header.extBlockTableSize = LoadLE64(buffer + 84);
        header.hetSize = LoadLE64(buffer + 92);
        header.betSize = LoadLE64(buffer + 100);
        header.rawChunkSize = LoadLE32(buffer + 108);
        // The digests are only copied; nothing in this function compares them with the data they
        // describe.
        std::memcpy(header.md5BlockTable, buffer + 112, 16);
        std::memcpy(header.md5HashTable, buffer + 128, 16);
        std::memcpy(header.md5ExtBlockTable, buffer + 144, 16);
        std::memcpy(header.md5Bet, buffer + 160, 16);
        std::memcpy(header.md5Het, buffer + 176, 16);
        std::memcpy(header.md5Header, buffer + 192, 16);
    } else {
        // Derived fields. A table that lies before the one it is measured against has no
        // distance to give: its size is then taken as that of its entries, uncompressed.
        const uint64_t blockBytes = uint64_t(header.blockTableCount) * 16;
        // The extended table holds one 16-bit word for each block, the upper part of its offset.
        const uint64_t extBytes = uint64_t(header.blockTableCount) * 2;
        header.rawChunkSize = 0;
        // The block table is taken to follow the hash table directly, so the gap is the stored
        // size: positions 512 and 1536 give 1024 bytes, whatever the entry count says.
        header.hashTableSize = header.blockTablePos >= header.hashTablePos
                                   ? header.blockTablePos - header.hashTablePos
                                   : uint64_t(header.hashTableCount) * 16;
        if (header.extBlockTablePos != 0) {
            header.blockTableSize = header.extBlockTablePos >= header.blockTablePos
                                        ? header.extBlockTablePos - header.blockTablePos
                                        : blockBytes;
            header.extBlockTableSize = extBytes;
            header.archiveSize64 = header.extBlockTablePos + extBytes;
        } else {
            // Without an extended table the archive is taken to end with the block table, but
            // never beyond the stored 32-bit size. A block table at 1000 with 10 entries ends at
            // 1160; a stored size of 1100 makes the result 1100.
            header.blockTableSize = blockBytes;
            header.archiveSize64 =
                std::min<uint64_t>(header.blockTablePos + blockBytes, header.archiveSize32);
        }
    }
    *out = header;
    return true;
}

uint32_t GetArchiveHeaderBytes(const ArchiveHeader& header)
{
    switch (header.version) {
    case 0:
        return kHeaderSizeV0;
    case 1:
        return kHeaderSizeV1;
    // Parsing turns version 2 into 1, so a header that came from ParseArchiveHeader never gets
    // here.
    case 2:
        return 0;
    default:
        return kHeaderSizeV3;
    }
}

bool WriteArchiveHeader(const ArchiveHeader& header, uint8_t* buffer, size_t size)
{
    // This has to come before the size check: GetArchiveHeaderBytes gives 0 for version 2, so a
    // buffer of any size would pass and the stores below could run past its end.
    if (header.version == 2) {
        KESTRAVE_ASSERT_FAILED("false", "");
        return false;
    }
    const uint32_t bytes = GetArchiveHeaderBytes(header);
    if (size < bytes)
        return false;
    std::memset(buffer, 0, bytes);
    StoreLE32(buffer, kArchiveMagic);
    // The size written follows from the version; the headerSize member is ignored, so a longer
    // header that was read is written back as 208 bytes.
    StoreLE32(buffer + 4, bytes);
    // From version 3 on, the 32-bit field carries the low half of the 64-bit size, and
    // archiveSize32 is not used.
    StoreLE32(buffer + 8,
              header.version >= 3 ? uint32_t(header.archiveSize64) : header.archiveSize32);
    StoreLE16(buffer + 12, header.version);
    StoreLE16(buffer + 14, header.sectorSizeShift);
    StoreLE32(buffer + 16, uint32_t(header.hashTablePos));
    StoreLE32(buffer + 20, uint32_t(header.blockTablePos));
    StoreLE32(buffer + 24, header.hashTableCount);
    StoreLE32(buffer + 28, header.blockTableCount);
    if (header.version == 0)
        return true;
    StoreLE64(buffer + 32, header.extBlockTablePos);
    StoreLE16(buffer + 40, uint16_t(header.hashTablePos >> 32));
    StoreLE16(buffer + 42, uint16_t(header.blockTablePos >> 32));
    if (header.version == 1)
        return true;
    StoreLE64(buffer + 44, header.archiveSize64);
    StoreLE64(buffer + 52, header.betPos);
    StoreLE64(buffer + 60, header.hetPos);
    StoreLE64(buffer + 68, header.hashTableSize);
    StoreLE64(buffer + 76, header.blockTableSize);
    StoreLE64(buffer + 84, header.extBlockTableSize);
    StoreLE64(buffer + 92, header.hetSize);
    StoreLE64(buffer + 100, header.betSize);
    StoreLE32(buffer + 108, header.rawChunkSize);
    std::memcpy(buffer + 112, header.md5BlockTable, 16);
    std::memcpy(buffer + 128, header.md5HashTable, 16);
    std::memcpy(buffer + 144, header.md5ExtBlockTable, 16);
    std::memcpy(buffer + 160, header.md5Bet, 16);
    std::memcpy(buffer + 176, header.md5Het, 16);
    // This must stay the last store, since the digest covers the 192 bytes before it. The
    // md5Header member is not written; the digest is computed afresh.
    Kestrave::Util::MD5::Compute(buffer + 192, buffer, 192);
    return true;
}

bool ParseHashTable(const uint8_t* buffer, size_t size, uint32_t count, uint32_t blockCount,
                    std::vector<HashEntry>* out)
{
    // Dividing the buffer size avoids a product that could overflow, and spare bytes at the end
    // are accepted: 40 bytes hold two entries. The check also bounds the allocation below by the
    // size of the buffer.
    if (size / kHashEntrySize < count)
        return false;
    std::vector<HashEntry> entries(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* p = buffer + size_t(i) * kHashEntrySize;
        HashEntry& entry = entries[i];
        entry.nameHashA = LoadLE32(p);
        entry.nameHashB = LoadLE32(p + 4);
        entry.locale = LoadLE16(p + 8);
        entry.platform = p[10];
        entry.reserved = 0;
        entry.blockIndex = LoadLE32(p + 12);
        // One entry out of range refuses the whole table, and the caller's vector keeps its old
        // contents.
        if (entry.blockIndex != kHashEntryFree && entry.blockIndex >= blockCount)
            return false;
    }
    *out = std::move(entries);
    return true;
}

void WriteHashEntry(const HashEntry& entry, uint8_t out[kHashEntrySize])
{
    StoreLE32(out, entry.nameHashA);
    StoreLE32(out + 4, entry.nameHashB);
    StoreLE16(out + 8, entry.locale);
    out[10] = entry.platform;
    // The reserved byte is written as zero whatever the entry holds, matching what ParseHashTable
    // puts in memory.
    out[11] = 0;
    StoreLE32(out + 12, entry.blockIndex);
}

bool ParseBlockTable(const uint8_t* buffer, size_t size, const uint8_t* extended,
                     size_t extendedSize, uint32_t count, std::vector<BlockEntry>* out)
{
    // The extended size counts only when there is an extended table; each of its words takes two
    // bytes.
    if (size / kClassicBlockEntrySize < count || (extended && extendedSize / 2 < count))
        return false;
    std::vector<BlockEntry> entries(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* p = buffer + size_t(i) * kClassicBlockEntrySize;
        // The classic table has no file time, CRC or MD5, so these and the two trailing bytes stay
        // zero.
        BlockEntry entry{};
        uint64_t offset = LoadLE32(p);
        if (extended)
            offset |= uint64_t(LoadLE16(extended + size_t(i) * 2)) << 32;
        // At most 48 bits are set, so the signed value cannot turn negative.
        entry.offset = int64_t(offset);
        entry.sizealloc = LoadLE32(p + 4);
        entry.size = LoadLE32(p + 8);
        entry.flags = LoadLE32(p + 12);
        entries[i] = entry;
    }
    *out = std::move(entries);
    return true;
}

bool WriteBlockEntry(const BlockEntry& entry, uint8_t out[kClassicBlockEntrySize],
                     uint16_t* extendedWord)
{
    const int64_t offset = entry.offset;
    const int64_t sizealloc = entry.sizealloc;
    const int64_t size = entry.size;
    // The range checks run before the first store, so a refused record leaves the output
    // untouched. An offset of -1, the mark of a file not yet placed, is refused here.
    if (offset < 0 || uint64_t(offset) >> 48 != 0 || sizealloc < 0 || sizealloc > UINT32_MAX ||
        size < 0 || size > UINT32_MAX)
        return false;
    StoreLE32(out, uint32_t(offset));
    StoreLE32(out + 4, uint32_t(sizealloc));
    StoreLE32(out + 8, uint32_t(size));
    StoreLE32(out + 12, entry.flags);
    // An offset of 0x123456789 puts 0x23456789 in the entry and 1 in this word. The pointer may be
    // null.
    if (extendedWord)
        *extendedWord = uint16_t(uint64_t(offset) >> 32);
    return true;
}

} // namespace System_SFile
