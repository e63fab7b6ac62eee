// SHA-1 block transform over two blocks at once, AVX2 with AVX-512VL; see SHA1PairBody.h.
#include <cstddef>
#include <cstdint>

#include "Packages/Util/SHA1Paths.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#define KESTRAVE_SHA1_TARGET "avx2,bmi,bmi2,avx512f,avx512vl"
#include "Packages/Util/SHA1TargetBegin.h"

#define KESTRAVE_SHA1_PAIR_AVX512 1
#include "Packages/Util/SHA1PairBody.h"

namespace Kestrave::Util::System_Hash {

void SHA1Avx512Blocks(uint32_t state[5], const uint8_t* data, size_t count)
{
    PairBlocks(state, data, count);
}

} // namespace Kestrave::Util::System_Hash

#include "Packages/Util/SHA1TargetEnd.h"

#endif
