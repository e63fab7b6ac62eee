// Test-side RSA key pairs and signature blocks.
#include "TestSigningKeys.h"

#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>

#include <map>
#include <mutex>

#include "Packages/Tesral/Signatures/SSignature.h"
#include "Packages/Util/SHA1.h"

namespace TesralTest {

namespace {

// Makes RSA keys and reference results with Crypto++, and signature blocks with the library's own
// signing call. Numbers cross between the two as little-endian byte vectors, which LittleEndian
// and FromLittleEndian convert. LittleEndian pads with zero bytes up to the asked size and grows
// past it when the value needs more: 65537 in 4 bytes is 01 00 01 00. TestKey keeps its keys until
// the process ends.
std::vector<uint8_t> LittleEndian(const CryptoPP::Integer& value, size_t size)
{
    std::vector<uint8_t> bytes(std::max(size, value.MinEncodedSize()));
    for (size_t n = 0; n < bytes.size(); ++n)
        bytes[n] = value.GetByte(n);
    return bytes;
}

CryptoPP::Integer FromLittleEndian(const std::vector<uint8_t>& bytes)
{
    return CryptoPP::Integer(bytes.data(), bytes.size(), CryptoPP::Integer::UNSIGNED,
                             CryptoPP::LITTLE_ENDIAN_ORDER);
}

} // namespace

const TestKeyPair& TestKey(uint32_t bits)
{
    static std::mutex mutex;
    static std::map<uint32_t, TestKeyPair> keys;
    // The lock is held while a key is made, so threads asking for the same count wait for one key
    // instead of making two.
    std::lock_guard<std::mutex> guard(mutex);
    auto found = keys.find(bits);
    if (found != keys.end())
        return found->second;
    CryptoPP::AutoSeededRandomPool random;
    CryptoPP::InvertibleRSAFunction function;
    function.Initialize(random, bits, 65537);
    // The entry is added only after Initialize has returned, so a throw there leaves no empty key
    // behind. Map references survive later insertions, so the returned one stays valid after the
    // lock is released.
    TestKeyPair& key = keys[bits];
    key.modulus = LittleEndian(function.GetModulus(), bits / 8);
    key.publicExponent = LittleEndian(function.GetPublicExponent(), 4);
    key.privateExponent = LittleEndian(function.GetPrivateExponent(), bits / 8);
    return key;
}

std::vector<uint8_t> ReferencePowMod(const std::vector<uint8_t>& value,
                                     const std::vector<uint8_t>& exponent,
                                     const std::vector<uint8_t>& modulus)
{
    CryptoPP::Integer result = a_exp_b_mod_c(FromLittleEndian(value), FromLittleEndian(exponent),
                                             FromLittleEndian(modulus));
    return LittleEndian(result, modulus.size());
}

std::vector<uint8_t> SignatureBlock(const uint8_t* bytes, size_t length, const std::string& text,
                                    const TestKeyPair& key)
{
    Kestrave::Util::SHA1 sha;
    Kestrave::Util::SHA1::Init(&sha);
    Kestrave::Util::SHA1::Update(&sha, bytes, uint32_t(length));
    // Bytes and text run into one digest with no separator, in this order.
    Kestrave::Util::SHA1::Update(&sha, text.data(), uint32_t(text.size()));
    uint8_t digest[Kestrave::Util::SHA1::SIZE];
    Kestrave::Util::SHA1::Final(&sha, digest);
    // The 4 extra bytes hold the tag in front of the signature; the signing call writes straight
    // into this vector, so it needs its full size beforehand.
    std::vector<uint8_t> block(key.modulus.size() + 4);
    System_SSignature::SSignatureSign(
        digest, key.modulus.data(), uint32_t(key.modulus.size()), key.privateExponent.data(),
        uint32_t(key.privateExponent.size()), key.publicExponent.data(),
        uint32_t(key.publicExponent.size()), block.data());
    return block;
}

} // namespace TesralTest
