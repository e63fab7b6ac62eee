// Test-side encoder of the dispatcher's dictionary codec (type 0x08): a token writer for
// hand-made streams and a greedy compressor over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace TestSupport {

class PKWareWriter
{
public:
    PKWareWriter(uint8_t literalMode, uint8_t dictionaryBits);

    void Literal(uint8_t byte);
    // Any length from 2 to 519 (519 is the end code) and any distance the fields can hold.
    void Copy(uint32_t length, uint32_t distance);
    void End();
    // The stream, its last byte padded with zero bits.
    std::vector<uint8_t> Bytes() const;

private:
    void Bits(uint32_t value, uint32_t count);
    void Code(const uint8_t* codeBits, size_t symbols, uint32_t symbol);

    uint8_t m_Mode;
    uint8_t m_DictionaryBits;
    std::vector<uint8_t> m_Out;
    uint32_t m_Pending = 0;
    uint32_t m_PendingBits = 0;
};

// Compresses with greedy matching inside the dictionary and ends with the end code.
std::vector<uint8_t> PKWareImplode(const uint8_t* data, size_t size, uint8_t literalMode,
                                   uint8_t dictionaryBits);

} // namespace TestSupport
