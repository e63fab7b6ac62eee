// Test-side RSA key pairs (made by Crypto++ once per process; never stored) and the signing of
// byte ranges into signature blocks with the library's signing step.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace TesralTest {

// Little-endian modulus and exponents.
struct TestKeyPair
{
    std::vector<uint8_t> modulus;
    std::vector<uint8_t> publicExponent;
    std::vector<uint8_t> privateExponent;
};

// A key pair of the modulus bit count, the same one for every call with that count.
const TestKeyPair& TestKey(uint32_t bits = 2048);

// x^exponent mod modulus by Crypto++, little-endian in and out (out as long as the modulus).
std::vector<uint8_t> ReferencePowMod(const std::vector<uint8_t>& value,
                                     const std::vector<uint8_t>& exponent,
                                     const std::vector<uint8_t>& modulus);

// The signature block ("NGIS" and the signature) of the bytes followed by the text.
std::vector<uint8_t> SignatureBlock(const uint8_t* bytes, size_t length, const std::string& text,
                                    const TestKeyPair& key);

} // namespace TesralTest
