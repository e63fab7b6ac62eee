// Bit field storage, index checks and the prefix and count queries.
#include "Packages/Util/BitField.h"

#include <array>
#include <cstddef>
#include <cstring>

#include "System/Debug/Assert.h"
#include "System/Memory/Memory.h"

namespace Kestrave::Util {
namespace {

// Stores bits in a byte block, bit i at position i mod 8 of byte i / 8, and answers queries on
// single bits, prefixes, counts and byte ranges. The constructors differ only in where the block
// comes from; owner and release then tell the destructor what to give back. Single-bit access goes
// through IndexInBlock, which checks against the byte length, while AllSetThrough checks against
// the bit count. With 9 bits the block has (9 + 7) / 8 = 2 bytes, so Set accepts indexes 9 to 15
// as well.
int32_t ByteLength(int32_t bitCount)
{
    return bitCount > 0 ? static_cast<int32_t>((int64_t(bitCount) + 7) / 8) : 0;
}

void* AllocateBlock(int32_t length, uint32_t flags)
{
    // One byte for an empty field keeps the block a real heap block.
    return Memory::Allocate(length > 0 ? uint32_t(length) : 1u, flags, __FILE__, __LINE__,
                            "BitField");
}

void FillBytes(void* block, int32_t length, uint8_t value)
{
    if (block && length > 0)
        std::memset(block, value, static_cast<size_t>(length));
}

void HeapRelease(void* owner)
{
    Memory::Free(owner, 0, __FILE__, __LINE__, "BitField");
}

// Each entry is its lowest bit plus the count of the remaining bits, which is the entry at n / 2.
// That entry is lower in the table and so already filled: table[7] = 1 + table[3] = 1 + 2 = 3.
constexpr std::array<uint8_t, 256> MakeCountTable()
{
    std::array<uint8_t, 256> table{};
    for (int n = 0; n < 256; ++n)
        table[n] = uint8_t((n & 1) + table[n / 2]);
    return table;
}

constexpr std::array<uint8_t, 256> kBitsSet = MakeCountTable();

} // namespace

BitField::BitField(int32_t bitCount)
    : data(nullptr), bitCount(bitCount > 0 ? bitCount : 0), length(ByteLength(bitCount)),
      owner(nullptr), release(&HeapRelease)
{
    data = static_cast<uint8_t*>(AllocateBlock(length, Memory::kZeroFill));
    // Making the block its own owner lets the destructor free it through HeapRelease.
    owner = data;
}

// A non-null source must have (bitCount + 7) / 8 readable bytes. The block is allocated without
// zero fill because one of the two branches below writes all of its length.
BitField::BitField(const void* source, int32_t bitCount)
    : data(nullptr), bitCount(bitCount > 0 ? bitCount : 0), length(ByteLength(bitCount)),
      owner(nullptr), release(&HeapRelease)
{
    data = static_cast<uint8_t*>(AllocateBlock(length, 0));
    owner = data;
    if (!data)
        return;
    if (source && length > 0)
        std::memcpy(data, source, static_cast<size_t>(length));
    else
        FillBytes(data, length, 0);
}

// owner is what release receives and may differ from data, for example an object that contains the
// block. With a null owner the block must outlive the field by other means.
BitField::BitField(void* data, int32_t bitCount, void* owner, ReleaseFunction release)
    : data(static_cast<uint8_t*>(data)), bitCount(bitCount > 0 ? bitCount : 0),
      length(ByteLength(bitCount)), owner(owner), release(release)
{}

BitField::~BitField()
{
    if (owner && release)
        release(owner);
}

bool BitField::IndexInBlock(int32_t index) const
{
    if (index >= 0 && (index >> 3) < length && data)
        return true;
    KESTRAVE_ASSERT_FAILED("(index >> 3) < length", "");
    return false;
}

void BitField::Set(int32_t index)
{
    if (IndexInBlock(index))
        data[index >> 3] |= uint8_t(1u << (index & 7));
}

void BitField::Clear(int32_t index)
{
    if (IndexInBlock(index))
        data[index >> 3] &= uint8_t(~(1u << (index & 7)));
}

int32_t BitField::Get(int32_t index) const
{
    if (!IndexInBlock(index))
        return 0;
    return (data[index >> 3] >> (index & 7)) & 1;
}

void BitField::ClearAll()
{
    FillBytes(data, length, 0);
}

// The prefix holds lastIndex + 1 bits. For lastIndex 76 that is 77 bits: one 64-bit word, one
// whole byte and 5 low bits with mask 0x1F. A negative lastIndex is an empty prefix and so true,
// provided there is a block.
bool BitField::AllSetThrough(int32_t lastIndex) const
{
    if (lastIndex >= bitCount || !data)
        return false;
    if (lastIndex < 0)
        return true;

    uint32_t bits = uint32_t(lastIndex) + 1;
    const uint8_t* p = data;
    // Whole 64-bit words first, then whole bytes, then the low bits of one byte.
    for (uint32_t words = bits / 64; words > 0; --words, p += 8) {
        uint64_t word;
        // memcpy reads the word at any alignment; byte order does not matter because the
        // comparison is with all ones.
        std::memcpy(&word, p, 8);
        if (word != ~uint64_t(0))
            return false;
    }
    for (uint32_t bytes = (bits % 64) / 8; bytes > 0; --bytes, ++p)
        if (*p != 0xFF)
            return false;
    uint32_t rest = bits % 8;
    if (rest != 0) {
        uint8_t mask = uint8_t((1u << rest) - 1);
        if ((*p & mask) != mask)
            return false;
    }
    return true;
}

// Unused bits of the last byte count too if they were set or came from the source.
int32_t BitField::CountSet() const
{
    if (length < 1 || !data)
        return 0;
    int32_t count = 0;
    for (int32_t n = 0; n < length; ++n)
        count += kBitsSet[data[n]];
    return count;
}

const uint8_t* BitField::GetByteRange(int32_t firstBit, int32_t lastBit, int64_t* firstByte,
                                      int32_t* byteCount) const
{
    if (firstBit < 0 || lastBit < firstBit || (lastBit >> 3) >= length || !data) {
        KESTRAVE_ASSERT_FAILED("(lastBit >> 3) < length", "");
        if (firstByte)
            *firstByte = 0;
        if (byteCount)
            *byteCount = 0;
        return nullptr;
    }
    // Bits 10 to 20 lie in bytes 1 and 2, so the offset is 10 / 8 = 1 and the count 20 / 8 - 1 + 1
    // = 2.
    int64_t first = firstBit / 8;
    if (firstByte)
        *firstByte = first;
    if (byteCount)
        *byteCount = static_cast<int32_t>(lastBit / 8 - first + 1);
    return data + first;
}

} // namespace Kestrave::Util
