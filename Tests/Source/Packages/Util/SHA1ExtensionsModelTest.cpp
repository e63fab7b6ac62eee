// The SHA-instruction transform run on a software model of the instructions, so that its use of
// them (lane order, operand order, schedule and E hand-over) is checked on every processor,
// including those that cannot run the instructions themselves. The model follows the
// instructions' documented operation, lane 0 being bits 31:0.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "Packages/Util/SHA1ExtensionsBody.h"
#include "Packages/Util/SHA1Paths.h"

namespace {

namespace System_Hash = Kestrave::Util::System_Hash;

uint32_t Rotl(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

struct Model
{
    struct Vector
    {
        uint32_t w[4]; // w[0] = bits 31:0
    };

    static Vector Load(const void* p)
    {
        Vector v;
        const uint8_t* bytes = static_cast<const uint8_t*>(p);
        for (int i = 0; i < 4; ++i)
            v.w[i] = uint32_t(bytes[4 * i]) | uint32_t(bytes[4 * i + 1]) << 8 |
                     uint32_t(bytes[4 * i + 2]) << 16 | uint32_t(bytes[4 * i + 3]) << 24;
        return v;
    }
    static void Store(void* p, Vector v)
    {
        uint8_t* bytes = static_cast<uint8_t*>(p);
        for (int i = 0; i < 16; ++i)
            bytes[i] = uint8_t(v.w[i / 4] >> (8 * (i % 4)));
    }
    static Vector Set64(uint64_t high, uint64_t low)
    {
        return {{uint32_t(low), uint32_t(low >> 32), uint32_t(high), uint32_t(high >> 32)}};
    }
    static Vector Set32(uint32_t w3, uint32_t w2, uint32_t w1, uint32_t w0)
    {
        return {{w0, w1, w2, w3}};
    }
    static uint32_t Extract3(Vector v) { return v.w[3]; }

    static uint8_t Byte(const Vector& v, int i) { return uint8_t(v.w[i / 4] >> (8 * (i % 4))); }
    // pshufb: byte i takes the source byte that the mask's byte i names, or 0 when its top bit
    // is set.
    static Vector ShuffleBytes(Vector v, Vector mask)
    {
        Vector out{{0, 0, 0, 0}};
        for (int i = 0; i < 16; ++i) {
            uint8_t select = Byte(mask, i);
            uint8_t value = (select & 0x80) ? 0 : Byte(v, select & 15);
            out.w[i / 4] |= uint32_t(value) << (8 * (i % 4));
        }
        return out;
    }
    // pshufd with 0x1B: lane i takes lane 3 - i.
    static Vector ReverseLanes(Vector v) { return {{v.w[3], v.w[2], v.w[1], v.w[0]}}; }
    static Vector Add(Vector a, Vector b)
    {
        return {{a.w[0] + b.w[0], a.w[1] + b.w[1], a.w[2] + b.w[2], a.w[3] + b.w[3]}};
    }
    static Vector Xor(Vector a, Vector b)
    {
        return {{a.w[0] ^ b.w[0], a.w[1] ^ b.w[1], a.w[2] ^ b.w[2], a.w[3] ^ b.w[3]}};
    }

    // sha1msg1: W0..W3 from the first operand (W0 in lane 3), W4 and W5 from lanes 3 and 2 of
    // the second; the result is W2^W0, W3^W1, W4^W2, W5^W3 from lane 3 down.
    static Vector Msg1(Vector a, Vector b)
    {
        const uint32_t w0 = a.w[3], w1 = a.w[2], w2 = a.w[1], w3 = a.w[0];
        const uint32_t w4 = b.w[3], w5 = b.w[2];
        return Set32(w2 ^ w0, w3 ^ w1, w4 ^ w2, w5 ^ w3);
    }
    // sha1msg2: W13, W14, W15 from lanes 2 to 0 of the second operand; W16 .. W19 from lane 3
    // down, W19 using W16.
    static Vector Msg2(Vector a, Vector b)
    {
        const uint32_t w13 = b.w[2], w14 = b.w[1], w15 = b.w[0];
        const uint32_t w16 = Rotl(a.w[3] ^ w13, 1);
        const uint32_t w17 = Rotl(a.w[2] ^ w14, 1);
        const uint32_t w18 = Rotl(a.w[1] ^ w15, 1);
        const uint32_t w19 = Rotl(a.w[0] ^ w16, 1);
        return Set32(w16, w17, w18, w19);
    }
    // sha1nexte: lane 3 of the second operand plus lane 3 of the first rotated left by 30; the
    // other lanes are the second operand's.
    static Vector NextE(Vector a, Vector b)
    {
        Vector out = b;
        out.w[3] = b.w[3] + Rotl(a.w[3], 30);
        return out;
    }
    // sha1rnds4: four rounds from A, B, C, D in lanes 3 to 0 of the first operand, with the
    // message words (the first already holding E) in lanes 3 to 0 of the second.
    template <int F> static Vector Rounds(Vector abcd, Vector words)
    {
        static const uint32_t k[4] = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6};
        uint32_t a = abcd.w[3], b = abcd.w[2], c = abcd.w[1], d = abcd.w[0], e = 0;
        for (int i = 0; i < 4; ++i) {
            uint32_t f = F == 0   ? (b & c) ^ (~b & d)
                         : F == 2 ? (b & c) ^ (b & d) ^ (c & d)
                                  : b ^ c ^ d;
            uint32_t next = f + Rotl(a, 5) + words.w[3 - i] + e + k[F];
            e = d;
            d = c;
            c = Rotl(b, 30);
            b = a;
            a = next;
        }
        return Set32(a, b, c, d);
    }
};

// Chaining values after 1 to 17 blocks from random start values equal the portable transform's,
// which also shows that the state carries from one block to the next.
TEST(SHA1Extensions, ModelledInstructionsGiveThePortableResult)
{
    std::mt19937 random(77);
    std::vector<uint8_t> data(17 * 64);
    for (uint8_t& byte : data)
        byte = static_cast<uint8_t>(random());
    for (size_t blocks : {1u, 2u, 3u, 17u}) {
        uint32_t expected[5], actual[5];
        for (uint32_t& word : expected)
            word = static_cast<uint32_t>(random());
        std::memcpy(actual, expected, sizeof actual);
        System_Hash::SHA1PortableBlocks(expected, data.data(), blocks);
        System_Hash::ExtensionBlocksOver<Model>(actual, data.data(), blocks);
        for (int n = 0; n < 5; ++n)
            ASSERT_EQ(actual[n], expected[n]) << blocks << " blocks, word " << n;
    }
}

// The published digest of "abc", padded by hand into one block.
TEST(SHA1Extensions, ModelledInstructionsGiveThePublishedDigest)
{
    uint8_t block[64] = {'a', 'b', 'c', 0x80};
    block[63] = 24; // the length in bits
    uint32_t state[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    System_Hash::ExtensionBlocksOver<Model>(state, block, 1);
    const uint32_t digest[5] = {0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d};
    for (int n = 0; n < 5; ++n)
        EXPECT_EQ(state[n], digest[n]) << n;
}

} // namespace
