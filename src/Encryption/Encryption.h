// Encryption of keys.log: AES-128-CBC of the dump under a 16-byte key, and RSAES-OAEP-SHA1 of that
// key to the maker's public key, whose private half only the maker holds.
#pragma once

#include <cstddef>
#include <string>

namespace Vellicor::Encryption {

// The environment variable that names a public-key file to use in place of the key built into the
// program: PEM or DER, PKCS#1 RSAPublicKey or SubjectPublicKeyInfo (ToRsaPublicKey).
inline constexpr const char* k_publicKeyVariable = "VELLICOR_PUBLIC_KEY";

// The AES key length in bytes: 16.
size_t ExpectedKeyLength();

// AES-128 in CBC mode with a zero IV and PKCS#7 padding over the plain text followed by its
// terminating NUL byte. A key of another length than ExpectedKeyLength() is the assertion
// "encryptKey.length() == ExpectedKeyLength()" and gives "".
std::string AesEncrypt(const std::string& encryptKey, const std::string& plainText);

// RSAES-OAEP with SHA-1 under the maker's public key (MakersPublicKey), with a freshly seeded
// random generator; "" when the key does not decode or the text is too long for it.
std::string RsaEncrypt(const std::string& plainText);
// The same under a given DER RSAPublicKey.
std::string RsaEncrypt(const std::string& publicKey, const std::string& plainText);

// The maker's public key as a DER PKCS#1 RSAPublicKey: the key in the file that
// $VELLICOR_PUBLIC_KEY names when it is set and not empty, else the key built into the program.
// False, with the reason in failure, when the file cannot be read, holds no key ToRsaPublicKey
// reads, or its key is not within KeyWithinBounds.
bool MakersPublicKey(std::string* publicKey, std::string* failure);
// An RSA public key in any of the forms of a key file, as a DER PKCS#1 RSAPublicKey: a PEM text
// ("-----BEGIN RSA PUBLIC KEY-----" holds PKCS#1, "-----BEGIN PUBLIC KEY-----" a
// SubjectPublicKeyInfo), or the DER bytes of either structure with nothing after them. False when
// the bytes hold none of these or the key is not a valid RSA key.
bool ToRsaPublicKey(const std::string& bytes, std::string* rsaPublicKey);
// True when the bytes decode as a DER PKCS#1 RSAPublicKey with nothing after it; bits (when given)
// receives the modulus length.
bool DecodesAsPublicKey(const std::string& publicKey, unsigned* bits);

// The moduli keys.log is encrypted under: a smaller one is no protection, a larger one costs
// minutes of encryption.
inline constexpr unsigned k_smallestModulusBits = 2048;
inline constexpr unsigned k_largestModulusBits = 16384;
// True when the DER PKCS#1 RSAPublicKey decodes with a modulus of k_smallestModulusBits to
// k_largestModulusBits bits and a public exponent below 2^32.
bool KeyWithinBounds(const std::string& publicKey);

} // namespace Vellicor::Encryption
