// Test helpers of the launcher-preference and keys.log tests: the shared temporary folder, scoped
// environment variables and preference file writer, launcher values
// encrypted the way the launcher encrypts them, RSA key pairs and the keys.log layout taken apart.
#pragma once

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>
#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "Platform/PropertyList/PropertyList.h"
#include "Platform/SystemInfo/User.h"
#include "Registry/Registry.h"
#include "Support/PreferencesFile.h"
#include "Support/ScopedEnv.h"
#include "Support/TempFolder.h"

namespace KeysTest {

using TestSupport::ScopedEnv;

using TestSupport::TempFolder;
using TestSupport::WritePreferences;

inline std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string Bytes(const std::vector<uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

inline std::string LoginName()
{
    char login[256];
    return Platform::SystemInfo::GetLoginName(login, sizeof login) ? login : "";
}

// The key the launcher derives for the current user (or for the given login name).
inline std::string LauncherKey(const std::string& login = LoginName())
{
    Vellicor::Registry::CryptoModule module;
    Vellicor::Registry::AttachCSP(&module);
    uint8_t passPhrase[Vellicor::Registry::k_passPhraseLength];
    Vellicor::Registry::MakePassPhrase(login.c_str(), passPhrase);
    Vellicor::Registry::DerivedKey key;
    Vellicor::Registry::DeriveKey(module, passPhrase, &key);
    std::string bytes(reinterpret_cast<const char*>(key.m_bytes), sizeof key.m_bytes);
    Vellicor::Registry::FreeKey(&key);
    return bytes;
}

// AES-128-CBC with a zero IV; PKCS#7 padding, or none (the input then is whole blocks).
inline std::string AesCbcEncrypt(const std::string& key, const std::string& plain, bool pad = true)
{
    const CryptoPP::byte iv[CryptoPP::AES::BLOCKSIZE] = {};
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption aes(
        reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size(), iv);
    std::string cipher;
    CryptoPP::StringSource source(plain, true,
                                  new CryptoPP::StreamTransformationFilter(
                                      aes, new CryptoPP::StringSink(cipher),
                                      pad ? CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING
                                          : CryptoPP::BlockPaddingSchemeDef::NO_PADDING));
    return cipher;
}

inline std::string AesCbcDecrypt(const std::string& key, const std::string& cipher)
{
    const CryptoPP::byte iv[CryptoPP::AES::BLOCKSIZE] = {};
    CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption aes(
        reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size(), iv);
    std::string plain;
    CryptoPP::StringSource source(
        cipher, true,
        new CryptoPP::StreamTransformationFilter(aes, new CryptoPP::StringSink(plain),
                                                 CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING));
    return plain;
}

// A launcher value as the launcher stores it for the current user.
inline std::string EncryptLauncherValue(const std::string& plain)
{
    return AesCbcEncrypt(LauncherKey(), plain);
}

struct KeyPair
{
    std::string publicKey;  // DER PKCS#1 RSAPublicKey
    std::string privateKey; // DER PKCS#8 PrivateKeyInfo
};

inline KeyPair MakeKeyPair(unsigned bits)
{
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSA::PrivateKey privateKey;
    privateKey.GenerateRandomWithKeySize(rng, bits);
    CryptoPP::RSA::PublicKey publicKey(privateKey);
    KeyPair pair;
    CryptoPP::StringSink publicSink(pair.publicKey);
    publicKey.DEREncodePublicKey(publicSink);
    CryptoPP::StringSink privateSink(pair.privateKey);
    privateKey.DEREncode(privateSink);
    return pair;
}

inline std::string RsaDecrypt(const std::string& privateKeyDer, const std::string& cipher)
{
    CryptoPP::RSA::PrivateKey privateKey;
    CryptoPP::StringSource source(privateKeyDer, true);
    privateKey.BERDecode(source);
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSAES_OAEP_SHA_Decryptor decryptor(privateKey);
    std::string plain(decryptor.MaxPlaintextLength(cipher.size()), '\0');
    CryptoPP::DecodingResult result =
        decryptor.Decrypt(rng, reinterpret_cast<const CryptoPP::byte*>(cipher.data()),
                          cipher.size(), reinterpret_cast<CryptoPP::byte*>(plain.data()));
    plain.resize(result.isValidCoding ? result.messageLength : 0);
    return plain;
}

// The three parts of a keys.log file.
struct KeysLogParts
{
    bool ok = false;
    uint32_t length = 0;
    std::string rsa;
    std::string aes;
};

inline KeysLogParts SplitKeysLog(const std::string& bytes)
{
    KeysLogParts parts;
    if (bytes.size() < 4)
        return parts;
    for (int i = 0; i < 4; ++i)
        parts.length |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << (8 * i);
    if (bytes.size() - 4 < parts.length)
        return parts;
    parts.rsa = bytes.substr(4, parts.length);
    parts.aes = bytes.substr(4 + parts.length);
    parts.ok = true;
    return parts;
}

// The plain text of a keys.log file (the dump and its NUL) for the holder of the private key.
inline std::string DecryptKeysLog(const std::string& bytes, const std::string& privateKeyDer)
{
    KeysLogParts parts = SplitKeysLog(bytes);
    if (!parts.ok)
        return std::string();
    const std::string key = RsaDecrypt(privateKeyDer, parts.rsa);
    if (key.size() != 16)
        return std::string();
    return AesCbcDecrypt(key, parts.aes);
}

} // namespace KeysTest
