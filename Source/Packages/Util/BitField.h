// Fixed-size array of bits over a byte block that the field owns, copies or borrows.
//
// Bit i is bit (i mod 8) of byte i / 8, least significant bit first. An owned block comes from the
// core heap; a borrowed block is handed back to its owner through the owner's release callback
// when the field is destroyed. An index outside the block fails the assertion
// "(index >> 3) < length" and touches nothing.
#pragma once

#include <cstdint>

namespace Kestrave::Util {

class BitField
{
public:
    using ReleaseFunction = void (*)(void* owner);

    // A zero-filled block of (bitCount + 7) / 8 bytes.
    explicit BitField(int32_t bitCount);
    // A new block with the first bytes of source (zero-filled for a null source).
    BitField(const void* source, int32_t bitCount);
    // The caller's block, not copied; the destructor calls release(owner) (a null owner or
    // release is skipped).
    BitField(void* data, int32_t bitCount, void* owner, ReleaseFunction release);
    ~BitField();

    BitField(const BitField&) = delete;
    BitField& operator=(const BitField&) = delete;

    void Set(int32_t index);
    void Clear(int32_t index);
    // The bit, 0 or 1 (0 for an index outside the block).
    int32_t Get(int32_t index) const;
    void ClearAll();
    // True when bits 0 to lastIndex are all set; false when lastIndex lies beyond the field.
    bool AllSetThrough(int32_t lastIndex) const;
    // Set bits in all bytes of the block.
    int32_t CountSet() const;
    // The bytes that hold bits firstBit to lastBit: their offset and count, and the address of the
    // first. A range outside the field fails the assertion "(lastBit >> 3) < length" and answers
    // null with a count of 0.
    const uint8_t* GetByteRange(int32_t firstBit, int32_t lastBit, int64_t* firstByte,
                                int32_t* byteCount) const;

    uint8_t* Data() const { return data; }
    int32_t BitCount() const { return bitCount; }
    int32_t Length() const { return length; }

private:
    bool IndexInBlock(int32_t index) const;

    uint8_t* data;
    int32_t bitCount;
    int32_t length;
    void* owner;
    ReleaseFunction release;
};

} // namespace Kestrave::Util
