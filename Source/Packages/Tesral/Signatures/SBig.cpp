// Big-number arithmetic: the pool of temporaries, the word operations, the normalised long
// division and the 2-bit-window modular power.
#include "Packages/Tesral/Signatures/SBig.h"

#include <algorithm>
#include <bit>

#include "System/Debug/Assert.h"

namespace System_SBig {

using Words = std::vector<uint32_t>;

// Computes on unsigned numbers held as vectors of 32-bit words, lowest word first and without zero
// words at the top; comparison, bit length and division rely on that form, so the word helpers
// trim their results. The public operations wrap these helpers and mostly build a result in a
// temporary before swapping it in, which lets a result also be an operand. Temporaries come from
// the top of the result number's pool and must be released in reverse order of taking. Modular
// power, greatest common divisor and inverse are all built on SBigDivMod.
SBigTemps::SBigTemps(SBig* owner, uint32_t count) : m_owner(owner), m_count(count), m_taken(0)
{
    for (uint32_t n = 0; n < count; ++n) {
        if (!(m_owner->m_used < SBig::SIZE)) {
            KESTRAVE_ASSERT_FAILED("m_used < SIZE", "");
            break;
        }
        ++m_owner->m_used;
        ++m_taken;
    }
    // Spares cover the part of the request that the pool could not, so each index below count
    // stays usable after the assertion.
    m_spares.resize(count - m_taken);
}

SBigTemps::~SBigTemps()
{
    if (!(m_taken <= m_owner->m_used)) {
        KESTRAVE_ASSERT_FAILED("count <= m_used", "");
        m_owner->m_used = 0;
        return;
    }
    m_owner->m_used -= m_taken;
}

// The slot is counted back from the owner's current m_used, so index a scope only while no later
// scope on the same owner is open; a reference taken earlier stays good. The words still hold
// whatever the last user left, so callers must overwrite them.
std::vector<uint32_t>& SBigTemps::operator[](uint32_t index)
{
    if (index >= m_taken)
        return m_spares[index - m_taken];
    SBigTemp& temp = m_owner->m_pool[m_owner->m_used - m_taken + index];
    temp.offset = 0;
    return temp.words;
}

namespace {

void Trim(Words& a)
{
    while (!a.empty() && a.back() == 0)
        a.pop_back();
}

int32_t CompareWords(const Words& a, const Words& b)
{
    // More words means a larger value only because neither number has zero words at the top.
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    for (size_t n = a.size(); n-- > 0;)
        if (a[n] != b[n])
            return a[n] < b[n] ? -1 : 1;
    return 0;
}

// r = a + b; r may be a or b.
void AddWords(Words& r, const Words& a, const Words& b)
{
    const Words& longer = a.size() >= b.size() ? a : b;
    const Words& shorter = a.size() >= b.size() ? b : a;
    // The size is taken before the resize because longer may be r itself. If shorter is r, the
    // words it gains are zero and add nothing.
    size_t size = longer.size();
    r.resize(size + 1);
    uint64_t carry = 0;
    for (size_t n = 0; n < size; ++n) {
        uint64_t sum = uint64_t(longer[n]) + (n < shorter.size() ? shorter[n] : 0) + carry;
        r[n] = uint32_t(sum);
        carry = sum >> 32;
    }
    r[size] = uint32_t(carry);
    Trim(r);
}

// r = a - b; false (r holds the low words) when b is above a. r may be a or b.
bool SubWords(Words& r, const Words& a, const Words& b)
{
    size_t size = std::max(a.size(), b.size());
    r.resize(size);
    int64_t borrow = 0;
    for (size_t n = 0; n < size; ++n) {
        int64_t diff = int64_t(n < a.size() ? a[n] : 0) - (n < b.size() ? b[n] : 0) - borrow;
        borrow = diff < 0;
        // A negative difference gets 2^32 added back and the next word pays for it: {0, 1} - {1}
        // gives 0xFFFFFFFF with a borrow, then 1 - 0 - 1 = 0, which is trimmed away.
        r[n] = uint32_t(diff + (borrow << 32));
    }
    Trim(r);
    return borrow == 0;
}

// r = a x b; r distinct from both.
void MulWords(Words& r, const Words& a, const Words& b)
{
    r.assign(a.size() + b.size(), 0);
    for (size_t i = 0; i < a.size(); ++i) {
        uint64_t carry = 0;
        for (size_t j = 0; j < b.size(); ++j) {
            // This cannot overflow: (2^32 - 1)^2 plus two further values of at most 2^32 - 1 is
            // exactly 2^64 - 1.
            uint64_t t = uint64_t(a[i]) * b[j] + r[i + j] + carry;
            r[i + j] = uint32_t(t);
            carry = t >> 32;
        }
        // Earlier rows have not reached this word yet, so the carry is stored rather than added.
        r[i + b.size()] = uint32_t(carry);
    }
    Trim(r);
}

// q = a / d, returns a % d; d in [1, 2^32]; q may be a.
uint64_t DivWordWords(Words& q, const Words& a, uint64_t d)
{
    q.resize(a.size());
    uint64_t rem = 0;
    for (size_t n = a.size(); n-- > 0;) {
        // The remainder is below d, hence below 2^32, so the shift loses nothing and each quotient
        // digit fits a word. Dividing {0, 1} by 3 gives digit 0 with remainder 1, then 2^32 / 3 =
        // 0x55555555 with remainder 1.
        uint64_t cur = (rem << 32) | a[n];
        q[n] = uint32_t(cur / d);
        rem = cur % d;
    }
    Trim(q);
    return rem;
}

void ShlWords(Words& r, const Words& a, uint32_t bits)
{
    if (a.empty()) {
        r.clear();
        return;
    }
    uint32_t wordShift = bits / 32, bitShift = bits % 32;
    Words out(a.size() + wordShift + 1, 0);
    for (size_t n = 0; n < a.size(); ++n) {
        // Shifting in 64 bits keeps the bits that cross into the next word and avoids an undefined
        // 32-bit shift by 32 when bitShift is 0.
        uint64_t v = uint64_t(a[n]) << bitShift;
        out[n + wordShift] |= uint32_t(v);
        out[n + wordShift + 1] |= uint32_t(v >> 32);
    }
    Trim(out);
    r.swap(out);
}

void ShrWords(Words& r, const Words& a, uint32_t bits)
{
    uint32_t wordShift = bits / 32, bitShift = bits % 32;
    // Everything is shifted out; this also catches an empty number, for which the size below would
    // otherwise wrap.
    if (wordShift >= a.size()) {
        r.clear();
        return;
    }
    Words out(a.size() - wordShift, 0);
    for (size_t n = 0; n < out.size(); ++n) {
        uint64_t v = a[n + wordShift];
        if (n + wordShift + 1 < a.size())
            v |= uint64_t(a[n + wordShift + 1]) << 32;
        out[n] = uint32_t(v >> bitShift);
    }
    Trim(out);
    r.swap(out);
}

// Whether u[j .. j+n] is below v (n words).
bool WindowBelow(const Words& u, size_t j, const Words& v)
{
    size_t n = v.size();
    // The window has one word more than v, so a nonzero extra word already makes it larger.
    // Equality counts as not below, which makes the caller subtract once more and reach remainder
    // 0.
    if (u[j + n] != 0)
        return false;
    for (size_t i = n; i-- > 0;)
        if (u[j + i] != v[i])
            return u[j + i] < v[i];
    return false;
}

// Normalised long division for a divisor of two words or more, dividend not shorter. u and v
// are the two temporaries that hold the shifted dividend (the remainder at the end) and divisor.
void LongDivide(Words* q, Words* r, const Words& a, const Words& b, Words& u, Words& v)
{
    // Shifting both numbers until the divisor's top bit is set leaves the quotient unchanged and
    // makes the digit estimates close. The remainder comes out shifted by the same amount and is
    // shifted back at the end.
    uint32_t shift = uint32_t(std::countl_zero(b.back()));
    ShlWords(v, b, shift);
    ShlWords(u, a, shift);
    size_t n = v.size(), m = a.size();
    u.resize(m + 1, 0);
    Words quotient(m - n + 1, 0);
    uint32_t top = v[n - 1];
    for (size_t j = m - n + 1; j-- > 0;) {
        uint64_t high = (uint64_t(u[j + n]) << 32) | u[j + n - 1];
        // Dividing by top + 1 can only guess too low, so the subtraction below never goes negative
        // and correction only goes upward. For 2^64 / (2^32 + 1) the low digit is estimated as
        // 0xFFFFFFFE and raised once to 0xFFFFFFFF, leaving remainder 1. When top + 1 is 2^32, the
        // quotient is simply the high word.
        uint64_t estimate = top == 0xFFFFFFFFu ? u[j + n] : high / (uint64_t(top) + 1);
        // u[j .. j+n] -= estimate x v
        uint64_t carry = 0;
        int64_t borrow = 0;
        for (size_t i = 0; i <= n; ++i) {
            uint64_t product = (i < n ? estimate * v[i] : 0) + carry;
            carry = product >> 32;
            int64_t diff = int64_t(u[j + i]) - int64_t(uint32_t(product)) - borrow;
            borrow = diff < 0;
            u[j + i] = uint32_t(diff + (borrow << 32));
        }
        // Raise the estimate while the window is not below the divisor.
        while (!WindowBelow(u, j, v)) {
            borrow = 0;
            for (size_t i = 0; i <= n; ++i) {
                int64_t diff = int64_t(u[j + i]) - (i < n ? v[i] : 0) - borrow;
                borrow = diff < 0;
                u[j + i] = uint32_t(diff + (borrow << 32));
            }
            ++estimate;
        }
        quotient[j] = uint32_t(estimate);
    }
    Trim(quotient);
    Trim(u);
    if (r)
        ShrWords(*r, u, shift);
    if (q)
        q->swap(quotient);
}

} // namespace

void SBigSetZero(SBig* a)
{
    a->m_words.clear();
    a->m_offset = 0;
}

void SBigSetOne(SBig* a)
{
    SBigSetWord(a, 1);
}

void SBigSetWord(SBig* a, uint32_t word)
{
    a->m_words.assign(1, word);
    a->m_offset = 0;
    // Turns the word 0 into the empty array that stands for zero.
    Trim(a->m_words);
}

void SBigSetPow2(SBig* a, uint32_t exponent)
{
    // Exponent 35 gives two words, {0, 8}.
    a->m_words.assign(exponent / 32 + 1, 0);
    a->m_words.back() = 1u << (exponent % 32);
    a->m_offset = 0;
}

void SBigCopy(SBig* result, const SBig* a)
{
    if (result != a)
        result->m_words = a->m_words;
}

bool SBigIsZero(const SBig* a)
{
    return a->m_words.empty();
}
bool SBigIsOne(const SBig* a)
{
    return a->m_words.size() == 1 && a->m_words[0] == 1;
}
bool SBigIsOdd(const SBig* a)
{
    return !a->m_words.empty() && (a->m_words[0] & 1) != 0;
}

uint32_t SBigBitLen(const SBig* a)
{
    if (a->m_words.empty())
        return 0;
    // Exact only because the top word is nonzero: {0, 1} has 64 - 31 = 33 bits.
    return uint32_t(a->m_words.size() * 32 - std::countl_zero(a->m_words.back()));
}

int32_t SBigCompare(const SBig* a, const SBig* b)
{
    return CompareWords(a->m_words, b->m_words);
}

void SBigAdd(SBig* result, const SBig* a, const SBig* b)
{
    AddWords(result->m_words, a->m_words, b->m_words);
}

void SBigSub(SBig* result, const SBig* a, const SBig* b)
{
    if (!SubWords(result->m_words, a->m_words, b->m_words)) {
        KESTRAVE_ASSERT_FAILED("!borrow", "");
        // The wrapped low words are no usable difference, so the result becomes zero after the
        // assertion.
        result->m_words.clear();
    }
}

void SBigAddWord(SBig* result, const SBig* a, uint32_t word)
{
    SBigTemps temps(result, 1);
    temps[0].assign(1, word);
    Trim(temps[0]);
    AddWords(result->m_words, a->m_words, temps[0]);
}

void SBigSubWord(SBig* result, const SBig* a, uint32_t word)
{
    SBigTemps temps(result, 1);
    temps[0].assign(1, word);
    Trim(temps[0]);
    if (!SubWords(result->m_words, a->m_words, temps[0])) {
        KESTRAVE_ASSERT_FAILED("!borrow", "");
        result->m_words.clear();
    }
}

void SBigMul(SBig* result, const SBig* a, const SBig* b)
{
    SBigTemps temps(result, 1);
    // MulWords clears its output before reading the operands, so the product needs a temporary
    // when result is also a or b.
    MulWords(temps[0], a->m_words, b->m_words);
    result->m_words.swap(temps[0]);
}

void SBigSquare(SBig* result, const SBig* a)
{
    SBigMul(result, a, a);
}

void SBigMulWord(SBig* result, const SBig* a, uint64_t c)
{
    if (!(c <= SMALL_BOUND)) {
        KESTRAVE_ASSERT_FAILED("c <= SMALL_BOUND", "");
        return;
    }
    SBigTemps temps(result, 2);
    // The bound 2^32 itself needs the second word, {0, 1}; for smaller values Trim drops it again.
    temps[1].assign({uint32_t(c), uint32_t(c >> 32)});
    Trim(temps[1]);
    MulWords(temps[0], a->m_words, temps[1]);
    result->m_words.swap(temps[0]);
}

uint64_t SBigDivWord(SBig* quotient, const SBig* a, uint64_t d)
{
    if (!(d <= SMALL_BOUND)) {
        KESTRAVE_ASSERT_FAILED("d <= SMALL_BOUND", "");
        return 0;
    }
    if (d == 0) {
        KESTRAVE_ASSERT_FAILED("d", "");
        return 0;
    }
    return DivWordWords(quotient->m_words, a->m_words, d);
}

void SBigDivMod(SBig* quotient, SBig* remainder, const SBig* dividend, const SBig* divisor)
{
    const Words& a = dividend->m_words;
    const Words& b = divisor->m_words;
    if (b.empty()) {
        KESTRAVE_ASSERT_FAILED("divisor", "");
        return;
    }
    SBig* owner = quotient ? quotient : remainder;
    if (owner == nullptr)
        return;
    SBigTemps temps(owner, 5);
    if (a.size() < b.size()) {
        // The dividend is the remainder here. It is copied before the quotient is cleared, since
        // both may be the same number.
        temps[0] = a;
        if (quotient)
            quotient->m_words.clear();
        if (remainder)
            remainder->m_words.swap(temps[0]);
        return;
    }
    if (b.size() == 1) {
        // A single-word divisor must take this path, because LongDivide needs at least two words.
        uint64_t rem = DivWordWords(temps[0], a, b[0]);
        if (remainder)
            SBigSetWord(remainder, uint32_t(rem));
        if (quotient)
            quotient->m_words.swap(temps[0]);
        return;
    }
    temps[3] = b; // the divisor may be one of the results
    LongDivide(&temps[0], &temps[1], a, temps[3], temps[2], temps[4]);
    if (quotient)
        quotient->m_words.swap(temps[0]);
    if (remainder)
        remainder->m_words.swap(temps[1]);
}

void SBigMod(SBig* result, const SBig* a, const SBig* modulus)
{
    SBigDivMod(nullptr, result, a, modulus);
}

void SBigMulMod(SBig* result, const SBig* a, const SBig* b, const SBig* modulus)
{
    SBigMul(result, a, b);
    SBigMod(result, result, modulus);
}

void SBigPowMod(SBig* result, const SBig* base, const SBig* exponent, const SBig* modulus)
{
    // Precomputed base, base^2 and base^3 mod modulus; the accumulator.
    SBig powers[4];
    SBig accumulator;
    SBigTemps temps(result, 1);
    temps[0] = exponent->m_words;
    // The reference stays valid through the loop because the work below draws on the pools of
    // accumulator and powers, not on that of result.
    const Words& e = temps[0];
    SBigSetOne(&accumulator);
    if (e.empty()) {
        SBigCopy(result, &accumulator);
        return;
    }
    SBigMod(&powers[1], base, modulus);
    SBigMulMod(&powers[2], &powers[1], &powers[1], modulus);
    SBigMulMod(&powers[3], &powers[2], &powers[1], modulus);
    bool started = false;
    for (size_t word = e.size(); word-- > 0;) {
        for (int32_t shift = 30; shift >= 0; shift -= 2) {
            // The exponent is read two bits at a time from the top. For 65537 the first nonzero
            // window loads the base, the next eight windows square twice each to reach base^65536,
            // and the last one multiplies by the base again.
            uint32_t window = (e[word] >> shift) & 3;
            // Leading zero windows are skipped, as squaring the initial 1 would only cost time.
            if (!started && window == 0)
                continue;
            if (started) {
                SBigMulMod(&accumulator, &accumulator, &accumulator, modulus);
                SBigMulMod(&accumulator, &accumulator, &accumulator, modulus);
            }
            if (window != 0)
                SBigMulMod(&accumulator, &accumulator, &powers[window], modulus);
            started = true;
        }
    }
    SBigCopy(result, &accumulator);
}

void SBigPower(SBig* result, const SBig* a, uint32_t exponent)
{
    SBig base, accumulator;
    SBigCopy(&base, a);
    SBigSetOne(&accumulator);
    for (; exponent != 0; exponent >>= 1) {
        if (exponent & 1)
            SBigMul(&accumulator, &accumulator, &base);
        // The square after the last bit would go unused, and it would be the largest one. For
        // exponent 5 the base stops at a^4 and the accumulator goes from a to a^5.
        if (exponent > 1)
            SBigSquare(&base, &base);
    }
    SBigCopy(result, &accumulator);
}

void SBigGcd(SBig* result, const SBig* a, const SBig* b)
{
    SBig x, y, r;
    SBigCopy(&x, a);
    SBigCopy(&y, b);
    while (!SBigIsZero(&y)) {
        // Each round replaces (x, y) by (y, x mod y). The operands may come in either order: 12
        // and 18 become (18, 12), (12, 6) and (6, 0), so the answer is 6.
        SBigMod(&r, &x, &y);
        x.m_words.swap(y.m_words);
        y.m_words.swap(r.m_words);
    }
    SBigCopy(result, &x);
}

bool SBigInverse(SBig* result, const SBig* a, const SBig* modulus)
{
    // Extended Euclid on unsigned numbers: the coefficients' signs alternate, so only their
    // magnitudes are kept and the sign is read from the step count.
    SBig u1, u3, v1, v3, q, t1, t3;
    SBigSetOne(&u1);
    SBigMod(&u3, a, modulus);
    SBigCopy(&v3, modulus);
    bool negative = false;
    while (!SBigIsZero(&v3)) {
        SBigDivMod(&q, &t3, &u3, &v3);
        SBigMul(&t1, &q, &v1);
        // The new coefficient is u1 + q x v1; adding magnitudes is right because the two signs are
        // opposite. For 3 modulo 7 the loop takes three steps and ends with u1 = 2 and negative
        // set, so the inverse is 7 - 2 = 5, and 3 x 5 = 15 leaves 1.
        SBigAdd(&t1, &t1, &u1);
        u1.m_words.swap(v1.m_words);
        v1.m_words.swap(t1.m_words);
        u3.m_words.swap(v3.m_words);
        v3.m_words.swap(t3.m_words);
        negative = !negative;
    }
    // u3 now holds the greatest common divisor, and an inverse exists only when that is 1.
    if (!SBigIsOne(&u3)) {
        SBigSetZero(result);
        return false;
    }
    if (negative)
        SBigSub(result, modulus, &u1);
    else
        SBigCopy(result, &u1);
    return true;
}

namespace {

template <typename Op> void Bitwise(SBig* result, const SBig* a, const SBig* b, Op op)
{
    const Words& x = a->m_words;
    const Words& y = b->m_words;
    SBigTemps temps(result, 1);
    Words& out = temps[0];
    out.resize(std::max(x.size(), y.size()));
    for (size_t n = 0; n < out.size(); ++n)
        out[n] = op(n < x.size() ? x[n] : 0, n < y.size() ? y[n] : 0);
    Trim(out);
    result->m_words.swap(out);
}

} // namespace

void SBigAnd(SBig* result, const SBig* a, const SBig* b)
{
    Bitwise(result, a, b, [](uint32_t x, uint32_t y) { return x & y; });
}

void SBigOr(SBig* result, const SBig* a, const SBig* b)
{
    Bitwise(result, a, b, [](uint32_t x, uint32_t y) { return x | y; });
}

void SBigXor(SBig* result, const SBig* a, const SBig* b)
{
    Bitwise(result, a, b, [](uint32_t x, uint32_t y) { return x ^ y; });
}

void SBigNot(SBig* result, const SBig* a)
{
    result->m_words = a->m_words;
    for (uint32_t& word : result->m_words)
        word = ~word;
    // Complementing can zero the top words: {5, 0xFFFFFFFF} becomes the single word 0xFFFFFFFA, so
    // a second NOT does not restore the number. Zero has no words and stays zero.
    Trim(result->m_words);
}

void SBigShl(SBig* result, const SBig* a, uint32_t bits)
{
    // ShlWords builds its output apart and swaps it in, so shifting a number in place works.
    ShlWords(result->m_words, a->m_words, bits);
}

void SBigShr(SBig* result, const SBig* a, uint32_t bits)
{
    ShrWords(result->m_words, a->m_words, bits);
}

} // namespace System_SBig
