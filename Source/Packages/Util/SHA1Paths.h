// Internal to SHA-1: the block transforms and the choice among them.
//
// Five transforms give the same digests: the portable one in plain C++, three that compute the
// message schedule four words at a time in vector registers (SSSE3: one block; AVX2 with BMI1
// and BMI2: two blocks at once; the same with AVX-512VL), and one on the processor's SHA
// instructions. The first Update picks the fastest one that the processor reports (cpuid) and
// that reproduces the portable result for a known block; tests can pin any available one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kestrave::Util::System_Hash {

// Runs count 64-byte blocks, read straight from data, through the five chaining values.
using SHA1Blocks = void (*)(uint32_t state[5], const uint8_t* data, size_t count);

void SHA1PortableBlocks(uint32_t state[5], const uint8_t* data, size_t count);
// Only to be called where SHA1PathAvailable says so.
void SHA1Ssse3Blocks(uint32_t state[5], const uint8_t* data, size_t count);
void SHA1Avx2Blocks(uint32_t state[5], const uint8_t* data, size_t count);
void SHA1Avx512Blocks(uint32_t state[5], const uint8_t* data, size_t count);
void SHA1ExtensionBlocks(uint32_t state[5], const uint8_t* data, size_t count);

enum class SHA1Path
{
    Portable,
    Ssse3,
    Avx2,       // with BMI1 and BMI2
    Avx512,     // Avx2 with AVX-512F and AVX-512VL
    Extensions, // SHA instructions
};

// True when the processor (and the build) can run the path; the portable one always.
bool SHA1PathAvailable(SHA1Path path);

// The transform that Update uses, chosen on first use.
SHA1Blocks CurrentSHA1Blocks();

// For tests: makes later Updates use the path. False, with nothing changed, when it is not
// available. ChooseSHA1Path() goes back to the automatic choice.
bool UseSHA1Path(SHA1Path path);
void ChooseSHA1Path();

} // namespace Kestrave::Util::System_Hash
