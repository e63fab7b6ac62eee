// Unsigned big integers over 32-bit words (least significant word first), with the modular power
// that the archive signature check needs and the operations that key generation and conversion
// use. Each number carries a fixed pool of 16 temporaries: an operation takes the ones it needs
// from its result's pool and gives them back when it ends, so no operation allocates a fresh
// number. Misuse (pool exhausted, a negative difference, a word operand above 2^32, a division by
// zero) is an assertion.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace System_SBig {

// The bound of the word operands of the word multiply and divide.
constexpr uint64_t SMALL_BOUND = 0x100000000ull;

struct SBigTemp
{
    std::vector<uint32_t> words;
    uint32_t offset = 0;
};

struct SBig
{
    static constexpr uint32_t SIZE = 16;

    // The value: no zero words above the top one (zero is the empty array). The operations
    // keep the value at offset 0 of the array.
    std::vector<uint32_t> m_words;
    uint32_t m_offset = 0;
    SBigTemp m_pool[SIZE];
    uint32_t m_used = 0;
    std::vector<uint8_t> m_bytes;
};

// Temporaries taken from a number's pool for the life of the scope ("m_used < SIZE" when the
// pool runs out; the scope then hands out spares of its own).
class SBigTemps
{
public:
    SBigTemps(SBig* owner, uint32_t count);
    ~SBigTemps();
    SBigTemps(const SBigTemps&) = delete;
    SBigTemps& operator=(const SBigTemps&) = delete;

    std::vector<uint32_t>& operator[](uint32_t index);

private:
    SBig* m_owner;
    uint32_t m_count;
    uint32_t m_taken;
    std::vector<std::vector<uint32_t>> m_spares;
};

// A public or private key: the modulus and the exponent.
struct SBigKey
{
    SBig modulus;
    SBig exponent;
};

// Setting and testing.
void SBigSetZero(SBig* a);
void SBigSetOne(SBig* a);
void SBigSetWord(SBig* a, uint32_t word);
void SBigSetPow2(SBig* a, uint32_t exponent);
void SBigCopy(SBig* result, const SBig* a);
bool SBigIsZero(const SBig* a);
bool SBigIsOne(const SBig* a);
bool SBigIsOdd(const SBig* a);
uint32_t SBigBitLen(const SBig* a);
// -1, 0 or 1 as a is below, equal to or above b.
int32_t SBigCompare(const SBig* a, const SBig* b);

// Arithmetic. Results may be operands.
void SBigAdd(SBig* result, const SBig* a, const SBig* b);
void SBigSub(SBig* result, const SBig* a, const SBig* b);
void SBigAddWord(SBig* result, const SBig* a, uint32_t word);
void SBigSubWord(SBig* result, const SBig* a, uint32_t word);
void SBigMul(SBig* result, const SBig* a, const SBig* b);
void SBigSquare(SBig* result, const SBig* a);
void SBigMulWord(SBig* result, const SBig* a, uint64_t c);
// Returns the remainder.
uint64_t SBigDivWord(SBig* quotient, const SBig* a, uint64_t d);
void SBigDivMod(SBig* quotient, SBig* remainder, const SBig* dividend, const SBig* divisor);
void SBigMod(SBig* result, const SBig* a, const SBig* modulus);
void SBigMulMod(SBig* result, const SBig* a, const SBig* b, const SBig* modulus);
void SBigPowMod(SBig* result, const SBig* base, const SBig* exponent, const SBig* modulus);
// a^exponent (square and multiply).
void SBigPower(SBig* result, const SBig* a, uint32_t exponent);
void SBigGcd(SBig* result, const SBig* a, const SBig* b);
// The inverse of a modulo the modulus; false (result 0) when there is none.
bool SBigInverse(SBig* result, const SBig* a, const SBig* modulus);

// Bits. NOT complements the words the value has.
void SBigAnd(SBig* result, const SBig* a, const SBig* b);
void SBigOr(SBig* result, const SBig* a, const SBig* b);
void SBigXor(SBig* result, const SBig* a, const SBig* b);
void SBigNot(SBig* result, const SBig* a);
void SBigShl(SBig* result, const SBig* a, uint32_t bits);
void SBigShr(SBig* result, const SBig* a, uint32_t bits);

// Primes and the pseudo-random numbers of key generation. The generator is fixed-seeded when the
// caller's state is 0: it serves tests and key generation tooling, never real keys.
bool SBigIsPrime(const SBig* a);
void SBigRandom(SBig* result, const SBig* bound, uint64_t* state);
// A prime of the given bit count (at least 4) in [3 x 2^(bits-2), 2^bits) with
// gcd(prime - 1, exponent) = 1 unless the exponent is 1.
void SBigFindPrime(SBig* result, uint32_t bits, const SBig* exponent, uint64_t* state);

// Forms. The decimal reader stops at the first character that is not a digit. The
// length-prefixed form is the byte count in base-255 digits (most significant first), a 0xFF
// byte, then the value's little-endian bytes.
void SBigFromBytes(SBig* result, const uint8_t* bytes, uint32_t length);
// Copies the value's little-endian bytes (none above its top byte) up to `length` into `out`;
// returns the count of the value's bytes.
uint32_t SBigToBytes(SBig* a, uint8_t* out, uint32_t length);
void SBigFromDec(SBig* result, const char* text);
std::string SBigToDec(const SBig* a);
// Reads the form from the input; returns the bytes used.
uint32_t SBigFromStream(SBig* result, const uint8_t* input, uint32_t length);
std::vector<uint8_t> SBigToStream(SBig* a);

// RSA.
void SBigSetKey(SBigKey* key, const uint8_t* modulus, uint32_t modulusLength,
                const uint8_t* exponent, uint32_t exponentLength);
// The bytes as a little-endian number raised to the exponent modulo the modulus, written back
// little-endian and zero-filled up to the length.
void SBigRsaApply(SBigKey* key, uint8_t* bytes, uint32_t length);

} // namespace System_SBig
