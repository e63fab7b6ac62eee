// SHA-1 block transform, buffering and padding (FIPS 180-1).
#include "Packages/Util/SHA1.h"

#include <cstring>

#include "Packages/Util/BlockFeed.h"

namespace Kestrave::Util {
namespace {

inline uint32_t Rotl(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

inline uint32_t LoadBE(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void StoreBE(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Message schedule word t (t >= 16), kept in a 16-word ring.
#define KESTRAVE_SHA1_W(t)                                                                         \
    (w[(t)&15] = Rotl(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t)&15], 1))

#define KESTRAVE_SHA1_ROUND(a, b, c, d, e, f, k, x)                                                \
    e += Rotl(a, 5) + (f) + (k) + (x);                                                             \
    b = Rotl(b, 30)

// Processes one 64-byte block read straight from the given address.
void Transform(uint32_t state[5], const uint8_t* block)
{
    uint32_t w[16];
    for (int n = 0; n < 16; ++n)
        w[n] = LoadBE(block + 4 * n);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

    // Five rounds per step so that the variables rotate back into place.
    int t = 0;
    for (; t < 15; t += 5) {
        KESTRAVE_SHA1_ROUND(a, b, c, d, e, (d ^ (b & (c ^ d))), 0x5A827999, w[t]);
        KESTRAVE_SHA1_ROUND(e, a, b, c, d, (c ^ (a & (b ^ c))), 0x5A827999, w[t + 1]);
        KESTRAVE_SHA1_ROUND(d, e, a, b, c, (b ^ (e & (a ^ b))), 0x5A827999, w[t + 2]);
        KESTRAVE_SHA1_ROUND(c, d, e, a, b, (a ^ (d & (e ^ a))), 0x5A827999, w[t + 3]);
        KESTRAVE_SHA1_ROUND(b, c, d, e, a, (e ^ (c & (d ^ e))), 0x5A827999, w[t + 4]);
    }
    // t == 15: the last word of the block, then the schedule takes over.
    KESTRAVE_SHA1_ROUND(a, b, c, d, e, (d ^ (b & (c ^ d))), 0x5A827999, w[15]);
    KESTRAVE_SHA1_ROUND(e, a, b, c, d, (c ^ (a & (b ^ c))), 0x5A827999, KESTRAVE_SHA1_W(16));
    KESTRAVE_SHA1_ROUND(d, e, a, b, c, (b ^ (e & (a ^ b))), 0x5A827999, KESTRAVE_SHA1_W(17));
    KESTRAVE_SHA1_ROUND(c, d, e, a, b, (a ^ (d & (e ^ a))), 0x5A827999, KESTRAVE_SHA1_W(18));
    KESTRAVE_SHA1_ROUND(b, c, d, e, a, (e ^ (c & (d ^ e))), 0x5A827999, KESTRAVE_SHA1_W(19));

    for (t = 20; t < 40; t += 5) {
        KESTRAVE_SHA1_ROUND(a, b, c, d, e, (b ^ c ^ d), 0x6ED9EBA1, KESTRAVE_SHA1_W(t));
        KESTRAVE_SHA1_ROUND(e, a, b, c, d, (a ^ b ^ c), 0x6ED9EBA1, KESTRAVE_SHA1_W(t + 1));
        KESTRAVE_SHA1_ROUND(d, e, a, b, c, (e ^ a ^ b), 0x6ED9EBA1, KESTRAVE_SHA1_W(t + 2));
        KESTRAVE_SHA1_ROUND(c, d, e, a, b, (d ^ e ^ a), 0x6ED9EBA1, KESTRAVE_SHA1_W(t + 3));
        KESTRAVE_SHA1_ROUND(b, c, d, e, a, (c ^ d ^ e), 0x6ED9EBA1, KESTRAVE_SHA1_W(t + 4));
    }
    for (; t < 60; t += 5) {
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
    for (; t < 80; t += 5) {
        KESTRAVE_SHA1_ROUND(a, b, c, d, e, (b ^ c ^ d), 0xCA62C1D6, KESTRAVE_SHA1_W(t));
        KESTRAVE_SHA1_ROUND(e, a, b, c, d, (a ^ b ^ c), 0xCA62C1D6, KESTRAVE_SHA1_W(t + 1));
        KESTRAVE_SHA1_ROUND(d, e, a, b, c, (e ^ a ^ b), 0xCA62C1D6, KESTRAVE_SHA1_W(t + 2));
        KESTRAVE_SHA1_ROUND(c, d, e, a, b, (d ^ e ^ a), 0xCA62C1D6, KESTRAVE_SHA1_W(t + 3));
        KESTRAVE_SHA1_ROUND(b, c, d, e, a, (c ^ d ^ e), 0xCA62C1D6, KESTRAVE_SHA1_W(t + 4));
    }

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

#undef KESTRAVE_SHA1_ROUND
#undef KESTRAVE_SHA1_W

} // namespace

void SHA1::Init(SHA1* context)
{
    context->count = 0;
    context->state[0] = 0x67452301;
    context->state[1] = 0xEFCDAB89;
    context->state[2] = 0x98BADCFE;
    context->state[3] = 0x10325476;
    context->state[4] = 0xC3D2E1F0;
}

void SHA1::Update(SHA1* context, const void* data, uint32_t length)
{
    if (!context || !data || length == 0)
        return;
    const uint8_t* input = static_cast<const uint8_t*>(data);

    uint32_t index = static_cast<uint32_t>(context->count >> 3) & 0x3F;
    context->count += uint64_t(length) << 3;

    System_Hash::FeedBlocks(context->state, context->buffer, index, input, length, &Transform);
}

void SHA1::UpdateString(SHA1* context, const char* text)
{
    if (text)
        Update(context, text, static_cast<uint32_t>(std::strlen(text)));
}

void SHA1::Final(SHA1* context, uint8_t digest[SIZE])
{
    static const uint8_t kPadding[64] = {0x80};

    uint8_t bits[8];
    StoreBE(bits, static_cast<uint32_t>(context->count >> 32));
    StoreBE(bits + 4, static_cast<uint32_t>(context->count));

    uint32_t index = static_cast<uint32_t>(context->count >> 3) & 0x3F;
    uint32_t padLength = index < 56 ? 56 - index : 120 - index;
    Update(context, kPadding, padLength);
    Update(context, bits, 8);

    for (int n = 0; n < 5; ++n)
        StoreBE(digest + 4 * n, context->state[n]);
    std::memset(context, 0, sizeof(*context));
}

void SHA1::Compute(uint8_t digest[SIZE], const void* data, int32_t length)
{
    SHA1 context;
    Init(&context);
    if (length > 0)
        Update(&context, data, static_cast<uint32_t>(length));
    Final(&context, digest);
}

void SHA1::Compute(uint8_t digest[SIZE], const char* text)
{
    SHA1 context;
    Init(&context);
    UpdateString(&context, text);
    Final(&context, digest);
}

} // namespace Kestrave::Util
