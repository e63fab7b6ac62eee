// SHA-1 buffering and padding (FIPS 180-1); the block transforms and the choice among them are
// declared in SHA1Paths.h.
#include "Packages/Util/SHA1.h"

#include <cstring>

#include "Packages/Util/BlockFeed.h"
#include "Packages/Util/SHA1Paths.h"

namespace Kestrave::Util {
namespace {

// Collects a message of any length into 64-byte blocks and finishes it as a SHA-1 digest. Init
// sets the chaining values, Update passes input to FeedBlocks with the currently chosen transform,
// and Final pads through Update before writing the state as big-endian words. The bit count in the
// context also gives the fill of the pending block, so the two cannot drift apart.
inline void StoreBE(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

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

    // Taken before count grows, since it must describe the bytes already pending.
    uint32_t index = static_cast<uint32_t>(context->count >> 3) & 0x3F;
    context->count += uint64_t(length) << 3;

    System_Hash::FeedBlocks(context->state, context->buffer, index, input, length,
                            System_Hash::CurrentSHA1Blocks());
}

void SHA1::UpdateString(SHA1* context, const char* text)
{
    if (text)
        Update(context, text, static_cast<uint32_t>(std::strlen(text)));
}

void SHA1::Final(SHA1* context, uint8_t digest[SIZE])
{
    static const uint8_t kPadding[64] = {0x80};

    // The length is saved first because the padding Updates below raise count.
    uint8_t bits[8];
    StoreBE(bits, static_cast<uint32_t>(context->count >> 32));
    StoreBE(bits + 4, static_cast<uint32_t>(context->count));

    uint32_t index = static_cast<uint32_t>(context->count >> 3) & 0x3F;
    // Pads to 56 bytes modulo 64, leaving room for the length. "abc" has index 3 and gets 53
    // bytes; index 60 gets 60, spilling into a second block. The result stays within 1 to 64, the
    // size of kPadding.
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
