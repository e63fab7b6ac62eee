// Tests of the module Encryption: the AES block of keys.log, the RSA block under a test key pair,
// and where the maker's public key comes from.
#include <gtest/gtest.h>

#include <string>

#include "Encryption/Encryption.h"
#include "KeySettings.h"
#include "Support/AssertRecorder.h"
#include "Support/TempFolder.h"
#include "src/KeysSupport/KeysTestSupport.h"

namespace Encryption = Vellicor::Encryption;
using KeysTest::ScopedEnv;
using TestSupport::TempFolder;

namespace {

const KeysTest::KeyPair& TestPair()
{
    static const KeysTest::KeyPair pair = KeysTest::MakeKeyPair(2048);
    return pair;
}

} // namespace

TEST(Encryption, AesBlockHoldsTheTextAndItsNul)
{
    EXPECT_EQ(Encryption::ExpectedKeyLength(), 16u);
    const std::string key = "0123456789abcdef";
    const struct
    {
        size_t textLength;
        size_t cipherLength;
    } cases[] = {{0, 16}, {14, 16}, {15, 32}, {16, 32}, {30, 32}, {31, 48}, {1000, 1008}};
    for (const auto& c : cases) {
        const std::string text(c.textLength, 'd');
        const std::string cipher = Encryption::AesEncrypt(key, text);
        EXPECT_EQ(cipher.size(), c.cipherLength) << c.textLength;
        EXPECT_EQ(KeysTest::AesCbcDecrypt(key, cipher), text + '\0') << c.textLength;
    }
    // The same key and text give the same block (zero IV); another key another one.
    EXPECT_EQ(Encryption::AesEncrypt(key, "abc"), Encryption::AesEncrypt(key, "abc"));
    EXPECT_NE(Encryption::AesEncrypt(key, "abc"),
              Encryption::AesEncrypt("fedcba9876543210", "abc"));
}

TEST(Encryption, AesKeyOfTheWrongLengthIsAnAssertion)
{
    for (const std::string& key :
         {std::string(), std::string(15, 'k'), std::string(17, 'k'), std::string(32, 'k')}) {
        TestSupport::AssertRecorder recorder;
        EXPECT_EQ(Encryption::AesEncrypt(key, "text"), "") << key.size();
        EXPECT_EQ(recorder.Count(), 1u);
        EXPECT_TRUE(recorder.Saw("encryptKey.length() == ExpectedKeyLength()")) << key.size();
    }
}

TEST(Encryption, RsaBlockOpensWithThePrivateKey)
{
    const KeysTest::KeyPair& pair = TestPair();
    const std::string key = "sixteen byte key";
    const std::string cipher = Encryption::RsaEncrypt(pair.publicKey, key);
    ASSERT_EQ(cipher.size(), 256u);
    EXPECT_EQ(KeysTest::RsaDecrypt(pair.privateKey, cipher), key);
    EXPECT_NE(Encryption::RsaEncrypt(pair.publicKey, key), cipher) << "OAEP is randomised";

    // The maker's key from the environment.
    TempFolder dir;
    KeysTest::WriteFile(dir.Path("public.der"), pair.publicKey);
    ScopedEnv variable("VELLICOR_PUBLIC_KEY", (dir.Path("public.der")).c_str());
    EXPECT_EQ(KeysTest::RsaDecrypt(pair.privateKey, Encryption::RsaEncrypt(key)), key);
    // Too long for OAEP-SHA1 under 2048 bits (at most 214 bytes).
    EXPECT_EQ(Encryption::RsaEncrypt(std::string(215, 'x')), "");
    EXPECT_EQ(Encryption::RsaEncrypt(std::string(214, 'x')).size(), 256u);
}

TEST(Encryption, BuiltInKeyIsA2048BitRsaPublicKey)
{
    ScopedEnv variable("VELLICOR_PUBLIC_KEY", nullptr);
    std::string publicKey;
    std::string failure;
    ASSERT_TRUE(Encryption::MakersPublicKey(&publicKey, &failure)) << failure;
    EXPECT_EQ(publicKey,
              std::string(reinterpret_cast<const char*>(Vellicor::KeySettings::k_publicKey),
                          Vellicor::KeySettings::k_publicKeyLength));
    unsigned bits = 0;
    ASSERT_TRUE(Encryption::DecodesAsPublicKey(publicKey, &bits));
    EXPECT_EQ(bits, 2048u);
    EXPECT_EQ(Encryption::RsaEncrypt("sixteen byte key").size(), 256u);

    ScopedEnv empty("VELLICOR_PUBLIC_KEY", "");
    ASSERT_TRUE(Encryption::MakersPublicKey(&publicKey, &failure)) << "an empty variable is unset";
}

TEST(Encryption, PublicKeysThatDoNotDecode)
{
    const std::string good = TestPair().publicKey;
    // The same key as SubjectPublicKeyInfo: a wrapper that PKCS#1 decoding refuses.
    std::string spki;
    {
        CryptoPP::RSA::PublicKey key;
        CryptoPP::StringSource source(good, true);
        key.BERDecodePublicKey(source, false, good.size());
        CryptoPP::StringSink sink(spki);
        key.DEREncode(sink);
    }
    const struct
    {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"text", "-----BEGIN RSA PUBLIC KEY-----\n"},
        {"truncated", good.substr(0, good.size() - 1)},
        {"trailing bytes", good + '\0'},
        {"SubjectPublicKeyInfo", spki},
        {"even modulus", std::string("\x30\x06\x02\x01\x0a\x02\x01\x03", 8)},
    };
    TempFolder dir;
    for (const auto& c : cases) {
        EXPECT_FALSE(Encryption::DecodesAsPublicKey(c.bytes, nullptr)) << c.what;
        EXPECT_EQ(Encryption::RsaEncrypt(c.bytes, "sixteen byte key"), "") << c.what;
        KeysTest::WriteFile(dir.Path("key.der"), c.bytes);
        ScopedEnv variable("VELLICOR_PUBLIC_KEY", (dir.Path("key.der")).c_str());
        std::string publicKey, failure;
        EXPECT_FALSE(Encryption::MakersPublicKey(&publicKey, &failure)) << c.what;
        EXPECT_EQ(failure, "the public key in " + (dir.Path("key.der")) + " does not decode")
            << c.what;
        EXPECT_EQ(Encryption::RsaEncrypt("sixteen byte key"), "") << c.what;
    }

    for (const std::string& path : {dir.Path("missing.der"), dir.Root()}) {
        ScopedEnv variable("VELLICOR_PUBLIC_KEY", path.c_str());
        std::string publicKey, failure;
        EXPECT_FALSE(Encryption::MakersPublicKey(&publicKey, &failure)) << path;
        EXPECT_EQ(failure, "cannot read the public key file " + path);
    }
    KeysTest::WriteFile(dir.Path("huge.der"), std::string(70000, '0'));
    ScopedEnv variable("VELLICOR_PUBLIC_KEY", (dir.Path("huge.der")).c_str());
    std::string publicKey, failure;
    EXPECT_FALSE(Encryption::MakersPublicKey(&publicKey, &failure));
    EXPECT_EQ(failure, "the public key file is too large: " + (dir.Path("huge.der")));
}
