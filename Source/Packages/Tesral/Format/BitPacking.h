// Bit packing of the archive tables: little-endian bit streams over byte arrays (the packed HET
// indices, BET entries and hash checks) and the most-significant-bit-first arrays of delta bits.
//
// Bit n of a packed stream is bit (n mod 8) of byte n / 8; a field of length L at position p is
// the L-bit little-endian integer whose bit k is stream bit p + k. A delta-bit array keeps bit i in
// byte i / 8 under the mask 0x80 >> (i mod 8). Every access goes through bytes, so no buffer needs
// any alignment.
#pragma once

#include <cstdint>
#include <vector>

namespace System_SFile {

// Reads a field of 0 to 64 bits. A field that reaches past numBits is the assertion
// "start + length <= num_bits" and reads as 0.
uint64_t GetBits(const uint8_t* data, uint64_t numBits, uint64_t start, uint32_t length);
// Writes the low `length` bits of value (0 to 64 bits); false, with nothing written, when the
// field would reach past numBits.
bool SetBits(uint8_t* data, uint64_t numBits, uint64_t start, uint32_t length, uint64_t value);

// A packed array that knows its bit count.
class BitArray
{
public:
    BitArray() = default;
    // numBits bits, every byte set to fill (0x00 or 0xFF).
    void Allocate(uint64_t numBits, uint8_t fill);
    void Clear();

    uint64_t GetNumOfBits() const { return m_numBits; }
    uint64_t GetNumOfBytes() const { return m_bytes.size(); }
    const uint8_t* Data() const { return m_bytes.data(); }
    uint8_t* Data() { return m_bytes.data(); }

    uint64_t Get(uint64_t start, uint32_t length) const
    {
        return GetBits(m_bytes.data(), m_numBits, start, length);
    }
    bool Set(uint64_t start, uint32_t length, uint64_t value)
    {
        return SetBits(m_bytes.data(), m_numBits, start, length, value);
    }

private:
    std::vector<uint8_t> m_bytes;
    uint64_t m_numBits = 0;
};

// Bytes of a delta-bit array for count entries.
inline uint64_t DeltaBitBytes(uint64_t count)
{
    return (count + 7) / 8;
}
inline bool GetDeltaBit(const uint8_t* bits, uint64_t index)
{
    return (bits[index / 8] & (0x80u >> (index % 8))) != 0;
}
inline void SetDeltaBit(uint8_t* bits, uint64_t index, bool value)
{
    const uint8_t mask = uint8_t(0x80u >> (index % 8));
    bits[index / 8] = value ? uint8_t(bits[index / 8] | mask) : uint8_t(bits[index / 8] & ~mask);
}

// The number of bits of value: floor(log2(value)) + 1, 0 for 0.
uint32_t BitCount(uint64_t value);

} // namespace System_SFile
