// Big-number primes, pseudo-random numbers, byte, decimal and length-prefixed forms, and the RSA
// step.
#include <algorithm>
#include <array>
#include <cstring>

#include "Packages/Tesral/Format/FormatConstants.h"
#include "Packages/Tesral/Signatures/SBig.h"

namespace System_SBig {

namespace {

// Works on numbers held as 32-bit words, lowest first, without zero words at the top; code that
// fills the words directly trims them to keep this form. The prime search takes a random start
// from the caller's state and steps through odd candidates, testing each by trial division and
// then Miller-Rabin rounds. The stream form wraps the byte form, and the RSA step overwrites its
// input bytes with the result.
constexpr uint32_t kSmallPrimeCount = 170;

// The first odd primes, for trial division.
constexpr std::array<uint32_t, kSmallPrimeCount> kSmallPrimes = [] {
    // The list runs from 3 to 1019, so a number that survives the trial division has no prime
    // factor below 1021.
    std::array<uint32_t, kSmallPrimeCount> primes{};
    uint32_t count = 0;
    for (uint32_t candidate = 3; count < kSmallPrimeCount; candidate += 2) {
        bool prime = true;
        for (uint32_t d = 3; d * d <= candidate; d += 2)
            if (candidate % d == 0) {
                prime = false;
                break;
            }
        if (prime)
            primes[count++] = candidate;
    }
    return primes;
}();

constexpr uint32_t kWitnesses[] = {2, 3, 5, 7, 11, 13};

// One Miller-Rabin round: n - 1 = d x 2^s with d odd.
bool PassesRound(const SBig* n, const SBig* nMinusOne, const SBig* d, uint32_t s, uint32_t base)
{
    SBig a, x;
    SBigSetWord(&a, base);
    // With n = 13, n - 1 = 3 x 2^2 and base 2 gives 2^3 = 8; one squaring gives 64 mod 13 = 12 = n
    // - 1, so the round passes.
    SBigPowMod(&x, &a, d, n);
    if (SBigIsOne(&x) || SBigCompare(&x, nMinusOne) == 0)
        return true;
    for (uint32_t r = 1; r < s; ++r) {
        SBigMulMod(&x, &x, &x, n);
        if (SBigCompare(&x, nMinusOne) == 0)
            return true;
        // The value squared was neither 1 nor n - 1, and a prime modulus has no other square roots
        // of 1, so n is composite.
        if (SBigIsOne(&x))
            return false;
    }
    return false;
}

} // namespace

bool SBigIsPrime(const SBig* a)
{
    if (!SBigIsOdd(a)) {
        SBig two;
        SBigSetWord(&two, 2);
        return SBigCompare(a, &two) == 0;
    }
    if (SBigIsOne(a))
        return false;
    SBig quotient;
    for (uint32_t prime : kSmallPrimes) {
        // This has to come before the division, which would reject the prime as a multiple of
        // itself.
        if (a->m_words.size() == 1 && a->m_words[0] == prime)
            return true;
        if (SBigDivWord(&quotient, a, prime) == 0)
            return false;
    }
    SBig nMinusOne, d;
    SBigSubWord(&nMinusOne, a, 1);
    uint32_t s = 0;
    SBigCopy(&d, &nMinusOne);
    while (!SBigIsOdd(&d)) {
        SBigShr(&d, &d, 1);
        ++s;
    }
    for (uint32_t base : kWitnesses) {
        SBig b;
        SBigSetWord(&b, base);
        if (SBigCompare(&b, a) >= 0)
            break;
        if (!PassesRound(a, &nMinusOne, &d, s, base))
            return false;
    }
    SBig two, x;
    SBigSetWord(&two, 2);
    SBigPowMod(&x, &two, &nMinusOne, a);
    return SBigIsOne(&x);
}

void SBigRandom(SBig* result, const SBig* bound, uint64_t* state)
{
    // Zero would stay zero under multiplication, so the fixed start replaces it. Equal states and
    // bounds give equal numbers.
    uint64_t value = *state != 0 ? *state : Kestrave::Tesral::Format::kRandomStart;
    SBig raw;
    raw.m_words.resize(bound->m_words.size());
    for (uint32_t& word : raw.m_words) {
        value *= Kestrave::Tesral::Format::kRandomMultiplier;
        word = uint32_t(value >> 32);
    }
    *state = value;
    while (!raw.m_words.empty() && raw.m_words.back() == 0)
        raw.m_words.pop_back();
    if (SBigIsZero(bound))
        SBigSetZero(result);
    else
        SBigMod(result, &raw, bound);
}

void SBigFindPrime(SBig* result, uint32_t bits, const SBig* exponent, uint64_t* state)
{
    // Below 2 bits, bits - 2 would wrap; from 4 bits on, low is also even, which makes low + 1
    // odd.
    bits = std::max<uint32_t>(bits, 4);
    // The range [low, high) = [3 x 2^(bits-2), 2^bits).
    SBig low, high, span, candidate, gcd, less;
    SBigSetPow2(&high, bits);
    SBigSetPow2(&low, bits - 2);
    SBigMulWord(&low, &low, 3);
    SBigSub(&span, &high, &low);
    SBigRandom(&candidate, &span, state);
    SBigAdd(&candidate, &candidate, &low);
    if (!SBigIsOdd(&candidate))
        SBigAddWord(&candidate, &candidate, 1);
    for (;;) {
        // Past the top the search goes on from the bottom: for 4 bits, 15 is composite, 17 is
        // outside [12, 16), and 13 comes next.
        if (SBigCompare(&candidate, &high) >= 0)
            SBigAddWord(&candidate, &low, 1);
        if (SBigIsPrime(&candidate)) {
            if (SBigIsOne(exponent))
                break;
            // The exponent has an inverse modulo candidate - 1 only if they share no factor. It
            // must be odd: candidate - 1 is even, so an even exponent would keep the search from
            // ending.
            SBigSubWord(&less, &candidate, 1);
            SBigGcd(&gcd, &less, exponent);
            if (SBigIsOne(&gcd))
                break;
        }
        SBigAddWord(&candidate, &candidate, 2);
    }
    SBigCopy(result, &candidate);
}

void SBigFromBytes(SBig* result, const uint8_t* bytes, uint32_t length)
{
    result->m_words.assign((length + 3) / 4, 0);
    result->m_offset = 0;
    for (uint32_t n = 0; n < length; ++n)
        result->m_words[n / 4] |= uint32_t(bytes[n]) << (8 * (n % 4));
    while (!result->m_words.empty() && result->m_words.back() == 0)
        result->m_words.pop_back();
}

// Returns the full byte count even when out is shorter and receives just the low bytes. The bytes
// also stay in m_bytes, where SBigToStream picks them up.
uint32_t SBigToBytes(SBig* a, uint8_t* out, uint32_t length)
{
    uint32_t count = (SBigBitLen(a) + 7) / 8;
    a->m_bytes.resize(count);
    for (uint32_t n = 0; n < count; ++n)
        a->m_bytes[n] = uint8_t(a->m_words[n / 4] >> (8 * (n % 4)));
    // Zero has no bytes: nothing to copy (and no buffer to copy from).
    if (out && length && count)
        std::memcpy(out, a->m_bytes.data(), std::min(count, length));
    return count;
}

void SBigFromDec(SBig* result, const char* text)
{
    SBig value;
    for (; text && *text >= '0' && *text <= '9'; ++text) {
        SBigMulWord(&value, &value, 10);
        SBigAddWord(&value, &value, uint32_t(*text - '0'));
    }
    SBigCopy(result, &value);
}

std::string SBigToDec(const SBig* a)
{
    if (SBigIsZero(a))
        return "0";
    SBig value;
    SBigCopy(&value, a);
    std::string reversed;
    while (!SBigIsZero(&value)) {
        uint64_t chunk = SBigDivWord(&value, &value, 1000000000u);
        // Lower chunks keep their zeros and the top chunk drops its leading ones: 1000000005 gives
        // chunk 5, written as 5 and eight zeros, then chunk 1, written as a single digit.
        for (int32_t digit = 0; digit < 9 && (chunk != 0 || !SBigIsZero(&value)); ++digit) {
            reversed.push_back(char('0' + chunk % 10));
            chunk /= 10;
        }
    }
    return std::string(reversed.rbegin(), reversed.rend());
}

uint32_t SBigFromStream(SBig* result, const uint8_t* input, uint32_t length)
{
    uint64_t count = 0;
    uint32_t used = 0;
    // The length comes first in base 255, highest digit first, so 0xFF can end it: 300 bytes are
    // announced as 1, 45, 0xFF.
    while (used < length && input[used] != 0xFF) {
        // A count beyond the input is cut to it anyway: stop growing it past that.
        count = std::min<uint64_t>(count * 255 + input[used], uint64_t(length) + 1);
        ++used;
    }
    if (used < length)
        ++used; // the 0xFF
    uint32_t take = uint32_t(std::min<uint64_t>(count, length - used));
    SBigFromBytes(result, input + used, take);
    return used + take;
}

std::vector<uint8_t> SBigToStream(SBig* a)
{
    uint32_t count = SBigToBytes(a, nullptr, 0);
    std::vector<uint8_t> digits;
    for (uint32_t rest = count; rest != 0; rest /= 255)
        digits.push_back(uint8_t(rest % 255));
    std::vector<uint8_t> out(digits.rbegin(), digits.rend());
    out.push_back(0xFF);
    out.insert(out.end(), a->m_bytes.begin(), a->m_bytes.end());
    return out;
}

void SBigSetKey(SBigKey* key, const uint8_t* modulus, uint32_t modulusLength,
                const uint8_t* exponent, uint32_t exponentLength)
{
    SBigFromBytes(&key->modulus, modulus, modulusLength);
    SBigFromBytes(&key->exponent, exponent, exponentLength);
}

void SBigRsaApply(SBigKey* key, uint8_t* bytes, uint32_t length)
{
    SBig value;
    SBigFromBytes(&value, bytes, length);
    SBigPowMod(&value, &value, &key->exponent, &key->modulus);
    uint32_t count = SBigToBytes(&value, bytes, length);
    // A result with zero high bytes yields a smaller count, and the old input would otherwise
    // remain above it.
    if (count < length)
        std::memset(bytes + count, 0, length - count);
}

} // namespace System_SBig
