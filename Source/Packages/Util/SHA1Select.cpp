// The choice of the SHA-1 block transform: what cpuid reports, checked against the portable
// transform on a known block before it is taken.
#include <atomic>
#include <cstring>

#include "Packages/Util/SHA1Paths.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define KESTRAVE_SHA1_X86 1
#endif

namespace Kestrave::Util::System_Hash {
namespace {

struct Features
{
    bool ssse3 = false;
    bool sse41 = false;
    bool avx2 = false;   // with BMI1, BMI2 and the system saving the vector registers
    bool avx512 = false; // AVX-512F and VL with the system saving their registers too
    bool sha = false;
};

Features ReadFeatures()
{
    Features features;
#ifdef KESTRAVE_SHA1_X86
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    bool vectorState = false, avx512State = false;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        features.ssse3 = (ecx & bit_SSSE3) != 0;
        features.sse41 = (ecx & bit_SSE4_1) != 0;
        if ((ecx & bit_OSXSAVE) && (ecx & bit_AVX)) {
            // XCR0 bits 1 and 2: the system saves the SSE and AVX registers.
            unsigned low = 0, high = 0;
            __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
            vectorState = (low & 6) == 6;
            // Bits 5 to 7: the mask registers and the upper halves of the 512-bit registers.
            avx512State = (low & 0xE6) == 0xE6;
        }
    }
    if (__get_cpuid_max(0, nullptr) >= 7 && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
        features.sha = (ebx & bit_SHA) != 0;
        features.avx2 = vectorState && (ebx & bit_AVX2) && (ebx & bit_BMI) && (ebx & bit_BMI2);
        features.avx512 =
            features.avx2 && avx512State && (ebx & bit_AVX512F) && (ebx & bit_AVX512VL);
    }
#endif
    return features;
}

SHA1Blocks BlocksOf(SHA1Path path)
{
    switch (path) {
#ifdef KESTRAVE_SHA1_X86
    case SHA1Path::Ssse3:
        return &SHA1Ssse3Blocks;
    case SHA1Path::Avx2:
        return &SHA1Avx2Blocks;
    case SHA1Path::Avx512:
        return &SHA1Avx512Blocks;
    case SHA1Path::Extensions:
        return &SHA1ExtensionBlocks;
#endif
    default:
        return &SHA1PortableBlocks;
    }
}

// Two blocks of every byte value through both transforms from the standard start values.
bool AgreesWithPortable(SHA1Blocks blocks)
{
    uint8_t data[128];
    for (int n = 0; n < 128; ++n)
        data[n] = static_cast<uint8_t>(n * 37 + 11);
    uint32_t expected[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    uint32_t actual[5];
    std::memcpy(actual, expected, sizeof actual);
    SHA1PortableBlocks(expected, data, 2);
    blocks(actual, data, 2);
    return std::memcmp(expected, actual, sizeof actual) == 0;
}

SHA1Blocks Choose()
{
    for (SHA1Path path :
         {SHA1Path::Extensions, SHA1Path::Avx512, SHA1Path::Avx2, SHA1Path::Ssse3}) {
        if (SHA1PathAvailable(path) && AgreesWithPortable(BlocksOf(path)))
            return BlocksOf(path);
    }
    return &SHA1PortableBlocks;
}

std::atomic<SHA1Blocks> g_Blocks{nullptr};

} // namespace

bool SHA1PathAvailable(SHA1Path path)
{
    static const Features features = ReadFeatures();
    switch (path) {
    case SHA1Path::Portable:
        return true;
    case SHA1Path::Ssse3:
        return features.ssse3;
    case SHA1Path::Avx2:
        return features.avx2;
    case SHA1Path::Avx512:
        return features.avx512;
    case SHA1Path::Extensions:
        return features.sha && features.ssse3 && features.sse41;
    }
    return false;
}

SHA1Blocks CurrentSHA1Blocks()
{
    SHA1Blocks blocks = g_Blocks.load(std::memory_order_relaxed);
    if (blocks == nullptr) {
        // Threads that race here all reach the same answer.
        blocks = Choose();
        g_Blocks.store(blocks, std::memory_order_relaxed);
    }
    return blocks;
}

bool UseSHA1Path(SHA1Path path)
{
    if (!SHA1PathAvailable(path))
        return false;
    g_Blocks.store(BlocksOf(path), std::memory_order_relaxed);
    return true;
}

void ChooseSHA1Path()
{
    g_Blocks.store(Choose(), std::memory_order_relaxed);
}

} // namespace Kestrave::Util::System_Hash
