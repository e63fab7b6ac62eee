// SHA-1 block transform over two blocks at once in AVX2 registers; see SHA1PairBody.h.
#include <cstddef>
#include <cstdint>

#include "Packages/Util/SHA1Paths.h"

#if defined(__x86_64__) || defined(__i386__)

#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2")

#define KESTRAVE_SHA1_PAIR_AVX512 0
#include "Packages/Util/SHA1PairBody.h"

namespace Kestrave::Util::System_Hash {

void SHA1Avx2Blocks(uint32_t state[5], const uint8_t* data, size_t count)
{
    PairBlocks(state, data, count);
}

} // namespace Kestrave::Util::System_Hash

#pragma GCC pop_options

#endif
