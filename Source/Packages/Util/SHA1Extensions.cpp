// SHA-1 block transform on the processor's SHA instructions (with SSSE3 and SSE4.1).
#include <cstddef>
#include <cstdint>

#include "Packages/Util/SHA1Paths.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

// Runs SHA-1 blocks on the processor's SHA instructions. Instructions wraps each intrinsic as a
// static function without state, and SHA1ExtensionBlocks passes that type to ExtensionBlocksOver,
// which does the loading, scheduling and rounds. The selection code checks SHA1PathAvailable
// before using this path.
#define KESTRAVE_SHA1_TARGET "sha,ssse3,sse4.1"
#include "Packages/Util/SHA1TargetBegin.h"

#include "Packages/Util/SHA1ExtensionsBody.h"

namespace Kestrave::Util::System_Hash {
namespace {

// The names and lane order must match what ExtensionBlocksOver expects of its Ops type.
struct Instructions
{
    using Vector = __m128i;

    // Unaligned access is needed: message data may start at any byte, and the state is only an
    // array of 32-bit words.
    static Vector Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
    static void Store(void* p, Vector v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
    static Vector Set64(uint64_t high, uint64_t low)
    {
        return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
    }
    static Vector Set32(uint32_t w3, uint32_t w2, uint32_t w1, uint32_t w0)
    {
        return _mm_set_epi32(int(w3), int(w2), int(w1), int(w0));
    }
    static uint32_t Extract3(Vector v) { return static_cast<uint32_t>(_mm_extract_epi32(v, 3)); }
    static Vector ShuffleBytes(Vector v, Vector mask) { return _mm_shuffle_epi8(v, mask); }
    // 0x1B swaps lanes 0 with 3 and 1 with 2, so A moves from lane 0 in memory order to lane 3.
    static Vector ReverseLanes(Vector v) { return _mm_shuffle_epi32(v, 0x1B); }
    static Vector Add(Vector a, Vector b) { return _mm_add_epi32(a, b); }
    static Vector Xor(Vector a, Vector b) { return _mm_xor_si128(a, b); }
    static Vector Msg1(Vector a, Vector b) { return _mm_sha1msg1_epu32(a, b); }
    static Vector Msg2(Vector a, Vector b) { return _mm_sha1msg2_epu32(a, b); }
    static Vector NextE(Vector a, Vector b) { return _mm_sha1nexte_epu32(a, b); }
    // F is a template parameter because the instruction takes it as an immediate; 0 to 3 select
    // the round function and constant.
    template <int F> static Vector Rounds(Vector abcd, Vector e)
    {
        return _mm_sha1rnds4_epu32(abcd, e, F);
    }
};

} // namespace

void SHA1ExtensionBlocks(uint32_t state[5], const uint8_t* data, size_t count)
{
    ExtensionBlocksOver<Instructions>(state, data, count);
}

} // namespace Kestrave::Util::System_Hash

#include "Packages/Util/SHA1TargetEnd.h"

#endif
