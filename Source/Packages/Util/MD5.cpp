// MD5 block transform, buffering and padding (RFC 1321).
#include "Packages/Util/MD5.h"

#include <bit>
#include <cstring>

#include "Packages/Util/BlockFeed.h"

namespace Kestrave::Util {
namespace {

// Computes MD5 over a context that holds the bit count, four chaining words and the pending part
// of a block. Update counts the new bits and passes its bytes on to System_Hash::FeedBlocks, with
// Transform as the function that digests whole blocks. Final feeds the padding and the length
// through Update as well, so both take the same path as data, and then stores the chaining words
// as the digest. Compute and Digest run the whole sequence on a local context.
inline uint32_t Rotl(uint32_t x, int n)
{
    // n must lie between 1 and 31, since a shift by 32 is undefined; the steps below use 4 to 23.
    // Rotl(0x80000001, 4) is 0x10 | 0x8 = 0x18.
    return (x << n) | (x >> (32 - n));
}

// Little-endian word from any address: one load on a little-endian host.
inline uint32_t LoadLE(const uint8_t* p)
{
    uint32_t v;
    // memcpy makes the load valid at any alignment, which a cast to uint32_t* would not.
    std::memcpy(&v, p, sizeof v);
    // The bytes 01 02 03 04 have to give 0x04030201 on every host, so a big-endian load is
    // swapped.
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap32(v);
    return v;
}

// Shifts pick the bytes by value, so host byte order does not matter: 0x67452301 is stored as 01
// 23 45 67.
inline void StoreLE(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Each step first adds the message word and the constant, which do not wait for the previous
// step, and then the round function of b, c and d, so that only the function's last operations,
// the rotation and the final addition lie on the chain from one step to the next.
//
// F and I are written so that b, the newest value, enters at the last but one operation. G is
// (b & d) | (c & ~d): the two halves share no bit, so it is added as two terms, and c & ~d joins
// the early sum.
#define KESTRAVE_MD5_F(a, b, c, d, x, t, s)                                                        \
    a += (x) + (t);                                                                                \
    a += ((c ^ d) & b) ^ d;                                                                        \
    a = Rotl(a, s) + b

// Takes the bit of b where d has a 1 and the bit of c where d has a 0. Like the other step macros
// it expands to three statements and uses its arguments more than once, so it needs plain
// variables and cannot be the body of an if without braces.
#define KESTRAVE_MD5_G(a, b, c, d, x, t, s)                                                        \
    a += (x) + (t) + (c & ~d);                                                                     \
    a += b & d;                                                                                    \
    a = Rotl(a, s) + b

// Parity of the three words; c ^ d is grouped so that b, the newest value, joins last.
#define KESTRAVE_MD5_H(a, b, c, d, x, t, s)                                                        \
    a += (x) + (t);                                                                                \
    a += (c ^ d) ^ b;                                                                              \
    a = Rotl(a, s) + b

#define KESTRAVE_MD5_I(a, b, c, d, x, t, s)                                                        \
    a += (x) + (t);                                                                                \
    a += (b | ~d) ^ c;                                                                             \
    a = Rotl(a, s) + b

// Processes count 64-byte blocks read straight from the given address.
void Transform(uint32_t state[4], const uint8_t* block, size_t count)
{
    // The work is done in locals and stored after the last block, so a count of 0 leaves the state
    // as it was.
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    for (; count != 0; --count, block += 64) {
        // Values on entry to this block, added back after the 64 steps.
        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;
        uint32_t x[16];
        // Each word is used once in each of the four rounds, so all 16 are loaded and put in order
        // up front.
        for (int n = 0; n < 16; ++n)
            x[n] = LoadLE(block + 4 * n);

        // Instead of moving values between variables, each step shifts the argument list by one
        // place: the word just computed takes the b position in the next step. After four steps
        // the names are back where they began. This round takes the message words in order.
        KESTRAVE_MD5_F(a, b, c, d, x[0], 0xd76aa478, 7);
        KESTRAVE_MD5_F(d, a, b, c, x[1], 0xe8c7b756, 12);
        KESTRAVE_MD5_F(c, d, a, b, x[2], 0x242070db, 17);
        KESTRAVE_MD5_F(b, c, d, a, x[3], 0xc1bdceee, 22);
        KESTRAVE_MD5_F(a, b, c, d, x[4], 0xf57c0faf, 7);
        KESTRAVE_MD5_F(d, a, b, c, x[5], 0x4787c62a, 12);
        KESTRAVE_MD5_F(c, d, a, b, x[6], 0xa8304613, 17);
        KESTRAVE_MD5_F(b, c, d, a, x[7], 0xfd469501, 22);
        KESTRAVE_MD5_F(a, b, c, d, x[8], 0x698098d8, 7);
        KESTRAVE_MD5_F(d, a, b, c, x[9], 0x8b44f7af, 12);
        KESTRAVE_MD5_F(c, d, a, b, x[10], 0xffff5bb1, 17);
        KESTRAVE_MD5_F(b, c, d, a, x[11], 0x895cd7be, 22);
        KESTRAVE_MD5_F(a, b, c, d, x[12], 0x6b901122, 7);
        KESTRAVE_MD5_F(d, a, b, c, x[13], 0xfd987193, 12);
        KESTRAVE_MD5_F(c, d, a, b, x[14], 0xa679438e, 17);
        KESTRAVE_MD5_F(b, c, d, a, x[15], 0x49b40821, 22);

        // Second round: the word index starts at 1 and grows by 5 modulo 16, giving 1, 6, 11, 0, 5
        // and so on.
        KESTRAVE_MD5_G(a, b, c, d, x[1], 0xf61e2562, 5);
        KESTRAVE_MD5_G(d, a, b, c, x[6], 0xc040b340, 9);
        KESTRAVE_MD5_G(c, d, a, b, x[11], 0x265e5a51, 14);
        KESTRAVE_MD5_G(b, c, d, a, x[0], 0xe9b6c7aa, 20);
        KESTRAVE_MD5_G(a, b, c, d, x[5], 0xd62f105d, 5);
        KESTRAVE_MD5_G(d, a, b, c, x[10], 0x02441453, 9);
        KESTRAVE_MD5_G(c, d, a, b, x[15], 0xd8a1e681, 14);
        KESTRAVE_MD5_G(b, c, d, a, x[4], 0xe7d3fbc8, 20);
        KESTRAVE_MD5_G(a, b, c, d, x[9], 0x21e1cde6, 5);
        KESTRAVE_MD5_G(d, a, b, c, x[14], 0xc33707d6, 9);
        KESTRAVE_MD5_G(c, d, a, b, x[3], 0xf4d50d87, 14);
        KESTRAVE_MD5_G(b, c, d, a, x[8], 0x455a14ed, 20);
        KESTRAVE_MD5_G(a, b, c, d, x[13], 0xa9e3e905, 5);
        KESTRAVE_MD5_G(d, a, b, c, x[2], 0xfcefa3f8, 9);
        KESTRAVE_MD5_G(c, d, a, b, x[7], 0x676f02d9, 14);
        KESTRAVE_MD5_G(b, c, d, a, x[12], 0x8d2a4c8a, 20);

        // Third round: the index starts at 5 and grows by 3 modulo 16, giving 5, 8, 11, 14, 1.
        KESTRAVE_MD5_H(a, b, c, d, x[5], 0xfffa3942, 4);
        KESTRAVE_MD5_H(d, a, b, c, x[8], 0x8771f681, 11);
        KESTRAVE_MD5_H(c, d, a, b, x[11], 0x6d9d6122, 16);
        KESTRAVE_MD5_H(b, c, d, a, x[14], 0xfde5380c, 23);
        KESTRAVE_MD5_H(a, b, c, d, x[1], 0xa4beea44, 4);
        KESTRAVE_MD5_H(d, a, b, c, x[4], 0x4bdecfa9, 11);
        KESTRAVE_MD5_H(c, d, a, b, x[7], 0xf6bb4b60, 16);
        KESTRAVE_MD5_H(b, c, d, a, x[10], 0xbebfbc70, 23);
        KESTRAVE_MD5_H(a, b, c, d, x[13], 0x289b7ec6, 4);
        KESTRAVE_MD5_H(d, a, b, c, x[0], 0xeaa127fa, 11);
        KESTRAVE_MD5_H(c, d, a, b, x[3], 0xd4ef3085, 16);
        KESTRAVE_MD5_H(b, c, d, a, x[6], 0x04881d05, 23);
        KESTRAVE_MD5_H(a, b, c, d, x[9], 0xd9d4d039, 4);
        KESTRAVE_MD5_H(d, a, b, c, x[12], 0xe6db99e5, 11);
        KESTRAVE_MD5_H(c, d, a, b, x[15], 0x1fa27cf8, 16);
        KESTRAVE_MD5_H(b, c, d, a, x[2], 0xc4ac5665, 23);

        // Fourth round: the index starts at 0 and grows by 7 modulo 16, giving 0, 7, 14, 5, 12.
        KESTRAVE_MD5_I(a, b, c, d, x[0], 0xf4292244, 6);
        KESTRAVE_MD5_I(d, a, b, c, x[7], 0x432aff97, 10);
        KESTRAVE_MD5_I(c, d, a, b, x[14], 0xab9423a7, 15);
        KESTRAVE_MD5_I(b, c, d, a, x[5], 0xfc93a039, 21);
        KESTRAVE_MD5_I(a, b, c, d, x[12], 0x655b59c3, 6);
        KESTRAVE_MD5_I(d, a, b, c, x[3], 0x8f0ccc92, 10);
        KESTRAVE_MD5_I(c, d, a, b, x[10], 0xffeff47d, 15);
        KESTRAVE_MD5_I(b, c, d, a, x[1], 0x85845dd1, 21);
        KESTRAVE_MD5_I(a, b, c, d, x[8], 0x6fa87e4f, 6);
        KESTRAVE_MD5_I(d, a, b, c, x[15], 0xfe2ce6e0, 10);
        KESTRAVE_MD5_I(c, d, a, b, x[6], 0xa3014314, 15);
        KESTRAVE_MD5_I(b, c, d, a, x[13], 0x4e0811a1, 21);
        KESTRAVE_MD5_I(a, b, c, d, x[4], 0xf7537e82, 6);
        KESTRAVE_MD5_I(d, a, b, c, x[11], 0xbd3af235, 10);
        KESTRAVE_MD5_I(c, d, a, b, x[2], 0x2ad7d2bb, 15);
        KESTRAVE_MD5_I(b, c, d, a, x[9], 0xeb86d391, 21);

        // Chains this block to the ones before it; the sums wrap modulo 2^32, and the next block
        // starts from them.
        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }

    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

#undef KESTRAVE_MD5_F
#undef KESTRAVE_MD5_G
#undef KESTRAVE_MD5_H
#undef KESTRAVE_MD5_I

} // namespace

// The buffer needs no clearing, because a count of 0 says that none of its bytes are pending.
// Update and Final both take their position from the count, so they depend on this having run.
void MD5::Init(MD5* context)
{
    context->count[0] = 0;
    context->count[1] = 0;
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
}

void MD5::Update(MD5* context, const void* data, uint32_t length)
{
    if (!context || !data || length == 0)
        return;
    const uint8_t* input = static_cast<const uint8_t*>(data);

    // Number of bytes pending in the buffer, taken from the bit count before this call raises it.
    // After 65 bytes the count is 520, and 520 >> 3 & 0x3F gives 1.
    uint32_t index = (context->count[0] >> 3) & 0x3F;
    // The shift drops the top three bits of length; they are added to the high word below. A
    // length of 0x20000001 gives 8 here and 1 there.
    uint32_t bitsLow = length << 3;
    context->count[0] += bitsLow;
    // An unsigned sum smaller than what was added has wrapped, so one is carried into the high
    // word.
    if (context->count[0] < bitsLow)
        ++context->count[1];
    context->count[1] += length >> 29;

    System_Hash::FeedBlocks(context->state, context->buffer, index, input, length, &Transform);
}

// The terminator is not hashed, so the result equals an Update with the same characters and their
// length.
void MD5::UpdateString(MD5* context, const char* text)
{
    if (text)
        Update(context, text, static_cast<uint32_t>(std::strlen(text)));
}

void MD5::Final(MD5* context, uint8_t digest[SIZE])
{
    // The first byte is 0x80 and the other 63 are zero.
    static const uint8_t kPadding[64] = {0x80};

    uint8_t bits[8];
    // The length has to be saved before padding, because the Update calls below go on counting and
    // would include the padding bytes.
    StoreLE(bits, context->count[0]);
    StoreLE(bits + 4, context->count[1]);

    uint32_t index = (context->count[0] >> 3) & 0x3F;
    // Pads to 56 bytes modulo 64, leaving exactly 8 for the length. The result is 1 to 64, so it
    // fits kPadding: index 55 gives 1, index 56 gives 64 and index 60 gives 60, which runs into a
    // second block.
    uint32_t padLength = index < 56 ? 56 - index : 120 - index;
    Update(context, kPadding, padLength);
    // These 8 bytes complete the last block, so the state is final once they have been fed.
    Update(context, bits, 8);

    for (int n = 0; n < 4; ++n)
        StoreLE(digest + 4 * n, context->state[n]);
    // All zeros is not the starting state, so the context needs Init before it is used again.
    std::memset(context, 0, sizeof(*context));
}

void MD5::Compute(uint8_t digest[SIZE], const void* data, int32_t length)
{
    MD5 context;
    Init(&context);
    // Tested while still signed: -1 cast to uint32_t would be 4294967295. Final runs either way,
    // so the digest is always written.
    if (length > 0)
        Update(&context, data, static_cast<uint32_t>(length));
    Final(&context, digest);
}

void MD5::Compute(uint8_t digest[SIZE], const char* text)
{
    MD5 context;
    Init(&context);
    UpdateString(&context, text);
    Final(&context, digest);
}

void MD5::Compute(uint8_t digest[SIZE], const std::string& text)
{
    MD5 context;
    Init(&context);
    // Updates take 32-bit lengths; longer strings go in pieces.
    const char* data = text.data();
    // The length comes from the string itself, so embedded zero characters are hashed too, unlike
    // in the const char* overload.
    size_t left = text.size();
    while (left > 0) {
        // A piece is at most 1 GiB: 2.5 GiB goes in as 1, 1 and 0.5.
        uint32_t piece = left > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(left);
        Update(&context, data, piece);
        data += piece;
        left -= piece;
    }
    Final(&context, digest);
}

MD5Digest MD5::Digest(const void* data, int32_t length)
{
    MD5Digest result;
    Compute(result.bytes, data, length);
    return result;
}

MD5Digest MD5::Digest(const char* text)
{
    MD5Digest result;
    Compute(result.bytes, text);
    return result;
}

} // namespace Kestrave::Util
