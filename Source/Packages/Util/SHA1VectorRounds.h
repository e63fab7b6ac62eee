// Internal to SHA-1: what the vector transforms share: the order in which the schedule groups are
// computed and stored, and the 80 rounds of a block over the table of schedule words, each with
// its round constant added. Included by each vector transform, so that it is compiled for that
// transform's instruction set.
#pragma once

#include <cstdint>

namespace Kestrave::Util::System_Hash {
namespace {

constexpr uint32_t kRoundConstants[4] = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6};

// Groups 4 to 19 of the schedule (four words each) from groups 0 to 3 in w, each put into the
// table with its round constant as soon as it is known. Schedule supplies EarlyGroup (groups 4 to
// 7, from the four before), LateGroup (from the groups g-8, g-7, g-4, g-2 and g-1) and Put for
// its vector type.
template <typename Schedule, typename Vector>
inline void ScheduleGroups(Vector (&w)[20], uint32_t* wk)
{
#pragma GCC unroll 4
    for (int g = 4; g < 8; ++g) {
        w[g] = Schedule::EarlyGroup(w[g - 4], w[g - 3], w[g - 2], w[g - 1]);
        Schedule::Put(wk, g, w[g]);
    }
#pragma GCC unroll 12
    for (int g = 8; g < 20; ++g) {
        w[g] = Schedule::LateGroup(w[g - 8], w[g - 7], w[g - 4], w[g - 2], w[g - 1]);
        Schedule::Put(wk, g, w[g]);
    }
}

inline uint32_t RotlWord(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// One round: e takes the new value and b its rotation. The rotation is taken before the round
// function reads b, which leaves the compiler fewer register copies to make. The round
// functions are written so that b, the newest input after a, enters as late as possible; the
// majority function is (c & d) plus (b & (c ^ d)), whose terms share no bit.
#define KESTRAVE_SHA1T_ROUND(a, b, c, d, e, f, t)                                                  \
    e += wk[((t) >> 2) * Stride + ((t)&3)];                                                        \
    {                                                                                              \
        const uint32_t rotated = RotlWord(b, 30);                                                  \
        e += (f);                                                                                  \
        b = rotated;                                                                               \
    }                                                                                              \
    e += RotlWord(a, 5)

#define KESTRAVE_SHA1T_FIVE(f, t)                                                                  \
    KESTRAVE_SHA1T_ROUND(a, b, c, d, e, f(b, c, d), t);                                            \
    KESTRAVE_SHA1T_ROUND(e, a, b, c, d, f(a, b, c), t + 1);                                        \
    KESTRAVE_SHA1T_ROUND(d, e, a, b, c, f(e, a, b), t + 2);                                        \
    KESTRAVE_SHA1T_ROUND(c, d, e, a, b, f(d, e, a), t + 3);                                        \
    KESTRAVE_SHA1T_ROUND(b, c, d, e, a, f(c, d, e), t + 4)

#define KESTRAVE_SHA1T_TWENTY(f, t)                                                                \
    KESTRAVE_SHA1T_FIVE(f, t);                                                                     \
    KESTRAVE_SHA1T_FIVE(f, t + 5);                                                                 \
    KESTRAVE_SHA1T_FIVE(f, t + 10);                                                                \
    KESTRAVE_SHA1T_FIVE(f, t + 15)

#define KESTRAVE_SHA1T_CH(b, c, d) (d ^ (b & (c ^ d)))
#define KESTRAVE_SHA1T_PARITY(b, c, d) ((c ^ d) ^ b)
#define KESTRAVE_SHA1T_MAJ(b, c, d) ((c & d) + (b & (c ^ d)))

// Runs blocks blocks on the chaining values. Round t of block k reads
// wk[k * 4 + (t / 4) * Stride + t % 4]: the table holds groups of four words Stride entries apart,
// the groups of consecutive blocks side by side. The working values go from one block to the next
// in registers, while v keeps the values before the block for the final additions: keeping those
// in registers too would leave too few for the rounds.
template <int Stride>
[[gnu::noinline]] void RoundsFromTable(uint32_t v[5], const uint32_t* wk, int blocks)
{
    uint32_t a = v[0], b = v[1], c = v[2], d = v[3], e = v[4];
    for (; blocks != 0; --blocks, wk += 4) {
        KESTRAVE_SHA1T_TWENTY(KESTRAVE_SHA1T_CH, 0);
        KESTRAVE_SHA1T_TWENTY(KESTRAVE_SHA1T_PARITY, 20);
        KESTRAVE_SHA1T_TWENTY(KESTRAVE_SHA1T_MAJ, 40);
        KESTRAVE_SHA1T_TWENTY(KESTRAVE_SHA1T_PARITY, 60);
        v[0] = a += v[0];
        v[1] = b += v[1];
        v[2] = c += v[2];
        v[3] = d += v[3];
        v[4] = e += v[4];
    }
}

#undef KESTRAVE_SHA1T_ROUND
#undef KESTRAVE_SHA1T_FIVE
#undef KESTRAVE_SHA1T_TWENTY
#undef KESTRAVE_SHA1T_CH
#undef KESTRAVE_SHA1T_PARITY
#undef KESTRAVE_SHA1T_MAJ

} // namespace
} // namespace Kestrave::Util::System_Hash
