// Internal to SHA-1: the block transform with the message schedules of two blocks at once in
// 256-bit registers, compiled by SHA1Avx2.cpp for AVX2 and by SHA1Avx512.cpp again with
// AVX-512VL, whose rotation and three-way XOR shorten the schedule: that file sets
// KESTRAVE_SHA1_PAIR_AVX512 to 1 before including this one.
//
// The schedule is the SSSE3 transform's, each register holding a group of four words of one
// block in its low half and of the next block in its high half (the byte shifts and alignments
// stay within each half). The rounds are compiled with BMI2, whose rotation leaves its source
// intact.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "Packages/Util/SHA1VectorRounds.h"

namespace Kestrave::Util::System_Hash {
namespace {

// With AVX-512VL a lane rotation and a three-way XOR are one instruction each.
template <int N> inline __m256i RotlLanes(__m256i x)
{
#if KESTRAVE_SHA1_PAIR_AVX512
    return _mm256_rol_epi32(x, N);
#else
    return _mm256_or_si256(_mm256_slli_epi32(x, N), _mm256_srli_epi32(x, 32 - N));
#endif
}

inline __m256i Xor3(__m256i a, __m256i b, __m256i c)
{
#if KESTRAVE_SHA1_PAIR_AVX512
    return _mm256_ternarylogic_epi32(a, b, c, 0x96);
#else
    return _mm256_xor_si256(_mm256_xor_si256(a, b), c);
#endif
}

struct Schedule
{
    // Groups 4 to 7 from the four groups before them, the last lane corrected with the first.
    static __m256i EarlyGroup(__m256i m16, __m256i m12, __m256i m8, __m256i m4)
    {
        __m256i x = _mm256_xor_si256(Xor3(m16, _mm256_alignr_epi8(m12, m16, 8), m8),
                                     _mm256_srli_si256(m4, 4));
        __m256i w = RotlLanes<1>(x);
        return _mm256_xor_si256(w, RotlLanes<1>(_mm256_slli_si256(w, 12)));
    }

    // Groups from 8 on, from the groups g-8, g-7, g-4, g-2 and g-1.
    static __m256i LateGroup(__m256i m32, __m256i m28, __m256i m16, __m256i m8, __m256i m4)
    {
        __m256i x = _mm256_xor_si256(Xor3(m32, m28, m16), _mm256_alignr_epi8(m4, m8, 8));
        return RotlLanes<2>(x);
    }

    // Group g of schedule words plus the round constant into the table.
    static void Put(uint32_t* wk, int g, __m256i w)
    {
        _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 8 * g),
                           _mm256_add_epi32(w, _mm256_set1_epi32(int(kRoundConstants[g / 5]))));
    }
};

inline __m256i LoadPair(const uint8_t* first, const uint8_t* second)
{
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(second)), 1);
}

void PairBlocks(uint32_t state[5], const uint8_t* data, size_t count)
{
    // Reverses the bytes of each 32-bit lane: the message words are big-endian.
    const __m256i swap = _mm256_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3, 12,
                                         13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    // Group g of the first block at wk[8g], of the second at wk[8g + 4].
    alignas(32) uint32_t wk[160];
    uint32_t v[5] = {state[0], state[1], state[2], state[3], state[4]};

    while (count != 0) {
        // A last single block is scheduled twice and its copy not run.
        const uint8_t* second = count >= 2 ? data + 64 : data;
        // Each group goes to the table with its round constant as soon as it is known.
        __m256i w[20];
#pragma GCC unroll 4
        for (int g = 0; g < 4; ++g) {
            w[g] = _mm256_shuffle_epi8(LoadPair(data + 16 * g, second + 16 * g), swap);
            Schedule::Put(wk, g, w[g]);
        }
        ScheduleGroups<Schedule>(w, wk);

        const int blocks = count >= 2 ? 2 : 1;
        RoundsFromTable<8>(v, wk, blocks);
        count -= blocks;
        data += 64 * blocks;
    }

    for (int n = 0; n < 5; ++n)
        state[n] = v[n];
}

} // namespace
} // namespace Kestrave::Util::System_Hash
