// Portable SHA-1 block transform (FIPS 180-1): the schedule in a ring of 16 words, five rounds
// per step.
#include <cstddef>
#include <cstdint>

#include "Packages/Util/SHA1Paths.h"

namespace Kestrave::Util::System_Hash {
namespace {

// Compresses 64-byte blocks into the five chaining values without special instructions; the
// selection code also uses it as the reference for the faster transforms. PortableBlock loads 16
// big-endian words, runs 80 rounds while extending the schedule in the same 16 slots, and adds the
// result to the state. Rotl needs a count from 1 to 31, since 0 would shift by 32.
inline uint32_t Rotl(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// Each byte is widened to unsigned before shifting, so a top byte of 0x80 or more cannot overflow
// a signed int.
inline uint32_t LoadBE(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Message schedule word t (t >= 16), kept in a 16-word ring.
#define KESTRAVE_SHA1_W(t)                                                                         \
    (w[(t)&15] = Rotl(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t)&15], 1))

// Only e and b change; callers shift the variable names by one for each round instead of moving
// values. x must appear once, because a schedule argument also writes its ring slot, and b is
// rotated only after f has used it.
#define KESTRAVE_SHA1_ROUND(a, b, c, d, e, f, k, x)                                                \
    e += Rotl(a, 5) + (f) + (k) + (x);                                                             \
    b = Rotl(b, 30)

// Processes one 64-byte block read straight from the given address.
void PortableBlock(uint32_t state[5], const uint8_t* block)
{
    // Word t replaces word t - 16, which is no longer needed afterwards. Word 16 combines slots
    // 13, 8, 2 and 0, then overwrites slot 0, so the words must be produced in order.
    uint32_t w[16];
    for (int n = 0; n < 16; ++n)
        w[n] = LoadBE(block + 4 * n);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

    // Five rounds per step so that the variables rotate back into place.
    int t = 0;
    for (; t < 15; t += 5) {
        // The function takes the bits of c where b is 1 and of d where b is 0: b = 1100, c = 1010,
        // d = 0110 gives 1010.
        KESTRAVE_SHA1_ROUND(a, b, c, d, e, (d ^ (b & (c ^ d))), 0x5A827999, w[t]);
        KESTRAVE_SHA1_ROUND(e, a, b, c, d, (c ^ (a & (b ^ c))), 0x5A827999, w[t + 1]);
        KESTRAVE_SHA1_ROUND(d, e, a, b, c, (b ^ (e & (a ^ b))), 0x5A827999, w[t + 2]);
        KESTRAVE_SHA1_ROUND(c, d, e, a, b, (a ^ (d & (e ^ a))), 0x5A827999, w[t + 3]);
        KESTRAVE_SHA1_ROUND(b, c, d, e, a, (e ^ (c & (d ^ e))), 0x5A827999, w[t + 4]);
    }
    // t == 15: the last word of the block, then the schedule takes over.
    KESTRAVE_SHA1_ROUND(a, b, c, d, e, (d ^ (b & (c ^ d))), 0x5A827999, w[15]);
    // Rounds 16 to 19 keep the first function and constant but need new schedule words, so they
    // cannot join the loop above.
    KESTRAVE_SHA1_ROUND(e, a, b, c, d, (c ^ (a & (b ^ c))), 0x5A827999, KESTRAVE_SHA1_W(16));
    KESTRAVE_SHA1_ROUND(d, e, a, b, c, (b ^ (e & (a ^ b))), 0x5A827999, KESTRAVE_SHA1_W(17));
    KESTRAVE_SHA1_ROUND(c, d, e, a, b, (a ^ (d & (e ^ a))), 0x5A827999, KESTRAVE_SHA1_W(18));
    KESTRAVE_SHA1_ROUND(b, c, d, e, a, (e ^ (c & (d ^ e))), 0x5A827999, KESTRAVE_SHA1_W(19));

    // These rounds use the plain XOR of three variables.
    for (t = 20; t < 40; t += 5) {
        KESTRAVE_SHA1_ROUND(a, b, c, d, e, (b ^ c ^ d), 0x6ED9EBA1, KESTRAVE_SHA1_W(t));
        KESTRAVE_SHA1_ROUND(e, a, b, c, d, (a ^ b ^ c), 0x6ED9EBA1, KESTRAVE_SHA1_W(t + 1));
        KESTRAVE_SHA1_ROUND(d, e, a, b, c, (e ^ a ^ b), 0x6ED9EBA1, KESTRAVE_SHA1_W(t + 2));
        KESTRAVE_SHA1_ROUND(c, d, e, a, b, (d ^ e ^ a), 0x6ED9EBA1, KESTRAVE_SHA1_W(t + 3));
        KESTRAVE_SHA1_ROUND(b, c, d, e, a, (c ^ d ^ e), 0x6ED9EBA1, KESTRAVE_SHA1_W(t + 4));
    }
    for (; t < 60; t += 5) {
        // Majority: a bit is set where at least two inputs have it. b = 1100, c = 1010, d = 0110
        // gives 1110.
        KESTRAVE_SHA1_ROUND(a, b, c, d, e, ((b & c) | (d & (b | c))), 0x8F1BBCDC,
                            KESTRAVE_SHA1_W(t));
        KESTRAVE_SHA1_ROUND(e, a, b, c, d, ((a & b) | (c & (a | b))), 0x8F1BBCDC,
                            KESTRAVE_SHA1_W(t + 1));
        KESTRAVE_SHA1_ROUND(d, e, a, b, c, ((e & a) | (b & (e | a))), 0x8F1BBCDC,
                            KESTRAVE_SHA1_W(t + 2));
        KESTRAVE_SHA1_ROUND(c, d, e, a, b, ((d & e) | (a & (d | e))), 0x8F1BBCDC,
                            KESTRAVE_SHA1_W(t + 3));
        KESTRAVE_SHA1_ROUND(b, c, d, e, a, ((c & d) | (e & (c | d))), 0x8F1BBCDC,
                            KESTRAVE_SHA1_W(t + 4));
    }
    // Back to the XOR with a different constant. After 80 rounds, 16 full steps of five, each
    // variable is under its own name again.
    for (; t < 80; t += 5) {
        KESTRAVE_SHA1_ROUND(a, b, c, d, e, (b ^ c ^ d), 0xCA62C1D6, KESTRAVE_SHA1_W(t));
        KESTRAVE_SHA1_ROUND(e, a, b, c, d, (a ^ b ^ c), 0xCA62C1D6, KESTRAVE_SHA1_W(t + 1));
        KESTRAVE_SHA1_ROUND(d, e, a, b, c, (e ^ a ^ b), 0xCA62C1D6, KESTRAVE_SHA1_W(t + 2));
        KESTRAVE_SHA1_ROUND(c, d, e, a, b, (d ^ e ^ a), 0xCA62C1D6, KESTRAVE_SHA1_W(t + 3));
        KESTRAVE_SHA1_ROUND(b, c, d, e, a, (c ^ d ^ e), 0xCA62C1D6, KESTRAVE_SHA1_W(t + 4));
    }

    // Adding the old state, modulo 2^32, chains this block to the ones before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

#undef KESTRAVE_SHA1_ROUND
#undef KESTRAVE_SHA1_W

} // namespace

// Blocks run strictly in order, each starting from the state the last one left; a count of 0
// changes nothing.
void SHA1PortableBlocks(uint32_t state[5], const uint8_t* data, size_t count)
{
    for (; count != 0; --count, data += 64)
        PortableBlock(state, data);
}

} // namespace Kestrave::Util::System_Hash
