// The BET: building from block records, unpacking, serialising and parsing.
#include <algorithm>

#include "Packages/Tesral/Format/ByteOrder.h"
#include "Packages/Tesral/Format/HetBet.h"

namespace System_SFile {

namespace {

// The longest OFFSET, PHY_SIZE and LOG_SIZE field: a value that fits a signed 64-bit record.
constexpr uint32_t kMaxValueBits = 63;
constexpr uint32_t kMaxFlagsBits = 32;
constexpr uint32_t kMaxHashCheckBits = 64;

// An array whose flag is not set is left empty, and the code that fills or reads entries takes
// that emptiness as the sign that the value is not kept. All present arrays start at zero.
void AllocateSideArrays(BlockEntryTable* table, uint32_t flags)
{
    const uint32_t count = table->m_numEntries;
    table->m_crc32.assign((flags & SFILE_ARCHIVE_CRC_ARRAY) ? count : 0, 0);
    table->m_md5.assign((flags & SFILE_ARCHIVE_MD5_ARRAY) ? count : 0, {});
    table->m_fileTime.assign((flags & SFILE_ARCHIVE_TIME_ARRAY) ? count : 0, 0);
    table->m_deltaBits.assign((flags & SFILE_ARCHIVE_DELTA_ARRAY) ? DeltaBitBytes(count) : 0, 0);
    const bool md5Checks = (flags & SFILE_ARCHIVE_CHECK_MD5_VALUES) != 0;
    table->m_md5CheckLayout = BitLayout{};
    table->m_md5CheckLayout.numBits = md5Checks ? 1 : 0;
    table->m_md5CheckLayout.fields[0].length = md5Checks ? 1 : 0;
    table->m_md5Checks.Allocate(md5Checks ? count : 0, 0);
}

uint64_t PackedBytes(uint64_t count, uint64_t bits)
{
    // Rounds up to whole bytes: 3 entries of 5 bits are 15 bits, and (15 + 7) / 8 gives 2. Both
    // factors come from 32-bit fields, so the product plus 7 still fits 64 bits.
    return (count * bits + 7) / 8;
}

} // namespace

// Works in two passes, since the field widths depend on the largest values: the first measures and
// collects the distinct flag words, the second packs. The table is built in a local and moved out
// at the end, so a failure leaves the caller's table as it was. The hash checks and their layout
// are not filled here.
bool BuildBlockEntryTable(const BlockEntry* blocks, uint32_t count, uint32_t archiveFlags,
                          BlockEntryTable* table)
{
    BlockEntryTable result;
    result.m_numEntries = count;
    result.m_archiveFlags = archiveFlags;
    uint64_t maxOffset = 0, maxSize = 0, maxAlloc = 0;
    std::vector<uint32_t> flagIndex(count);
    for (uint32_t i = 0; i < count; ++i) {
        const BlockEntry& block = blocks[i];
        const int64_t offset = block.offset, size = block.size, sizealloc = block.sizealloc;
        const uint32_t flags = block.flags;
        // A negative value would become a huge unsigned one below and need all 64 bits, more than
        // the parser accepts.
        if (offset < 0 || size < 0 || sizealloc < 0)
            return false;
        maxOffset = std::max<uint64_t>(maxOffset, uint64_t(offset));
        maxSize = std::max<uint64_t>(maxSize, uint64_t(size));
        maxAlloc = std::max<uint64_t>(maxAlloc, uint64_t(sizealloc));
        auto found = std::find(result.m_uniqueFlags.begin(), result.m_uniqueFlags.end(), flags);
        // Taken before the push, so a new flag word gets the index it is about to occupy. Flag
        // words A, B, A give the indexes 0, 1, 0.
        flagIndex[i] = uint32_t(found - result.m_uniqueFlags.begin());
        if (found == result.m_uniqueFlags.end())
            result.m_uniqueFlags.push_back(flags);
    }
    const uint32_t unique = uint32_t(result.m_uniqueFlags.size());
    // The order must match that of values below and of BetField. A value field has at least one
    // bit even if all its values are 0, because the parser refuses an empty one. With a single
    // flag word the index is always 0 and takes no bits.
    const uint32_t lengths[kBetFieldCount] = {
        std::max(1u, BitCount(maxOffset)), std::max(1u, BitCount(maxSize)),
        std::max(1u, BitCount(maxAlloc)), unique >= 2 ? BitCount(unique) : 0, 0};
    uint32_t position = 0;
    for (uint32_t f = 0; f < kBetFieldCount; ++f) {
        // Fields lie next to each other: the largest values 1000, 200 and 500 take 10, 8 and 9
        // bits, giving the offsets 0, 10 and 18 and, with one flag word, entries of 27 bits.
        result.m_layout.fields[f] = {position, lengths[f]};
        position += lengths[f];
    }
    result.m_layout.numBits = position;
    // Widened before multiplying, as the bits of a large table can exceed 32 bits.
    result.m_entries.Allocate(uint64_t(count) * position, 0);
    AllocateSideArrays(&result, archiveFlags);
    const auto& fields = result.m_layout.fields;
    for (uint32_t i = 0; i < count; ++i) {
        const BlockEntry& block = blocks[i];
        const uint64_t base = uint64_t(i) * position;
        const uint64_t values[kBetFieldCount] = {
            uint64_t(int64_t(block.offset)), uint64_t(int64_t(block.size)),
            uint64_t(int64_t(block.sizealloc)), flagIndex[i], 0};
        for (uint32_t f = 0; f < kBetFieldCount; ++f)
            result.m_entries.Set(base + fields[f].offset, fields[f].length, values[f]);
        if (!result.m_crc32.empty())
            result.m_crc32[i] = block.crc32;
        if (!result.m_md5.empty())
            CopyBytes(result.m_md5[i].data(), block.md5, 16);
        if (!result.m_fileTime.empty())
            result.m_fileTime[i] = block.fileTime;
        if (!result.m_deltaBits.empty())
            SetDeltaBit(result.m_deltaBits.data(), i, block.patch != 0);
        if (result.m_md5Checks.GetNumOfBits() != 0)
            result.m_md5Checks.Set(i, 1, block.md5Checked != 0);
    }
    *table = std::move(result);
    return true;
}

bool GetBlockEntry(const BlockEntryTable& table, uint32_t index, BlockEntry* out)
{
    if (index >= table.m_numEntries || table.m_uniqueFlags.empty())
        return false;
    const auto& fields = table.m_layout.fields;
    const uint64_t base = uint64_t(index) * table.m_layout.numBits;
    const uint64_t flagIndex =
        table.m_entries.Get(base + fields[FLAGS].offset, fields[FLAGS].length);
    // The index comes from packed bits, which can hold numbers beyond the last flag word.
    if (flagIndex >= table.m_uniqueFlags.size())
        return false;
    // Values whose side array is absent stay zero, and the caller's record is written only once
    // everything has been read.
    BlockEntry entry{};
    entry.offset =
        int64_t(table.m_entries.Get(base + fields[OFFSET].offset, fields[OFFSET].length));
    entry.size =
        int64_t(table.m_entries.Get(base + fields[PHY_SIZE].offset, fields[PHY_SIZE].length));
    entry.sizealloc =
        int64_t(table.m_entries.Get(base + fields[LOG_SIZE].offset, fields[LOG_SIZE].length));
    entry.flags = table.m_uniqueFlags[flagIndex];
    if (index < table.m_fileTime.size())
        entry.fileTime = table.m_fileTime[index];
    if (index < table.m_crc32.size())
        entry.crc32 = table.m_crc32[index];
    if (index < table.m_md5.size())
        CopyBytes(entry.md5, table.m_md5[index].data(), 16);
    if (index < table.m_md5Checks.GetNumOfBits())
        entry.md5Checked = uint8_t(table.m_md5Checks.Get(index, 1));
    // This array holds bits packed in bytes, so its size cannot be compared with the index; the
    // entry count checked above bounds it.
    if (!table.m_deltaBits.empty())
        entry.patch = GetDeltaBit(table.m_deltaBits.data(), index) ? 1 : 0;
    *out = entry;
    return true;
}

// Must cover exactly what SaveBlockTableToBuffer writes. The side arrays (checksums, times, patch
// bits) are not part of it.
uint32_t GetBlockTableBytes(const BlockEntryTable& table)
{
    return uint32_t(kBetHeaderSize + 4 * table.m_uniqueFlags.size() +
                    table.m_entries.GetNumOfBytes() + table.m_hashChecks.GetNumOfBytes());
}

bool SaveBlockTableToBuffer(const BlockEntryTable& table, uint8_t* buffer, size_t size)
{
    const uint32_t bytes = GetBlockTableBytes(table);
    if (size < bytes)
        return false;
    uint8_t* cur = buffer;
    // The words go out in little-endian order, and the lambda moves the shared cursor, so the
    // order of the calls is the file layout that ParseBlockEntryTable reads at fixed offsets.
    auto put = [&cur](uint32_t value) {
        StoreLE32(cur, value);
        cur += 4;
    };
    put(bytes);
    put(table.m_numEntries);
    put(table.m_archiveFlags);
    put(table.m_layout.numBits);
    for (const BitField& field : table.m_layout.fields)
        put(field.offset);
    for (const BitField& field : table.m_layout.fields)
        put(field.length);
    put(table.m_hashCheckLayout.numBits);
    put(table.m_hashCheckLayout.fields[0].offset);
    put(table.m_hashCheckLayout.fields[0].length);
    put(uint32_t(table.m_hashChecks.GetNumOfBytes()));
    // The last of 19 header words, at offset 72, so the flag words start at byte 76.
    put(uint32_t(table.m_uniqueFlags.size()));
    for (uint32_t flags : table.m_uniqueFlags)
        put(flags);
    CopyBytes(cur, table.m_entries.Data(), table.m_entries.GetNumOfBytes());
    cur += table.m_entries.GetNumOfBytes();
    CopyBytes(cur, table.m_hashChecks.Data(), table.m_hashChecks.GetNumOfBytes());
    cur += table.m_hashChecks.GetNumOfBytes();
    // Catches a mismatch between the computed size and the parts really written.
    return uint32_t(cur - buffer) == bytes;
}

bool ParseBlockEntryTable(const uint8_t* buffer, size_t size, uint32_t openFlags,
                          BlockEntryTable* table)
{
    // The size is tested first, so that the stored length can be read at all.
    if (size < kBetHeaderSize || LoadLE32(buffer) > size)
        return false;
    BlockEntryTable result;
    result.m_numEntries = LoadLE32(buffer + 4);
    result.m_archiveFlags = LoadLE32(buffer + 8);
    result.m_layout.numBits = LoadLE32(buffer + 12);
    for (uint32_t f = 0; f < kBetFieldCount; ++f) {
        result.m_layout.fields[f].offset = LoadLE32(buffer + 16 + 4 * f);
        result.m_layout.fields[f].length = LoadLE32(buffer + 36 + 4 * f);
    }
    result.m_hashCheckLayout.numBits = LoadLE32(buffer + 56);
    BitField& hashCheck = result.m_hashCheckLayout.fields[0];
    hashCheck.offset = LoadLE32(buffer + 60);
    hashCheck.length = LoadLE32(buffer + 64);
    const uint32_t hashCheckDataSize = LoadLE32(buffer + 68);
    const uint32_t unique = LoadLE32(buffer + 72);
    const uint64_t count = result.m_numEntries;
    const auto& fields = result.m_layout.fields;

    // Field lengths that the values can have, each field inside its entry.
    for (BetField f : {OFFSET, PHY_SIZE, LOG_SIZE})
        if (fields[f].length == 0 || fields[f].length > kMaxValueBits)
            return false;
    // An index of no bits can only mean flag word 0, so it is refused once there are two or more
    // to choose from.
    if (fields[FLAGS].length > kMaxFlagsBits || (unique > 1 && fields[FLAGS].length == 0) ||
        fields[OLD_MD5_CHECK].length != 0)
        return false;
    for (const BitField& field : fields)
        if (uint64_t(field.offset) + field.length > result.m_layout.numBits)
            return false;
    if (hashCheck.length > kMaxHashCheckBits || (count > 0 && hashCheck.length == 0) ||
        uint64_t(hashCheck.offset) + hashCheck.length > result.m_hashCheckLayout.numBits)
        return false;
    // The stored size must be the one that follows from the count: 10 entries of 12 bits are 120
    // bits, so exactly 15 bytes.
    if (PackedBytes(count, result.m_hashCheckLayout.numBits) != hashCheckDataSize)
        return false;
    if (count > 0 && unique == 0)
        return false;

    // The parts, each inside the buffer, adding up to it.
    uint64_t cur = kBetHeaderSize;
    // The subtraction cannot go below zero, because each part is checked before cur moves past it.
    // Checking before the resize also keeps a false count from causing a large allocation.
    if (uint64_t(unique) * 4 > size - cur)
        return false;
    result.m_uniqueFlags.resize(unique);
    for (uint32_t i = 0; i < unique; ++i)
        result.m_uniqueFlags[i] = LoadLE32(buffer + cur + 4 * uint64_t(i));
    cur += uint64_t(unique) * 4;
    // Entries have at least one bit here, since the value fields are not empty, so passing this
    // check also limits the entry count to 8 per remaining byte, and with it the side arrays
    // allocated at the end.
    const uint64_t entryBytes = PackedBytes(count, result.m_layout.numBits);
    if (entryBytes > size - cur)
        return false;
    result.m_entries.Allocate(count * result.m_layout.numBits, 0);
    CopyBytes(result.m_entries.Data(), buffer + cur, entryBytes);
    cur += entryBytes;
    if (hashCheckDataSize > size - cur)
        return false;
    result.m_hashChecks.Allocate(count * result.m_hashCheckLayout.numBits, 0);
    CopyBytes(result.m_hashChecks.Data(), buffer + cur, hashCheckDataSize);
    cur += hashCheckDataSize;
    // Bytes left over after the last part are refused too.
    if (cur != size)
        return false;

    // Every entry names an existing flag word.
    if (fields[FLAGS].length != 0)
        for (uint64_t i = 0; i < count; ++i)
            if (result.m_entries.Get(i * result.m_layout.numBits + fields[FLAGS].offset,
                                     fields[FLAGS].length) >= unique)
                return false;
    // The caller's openFlags choose the arrays, not the flags stored in the table. They start
    // zeroed, as the buffer holds no values for them.
    AllocateSideArrays(&result, openFlags);
    *table = std::move(result);
    return true;
}

} // namespace System_SFile
