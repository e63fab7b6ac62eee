// The HET: building, inserting, lookup, serialising and parsing.

#include "Packages/Tesral/Format/ByteOrder.h"
#include "Packages/Tesral/Format/HetBet.h"
#include "Packages/Tesral/Format/NameHash.h"

namespace System_SFile {

namespace {

// Maps a name hash to a block index by linear probing over one-byte slots. A lookup reduces the
// hash to a key, walks the slots from the key's start and accepts one when its byte matches and
// the check that the BET keeps for that slot's block matches too, so a HET answers only together
// with the BET of the same blocks. Building sizes the slots and the BET's checks from one entry
// count and must come before any insert. Saving and parsing use the same eight header words,
// followed by the slot bytes and the packed indices.
constexpr uint32_t kWrittenHashBits = 64;
constexpr uint32_t kMinHashBits = 9;
constexpr uint32_t kMaxIndexBits = 32;

// Rounds down: 3 entries get 4 slots, but 1 or 2 entries get just 1 or 2, so a table can be
// completely full.
uint64_t SlotCountFor(uint64_t count)
{
    return count * 100 / 75;
}

// A name hash reduced to the table's width: the slot byte, the check value and the first slot.
struct HetKey
{
    uint8_t slotByte;
    uint64_t check;
    uint32_t start;
};

// Forcing the top bit on keeps the slot byte at 0x80 or above, which leaves 0 free to mark an
// empty slot. At width 64, hash 0x0123456789ABCDEF gives key 0x8123456789ABCDEF, slot byte 0x81
// and check 0x23456789ABCDEF. The table size must not be 0 here because of the modulo, so callers
// test it first.
HetKey MakeKey(const HashEntryTable& het, uint64_t nameHash)
{
    const uint32_t width = het.m_hashBits;
    // Shifting a 64-bit value by 64 is undefined, so the full width gets its mask directly.
    const uint64_t mask = width == 64 ? ~uint64_t(0) : (uint64_t(1) << width) - 1;
    const uint64_t key = (nameHash & mask) | (uint64_t(1) << (width - 1));
    return {uint8_t(key >> (width - 8)), key & (mask >> 8), uint32_t(key % het.m_tableSize)};
}

// The hash check stored for a block, or a value that matches no check when the block is past
// the BET.
bool BlockHasCheck(const BlockEntryTable& bet, uint64_t index, uint64_t check)
{
    // A parsed index field can hold a number beyond the BET, since parsing checks the field's
    // width and not its values.
    if (index >= bet.m_numEntries)
        return false;
    const BitField& field = bet.m_hashCheckLayout.fields[0];
    return bet.m_hashChecks.Get(index * bet.m_hashCheckLayout.numBits + field.offset,
                                field.length) == check;
}

// Walks the probe sequence: the slot of the name's entry, or of the first free slot (*free set),
// or -1 when every slot was visited.
int64_t Probe(const HashEntryTable& het, const BlockEntryTable& bet, const HetKey& key, bool* free)
{
    *free = false;
    uint32_t slot = key.start;
    // Counting visits ends the walk even when no slot is free.
    for (uint32_t visited = 0; visited < het.m_tableSize; ++visited) {
        const uint8_t byte = het.m_slotBytes[slot];
        // Nothing here removes entries, so a free slot proves that the name was not placed further
        // along.
        if (byte == 0) {
            *free = true;
            return slot;
        }
        // The byte comparison comes first because it spares unpacking the index and the check for
        // most other names.
        if (byte == key.slotByte && BlockHasCheck(bet, GetSlotIndex(het, slot), key.check))
            return slot;
        if (++slot == het.m_tableSize)
            slot = 0;
    }
    return -1;
}

} // namespace

uint64_t GetSlotIndex(const HashEntryTable& het, uint32_t slot)
{
    const BitField& field = het.m_layout.fields[0];
    return het.m_indices.Get(uint64_t(slot) * het.m_layout.numBits + field.offset, field.length);
}

bool BuildHashEntryTable(uint32_t count, HashEntryTable* het, BlockEntryTable* bet)
{
    const uint64_t slots = SlotCountFor(count);
    // The BET must already be built for the same count, as its checks are sized below and
    // addressed by block index.
    if (slots == 0 || slots > UINT32_MAX || bet->m_numEntries != count)
        return false;
    HashEntryTable result;
    result.m_numEntries = count;
    result.m_tableSize = uint32_t(slots);
    result.m_hashBits = kWrittenHashBits;
    // Enough bits for count itself, so the all-ones filler never equals a real index: 3 blocks
    // take 2 bits, with indices 0 to 2 and filler 3.
    const uint32_t indexBits = BitCount(count);
    result.m_layout.numBits = indexBits;
    result.m_layout.fields[0] = {0, indexBits};
    result.m_slotBytes.assign(slots, 0);
    result.m_indices.Allocate(slots * indexBits, 0xFF);
    *het = std::move(result);

    const uint32_t checkBits = kWrittenHashBits - 8;
    bet->m_hashCheckLayout = BitLayout{};
    bet->m_hashCheckLayout.numBits = checkBits;
    bet->m_hashCheckLayout.fields[0] = {0, checkBits};
    bet->m_hashChecks.Allocate(uint64_t(count) * checkBits, 0);
    return true;
}

bool InsertHashEntry(HashEntryTable* het, BlockEntryTable* bet, uint64_t nameHash,
                     uint32_t blockIndex)
{
    // Testing the table size first protects the modulo in MakeKey.
    if (het->m_tableSize == 0 || blockIndex >= het->m_numEntries || blockIndex >= bet->m_numEntries)
        return false;
    const HetKey key = MakeKey(*het, nameHash);
    bool free = false;
    const int64_t slot = Probe(*het, *bet, key, &free);
    if (slot < 0 || !free)
        return false; // full, or the same name (to this width) is in already
    const BitField& field = het->m_layout.fields[0];
    het->m_indices.Set(uint64_t(slot) * het->m_layout.numBits + field.offset, field.length,
                       blockIndex);
    het->m_slotBytes[size_t(slot)] = key.slotByte;
    const BitField& check = bet->m_hashCheckLayout.fields[0];
    // The BET has one check per block, so a second name for the same block would replace the first
    // name's check.
    bet->m_hashChecks.Set(uint64_t(blockIndex) * bet->m_hashCheckLayout.numBits + check.offset,
                          check.length, key.check);
    return true;
}

bool BuildHashEntryTable(const char* const* names, uint32_t count, HashEntryTable* het,
                         BlockEntryTable* bet)
{
    if (!BuildHashEntryTable(count, het, bet))
        return false;
    // A null name is skipped: its block gets no slot and cannot be found by name. A failed insert
    // leaves both tables partly filled.
    for (uint32_t i = 0; i < count; ++i)
        if (names[i] && !InsertHashEntry(het, bet, Kestrave::Tesral::HashFileNameHET(names[i]), i))
            return false;
    return true;
}

int64_t FindHashEntry(const HashEntryTable& het, const BlockEntryTable& bet, uint64_t nameHash)
{
    if (het.m_tableSize == 0)
        return -1;
    bool free = false;
    const int64_t slot = Probe(het, bet, MakeKey(het, nameHash), &free);
    // Probe also returns a slot number for a free slot, so the flag has to be tested as well.
    if (slot < 0 || free)
        return -1;
    return int64_t(GetSlotIndex(het, uint32_t(slot)));
}

int64_t FindHashEntry(const HashEntryTable& het, const BlockEntryTable& bet, const char* name)
{
    return FindHashEntry(het, bet, Kestrave::Tesral::HashFileNameHET(name));
}

uint32_t GetHashEntryTableBytes(const HashEntryTable& het)
{
    return uint32_t(kHetHeaderSize + het.m_slotBytes.size() + het.m_indices.GetNumOfBytes());
}

bool SaveHashEntryTableToBuffer(const HashEntryTable& het, uint8_t* buffer, size_t size)
{
    const uint32_t bytes = GetHashEntryTableBytes(het);
    if (size < bytes)
        return false;
    // Eight words fill the 32 header bytes. For 3 blocks, 4 slot bytes and 4 indices of 2 bits
    // follow, so the total is 32 + 4 + 1 = 37.
    const uint32_t header[8] = {bytes,
                                het.m_numEntries,
                                het.m_tableSize,
                                het.m_hashBits,
                                het.m_layout.numBits,
                                het.m_layout.fields[0].offset,
                                het.m_layout.fields[0].length,
                                uint32_t(het.m_indices.GetNumOfBytes())};
    uint8_t* cur = buffer;
    for (uint32_t value : header) {
        StoreLE32(cur, value);
        cur += 4;
    }
    CopyBytes(cur, het.m_slotBytes.data(), het.m_slotBytes.size());
    cur += het.m_slotBytes.size();
    CopyBytes(cur, het.m_indices.Data(), het.m_indices.GetNumOfBytes());
    cur += het.m_indices.GetNumOfBytes();
    return uint32_t(cur - buffer) == bytes;
}

bool ParseHashEntryTable(const uint8_t* buffer, size_t size, HashEntryTable* het)
{
    if (size < kHetHeaderSize || LoadLE32(buffer) > size)
        return false;
    // Filled locally and moved out at the end, so a refused buffer leaves *het unchanged.
    HashEntryTable result;
    result.m_numEntries = LoadLE32(buffer + 4);
    result.m_tableSize = LoadLE32(buffer + 8);
    result.m_hashBits = LoadLE32(buffer + 12);
    result.m_layout.numBits = LoadLE32(buffer + 16);
    BitField& index = result.m_layout.fields[0];
    index.offset = LoadLE32(buffer + 20);
    index.length = LoadLE32(buffer + 24);
    const uint32_t packedDataSize = LoadLE32(buffer + 28);
    // The width must leave a slot byte below its top bit; the slot count is the one this format
    // derives from the entry count, never 0.
    if (result.m_hashBits < kMinHashBits || result.m_hashBits > 64)
        return false;
    if (result.m_tableSize == 0 || result.m_tableSize != SlotCountFor(result.m_numEntries))
        return false;
    // The sum is taken in 64 bits, because a large offset could wrap around in 32 bits and pass.
    if (index.length == 0 || index.length > kMaxIndexBits ||
        uint64_t(index.offset) + index.length > result.m_layout.numBits)
        return false;
    const uint64_t slots = result.m_tableSize;
    if ((slots * result.m_layout.numBits + 7) / 8 != packedDataSize)
        return false;
    // Together with the size test above, this equality keeps both copies below inside the buffer.
    if (kHetHeaderSize + slots + packedDataSize != size)
        return false;
    result.m_slotBytes.assign(buffer + kHetHeaderSize, buffer + kHetHeaderSize + slots);
    result.m_indices.Allocate(slots * result.m_layout.numBits, 0);
    CopyBytes(result.m_indices.Data(), buffer + kHetHeaderSize + slots, packedDataSize);
    *het = std::move(result);
    return true;
}

} // namespace System_SFile
