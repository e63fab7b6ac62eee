// Sparse zero-run codec: a 4-byte big-endian total, then codes. A code with bit 7 set,
// 0x80 | (n - 1), is followed by n literal bytes (1-128); a code k below 0x80 stands for k + 3
// zero bytes (3-130). The decoder clamps every run to the bytes still owed to the total; the
// encoder's last code relies on that.
#include <cstring>

#include "Packages/Tesral/Codecs/SComp.h"

namespace System_SComp {
namespace {

constexpr uint32_t kMaxLiteral = 128;
constexpr uint32_t kMinZeros = 3;
constexpr uint32_t kMaxZeros = 130;

// Appends codes to a bounded output; once a write does not fit the writer stays failed.
class CodeWriter
{
public:
    CodeWriter(uint8_t* out, uint32_t room) : m_Out(out), m_Room(room) {}

    void Byte(uint8_t value)
    {
        if (m_Length >= m_Room) {
            m_Failed = true;
            return;
        }
        m_Out[m_Length++] = value;
    }

    void Literal(const uint8_t* bytes, uint32_t count)
    {
        Byte(uint8_t(0x80 | (count - 1)));
        if (m_Failed || m_Room - m_Length < count) {
            m_Failed = true;
            return;
        }
        std::memcpy(m_Out + m_Length, bytes, count);
        m_Length += count;
    }

    void Zeros(uint32_t count) { Byte(uint8_t(count - kMinZeros)); }

    bool Failed() const { return m_Failed; }
    uint32_t Length() const { return m_Length; }

private:
    uint8_t* m_Out;
    uint32_t m_Room;
    uint32_t m_Length = 0;
    bool m_Failed = false;
};

void EmitLiterals(CodeWriter& writer, const uint8_t* bytes, uint32_t count)
{
    while (count > kMaxLiteral + 1) {
        writer.Literal(bytes, kMaxLiteral);
        bytes += kMaxLiteral;
        count -= kMaxLiteral;
    }
    if (count == kMaxLiteral + 1) {
        writer.Literal(bytes, 1);
        writer.Literal(bytes + 1, kMaxLiteral);
    } else if (count > 0) {
        writer.Literal(bytes, count);
    }
}

// Emits the run and returns the zeros it leaves for the next round (fewer than 3).
uint32_t EmitZeros(CodeWriter& writer, uint32_t count)
{
    while (count > kMaxZeros + kMinZeros) {
        writer.Zeros(kMaxZeros);
        count -= kMaxZeros;
    }
    if (count > kMaxZeros) {
        writer.Zeros(kMinZeros);
        count -= kMinZeros;
    }
    if (count >= kMinZeros) {
        writer.Zeros(count);
        count = 0;
    }
    return count;
}

} // namespace

bool CompressSparse(void* out, uint32_t* outLength, const void* in, uint32_t inLength, int32_t*,
                    int32_t)
{
    const uint32_t room = *outLength;
    if (room < 5)
        return false;
    auto* bytes = static_cast<const uint8_t*>(in);
    auto* output = static_cast<uint8_t*>(out);
    CodeWriter writer(output, room);
    for (int shift = 24; shift >= 0; shift -= 8)
        writer.Byte(uint8_t(inLength >> shift));

    uint32_t pos = 0;
    while (inLength - pos > 3 && !writer.Failed()) {
        // The next run of at least three zeros; at the end, the trailing zeros instead.
        uint32_t runStart = pos;
        uint32_t runLength = 0;
        uint32_t scan = pos;
        while (scan < inLength) {
            if (bytes[scan] != 0) {
                ++scan;
                continue;
            }
            uint32_t end = scan;
            while (end < inLength && bytes[end] == 0)
                ++end;
            if (end - scan >= kMinZeros || end == inLength) {
                runStart = scan;
                runLength = end - scan;
                break;
            }
            scan = end;
        }
        if (scan == inLength) {
            runStart = inLength;
            runLength = 0;
        }
        EmitLiterals(writer, bytes + pos, runStart - pos);
        const uint32_t left = EmitZeros(writer, runLength);
        pos = runStart + runLength - left;
    }

    // The last 0-3 bytes: one literal code of 128 or one zero code of 130, clamped by the decoder.
    const uint32_t rest = inLength - pos;
    if (rest > 0) {
        bool allZero = true;
        for (uint32_t n = pos; n < inLength; ++n)
            allZero = allZero && bytes[n] == 0;
        if (allZero) {
            writer.Byte(0x7F);
        } else {
            writer.Byte(0xFF);
            for (uint32_t n = pos; n < inLength; ++n)
                writer.Byte(bytes[n]);
        }
    }
    if (writer.Failed())
        return false;

    // The writer never passes the room; a result that fills it exactly is still a result.
    const uint32_t finalSize = writer.Length();
    *outLength = finalSize;
    return true;
}

bool DecompressSparse(void* out, uint32_t* outLength, const void* in, uint32_t inLength)
{
    if (inLength < 5)
        return false;
    auto* bytes = static_cast<const uint8_t*>(in);
    const uint32_t total = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 |
                           uint32_t(bytes[2]) << 8 | uint32_t(bytes[3]);
    if (total > *outLength)
        return false;
    auto* output = static_cast<uint8_t*>(out);
    uint32_t written = 0;
    uint32_t pos = 4;
    while (pos < inLength) {
        const uint8_t code = bytes[pos++];
        const uint32_t owed = total - written;
        if (code & 0x80) {
            uint32_t count = (code & 0x7F) + 1u;
            if (count > owed)
                count = owed;
            if (inLength - pos < count)
                return false;
            std::memcpy(output + written, bytes + pos, count);
            pos += count;
            written += count;
        } else {
            uint32_t count = code + kMinZeros;
            if (count > owed)
                count = owed;
            std::memset(output + written, 0, count);
            written += count;
        }
    }
    // Codes that end short of the announced total would leave unwritten bytes in the output.
    if (written != total)
        return false;
    *outLength = total;
    return true;
}

} // namespace System_SComp
