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

#pragma GCC push_options
#pragma GCC target("ssse3")

namespace Kestrave::Util::System_Hash {
namespace {

inline uint32_t Rotl(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

template <int N> inline __m128i RotlLanes(__m128i x)
{
    return _mm_or_si128(_mm_slli_epi32(x, N), _mm_srli_epi32(x, 32 - N));
}

// Schedule words 4g .. 4g+3 for g from 4 to 7, from the four groups before them. The lane of
// word 4g+3 needs word 4g itself: it is first computed without it and then corrected, since
// rotl(x ^ w, 1) = rotl(x, 1) ^ rotl(w, 1).
inline __m128i EarlyGroup(__m128i m16, __m128i m12, __m128i m8, __m128i m4)
{
    __m128i x = _mm_xor_si128(_mm_xor_si128(m16, _mm_alignr_epi8(m12, m16, 8)),
                              _mm_xor_si128(m8, _mm_srli_si128(m4, 4)));
    __m128i w = RotlLanes<1>(x);
    return _mm_xor_si128(w, RotlLanes<1>(_mm_slli_si128(w, 12)));
}

// Schedule words 4g .. 4g+3 for g from 8 on, from the groups g-8, g-7, g-4, g-2 and g-1.
inline __m128i LateGroup(__m128i m32, __m128i m28, __m128i m16, __m128i m8, __m128i m4)
{
    __m128i x =
        _mm_xor_si128(_mm_xor_si128(m32, m28), _mm_xor_si128(m16, _mm_alignr_epi8(m4, m8, 8)));
    return RotlLanes<2>(x);
}

constexpr uint32_t kK[4] = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6};

// One round: e takes the new value and b its rotation. Each round function is written so that
// the newest input, b, enters as late as possible; the majority function is (c & d) plus
// (b & (c ^ d)), whose terms share no bit.
#define KESTRAVE_SHA1V_ROUND(a, b, c, d, e, f, t)                                                  \
    e += wk[t];                                                                                    \
    e += (f);                                                                                      \
    e += Rotl(a, 5);                                                                               \
    b = Rotl(b, 30)

#define KESTRAVE_SHA1V_FIVE(f, t)                                                                  \
    KESTRAVE_SHA1V_ROUND(a, b, c, d, e, f(b, c, d), t);                                            \
    KESTRAVE_SHA1V_ROUND(e, a, b, c, d, f(a, b, c), t + 1);                                        \
    KESTRAVE_SHA1V_ROUND(d, e, a, b, c, f(e, a, b), t + 2);                                        \
    KESTRAVE_SHA1V_ROUND(c, d, e, a, b, f(d, e, a), t + 3);                                        \
    KESTRAVE_SHA1V_ROUND(b, c, d, e, a, f(c, d, e), t + 4)

#define KESTRAVE_SHA1V_CH(b, c, d) (d ^ (b & (c ^ d)))
#define KESTRAVE_SHA1V_PARITY(b, c, d) ((c ^ d) ^ b)
#define KESTRAVE_SHA1V_MAJ(b, c, d) ((c & d) + (b & (c ^ d)))

} // namespace

void SHA1VectorBlocks(uint32_t state[5], const uint8_t* data, size_t count)
{
    // Reverses the bytes of each 32-bit lane: the message words are big-endian.
    const __m128i swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    alignas(16) uint32_t wk[80];
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

    for (; count != 0; --count, data += 64) {
        __m128i w[20];
        for (int g = 0; g < 4; ++g)
            w[g] = _mm_shuffle_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), swap);
        for (int g = 4; g < 8; ++g)
            w[g] = EarlyGroup(w[g - 4], w[g - 3], w[g - 2], w[g - 1]);
        for (int g = 8; g < 20; ++g)
            w[g] = LateGroup(w[g - 8], w[g - 7], w[g - 4], w[g - 2], w[g - 1]);
        for (int g = 0; g < 20; ++g)
            _mm_store_si128(reinterpret_cast<__m128i*>(wk + 4 * g),
                            _mm_add_epi32(w[g], _mm_set1_epi32(int(kK[g / 5]))));

        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e;
        KESTRAVE_SHA1V_FIVE(KESTRAVE_SHA1V_CH, 0);
        KESTRAVE_SHA1V_FIVE(KESTRAVE_SHA1V_CH, 5);
        KESTRAVE_SHA1V_FIVE(KESTRAVE_SHA1V_CH, 10);
        KESTRAVE_SHA1V_FIVE(KESTRAVE_SHA1V_CH, 15);
        KESTRAVE_SHA1V_FIVE(KESTRAVE_SHA1V_PARITY, 20);
        KESTRAVE_SHA1V_FIVE(KESTRAVE_SHA1V_PARITY, 25);
        KESTRAVE_SHA1V_FIVE(KESTRAVE_SHA1V_PARITY, 30);
        KESTRAVE_SHA1V_FIVE(KESTRAVE_SHA1V_PARITY, 35);
        KESTRAVE_SHA1V_FIVE(KESTRAVE_SHA1V_MAJ, 40);
        KESTRAVE_SHA1V_FIVE(KESTRAVE_SHA1V_MAJ, 45);
        KESTRAVE_SHA1V_FIVE(KESTRAVE_SHA1V_MAJ, 50);
        KESTRAVE_SHA1V_FIVE(KESTRAVE_SHA1V_MAJ, 55);
        KESTRAVE_SHA1V_FIVE(KESTRAVE_SHA1V_PARITY, 60);
        KESTRAVE_SHA1V_FIVE(KESTRAVE_SHA1V_PARITY, 65);
        KESTRAVE_SHA1V_FIVE(KESTRAVE_SHA1V_PARITY, 70);
        KESTRAVE_SHA1V_FIVE(KESTRAVE_SHA1V_PARITY, 75);
        a += a0;
        b += b0;
        c += c0;
        d += d0;
        e += e0;
    }

    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
    state[4] = e;
}

#undef KESTRAVE_SHA1V_ROUND
#undef KESTRAVE_SHA1V_FIVE
#undef KESTRAVE_SHA1V_CH
#undef KESTRAVE_SHA1V_PARITY
#undef KESTRAVE_SHA1V_MAJ

} // namespace Kestrave::Util::System_Hash

#pragma GCC pop_options

#endif
