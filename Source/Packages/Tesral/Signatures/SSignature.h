// The archive signature token and its sign and verify steps.
//
// A token hashes everything fed to it with SHA-1 except the most recent key length + 4 bytes,
// which it holds back in its window: fed an archive, a text and then the signature block stored
// after the archive, the hash covers archive and text and the window holds the block. The block
// is the tag "NGIS" and the RSA signature, a little-endian number, of the signed value: the
// SHA-1 digest, fill bytes and an end byte. The user-data area in front of an archive's header is
// not covered, and the digest is SHA-1: that is the stored format.
#pragma once

#include <cstdint>
#include <vector>

#include "Packages/Util/SHA1.h"

namespace System_SSignature {

constexpr uint32_t kTagSize = 4;

struct SSignature
{
    uint32_t keyLength;
    uint32_t exponentLength;
    uint32_t held;
    uint32_t windowSize; // key length + 4
    std::vector<uint8_t> window;
    Kestrave::Util::SHA1 sha;
};

// Null when key length + 4 does not fit 32 bits.
SSignature* SSignatureCreate(uint32_t keyLength, uint32_t exponentLength);
void SSignatureFree(SSignature* token);
void SSignatureUpdate(SSignature* token, const void* bytes, uint32_t length);
// Checks the window against the finished hash with the public key (key length and exponent
// length bytes, little-endian) and frees the token.
bool SSignatureVerify(SSignature* token, const uint8_t* modulus, const uint8_t* exponent);
bool SSignatureVerifyBuffer(const void* data, uint32_t length, const uint8_t* modulus,
                            uint32_t modulusLength, const uint8_t* exponent,
                            uint32_t exponentLength);
// The signed value of a digest for a key length (at least the digest and the end byte).
std::vector<uint8_t> SSignatureSignedValue(const uint8_t digest[Kestrave::Util::SHA1::SIZE],
                                           uint32_t keyLength);
// Writes "NGIS" and the signature of the digest (key length + 4 bytes) into the block and checks
// it with the public exponent.
bool SSignatureSign(const uint8_t digest[Kestrave::Util::SHA1::SIZE], const uint8_t* modulus,
                    uint32_t modulusLength, const uint8_t* privateExponent, uint32_t privateLength,
                    const uint8_t* publicExponent, uint32_t publicLength, uint8_t* block);

} // namespace System_SSignature
