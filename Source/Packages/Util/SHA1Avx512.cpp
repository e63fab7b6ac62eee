// SHA-1 block transform over two blocks at once, AVX2 with AVX-512VL; see SHA1PairBody.h.
#include <cstddef>
#include <cstdint>

#include "Packages/Util/SHA1Paths.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

// clang takes the instruction sets as an attribute on every function that follows, GCC as
// its target pragma.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi,bmi2,avx512f,avx512vl"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2,avx512f,avx512vl")
#endif

#define KESTRAVE_SHA1_PAIR_AVX512 1
#include "Packages/Util/SHA1PairBody.h"

namespace Kestrave::Util::System_Hash {

void SHA1Avx512Blocks(uint32_t state[5], const uint8_t* data, size_t count)
{
    PairBlocks(state, data, count);
}

} // namespace Kestrave::Util::System_Hash

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
