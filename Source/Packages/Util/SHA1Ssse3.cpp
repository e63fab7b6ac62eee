// SHA-1 block transform with the message schedule in SSSE3 registers.
//
// The 80 schedule words of a block, each with its round constant already added, are computed
// four at a time and kept in a table; the rounds then run on plain registers and read one table
// entry each. Words 16-31 follow the standard recurrence; from word 32 on the equivalent
// W[t] = rotl(W[t-6] ^ W[t-16] ^ W[t-28] ^ W[t-32], 2) is used, whose four lanes are independent.
#include <cstddef>
#include <cstdint>

#include "Packages/Util/SHA1Paths.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#define KESTRAVE_SHA1_TARGET "ssse3"
#include "Packages/Util/SHA1TargetBegin.h"

#include "Packages/Util/SHA1VectorRounds.h"

namespace Kestrave::Util::System_Hash {
namespace {

template <int N> inline __m128i RotlLanes(__m128i x)
{
    return _mm_or_si128(_mm_slli_epi32(x, N), _mm_srli_epi32(x, 32 - N));
}

struct Schedule
{
    // Schedule words 4g .. 4g+3 for g from 4 to 7, from the four groups before them. The lane of
    // word 4g+3 needs word 4g itself: it is first computed without it and then corrected, since
    // rotl(x ^ w, 1) = rotl(x, 1) ^ rotl(w, 1).
    static __m128i EarlyGroup(__m128i m16, __m128i m12, __m128i m8, __m128i m4)
    {
        __m128i x = _mm_xor_si128(_mm_xor_si128(m16, _mm_alignr_epi8(m12, m16, 8)),
                                  _mm_xor_si128(m8, _mm_srli_si128(m4, 4)));
        __m128i w = RotlLanes<1>(x);
        return _mm_xor_si128(w, RotlLanes<1>(_mm_slli_si128(w, 12)));
    }

    // Schedule words 4g .. 4g+3 for g from 8 on, from the groups g-8, g-7, g-4, g-2 and g-1.
    static __m128i LateGroup(__m128i m32, __m128i m28, __m128i m16, __m128i m8, __m128i m4)
    {
        __m128i x =
            _mm_xor_si128(_mm_xor_si128(m32, m28), _mm_xor_si128(m16, _mm_alignr_epi8(m4, m8, 8)));
        return RotlLanes<2>(x);
    }

    // Group g of schedule words plus the round constant into the table.
    static void Put(uint32_t* wk, int g, __m128i w)
    {
        _mm_store_si128(reinterpret_cast<__m128i*>(wk + 4 * g),
                        _mm_add_epi32(w, _mm_set1_epi32(int(kRoundConstants[g / 5]))));
    }
};

} // namespace

void SHA1Ssse3Blocks(uint32_t state[5], const uint8_t* data, size_t count)
{
    // Reverses the bytes of each 32-bit lane: the message words are big-endian.
    const __m128i swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    alignas(16) uint32_t wk[80];
    uint32_t v[5] = {state[0], state[1], state[2], state[3], state[4]};

    for (; count != 0; --count, data += 64) {
        // Each group goes to the table with its round constant as soon as it is known.
        __m128i w[20];
#pragma GCC unroll 4
        for (int g = 0; g < 4; ++g) {
            w[g] = _mm_shuffle_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), swap);
            Schedule::Put(wk, g, w[g]);
        }
        ScheduleGroups<Schedule>(w, wk);

        RoundsFromTable<4>(v, wk, 1);
    }

    for (int n = 0; n < 5; ++n)
        state[n] = v[n];
}

} // namespace Kestrave::Util::System_Hash

#include "Packages/Util/SHA1TargetEnd.h"

#endif
