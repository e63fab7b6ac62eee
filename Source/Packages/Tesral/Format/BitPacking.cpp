// Bit packing of the archive tables.
#include "Packages/Tesral/Format/BitPacking.h"

#include <algorithm>

#include "System/Debug/Assert.h"

namespace System_SFile {

namespace {

bool InRange(uint64_t numBits, uint64_t start, uint32_t length)
{
    // Compared without overflow: start may come from outside input.
    return length <= 64 && start <= numBits && length <= numBits - start;
}

// Calls visit(byte, bit, take, done) for each byte that a field touches: `take` bits from bit
// `bit` of the byte hold bits done..done + take - 1 of the field.
template <typename Visit> void WalkField(uint64_t start, uint32_t length, Visit visit)
{
    uint32_t done = 0;
    uint64_t position = start;
    while (done < length) {
        const uint32_t bit = uint32_t(position & 7);
        const uint32_t take = std::min(8 - bit, length - done);
        visit(position >> 3, bit, take, done);
        done += take;
        position += take;
    }
}

} // namespace

uint64_t GetBits(const uint8_t* data, uint64_t numBits, uint64_t start, uint32_t length)
{
    if (!InRange(numBits, start, length)) {
        KESTRAVE_ASSERT_FAILED("start + length <= num_bits", "");
        return 0;
    }
    uint64_t result = 0;
    WalkField(start, length, [&](uint64_t byte, uint32_t bit, uint32_t take, uint32_t done) {
        result |= ((uint64_t(data[byte]) >> bit) & ((1u << take) - 1)) << done;
    });
    return result;
}

bool SetBits(uint8_t* data, uint64_t numBits, uint64_t start, uint32_t length, uint64_t value)
{
    if (!InRange(numBits, start, length))
        return false;
    WalkField(start, length, [&](uint64_t byte, uint32_t bit, uint32_t take, uint32_t done) {
        const uint32_t mask = ((1u << take) - 1) << bit;
        data[byte] = uint8_t((data[byte] & ~mask) | (uint32_t((value >> done) << bit) & mask));
    });
    return true;
}

void BitArray::Allocate(uint64_t numBits, uint8_t fill)
{
    m_numBits = numBits;
    m_bytes.assign((numBits + 7) / 8, fill);
}

void BitArray::Clear()
{
    m_numBits = 0;
    m_bytes.clear();
    m_bytes.shrink_to_fit();
}

uint32_t BitCount(uint64_t value)
{
    uint32_t bits = 0;
    while (value != 0) {
        ++bits;
        value >>= 1;
    }
    return bits;
}

} // namespace System_SFile
