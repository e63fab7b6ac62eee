// Test-side encoder of the dictionary codec; the layout is described in PKWareFormat.h.
#include "PKWareEncoder.h"

#include <algorithm>
#include <stdexcept>

#include "Packages/Tesral/Codecs/PKWareFormat.h"

namespace TestSupport {
namespace {

using namespace System_SComp::PKWare;

// The canonical code of a symbol: codes are handed out in order of length, then of symbol, each
// one more than the one before and shifted left when the length grows.
uint32_t CanonicalCode(const uint8_t* bits, size_t symbols, uint32_t symbol)
{
    // Symbols are visited in code order, so the counter holds the right code when the wanted one
    // is reached. With lengths 2, 1, 2 symbol 1 gets 0, the counter goes to 1 and is shifted to 2,
    // and symbols 0 and 2 get binary 10 and 11.
    uint32_t code = 0;
    for (uint32_t length = 1; length <= kMaxCodeBits; ++length) {
        for (size_t s = 0; s < symbols; ++s) {
            if (bits[s] != length)
                continue;
            if (s == symbol)
                return code;
            ++code;
        }
        code <<= 1;
    }
    throw std::logic_error("symbol without a code");
}

} // namespace

PKWareWriter::PKWareWriter(uint8_t literalMode, uint8_t dictionaryBits)
    : m_Mode(literalMode), m_DictionaryBits(dictionaryBits)
{
    m_Out.push_back(literalMode);
    m_Out.push_back(dictionaryBits);
}

// Values go low bit first into the low end of the pending byte: after Bits(1, 1) and Bits(5, 3) an
// empty byte holds binary 1011.
void PKWareWriter::Bits(uint32_t value, uint32_t count)
{
    for (uint32_t n = 0; n < count; ++n) {
        m_Pending |= ((value >> n) & 1) << m_PendingBits;
        if (++m_PendingBits == 8) {
            m_Out.push_back(uint8_t(m_Pending));
            m_Pending = 0;
            m_PendingBits = 0;
        }
    }
}

// A code goes most significant bit first, each bit inverted.
void PKWareWriter::Code(const uint8_t* codeBits, size_t symbols, uint32_t symbol)
{
    const uint32_t code = CanonicalCode(codeBits, symbols, symbol);
    for (uint32_t n = codeBits[symbol]; n > 0; --n)
        Bits(~code >> (n - 1) & 1, 1);
}

void PKWareWriter::Literal(uint8_t byte)
{
    Bits(0, 1);
    if (m_Mode == kLiteralsCoded)
        Code(kLiteralCodeBits.data(), kLiteralCodeBits.size(), byte);
    else
        Bits(byte, 8);
}

void PKWareWriter::Copy(uint32_t length, uint32_t distance)
{
    Bits(1, 1);
    // The symbol whose range of lengths holds this one (the bases are not in order).
    uint32_t symbol = 0;
    // A symbol covers base to base + 2^extraBits - 1; a base of 10 with 1 extra bit would take 10
    // and 11.
    while (length < kLengthSymbols[symbol].base ||
           length - kLengthSymbols[symbol].base >= 1u << kLengthSymbols[symbol].extraBits)
        ++symbol;
    Code(kLengthCodeBits.data(), kLengthCodeBits.size(), symbol);
    Bits(length - kLengthSymbols[symbol].base, kLengthSymbols[symbol].extraBits);
    // The end code carries no distance, which is why End can pass 0.
    if (length == kEndLength)
        return;
    const uint32_t lowBits = length == kMinLength ? kShortCopyLowBits : m_DictionaryBits;
    // The distance is stored less one and split: the high part as a coded symbol, the low bits
    // plain. With 4 low bits, distance 100 gives 99, so symbol 6 and low bits 3.
    const uint32_t value = distance - 1;
    if (value >> lowBits >= kDistanceCodeBits.size())
        throw std::logic_error("distance out of reach");
    Code(kDistanceCodeBits.data(), kDistanceCodeBits.size(), value >> lowBits);
    Bits(value & ((1u << lowBits) - 1), lowBits);
}

void PKWareWriter::End()
{
    Copy(kEndLength, 0);
}

std::vector<uint8_t> PKWareWriter::Bytes() const
{
    std::vector<uint8_t> out = m_Out;
    if (m_PendingBits)
        out.push_back(uint8_t(m_Pending));
    return out;
}

// Hash chains over three bytes look for the longest earlier match, a plain scan looks for a
// two-byte one when they find none, and a byte with neither goes out as a literal.
std::vector<uint8_t> PKWareImplode(const uint8_t* data, size_t size, uint8_t literalMode,
                                   uint8_t dictionaryBits)
{
    PKWareWriter writer(literalMode, dictionaryBits);
    const size_t dictionary = size_t(64) << dictionaryBits;
    const size_t shortReach = size_t(64) << kShortCopyLowBits;
    constexpr size_t kHashSize = 1 << 12;
    constexpr size_t kMaxChain = 32;
    // head holds the newest position of each hash and previous links a position to the one before
    // it with the same hash; -1 ends a chain.
    std::vector<int64_t> head(kHashSize, -1);
    std::vector<int64_t> previous(size, -1);
    auto hash = [&](size_t at) {
        return (data[at] * 506832829u ^ data[at + 1] * 2654435761u ^ data[at + 2]) % kHashSize;
    };
    auto insert = [&](size_t at) {
        if (at + 2 < size) {
            const size_t h = hash(at);
            previous[at] = head[h];
            head[h] = int64_t(at);
        }
    };

    size_t pos = 0;
    while (pos < size) {
        size_t bestLength = 0;
        size_t bestDistance = 0;
        // kEndLength itself is the end code, so a match stops one short of it.
        const size_t limit = std::min<size_t>(size - pos, kEndLength - 1);
        if (pos + 2 < size) {
            int64_t candidate = head[hash(pos)];
            for (size_t chain = 0; candidate >= 0 && chain < kMaxChain;
                 ++chain, candidate = previous[candidate]) {
                // Chains run from newest to oldest, so distances only grow and the first one
                // outside the dictionary ends the search.
                const size_t distance = pos - size_t(candidate);
                if (distance > dictionary)
                    break;
                size_t length = 0;
                // The match may run past pos into bytes the copy itself produces: "aaaaa" becomes
                // a literal and a copy of length 4 at distance 1.
                while (length < limit && data[candidate + length] == data[pos + length])
                    ++length;
                if (length >= 3 && length > bestLength) {
                    bestLength = length;
                    bestDistance = distance;
                }
            }
        }
        // A two-byte copy reaches only the last 256 bytes.
        if (bestLength < 3 && limit >= 2) {
            bestLength = 0;
            for (size_t distance = 1; distance <= std::min(pos, shortReach); ++distance) {
                if (data[pos - distance] == data[pos] &&
                    data[pos - distance + 1] == data[pos + 1]) {
                    bestLength = 2;
                    bestDistance = distance;
                    break;
                }
            }
        }
        if (bestLength >= 2) {
            writer.Copy(uint32_t(bestLength), uint32_t(bestDistance));
            // Positions inside the copy are entered too, so later matches can start there.
            for (size_t n = 0; n < bestLength; ++n)
                insert(pos + n);
            pos += bestLength;
        } else {
            writer.Literal(data[pos]);
            insert(pos);
            ++pos;
        }
    }
    writer.End();
    return writer.Bytes();
}

} // namespace TestSupport
