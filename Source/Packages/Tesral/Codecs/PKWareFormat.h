// Stream layout of the dispatcher's dictionary codec (type 0x08) and its fixed prefix codes.
//
// A stream starts with two bytes: the literal mode (0: literals as 8 plain bits, 1: literals
// through the literal prefix code) and the dictionary bits (4, 5 or 6 for a dictionary of 1, 2 or
// 4 KiB: 64 << bits bytes). A bit stream follows, least significant bit of each byte first. Each
// token starts with one bit: 0 a literal, 1 a copy. A copy is a length symbol with its extra bits
// (lengths 2 to 518; 519 is the end code, which ends the stream), then a distance: a prefix-coded
// high part and plain low bits, 2 of them for length 2 and the dictionary bits for longer copies;
// distance = (high << low bits) + low + 1, counted back from the next byte.
//
// The prefix codes are canonical over the code lengths below (in order of length, then of
// symbol); a code is sent most significant bit first and every one of its bits inverted. Plain
// fields (literals in mode 0, extra bits, low distance bits) are sent least significant bit first
// and not inverted.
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
constexpr uint32_t kMaxCodeBits = 13;

struct LengthSymbol
{
    uint16_t base;
    uint8_t extraBits;
};

inline constexpr LengthSymbol kLengthSymbols[16] = {
    {3, 0},  {2, 0},  {4, 0},  {5, 0},  {6, 0},  {7, 0},  {8, 0},   {9, 0},
    {10, 1}, {12, 2}, {16, 3}, {24, 4}, {40, 5}, {72, 6}, {136, 7}, {264, 8},
};

inline constexpr std::array<uint8_t, 16> kLengthCodeBits = {2, 3, 3, 3, 4, 4, 4, 5,
                                                            5, 5, 5, 6, 6, 6, 7, 7};

// High parts of distances: 0 takes 2 bits, 1-2 take 4, 3-6 take 5, 7-21 take 6, 22-47 take 7 and
// 48-63 take 8.
inline constexpr std::array<uint8_t, 64> kDistanceCodeBits = [] {
    std::array<uint8_t, 64> bits{};
    for (size_t n = 0; n < bits.size(); ++n)
        bits[n] = n == 0 ? 2 : n < 3 ? 4 : n < 7 ? 5 : n < 22 ? 6 : n < 48 ? 7 : 8;
    return bits;
}();

// Coded literals by byte value.
inline constexpr std::array<uint8_t, 256> kLiteralCodeBits = [] {
    constexpr uint8_t kFirst128[128] = {
        11, 12, 12, 12, 12, 12, 12, 12, 12, 8,  7,  12, 12, 7,  12, 12, // 0x00
        12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 13, 12, 12, 12, 12, 12, // 0x10
        4,  10, 8,  12, 10, 12, 10, 8,  7,  7,  8,  9,  7,  6,  7,  8,  // 0x20
        7,  6,  7,  7,  7,  7,  8,  7,  7,  8,  8,  12, 11, 7,  9,  11, // 0x30
        12, 6,  7,  6,  6,  5,  7,  8,  8,  6,  11, 9,  6,  7,  6,  6,  // 0x40
        7,  11, 6,  6,  6,  7,  9,  8,  9,  9,  11, 8,  11, 9,  12, 8,  // 0x50
        12, 5,  6,  6,  6,  5,  6,  6,  6,  5,  11, 7,  5,  6,  5,  5,  // 0x60
        6,  10, 5,  5,  5,  5,  8,  7,  8,  8,  10, 11, 11, 12, 12, 12, // 0x70
    };
    constexpr uint8_t kLast32[32] = {
        13, 12, 13, 13, 13, 12, 13, 13, 13, 12, 13, 13, 13, 13, 12, 13, // 0xE0
        13, 13, 12, 12, 12, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, // 0xF0
    };
    std::array<uint8_t, 256> bits{};
    for (size_t n = 0; n < 256; ++n)
        bits[n] = n < 0x80 ? kFirst128[n] : n < 0xB0 ? 13 : n < 0xE0 ? 12 : kLast32[n - 0xE0];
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

// The canonical code of every symbol, most significant bit first and not yet inverted.
template <size_t N>
constexpr std::array<uint16_t, N> CanonicalCodes(const std::array<uint8_t, N>& bits)
{
    std::array<uint16_t, N> codes{};
    uint32_t code = 0;
    for (uint32_t length = 1; length <= kMaxCodeBits; ++length) {
        for (size_t symbol = 0; symbol < N; ++symbol)
            if (bits[symbol] == length)
                codes[symbol] = uint16_t(code++);
        code <<= 1;
    }
    return codes;
}

static_assert(IsCompleteCode(kLengthCodeBits));
static_assert(IsCompleteCode(kDistanceCodeBits));
static_assert(IsCompleteCode(kLiteralCodeBits));
static_assert(kLengthSymbols[15].base + (1u << kLengthSymbols[15].extraBits) - 1 == kEndLength);

} // namespace System_SComp::PKWare
