// SHA-1 block transform over two blocks at once in AVX2 registers; see SHA1PairBody.h.
#include <cstddef>
#include <cstdint>

#include "Packages/Util/SHA1Paths.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#define KESTRAVE_SHA1_TARGET "avx2,bmi,bmi2"
#include "Packages/Util/SHA1TargetBegin.h"

#define KESTRAVE_SHA1_PAIR_AVX512 0
#include "Packages/Util/SHA1PairBody.h"

namespace Kestrave::Util::System_Hash {

void SHA1Avx2Blocks(uint32_t state[5], const uint8_t* data, size_t count)
{
    PairBlocks(state, data, count);
}

} // namespace Kestrave::Util::System_Hash

#include "Packages/Util/SHA1TargetEnd.h"

#endif
