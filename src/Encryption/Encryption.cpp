// The module Encryption on Crypto++: AES-128-CBC of keys.log's dump and RSAES-OAEP-SHA1 of its key.
// Every Crypto++ exception is caught and becomes an empty result.
#include "Encryption/Encryption.h"

#include <cryptopp/aes.h>
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>
#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>

#include <exception>
#include <utility>

#include "System/Debug/Assert.h"

namespace Vellicor::Encryption {
namespace {

// The two DER structures that hold an RSA public key.
enum class DerForm
{
    Pkcs1, // RSAPublicKey
    Spki,  // SubjectPublicKeyInfo with the rsaEncryption algorithm
};

bool Decode(const std::string& der, DerForm form, CryptoPP::RSA::PublicKey* key)
{
    if (der.empty())
        return false;
    try {
        CryptoPP::ByteQueue queue;
        queue.Put(reinterpret_cast<const CryptoPP::byte*>(der.data()), der.size());
        queue.MessageEnd();
        if (form == DerForm::Pkcs1)
            key->BERDecodePublicKey(queue, false, queue.MaxRetrievable());
        else
            key->BERDecode(queue);
        // A key followed by other bytes is not a clean key.
        if (queue.MaxRetrievable() != 0)
            return false;
        return key->Validate(CryptoPP::NullRNG(), 0);
    } catch (const std::exception&) {
        return false;
    }
}

bool Decode(const std::string& der, CryptoPP::RSA::PublicKey* key)
{
    return Decode(der, DerForm::Pkcs1, key);
}

// The DER bytes inside a PEM text with the given label ("-----BEGIN label-----", base64 lines,
// "-----END label-----"); false when the text has no such block or its body is not base64.
bool PemBody(const std::string& text, const std::string& label, std::string* der)
{
    const std::string begin = "-----BEGIN " + label + "-----";
    const std::string end = "-----END " + label + "-----";
    const size_t start = text.find(begin);
    if (start == std::string::npos)
        return false;
    const size_t bodyStart = start + begin.size();
    const size_t bodyEnd = text.find(end, bodyStart);
    if (bodyEnd == std::string::npos)
        return false;
    const std::string body = text.substr(bodyStart, bodyEnd - bodyStart);
    // The decoder would skip any character outside the alphabet; a PEM body holds only base64
    // and line breaks.
    if (body.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="
                               "\r\n\t ") != std::string::npos)
        return false;
    der->clear();
    try {
        CryptoPP::StringSource source(body, true,
                                      new CryptoPP::Base64Decoder(new CryptoPP::StringSink(*der)));
    } catch (const std::exception&) {
        return false;
    }
    return !der->empty();
}

} // namespace

size_t ExpectedKeyLength()
{
    return CryptoPP::AES::DEFAULT_KEYLENGTH;
}

std::string AesEncrypt(const std::string& encryptKey, const std::string& plainText)
{
    KESTRAVE_ASSERT(encryptKey.length() == ExpectedKeyLength());
    if (encryptKey.length() != ExpectedKeyLength())
        return std::string();
    try {
        const CryptoPP::byte iv[CryptoPP::AES::BLOCKSIZE] = {};
        CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption aes(
            reinterpret_cast<const CryptoPP::byte*>(encryptKey.data()), encryptKey.size(), iv);
        std::string cipher;
        CryptoPP::StreamTransformationFilter filter(aes, new CryptoPP::StringSink(cipher),
                                                    CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING);
        // The text and its terminating NUL.
        filter.Put(reinterpret_cast<const CryptoPP::byte*>(plainText.c_str()),
                   plainText.size() + 1);
        filter.MessageEnd();
        return cipher;
    } catch (const std::exception&) {
        return std::string();
    }
}

std::string RsaEncrypt(const std::string& publicKey, const std::string& plainText)
{
    CryptoPP::RSA::PublicKey key;
    if (!Decode(publicKey, &key))
        return std::string();
    try {
        CryptoPP::AutoSeededRandomPool rng;
        CryptoPP::RSAES_OAEP_SHA_Encryptor encryptor(key);
        if (plainText.size() > encryptor.FixedMaxPlaintextLength())
            return std::string();
        std::string cipher(encryptor.CiphertextLength(plainText.size()), '\0');
        encryptor.Encrypt(rng, reinterpret_cast<const CryptoPP::byte*>(plainText.data()),
                          plainText.size(), reinterpret_cast<CryptoPP::byte*>(cipher.data()));
        return cipher;
    } catch (const std::exception&) {
        return std::string();
    }
}

std::string RsaEncrypt(const std::string& plainText)
{
    std::string publicKey;
    std::string failure;
    if (!MakersPublicKey(&publicKey, &failure))
        return std::string();
    return RsaEncrypt(publicKey, plainText);
}

bool ToRsaPublicKey(const std::string& bytes, std::string* rsaPublicKey)
{
    CryptoPP::RSA::PublicKey key;
    std::string der;
    bool decoded;
    if (PemBody(bytes, "RSA PUBLIC KEY", &der))
        decoded = Decode(der, DerForm::Pkcs1, &key);
    else if (PemBody(bytes, "PUBLIC KEY", &der))
        decoded = Decode(der, DerForm::Spki, &key);
    else
        decoded = Decode(bytes, DerForm::Pkcs1, &key) || Decode(bytes, DerForm::Spki, &key);
    if (!decoded)
        return false;
    try {
        std::string out;
        CryptoPP::StringSink sink(out);
        key.DEREncodePublicKey(sink);
        *rsaPublicKey = std::move(out);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool DecodesAsPublicKey(const std::string& publicKey, unsigned* bits)
{
    CryptoPP::RSA::PublicKey key;
    if (!Decode(publicKey, &key))
        return false;
    if (bits)
        *bits = key.GetModulus().BitCount();
    return true;
}

bool KeyWithinBounds(const std::string& publicKey)
{
    CryptoPP::RSA::PublicKey key;
    if (!Decode(publicKey, &key))
        return false;
    const unsigned bits = key.GetModulus().BitCount();
    return bits >= k_smallestModulusBits && bits <= k_largestModulusBits &&
           key.GetPublicExponent().BitCount() <= 32;
}

} // namespace Vellicor::Encryption
