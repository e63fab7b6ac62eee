// One block's record of a loaded archive: reading it from the classic table or the BET, and
// storing whole records and single fields.
#include <cstring>

#include "Packages/Tesral/ArchiveObject/BlockEntries.h"
#include "System/Debug/Assert.h"

namespace System_SFile {

namespace {

// The BET when one is used; asserts that the index lies inside it.
BlockEntryTable* CheckedBet(Archive* archive, uint32_t index)
{
    BlockEntryTable* bet = archive->m_newBlockTable.get();
    if (bet != nullptr && bet->m_numEntries <= index) {
        KESTRAVE_ASSERT_FAILED("m_newBlockTable->m_numEntries > index", "");
        // To the setters this null looks like an archive without a BET, so they go on to
        // ClassicEntry, which drops the value when the index is past the classic table too.
        return nullptr;
    }
    return bet;
}

// Gives null without an assertion for an index past the table. The pointer leads into the vector
// and holds only until the table is resized.
BlockEntry* ClassicEntry(Archive* archive, uint32_t index)
{
    return index < archive->m_blockTable.size() ? &archive->m_blockTable[index] : nullptr;
}

} // namespace

uint32_t GetBlockCount(const Archive* archive)
{
    if (archive->m_newBlockTable)
        return archive->m_newBlockTable->m_numEntries;
    return uint32_t(archive->m_blockTable.size());
}

BlockEntry GetBlockEntry(const Archive* archive, uint32_t index)
{
    BlockEntry entry{};
    if (archive->m_newBlockTable) {
        // A failed read may have filled part of the entry, so it is cleared again and the caller
        // sees the same zero record as for an index past the classic table.
        if (!GetBlockEntry(*archive->m_newBlockTable, index, &entry))
            entry = BlockEntry{};
    } else if (index < archive->m_blockTable.size()) {
        entry = archive->m_blockTable[index];
    }
    return entry;
}

void SetBlockEntry(Archive* archive, uint32_t index, const BlockEntry& entry)
{
    if (archive->m_newBlockTable) {
        KESTRAVE_ASSERT_FAILED("m_newBlockTable == NULL", "");
        return;
    }
    // An index past the table is dropped; the table is not grown for it.
    if (BlockEntry* target = ClassicEntry(archive, index))
        *target = entry;
}

void SetBlockFileTime(Archive* archive, uint32_t index, uint64_t fileTime)
{
    if (BlockEntryTable* bet = CheckedBet(archive, index)) {
        // A side array that was not made is empty, so this one test covers both a missing array
        // and an index past its end.
        if (index < bet->m_fileTime.size())
            bet->m_fileTime[index] = fileTime;
    } else if (BlockEntry* entry = ClassicEntry(archive, index)) {
        entry->fileTime = fileTime;
    }
}

void SetBlockMD5(Archive* archive, uint32_t index, const uint8_t md5[16])
{
    if (BlockEntryTable* bet = CheckedBet(archive, index)) {
        if (index < bet->m_md5.size())
            std::memcpy(bet->m_md5[index].data(), md5, 16);
    } else if (BlockEntry* entry = ClassicEntry(archive, index)) {
        std::memcpy(entry->md5, md5, 16);
    }
}

void SetBlockCRC32(Archive* archive, uint32_t index, uint32_t crc32)
{
    if (BlockEntryTable* bet = CheckedBet(archive, index)) {
        if (index < bet->m_crc32.size())
            bet->m_crc32[index] = crc32;
    } else if (BlockEntry* entry = ClassicEntry(archive, index)) {
        entry->crc32 = crc32;
    }
}

void SetBlockPatch(Archive* archive, uint32_t index, bool patch)
{
    if (BlockEntryTable* bet = CheckedBet(archive, index)) {
        // Setting bit index needs room for index + 1 bits; the sum is widened first so that the
        // highest 32-bit index does not wrap to 0. A false patch leaves the BET's bit as it was,
        // while the classic entry below is cleared by it.
        if (patch && DeltaBitBytes(uint64_t(index) + 1) <= bet->m_deltaBits.size())
            SetDeltaBit(bet->m_deltaBits.data(), index, true);
    } else if (BlockEntry* entry = ClassicEntry(archive, index)) {
        entry->patch = patch ? 1 : 0;
    }
}

void SetBlockMD5Checked(Archive* archive, uint32_t index, uint8_t checked)
{
    if (BlockEntryTable* bet = CheckedBet(archive, index)) {
        // The BET keeps a single bit, so any non-zero value becomes 1; the classic entry keeps the
        // byte as passed.
        if (index < bet->m_md5Checks.GetNumOfBits())
            bet->m_md5Checks.Set(index, 1, checked ? 1 : 0);
    } else if (BlockEntry* entry = ClassicEntry(archive, index)) {
        entry->md5Checked = checked;
    }
}

} // namespace System_SFile
