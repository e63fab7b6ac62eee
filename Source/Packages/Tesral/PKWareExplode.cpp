// Decoder of the dictionary codec (type 0x08); the layout is described in PKWareFormat.h.
//
// The decoder stops with success only at the end code, and fails when the input runs out first,
// when a copy reaches back before the start of the output or when the output would pass the room.
#include <cstring>

#include "Packages/Tesral/PKWareFormat.h"
#include "Packages/Tesral/SComp.h"

namespace System_SComp {
namespace {

using namespace PKWare;

// Canonical decoding table: the number of codes of each length and the symbols in code order.
template <size_t N> struct DecodeTable
{
    uint16_t count[kMaxCodeBits + 1];
    uint16_t symbols[N];
};

template <size_t N> constexpr DecodeTable<N> MakeTable(const std::array<uint8_t, N>& bits)
{
    DecodeTable<N> table{};
    for (uint8_t b : bits)
        ++table.count[b];
    size_t index = 0;
    for (uint32_t length = 1; length <= kMaxCodeBits; ++length)
        for (size_t symbol = 0; symbol < N; ++symbol)
            if (bits[symbol] == length)
                table.symbols[index++] = uint16_t(symbol);
    return table;
}

constexpr auto kLengthTable = MakeTable(kLengthCodeBits);
constexpr auto kDistanceTable = MakeTable(kDistanceCodeBits);
constexpr auto kLiteralTable = MakeTable(kLiteralCodeBits);

class BitReader
{
public:
    BitReader(const uint8_t* in, uint32_t length) : m_In(in), m_Length(length) {}

    // The next count bits (at most 24), least significant first; false when the input runs out.
    bool Bits(uint32_t count, uint32_t* value)
    {
        while (m_Available < count) {
            if (m_Pos >= m_Length)
                return false;
            m_Buffer |= uint32_t(m_In[m_Pos++]) << m_Available;
            m_Available += 8;
        }
        *value = m_Buffer & ((1u << count) - 1);
        m_Buffer >>= count;
        m_Available -= count;
        return true;
    }

    template <size_t N> bool Decode(const DecodeTable<N>& table, uint32_t* symbol)
    {
        uint32_t code = 0;
        uint32_t first = 0;
        uint32_t index = 0;
        for (uint32_t length = 1; length <= kMaxCodeBits; ++length) {
            uint32_t bit;
            if (!Bits(1, &bit))
                return false;
            code |= bit;
            const uint32_t count = table.count[length];
            if (code - first < count) {
                *symbol = table.symbols[index + code - first];
                return true;
            }
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        return false;
    }

private:
    const uint8_t* m_In;
    uint32_t m_Length;
    uint32_t m_Pos = 0;
    uint32_t m_Buffer = 0;
    uint32_t m_Available = 0;
};

} // namespace

bool CompressPKWare(void*, uint32_t* outLength, const void*, uint32_t inLength, int32_t*, int32_t)
{
    *outLength = inLength;
    return true;
}

bool ExplodePKWare(void* out, uint32_t* outLength, const void* in, uint32_t inLength)
{
    auto* bytes = static_cast<const uint8_t*>(in);
    if (!out || !in || inLength < 2)
        return false;
    const uint8_t mode = bytes[0];
    const uint32_t dictionaryBits = bytes[1];
    if ((mode != kLiteralsPlain && mode != kLiteralsCoded) || dictionaryBits < kMinDictionaryBits ||
        dictionaryBits > kMaxDictionaryBits)
        return false;

    auto* output = static_cast<uint8_t*>(out);
    const uint32_t room = *outLength;
    uint32_t written = 0;
    BitReader reader(bytes + 2, inLength - 2);
    for (;;) {
        uint32_t isCopy;
        if (!reader.Bits(1, &isCopy))
            return false;
        if (!isCopy) {
            uint32_t literal;
            const bool read = mode == kLiteralsCoded ? reader.Decode(kLiteralTable, &literal)
                                                     : reader.Bits(8, &literal);
            if (!read || written >= room)
                return false;
            output[written++] = uint8_t(literal);
            continue;
        }
        uint32_t symbol;
        uint32_t extra;
        if (!reader.Decode(kLengthTable, &symbol) ||
            !reader.Bits(kLengthSymbols[symbol].extraBits, &extra))
            return false;
        const uint32_t length = kLengthSymbols[symbol].base + extra;
        if (length == kEndLength) {
            *outLength = written;
            return true;
        }
        const uint32_t lowBits = length == kMinLength ? kShortCopyLowBits : dictionaryBits;
        uint32_t high;
        uint32_t low;
        if (!reader.Decode(kDistanceTable, &high) || !reader.Bits(lowBits, &low))
            return false;
        const uint32_t distance = (high << lowBits | low) + 1;
        if (distance > written || room - written < length)
            return false;
        // The copy may overlap the bytes it produces, so it goes byte by byte.
        const uint8_t* from = output + written - distance;
        for (uint32_t n = 0; n < length; ++n)
            output[written + n] = from[n];
        written += length;
    }
}

} // namespace System_SComp
