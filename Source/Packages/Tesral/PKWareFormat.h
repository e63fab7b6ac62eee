// Stream layout of the dispatcher's dictionary codec (type 0x08) and its fixed prefix codes.
//
// A stream starts with two bytes: the literal mode (0: literals as 8 plain bits, 1: literals
// through the coded-literal prefix code) and the dictionary bits (4, 5 or 6 for a dictionary of
// 1, 2 or 4 KiB: 64 << bits bytes). A bit stream follows, least significant bit of each byte
// first. Each token starts with one bit: 0 a literal, 1 a copy. A copy is a length symbol with its
// extra bits (lengths 2 to 518; 519 is the end code, which ends the stream), then a distance: a
// prefix-coded high part and plain low bits, 2 of them for length 2 and the dictionary bits for
// longer copies; distance = (high << low bits | low) + 1, counted back from the next byte. Prefix
// codes are canonical over the code lengths below and are sent most significant bit first; extra
// and low bits are sent least significant bit first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace System_SComp::PKWare {

constexpr uint8_t kLiteralsPlain = 0;
constexpr uint8_t kLiteralsCoded = 1;
constexpr uint8_t kMinDictionaryBits = 4;
constexpr uint8_t kMaxDictionaryBits = 6;
constexpr uint32_t kMinLength = 2;
constexpr uint32_t kEndLength = 519;
constexpr uint32_t kShortCopyLowBits = 2;
constexpr uint32_t kMaxCodeBits = 9;

struct LengthSymbol
{
    uint16_t base;
    uint8_t extraBits;
};

inline constexpr LengthSymbol kLengthSymbols[16] = {
    {2, 0},  {3, 0},  {4, 0},  {5, 0},  {6, 0},  {7, 0},  {8, 0},   {9, 0},
    {10, 1}, {12, 2}, {16, 3}, {24, 4}, {40, 5}, {72, 6}, {136, 7}, {264, 8},
};

inline constexpr std::array<uint8_t, 16> kLengthCodeBits = {3, 2, 3, 3, 4, 4, 4, 5,
                                                            5, 5, 5, 6, 6, 6, 7, 7};

// High parts of distances: 0 takes 2 bits, 1-3 take 4, 4-15 take 5 and 16-63 take 8.
inline constexpr std::array<uint8_t, 64> kDistanceCodeBits = [] {
    std::array<uint8_t, 64> bits{};
    for (size_t n = 0; n < bits.size(); ++n)
        bits[n] = n == 0 ? 2 : n < 4 ? 4 : n < 16 ? 5 : 8;
    return bits;
}();

// Coded literals: eight frequent text bytes take 5 bits, the other printable bytes, the line feed
// and 0 take 8, the first 47 of the remaining bytes 8 as well and the last 112 take 9.
inline constexpr std::array<uint8_t, 256> kLiteralCodeBits = [] {
    std::array<uint8_t, 256> bits{};
    for (unsigned c : {'e', ' ', 't', 'a', 'o', 'i', 'n', 's'})
        bits[c] = 5;
    for (unsigned c = 0x20; c < 0x7F; ++c)
        if (bits[c] == 0)
            bits[c] = 8;
    bits['\n'] = 8;
    bits[0] = 8;
    unsigned others = 0;
    for (auto& b : bits)
        if (b == 0)
            b = others++ < 47 ? 8 : 9;
    return bits;
}();

// True when the code lengths fill the code space exactly (no unused and no ambiguous code).
template <size_t N> constexpr bool IsCompleteCode(const std::array<uint8_t, N>& bits)
{
    uint64_t sum = 0;
    for (uint8_t b : bits) {
        if (b == 0 || b > kMaxCodeBits)
            return false;
        sum += uint64_t(1) << (kMaxCodeBits - b);
    }
    return sum == uint64_t(1) << kMaxCodeBits;
}

static_assert(IsCompleteCode(kLengthCodeBits));
static_assert(IsCompleteCode(kDistanceCodeBits));
static_assert(IsCompleteCode(kLiteralCodeBits));
static_assert(kLengthSymbols[15].base + (1u << kLengthSymbols[15].extraBits) - 1 == kEndLength);

} // namespace System_SComp::PKWare
