// Internal to SHA-1: the block transform on the processor's SHA instructions, written over an
// operations type so that it can also run on a software model of those instructions.
//
// Ops supplies Vector (128 bits, four 32-bit lanes, lane 0 the lowest) and the operations named
// after the instructions they stand for: Load/Store (unaligned 16 bytes), Set64 (two 64-bit
// halves, high first), Set32 (four lanes, highest first), Extract3 (lane 3), ShuffleBytes
// (pshufb), ReverseLanes (pshufd 0x1B), Add and Xor (per lane), Msg1, Msg2, NextE (sha1msg1,
// sha1msg2, sha1nexte) and Rounds<f> (sha1rnds4 with immediate f).
//
// The instructions keep A, B, C, D in lanes 3 to 0 of one register and E in lane 3 of another,
// next to the message word it is added to. Four message words form a group, W[4g] in lane 3.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kestrave::Util::System_Hash {
namespace {

// The next group of four rounds: E comes from the A of four rounds before (rotated by NextE) and
// joins the group's first message word.
#define KESTRAVE_SHA1X_GROUP(f, m)                                                                 \
    e = Ops::NextE(before, m);                                                                     \
    before = abcd;                                                                                 \
    abcd = Ops::template Rounds<f>(abcd, e)

// Message words of group g from groups g-4 .. g-1 (m0 holds g-4 and receives g).
#define KESTRAVE_SHA1X_SCHEDULE(m0, m1, m2, m3) m0 = Ops::Msg2(Ops::Xor(Ops::Msg1(m0, m1), m2), m3)

// Groups g to g+3 (g a multiple of 4 from 4 on) with their round functions.
#define KESTRAVE_SHA1X_FOUR_GROUPS(f0, f1, f2, f3)                                                 \
    KESTRAVE_SHA1X_SCHEDULE(m0, m1, m2, m3);                                                       \
    KESTRAVE_SHA1X_GROUP(f0, m0);                                                                  \
    KESTRAVE_SHA1X_SCHEDULE(m1, m2, m3, m0);                                                       \
    KESTRAVE_SHA1X_GROUP(f1, m1);                                                                  \
    KESTRAVE_SHA1X_SCHEDULE(m2, m3, m0, m1);                                                       \
    KESTRAVE_SHA1X_GROUP(f2, m2);                                                                  \
    KESTRAVE_SHA1X_SCHEDULE(m3, m0, m1, m2);                                                       \
    KESTRAVE_SHA1X_GROUP(f3, m3)

template <typename Ops>
void ExtensionBlocksOver(uint32_t state[5], const uint8_t* data, size_t count)
{
    using Vector = typename Ops::Vector;
    // Reverses all 16 bytes: big-endian words, the first one in lane 3.
    const Vector swap = Ops::Set64(0x0001020304050607ull, 0x08090a0b0c0d0e0full);

    Vector abcd = Ops::ReverseLanes(Ops::Load(state));
    Vector e0 = Ops::Set32(state[4], 0, 0, 0);

    for (; count != 0; --count, data += 64) {
        const Vector abcdBefore = abcd, eBefore = e0;
        Vector m0 = Ops::ShuffleBytes(Ops::Load(data), swap);
        Vector m1 = Ops::ShuffleBytes(Ops::Load(data + 16), swap);
        Vector m2 = Ops::ShuffleBytes(Ops::Load(data + 32), swap);
        Vector m3 = Ops::ShuffleBytes(Ops::Load(data + 48), swap);

        Vector e = Ops::Add(e0, m0);
        Vector before = abcd;
        abcd = Ops::template Rounds<0>(abcd, e);
        KESTRAVE_SHA1X_GROUP(0, m1);
        KESTRAVE_SHA1X_GROUP(0, m2);
        KESTRAVE_SHA1X_GROUP(0, m3);
        KESTRAVE_SHA1X_FOUR_GROUPS(0, 1, 1, 1); // rounds 16-31
        KESTRAVE_SHA1X_FOUR_GROUPS(1, 1, 2, 2); // rounds 32-47
        KESTRAVE_SHA1X_FOUR_GROUPS(2, 2, 2, 3); // rounds 48-63
        KESTRAVE_SHA1X_FOUR_GROUPS(3, 3, 3, 3); // rounds 64-79

        // The final E is the A of the last group's start, rotated; then the feed-forward.
        e0 = Ops::NextE(before, eBefore);
        abcd = Ops::Add(abcd, abcdBefore);
    }

    Ops::Store(state, Ops::ReverseLanes(abcd));
    state[4] = Ops::Extract3(e0);
}

#undef KESTRAVE_SHA1X_GROUP
#undef KESTRAVE_SHA1X_SCHEDULE
#undef KESTRAVE_SHA1X_FOUR_GROUPS

} // namespace
} // namespace Kestrave::Util::System_Hash
