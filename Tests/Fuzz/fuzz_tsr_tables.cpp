// Fuzz target of the new-format table parsers. The input is split into a HET and a BET: its first
// four bytes (little-endian) give the HET's length, the next byte the archive flags the BET is
// opened with, and the rest past the HET is the BET. When both parse, every slot is probed and
// every entry unpacked; a lookup must never name a block past the BET.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Packages/Tesral/Format/ByteOrder.h"
#include "Packages/Tesral/Format/HetBet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace System_SFile;
    if (size < 5)
        return 0;
    const size_t rest = size - 5;
    const size_t hetLength = System_SFile::LoadLE32(data) % (rest + 1);
    // The open flags: the side arrays and the MD5-check bits, from one byte.
    const uint32_t openFlags = uint32_t(data[4] & 0x1F) << 6;
    // Copies, so that a read past a part's end lands outside an exact-size block.
    const std::vector<uint8_t> hetBytes(data + 5, data + 5 + hetLength);
    const std::vector<uint8_t> betBytes(data + 5 + hetLength, data + size);
    HashEntryTable het;
    BlockEntryTable bet;
    const bool hetParsed = ParseHashEntryTable(hetBytes.data(), hetBytes.size(), &het);
    const bool betParsed = ParseBlockEntryTable(betBytes.data(), betBytes.size(), openFlags, &bet);
    if (!hetParsed || !betParsed)
        return 0;
    for (uint32_t slot = 0; slot < het.m_tableSize; ++slot) {
        GetSlotIndex(het, slot);
        // A hash whose first slot is this one and whose slot byte is this slot's.
        const uint64_t hash = (uint64_t(het.m_slotBytes[slot]) << 56) | slot;
        const int64_t found = FindHashEntry(het, bet, hash);
        if (found >= int64_t(bet.m_numEntries))
            std::abort();
    }
    for (uint32_t index = 0; index < bet.m_numEntries; ++index) {
        BlockEntry entry{};
        if (GetBlockEntry(bet, index, &entry) && int64_t(entry.offset) < 0)
            std::abort();
    }
    return 0;
}
