// The module Encryption on Crypto++: AES-128-CBC of keys.log's dump and RSAES-OAEP-SHA1 of its key.
// Every Crypto++ exception is caught and becomes an empty result.
#include "Encryption/Encryption.h"

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>
#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>

#include <exception>

#include "System/Debug/Assert.h"

namespace Vellicor::Encryption {
namespace {

bool Decode(const std::string& der, CryptoPP::RSA::PublicKey* key)
{
    if (der.empty())
        return false;
    try {
        CryptoPP::ByteQueue queue;
        queue.Put(reinterpret_cast<const CryptoPP::byte*>(der.data()), der.size());
        queue.MessageEnd();
        key->BERDecodePublicKey(queue, false, queue.MaxRetrievable());
        // A key followed by other bytes is not a clean RSAPublicKey.
        if (queue.MaxRetrievable() != 0)
            return false;
        return key->Validate(CryptoPP::NullRNG(), 0);
    } catch (const std::exception&) {
        return false;
    }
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

bool DecodesAsPublicKey(const std::string& publicKey, unsigned* bits)
{
    CryptoPP::RSA::PublicKey key;
    if (!Decode(publicKey, &key))
        return false;
    if (bits)
        *bits = key.GetModulus().BitCount();
    return true;
}

} // namespace Vellicor::Encryption
