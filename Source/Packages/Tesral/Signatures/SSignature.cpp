// The signature token: the held-back window, the hash and the RSA steps.
#include "Packages/Tesral/Signatures/SSignature.h"

#include <algorithm>
#include <cstring>

#include "Packages/Tesral/Format/FormatConstants.h"
#include "Packages/Tesral/Signatures/SBig.h"
#include "System/Debug/Assert.h"

namespace System_SSignature {

using Kestrave::Util::SHA1;

namespace {

// Splits a byte stream into hashed content and a trailing block, then compares the block's
// signature, raised to the public exponent, with the value expected for the hash. Verifying and
// signing build that value with the same function, so a change to its layout affects both. A token
// serves one check: create it, update it in stream order, then verify or free it.
constexpr uint8_t kTag[kTagSize] = {'N', 'G', 'I', 'S'};

// The value raised to the exponent modulo the modulus, in place.
void Apply(uint8_t* value, uint32_t keyLength, const uint8_t* modulus, const uint8_t* exponent,
           uint32_t exponentLength)
{
    System_SBig::SBigKey key;
    System_SBig::SBigSetKey(&key, modulus, keyLength, exponent, exponentLength);
    System_SBig::SBigRsaApply(&key, value, keyLength);
}

} // namespace

SSignature* SSignatureCreate(uint32_t keyLength, uint32_t exponentLength)
{
    // The window is key length + 4 bytes: a length it cannot count gets no token.
    if (keyLength > UINT32_MAX - kTagSize)
        return nullptr;
    // The caller owns the token until SSignatureVerify or SSignatureFree deletes it.
    SSignature* token = new SSignature;
    token->keyLength = keyLength;
    token->exponentLength = exponentLength;
    token->held = 0;
    token->windowSize = keyLength + kTagSize;
    token->window.assign(token->windowSize, 0);
    SHA1::Init(&token->sha);
    return token;
}

void SSignatureFree(SSignature* token)
{
    delete token;
}

void SSignatureUpdate(SSignature* token, const void* bytes, uint32_t length)
{
    const uint8_t* data = static_cast<const uint8_t*>(bytes);
    uint8_t* window = token->window.data();
    if (length == 0)
        return;
    // The new data fills the window alone, so everything held is older and is hashed first. With a
    // window of 260, 100 held and 1000 new bytes, 100 and then 740 are hashed and the last 260
    // kept.
    if (length >= token->windowSize) {
        SHA1::Update(&token->sha, window, token->held);
        SHA1::Update(&token->sha, data, length - token->windowSize);
        std::memcpy(window, data + length - token->windowSize, token->windowSize);
        token->held = token->windowSize;
        return;
    }
    // Only the oldest bytes leave: with a window of 260, 200 held and 100 new, 40 are hashed and
    // 160 move to the front. As length is below the window size, leaving is less than held.
    if (token->held + length > token->windowSize) {
        uint32_t leaving = token->held + length - token->windowSize;
        SHA1::Update(&token->sha, window, leaving);
        std::memmove(window, window + leaving, token->held - leaving);
        token->held -= leaving;
    }
    std::memcpy(window + token->held, data, length);
    token->held += length;
}

std::vector<uint8_t> SSignatureSignedValue(const uint8_t digest[SHA1::SIZE], uint32_t keyLength)
{
    std::vector<uint8_t> value(keyLength, Kestrave::Tesral::Format::kSignatureFill);
    std::memcpy(value.data(), digest, std::min<uint32_t>(SHA1::SIZE, keyLength));
    // A 256-byte key gives 20 digest bytes, 235 fill bytes and the end byte, which is the highest
    // byte of the little-endian number.
    if (keyLength > SHA1::SIZE)
        value.back() = Kestrave::Tesral::Format::kSignatureEnd;
    return value;
}

bool SSignatureVerify(SSignature* token, const uint8_t* modulus, const uint8_t* exponent)
{
    uint8_t digest[SHA1::SIZE];
    SHA1::Final(&token->sha, digest);
    const uint32_t keyLength = token->keyLength;
    // A window that is not full means the input was shorter than a block. The key must exceed the
    // digest, or the value would have no end byte.
    bool match = token->held == token->windowSize && keyLength > SHA1::SIZE &&
                 std::memcmp(token->window.data(), kTag, kTagSize) == 0;
    if (match) {
        std::vector<uint8_t> expected = SSignatureSignedValue(digest, keyLength);
        std::vector<uint8_t> value(token->window.begin() + kTagSize, token->window.end());
        Apply(value.data(), keyLength, modulus, exponent, token->exponentLength);
        // The whole value is compared, fill and end byte included, not just the digest.
        match = value == expected;
    }
    // The token is freed on a match and on a failure alike, so the caller must not touch it
    // afterwards.
    SSignatureFree(token);
    return match;
}

bool SSignatureVerifyBuffer(const void* data, uint32_t length, const uint8_t* modulus,
                            uint32_t modulusLength, const uint8_t* exponent,
                            uint32_t exponentLength)
{
    SSignature* token = SSignatureCreate(modulusLength, exponentLength);
    SSignatureUpdate(token, data, length);
    return SSignatureVerify(token, modulus, exponent);
}

bool SSignatureSign(const uint8_t digest[SHA1::SIZE], const uint8_t* modulus,
                    uint32_t modulusLength, const uint8_t* privateExponent, uint32_t privateLength,
                    const uint8_t* publicExponent, uint32_t publicLength, uint8_t* block)
{
    std::vector<uint8_t> value = SSignatureSignedValue(digest, modulusLength);
    std::vector<uint8_t> check = value;
    Apply(value.data(), modulusLength, modulus, privateExponent, privateLength);
    std::memcpy(block, kTag, kTagSize);
    std::memcpy(block + kTagSize, value.data(), modulusLength);
    Apply(value.data(), modulusLength, modulus, publicExponent, publicLength);
    // The public exponent must bring back the signed value, which fails if the exponents do not
    // belong together or the value is not below the modulus. The block is already written by then,
    // so its content is void when this returns false.
    if (value != check) {
        KESTRAVE_ASSERT_FAILED("!\"catastrophic signing failure!\"", "");
        return false;
    }
    return true;
}

} // namespace System_SSignature
