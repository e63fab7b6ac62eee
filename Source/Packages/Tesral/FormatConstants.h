// Format constants of the archive library: the cipher table, the start values and addend of the
// cipher and the name hashes, and the two table keys.
//
// Every value here is part of the stored format: an archive written with one set is unreadable
// with another, so none of them may change. They are not secrets. The words come from a fixed
// generator and a fixed seed, evaluated at compile time into read-only data.
#pragma once

#include <array>
#include <cstdint>

namespace Kestrave::Tesral::Format {

// Five rows of 256 words: rows 0-3 serve the name hash types 0-3, row 4 the cipher.
constexpr uint32_t kCipherRowWords = 256;
constexpr uint32_t kCipherTableWords = 5 * kCipherRowWords;
constexpr uint32_t kCipherRow = 4;

namespace Detail {

constexpr uint64_t kSeed = 0x54657372616C3031ull;

// A 64-bit mixing generator; each call advances the state by a fixed odd step.
constexpr uint32_t NextWord(uint64_t& state)
{
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<uint32_t>(z >> 16);
}

// The table words followed by the five scalar constants, in the order of the names below.
constexpr std::array<uint32_t, kCipherTableWords + 5> Generate()
{
    std::array<uint32_t, kCipherTableWords + 5> words{};
    uint64_t state = kSeed;
    for (auto& word : words)
        word = NextWord(state);
    return words;
}

inline constexpr auto kGenerated = Generate();

} // namespace Detail

// The cipher table, row-major.
inline constexpr std::array<uint32_t, kCipherTableWords> kCipherTable = [] {
    std::array<uint32_t, kCipherTableWords> table{};
    for (uint32_t n = 0; n < kCipherTableWords; ++n)
        table[n] = Detail::kGenerated[n];
    return table;
}();

// Start of the running value, shared by the cipher and the name hashes.
inline constexpr uint32_t kRunningStart = Detail::kGenerated[kCipherTableWords + 0];
// Start of the name hash.
inline constexpr uint32_t kNameHashStart = Detail::kGenerated[kCipherTableWords + 1];
// Addend of the cipher's key schedule.
inline constexpr uint32_t kKeyAddend = Detail::kGenerated[kCipherTableWords + 2];
// Key of the hash side (classic hash table and HET data).
inline constexpr uint32_t kHashTableKey = Detail::kGenerated[kCipherTableWords + 3];
// Key of the block side (classic block table and BET data).
inline constexpr uint32_t kBlockTableKey = Detail::kGenerated[kCipherTableWords + 4];

} // namespace Kestrave::Tesral::Format
