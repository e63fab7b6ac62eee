// Decoder of the dictionary codec (type 0x08); the layout is described in PKWareFormat.h.
//
// Codes are decoded through lookup tables indexed by the next bits of the stream, so a token
// costs one table read per code. A 64-bit buffer is refilled before each copy, which is enough
// for the longest one (30 bits), and before each run of literals. Near the end of the input the
// buffer is padded with zero bytes; a token that used any of them means the input ended before the
// end code.
//
// The decoder stops with success only at the end code, and fails when the input runs out first,
// when the header is not one of the format's, when a copy reaches back before the start of the
// output or when the output would pass the room. It never reads past the input nor writes past
// the room.
#include <cstring>

#include "Packages/Tesral/Codecs/PKWareFormat.h"
#include "Packages/Tesral/Codecs/SComp.h"
#include "Packages/Util/ByteOrder.h"
#include "System/Debug/ErrorStack.h"

namespace System_SComp {
namespace {

using namespace PKWare;

// One table entry: the symbol and the number of stream bits its code takes.
struct CodeEntry
{
    uint8_t symbol;
    uint8_t bits;
};

// The table of a prefix code indexed by its longest code's worth of stream bits. A code's first
// bit is the stream's next bit, and its bits arrive inverted, so the stream pattern of a code is
// its inverted bits in reverse order; every index that starts with that pattern leads to it.
template <size_t N, uint32_t IndexBits>
constexpr std::array<CodeEntry, size_t(1) << IndexBits>
MakeTable(const std::array<uint8_t, N>& lengths)
{
    std::array<CodeEntry, size_t(1) << IndexBits> table{};
    const std::array<uint16_t, N> codes = CanonicalCodes(lengths);
    for (size_t symbol = 0; symbol < N; ++symbol) {
        const uint32_t length = lengths[symbol];
        uint32_t pattern = 0;
        for (uint32_t n = 0; n < length; ++n)
            pattern |= ((~codes[symbol] >> (length - 1 - n)) & 1u) << n;
        for (uint32_t index = pattern; index < table.size(); index += 1u << length)
            table[index] = {uint8_t(symbol), uint8_t(length)};
    }
    return table;
}

constexpr uint32_t kLengthIndexBits = 7;
constexpr uint32_t kDistanceIndexBits = 8;
constexpr uint32_t kLiteralIndexBits = 13;

constexpr auto kLengthTable = MakeTable<16, kLengthIndexBits>(kLengthCodeBits);
constexpr auto kDistanceTable = MakeTable<64, kDistanceIndexBits>(kDistanceCodeBits);
constexpr auto kLiteralTable = MakeTable<256, kLiteralIndexBits>(kLiteralCodeBits);

bool Fail(int32_t code, const char* reason)
{
    Kestrave::Debug::PushError(code, reason, kErrorCategory);
    return false;
}

bool StreamEnds()
{
    return Fail(kErrorFileInvalid, "System_SComp::ExplodePKWare - stream ends before its end code");
}

// The most bits a literal token takes (a flag bit and the longest literal code).
constexpr uint32_t kLongestLiteral = 1 + kMaxCodeBits;

class BitReader
{
public:
    BitReader(const uint8_t* in, uint32_t length) : m_Next(in), m_End(in + length) {}

    // Brings the buffer to at least 56 bits.
    void Refill()
    {
        if (m_End - m_Next >= 8) {
            // Whole bytes go in; the bits of a partly loaded byte above the count are that
            // byte's own, so loading it again later changes nothing.
            m_Buffer |= Kestrave::Util::LoadLE64(m_Next) << m_Count;
            m_Next += (63 - m_Count) >> 3;
            m_Count |= 56;
            return;
        }
        while (m_Count <= 56) {
            if (m_Next < m_End)
                m_Buffer |= uint64_t(*m_Next++) << m_Count;
            else
                m_Padding += 8;
            m_Count += 8;
        }
    }

    uint64_t Peek() const { return m_Buffer; }
    uint32_t Count() const { return m_Count; }

    void Consume(uint32_t count)
    {
        m_Buffer >>= count;
        m_Count -= count;
    }

    // False once a consumed bit was padding rather than input.
    bool InInput() const { return m_Count >= m_Padding; }

private:
    const uint8_t* m_Next;
    const uint8_t* m_End;
    uint64_t m_Buffer = 0;
    uint32_t m_Count = 0;
    // Zero bits put in behind the input's last byte; they are always the buffer's top bits.
    uint32_t m_Padding = 0;
};

// Appends a copy of length bytes from distance back; the copy may overlap the bytes it makes.
inline void CopyMatch(uint8_t* to, uint32_t distance, uint32_t length)
{
    const uint8_t* from = to - distance;
    if (distance >= 8) {
        uint32_t n = 0;
        for (; n + 8 <= length; n += 8)
            std::memcpy(to + n, from + n, 8);
        for (; n < length; ++n)
            to[n] = from[n];
    } else if (distance == 1) {
        std::memset(to, *from, length);
    } else {
        for (uint32_t n = 0; n < length; ++n)
            to[n] = from[n];
    }
}

} // namespace

bool CompressPKWare(void*, uint32_t* outLength, const void*, uint32_t inLength, int32_t*, int32_t)
{
    *outLength = inLength;
    return true;
}

bool ExplodePKWare(void* out, uint32_t* outLength, const void* in, uint32_t inLength)
{
    if (!out || !outLength || !in)
        return Fail(kErrorInvalidParameter, "System_SComp::ExplodePKWare - null argument");
    auto* bytes = static_cast<const uint8_t*>(in);
    if (inLength < 2 || (bytes[0] != kLiteralsPlain && bytes[0] != kLiteralsCoded) ||
        bytes[1] < kMinDictionaryBits || bytes[1] > kMaxDictionaryBits)
        return Fail(kErrorFileInvalid, "System_SComp::ExplodePKWare - bad stream header");
    const bool codedLiterals = bytes[0] == kLiteralsCoded;
    const uint32_t dictionaryBits = bytes[1];

    auto* output = static_cast<uint8_t*>(out);
    const uint32_t room = *outLength;
    uint32_t written = 0;
    BitReader reader(bytes + 2, inLength - 2);
    for (;;) {
        reader.Refill();
        uint64_t bits = reader.Peek();
        if ((bits & 1) == 0) {
            // Literals follow one another out of the same buffer while it holds a whole one.
            do {
                uint32_t literal;
                if (codedLiterals) {
                    const CodeEntry entry = kLiteralTable[(bits >> 1) & (kLiteralTable.size() - 1)];
                    literal = entry.symbol;
                    reader.Consume(1 + entry.bits);
                } else {
                    literal = uint32_t(bits >> 1) & 0xFF;
                    reader.Consume(9);
                }
                if (!reader.InInput())
                    return StreamEnds();
                if (written == room)
                    return Fail(kErrorFileInvalid,
                                "System_SComp::ExplodePKWare - output larger than the room");
                output[written++] = uint8_t(literal);
                bits = reader.Peek();
            } while (reader.Count() >= kLongestLiteral && (bits & 1) == 0);
            continue;
        }

        const CodeEntry lengthCode = kLengthTable[(bits >> 1) & (kLengthTable.size() - 1)];
        const LengthSymbol& symbol = kLengthSymbols[lengthCode.symbol];
        uint32_t used = 1 + lengthCode.bits;
        const uint32_t length =
            symbol.base + (uint32_t(bits >> used) & ((1u << symbol.extraBits) - 1));
        used += symbol.extraBits;
        if (length == kEndLength) {
            reader.Consume(used);
            if (!reader.InInput())
                return StreamEnds();
            *outLength = written;
            return true;
        }
        const CodeEntry high = kDistanceTable[(bits >> used) & (kDistanceTable.size() - 1)];
        used += high.bits;
        const uint32_t lowBits = length == kMinLength ? kShortCopyLowBits : dictionaryBits;
        const uint32_t distance = (uint32_t(high.symbol) << lowBits) +
                                  (uint32_t(bits >> used) & ((1u << lowBits) - 1)) + 1;
        reader.Consume(used + lowBits);
        if (!reader.InInput())
            return StreamEnds();
        if (distance > written)
            return Fail(kErrorFileInvalid,
                        "System_SComp::ExplodePKWare - copy from before the start of the output");
        if (room - written < length)
            return Fail(kErrorFileInvalid,
                        "System_SComp::ExplodePKWare - output larger than the room");
        CopyMatch(output + written, distance, length);
        written += length;
    }
}

} // namespace System_SComp
