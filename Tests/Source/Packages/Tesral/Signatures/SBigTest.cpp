// The big numbers against Crypto++'s Integer on seeded random operands, the primality test on
// known primes and Carmichael numbers, the forms and the misuse assertions.
#include <gtest/gtest.h>

#include <cryptopp/integer.h>
#include <cryptopp/nbtheory.h>

#include <functional>
#include <random>
#include <sstream>

#include "Packages/Tesral/Signatures/SBig.h"
#include "Support/AssertRecorder.h"

using namespace System_SBig;
using CryptoPP::Integer;

namespace {

// The null buffer asks SBigToBytes only for the count. The call also leaves the little-endian
// bytes in m_bytes, so it has to run before the Integer is built from them, and the parameter
// cannot be const.
Integer ToInteger(SBig& a)
{
    uint32_t count = SBigToBytes(&a, nullptr, 0);
    return Integer(a.m_bytes.data(), count, Integer::UNSIGNED, CryptoPP::LITTLE_ENDIAN_ORDER);
}

// GetByte(n) counts from the least significant byte, so the buffer is little-endian, the order
// SBigFromBytes is given here. MinEncodedSize of zero is 1, so zero travels as a single zero byte
// and not as an empty buffer.
SBig FromInteger(const Integer& value)
{
    std::vector<uint8_t> bytes(value.MinEncodedSize());
    for (size_t n = 0; n < bytes.size(); ++n)
        bytes[n] = value.GetByte(n);
    SBig out;
    SBigFromBytes(&out, bytes.data(), uint32_t(bytes.size()));
    return out;
}

// A random number of 1 to maxBits bits; every fourth one has its top words all ones, the case
// where the division's quotient estimate takes the top remainder word as it is.
Integer RandomOperand(std::mt19937_64& random, uint32_t maxBits)
{
    // The remainder 0 gives 1 bit and maxBits - 1 gives maxBits.
    uint32_t bits = 1 + uint32_t(random() % maxBits);
    Integer value;
    for (uint32_t n = 0; n < bits; ++n)
        value.SetBit(n, (random() & 1) != 0);
    // Forcing the top bit makes the length exactly `bits` and keeps the operand from being zero.
    value.SetBit(bits - 1, true);
    if (random() % 4 == 0 && bits > 64)
        for (uint32_t n = (bits / 32) * 32 - 64; n < (bits / 32) * 32; ++n)
            value.SetBit(n, true);
    return value;
}

// One row of the comparison: the same operation in SBig and in Crypto++, given the same operands.
// The flags at the end restrict the operands to those the operation accepts.
struct BinaryCase
{
    const char* name;
    uint32_t maxBits;
    std::function<void(SBig*, SBig*, SBig*)> ours; // result, a, b
    std::function<Integer(const Integer&, const Integer&)> reference;
    // Set for the subtraction, since SBigSub asserts when b is larger than a.
    bool orderOperands = false; // a >= b
    // This concerns the low 32 bits of b and not b as a whole, because the word and shift rows use
    // only m_words[0]. RandomOperand itself never returns zero.
    bool nonZeroB = false;
};

const std::vector<BinaryCase>& BinaryCases()
{
    static const std::vector<BinaryCase> cases = {
        {"add", 4096, [](SBig* r, SBig* a, SBig* b) { SBigAdd(r, a, b); },
         [](const Integer& a, const Integer& b) { return a + b; }},
        {"sub", 4096, [](SBig* r, SBig* a, SBig* b) { SBigSub(r, a, b); },
         [](const Integer& a, const Integer& b) { return a - b; }, true},
        {"mul", 4096, [](SBig* r, SBig* a, SBig* b) { SBigMul(r, a, b); },
         [](const Integer& a, const Integer& b) { return a * b; }},
        {"square", 4096, [](SBig* r, SBig* a, SBig*) { SBigSquare(r, a); },
         [](const Integer& a, const Integer&) { return a * a; }},
        {"quotient", 4096,
         [](SBig* r, SBig* a, SBig* b) {
             // On the in-place run r and a are the same object, so this also covers a quotient
             // written over its own dividend.
             SBig rest;
             SBigDivMod(r, &rest, a, b);
         },
         [](const Integer& a, const Integer& b) { return a / b; }, false, true},
        {"remainder", 4096,
         [](SBig* r, SBig* a, SBig* b) {
             SBig quotient;
             SBigDivMod(&quotient, r, a, b);
         },
         [](const Integer& a, const Integer& b) { return a % b; }, false, true},
        {"remainder into the divisor", 4096,
         [](SBig* r, SBig* a, SBig* b) {
             // Here one object is both divisor and remainder, and no quotient is asked for.
             // Working on a copy keeps b intact, which matters because the in-place run uses the
             // same b again.
             SBig d;
             SBigCopy(&d, b);
             SBigDivMod(nullptr, &d, a, &d);
             SBigCopy(r, &d);
         },
         [](const Integer& a, const Integer& b) { return a % b; }, false, true},
        {"gcd", 2048, [](SBig* r, SBig* a, SBig* b) { SBigGcd(r, a, b); },
         [](const Integer& a, const Integer& b) { return Integer::Gcd(a, b); }},
        {"inverse", 2048, [](SBig* r, SBig* a, SBig* b) { SBigInverse(r, a, b); },
         [](const Integer& a, const Integer& b) {
             // SBigInverse is expected to give zero where no inverse exists. For example 3 modulo
             // 7 gives 5, while 2 modulo 4 gives 0; modulus 1 gives 0 as well, and the b > 1 test
             // settles that before InverseMod is asked.
             return Integer::Gcd(a, b) == 1 && b > 1 ? a.InverseMod(b) : Integer::Zero();
         },
         false, true},
        {"and", 4096, [](SBig* r, SBig* a, SBig* b) { SBigAnd(r, a, b); },
         [](const Integer& a, const Integer& b) { return a.And(b); }},
        {"or", 4096, [](SBig* r, SBig* a, SBig* b) { SBigOr(r, a, b); },
         [](const Integer& a, const Integer& b) { return a.Or(b); }},
        {"xor", 4096, [](SBig* r, SBig* a, SBig* b) { SBigXor(r, a, b); },
         [](const Integer& a, const Integer& b) { return a.Xor(b); }},
        {"shift left", 4096, [](SBig* r, SBig* a, SBig* b) { SBigShl(r, a, b->m_words[0] % 300); },
         [](const Integer& a, const Integer& b) { return a << size_t(b.GetBits(0, 32) % 300); },
         false, true},
        {"shift right", 4096, [](SBig* r, SBig* a, SBig* b) { SBigShr(r, a, b->m_words[0] % 300); },
         [](const Integer& a, const Integer& b) { return a >> size_t(b.GetBits(0, 32) % 300); },
         false, true},
        {"word multiply", 4096, [](SBig* r, SBig* a, SBig* b) { SBigMulWord(r, a, b->m_words[0]); },
         [](const Integer& a, const Integer& b) { return a * Integer(b.GetBits(0, 32)); }, false,
         true},
        {"word divide", 4096,
         [](SBig* r, SBig* a, SBig* b) {
             // Quotient and remainder are packed into one number so that a single comparison
             // checks both. The remainder is below a 32-bit divisor and so fits under the shifted
             // quotient: 17 by 5 gives 3 * 2^32 + 2. The quotient has its own object, so r is
             // written only after a has been read.
             SBig q;
             uint64_t rest = SBigDivWord(&q, a, b->m_words[0]);
             SBigShl(r, &q, 32);
             SBigAddWord(r, r, uint32_t(rest));
         },
         [](const Integer& a, const Integer& b) {
             // The low 32 bits of b are the same value as m_words[0] on the SBig side. nonZeroB
             // keeps this divisor from being zero.
             Integer d(b.GetBits(0, 32));
             return ((a / d) << 32) + a % d;
         },
         false, true},
    };
    return cases;
}

} // namespace

TEST(SBig, OperationsAgreeWithReferenceOnRandomOperands)
{
    // One generator runs through all rows, so inserting a row or changing the number of rounds
    // changes the operands of every row after it.
    std::mt19937_64 random(0x5B16);
    for (const BinaryCase& c : BinaryCases()) {
        for (int round = 0; round < 60; ++round) {
            Integer a = RandomOperand(random, c.maxBits);
            Integer b = RandomOperand(random, c.maxBits);
            if (c.orderOperands && a < b)
                std::swap(a, b);
            // No row sets both flags. With both set, this increment could lift b above an equal a
            // and undo the ordering done just before.
            if (c.nonZeroB && b.GetBits(0, 32) == 0)
                b += 1;
            SBig x = FromInteger(a), y = FromInteger(b), result;
            c.ours(&result, &x, &y);
            Integer expected = c.reference(a, b);
            ASSERT_EQ(ToInteger(result), expected) << c.name << " of " << a << " and " << b;
            // Results in place of an operand.
            c.ours(&x, &x, &y);
            ASSERT_EQ(ToInteger(x), expected) << c.name << " in place";
            // Scratch numbers are counted in m_used, so the count must be back at zero once the
            // operation returns. One left behind would eat into the SIZE limit on every further
            // call with the same object.
            EXPECT_EQ(result.m_used, 0u) << c.name;
        }
    }
}

TEST(SBig, PowModAgreesWithReference)
{
    std::mt19937_64 random(0x90F);
    for (int round = 0; round < 40; ++round) {
        // RandomOperand returns at least 1, so the modulus is at least 3 and x^0 is 1, not 0.
        // Moduli can be even, so a method that works for odd moduli alone would fail here.
        Integer modulus = RandomOperand(random, 2048) + 2;
        // The base may be longer than the modulus, so SBigPowMod also gets bases that are not yet
        // reduced.
        Integer base = RandomOperand(random, 2400);
        // Round 0 takes exponent zero, rounds 1 to 3 take up to 2048 bits and the others up to 96,
        // since the work grows with the length of the exponent.
        Integer exponent =
            round == 0 ? Integer::Zero() : RandomOperand(random, round < 4 ? 2048 : 96);
        SBig m = FromInteger(modulus), b = FromInteger(base), e = FromInteger(exponent), result;
        SBigPowMod(&result, &b, &e, &m);
        Integer expected = round == 0 ? Integer::One() : a_exp_b_mod_c(base, exponent, modulus);
        ASSERT_EQ(ToInteger(result), expected) << base << " ^ " << exponent << " mod " << modulus;
    }
    SBig two, result;
    SBigSetWord(&two, 2);
    SBigPower(&result, &two, 100);
    EXPECT_EQ(ToInteger(result), Integer::Power2(100));
}

TEST(SBig, DecimalAndLengthPrefixedFormsRoundTrip)
{
    std::mt19937_64 random(0xDEC);
    for (int round = 0; round < 40; ++round) {
        Integer value = round == 0 ? Integer::Zero() : RandomOperand(random, 4096);
        std::ostringstream text;
        text << value;
        std::string decimal = text.str();
        decimal.pop_back(); // Crypto++ ends it with '.'
        SBig ours = FromInteger(value);
        ASSERT_EQ(SBigToDec(&ours), decimal);
        SBig parsed;
        // The parser has to stop at the first character that is not a digit. If it skipped the x
        // instead, the 9 would be appended and the value would differ.
        SBigFromDec(&parsed, (decimal + "x9").c_str());
        ASSERT_EQ(ToInteger(parsed), value);

        std::vector<uint8_t> stream = SBigToStream(&ours);
        SBig read;
        // The return value is the number of bytes consumed, which for a stream written by
        // SBigToStream is all of it.
        ASSERT_EQ(SBigFromStream(&read, stream.data(), uint32_t(stream.size())), stream.size());
        ASSERT_EQ(ToInteger(read), value);
    }
}

TEST(SBig, LengthPrefixedReaderTakesBase255CountsAndCutsToTheInput)
{
    // Count 1 x 255 + 1 = 256 bytes, only 3 present.
    const uint8_t input[] = {0x01, 0x01, 0xFF, 0x34, 0x12, 0x01};
    SBig value;
    // The digits of the count run from 0 to 254, so 0xFF can end it. Three count bytes and three
    // data bytes make 6 consumed, and the data 34 12 01 reads as 0x011234.
    EXPECT_EQ(SBigFromStream(&value, input, sizeof input), sizeof input);
    EXPECT_EQ(ToInteger(value), Integer(0x011234));
    const uint8_t two[] = {0x02, 0xFF, 0x34, 0x12, 0x99};
    // The count is 2, so two count bytes and two data bytes are consumed, and the trailing 0x99
    // belongs to whatever follows in the stream.
    EXPECT_EQ(SBigFromStream(&value, two, sizeof two), 4u);
    EXPECT_EQ(ToInteger(value), Integer(0x1234));
}

TEST(SBig, RsaApplyWritesLittleEndianAndZeroFills)
{
    SBigKey key;
    const uint8_t modulus[] = {0x01, 0x00, 0x01}; // 0x10001
    // With exponent 1 the result is simply the block modulo the modulus, so the expected bytes can
    // be worked out by hand.
    const uint8_t exponent[] = {0x01};
    SBigSetKey(&key, modulus, 3, exponent, 1);
    uint8_t bytes[4] = {0x02, 0x01, 0xAA, 0x00};
    // The block must be below the modulus to come back unchanged. With 0xAA left in, it would be
    // 0xAA0102, which reduces to 88.
    bytes[2] = 0; // 0x0102
    SBigRsaApply(&key, bytes, 4);
    const uint8_t expected[4] = {0x02, 0x01, 0x00, 0x00};
    EXPECT_EQ(0, memcmp(bytes, expected, 4));

    // A result of zero (a block equal to the modulus) has no bytes: all of the buffer is zeroed.
    uint8_t multiple[4] = {0x01, 0x00, 0x01, 0x00};
    SBigRsaApply(&key, multiple, 4);
    const uint8_t zero[4] = {};
    EXPECT_EQ(0, memcmp(multiple, zero, 4));
}

TEST(SBig, PrimalityOnKnownPrimesAndCarmichaelNumbers)
{
    // The Carmichael numbers pass a plain Fermat test for every base coprime to them, so they call
    // for a stronger test. The last entry is 2^127 + 1, which is divisible by 3.
    struct Case
    {
        const char* decimal;
        bool prime;
    } cases[] = {
        {"2", true},
        {"3", true},
        {"1013", true}, // inside the trial-division table
        {"1021", true}, // the table's last prime
        {"1", false},
        {"9", false},
        {"561", false}, // Carmichael numbers
        {"41041", false},
        {"825265", false},
        {"321197185", false},
        {"5394826801", false},
        {"232250619601", false},
        {"9746347772161", false},
        {"3215031751", false},         // strong pseudoprime to the bases 2, 3, 5 and 7
        {"2152302898747", false},      // ... and 11
        {"2305843009213693951", true}, // 2^61 - 1
        {"170141183460469231731687303715884105727", true}, // 2^127 - 1
        {"170141183460469231731687303715884105729", false},
    };
    for (const Case& c : cases) {
        SBig value;
        SBigFromDec(&value, c.decimal);
        EXPECT_EQ(SBigIsPrime(&value), c.prime) << c.decimal;
        // This checks the table itself, so a wrong flag shows up as a disagreement with Crypto++
        // and not only as an SBig failure.
        EXPECT_EQ(c.prime, IsPrime(Integer(c.decimal))) << "reference disagrees on " << c.decimal;
    }
    // 2^521 - 1 is prime, 2^523 - 1 is not.
    for (uint32_t exponent : {521u, 523u}) {
        SBig value;
        SBigSetPow2(&value, exponent);
        SBigSubWord(&value, &value, 1);
        EXPECT_EQ(SBigIsPrime(&value), exponent == 521) << exponent;
    }
}

TEST(SBig, PrimeSearchStaysInRangeAndAvoidsTheExponent)
{
    SBig exponent, prime, less, gcd;
    SBigSetWord(&exponent, 65537);
    uint64_t state = 0;
    SBigFindPrime(&prime, 256, &exponent, &state);
    EXPECT_NE(state, 0u);
    Integer p = ToInteger(prime);
    EXPECT_TRUE(IsPrime(p));
    // The lower bound 3 * 2^254 means the top two bits are set. The product of two such primes is
    // at least 9/16 of 2^512 and therefore has the full 512 bits.
    EXPECT_GE(p, Integer::Power2(254) * 3);
    EXPECT_LT(p, Integer::Power2(256));
    SBigSubWord(&less, &prime, 1);
    // The exponent has an inverse modulo p - 1 only if the two share no factor, and an RSA private
    // exponent needs that inverse.
    SBigGcd(&gcd, &less, &exponent);
    EXPECT_TRUE(SBigIsOne(&gcd));

    // The fixed start makes the search repeatable; the advanced state moves on.
    uint64_t again = 0;
    SBig same, next;
    SBigFindPrime(&same, 256, &exponent, &again);
    EXPECT_EQ(SBigCompare(&same, &prime), 0);
    SBigFindPrime(&next, 256, &exponent, &again);
    EXPECT_NE(SBigCompare(&next, &prime), 0);

    SBig bound, r;
    SBigSetWord(&bound, 1000);
    for (int n = 0; n < 50; ++n) {
        // The draws continue from the state the first search left behind, so they too are the same
        // on every run.
        SBigRandom(&r, &bound, &state);
        EXPECT_LT(SBigCompare(&r, &bound), 0);
    }
}

TEST(SBig, SettersAndTests)
{
    SBig a;
    EXPECT_TRUE(SBigIsZero(&a));
    EXPECT_EQ(SBigBitLen(&a), 0u);
    SBigSetPow2(&a, 70);
    EXPECT_EQ(SBigBitLen(&a), 71u);
    EXPECT_FALSE(SBigIsOdd(&a));
    // The borrow runs through two zero words and turns the third from 0x40 into 0x3F. The number
    // still fills three words, which the complement below depends on.
    SBigSubWord(&a, &a, 1);
    EXPECT_EQ(ToInteger(a), Integer::Power2(70) - 1);
    SBigNot(&a, &a); // 70 one bits over three words: 26 high ones remain
    EXPECT_EQ(ToInteger(a), (Integer::Power2(26) - 1) << 70);
    SBigSetOne(&a);
    EXPECT_TRUE(SBigIsOne(&a));
    EXPECT_TRUE(SBigIsOdd(&a));
}

TEST(SBig, MisuseIsAnAssertion)
{
    struct Case
    {
        const char* expression;
        std::function<void()> misuse;
    } cases[] = {
        {"m_used < SIZE",
         [] {
             SBig a;
             // One spare more than SIZE trips the assertion exactly once, on the last one taken.
             // The recorder lets execution go on, so the code after the assertion is exercised
             // too.
             SBigTemps temps(&a, SBig::SIZE + 1);
             temps[SBig::SIZE].assign(3, 1); // a spare, still usable
         }},
        {"!borrow",
         [] {
             SBig a, b;
             SBigSetWord(&a, 1);
             SBigSetWord(&b, 2);
             SBigSub(&a, &a, &b);
         }},
        {"c <= SMALL_BOUND",
         [] {
             SBig a;
             // The number is zero here, so the assertion depends on the word argument alone and
             // not on an overflowing product.
             SBigMulWord(&a, &a, SMALL_BOUND + 1);
         }},
        {"d <= SMALL_BOUND",
         [] {
             SBig a;
             SBigDivWord(&a, &a, SMALL_BOUND + 1);
         }},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh recorder, so assertions from an earlier case cannot be counted
        // again.
        TestSupport::AssertRecorder recorder;
        c.misuse();
        std::vector<TestSupport::RecordedAssertion> seen = recorder.Assertions();
        ASSERT_EQ(seen.size(), 1u) << c.expression;
        // The text of the asserted expression is compared, so renaming a variable inside one of
        // those assertions means changing this table too.
        EXPECT_EQ(std::string(seen[0].expression), c.expression);
    }
}
