// Tests of the module Encryption: the AES block of keys.log, the RSA block under a test key pair,
// where the maker's public key comes from and the forms of key file it reads.
#include <gtest/gtest.h>

#include <cstdlib>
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

namespace {

// The forms openssl writes a public key in, made from the test pair's PKCS#1 DER file.
std::string OpensslForm(const TempFolder& dir, const char* options)
{
    const std::string in = dir.Path("pkcs1.der");
    const std::string out = dir.Path("converted");
    KeysTest::WriteFile(in, TestPair().publicKey);
    const std::string command = "openssl rsa -RSAPublicKey_in -inform DER -in '" + in + "' " +
                                options + " -out '" + out + "' 2> /dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return KeysTest::ReadFile(out);
}

std::string WithCrlf(const std::string& text)
{
    std::string out;
    for (char c : text)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

} // namespace

// A key file in PEM or DER, PKCS#1 or SubjectPublicKeyInfo, gives the same key: what RsaEncrypt
// encrypts to opens with the private key.
TEST(Encryption, KeyFilesInEveryFormAreRead)
{
    TempFolder dir;
    const struct
    {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"PKCS#1 DER", TestPair().publicKey},
        {"SubjectPublicKeyInfo DER", OpensslForm(dir, "-pubout -outform DER")},
        {"PKCS#1 PEM", OpensslForm(dir, "-RSAPublicKey_out -outform PEM")},
        {"SubjectPublicKeyInfo PEM", OpensslForm(dir, "-pubout -outform PEM")},
        {"PEM with CRLF line ends and text around it",
         WithCrlf("a comment\n" + OpensslForm(dir, "-pubout -outform PEM") + "trailing text\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.bytes.empty());
        KeysTest::WriteFile(dir.Path("key"), c.bytes);
        ScopedEnv variable("VELLICOR_PUBLIC_KEY", (dir.Path("key")).c_str());
        std::string publicKey, failure;
        ASSERT_TRUE(Encryption::MakersPublicKey(&publicKey, &failure)) << failure;
        EXPECT_EQ(publicKey, TestPair().publicKey) << "handed on as PKCS#1 DER";
        const std::string key = "sixteen byte key";
        EXPECT_EQ(KeysTest::RsaDecrypt(TestPair().privateKey, Encryption::RsaEncrypt(key)), key);
    }
}

// The pair the README's openssl command makes: keys.log's key opens with its private half.
TEST(Encryption, ThePairOfTheReadmeCommandWorks)
{
    TempFolder dir;
    const std::string command = "cd '" + dir.Root() +
                                "' && openssl req -newkey rsa:2048 -nodes -keyout private.pem "
                                "-pubkey -noout -out public.pem -subj /CN=keys.log 2> /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ScopedEnv variable("VELLICOR_PUBLIC_KEY", (dir.Path("public.pem")).c_str());
    const std::string key = "sixteen byte key";
    KeysTest::WriteFile(dir.Path("cipher"), Encryption::RsaEncrypt(key));
    const std::string decrypt = "openssl pkeyutl -decrypt -inkey '" + (dir.Path("private.pem")) +
                                "' -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1 -in '" +
                                (dir.Path("cipher")) + "' -out '" + (dir.Path("plain")) + "'";
    ASSERT_EQ(std::system(decrypt.c_str()), 0);
    EXPECT_EQ(KeysTest::ReadFile(dir.Path("plain")), key);
}

TEST(Encryption, PublicKeysThatDoNotDecode)
{
    const std::string good = TestPair().publicKey;
    TempFolder pemDir;
    const std::string pem = OpensslForm(pemDir, "-pubout -outform PEM");
    const std::string pkcs1Pem = OpensslForm(pemDir, "-RSAPublicKey_out -outform PEM");
    ASSERT_FALSE(pem.empty());
    ASSERT_FALSE(pkcs1Pem.empty());
    // The PKCS#1 body under the SubjectPublicKeyInfo label.
    std::string mislabelled = pkcs1Pem;
    for (size_t at; (at = mislabelled.find("RSA PUBLIC KEY")) != std::string::npos;)
        mislabelled.replace(at, 14, "PUBLIC KEY");
    std::string badBody = pem;
    badBody.insert(pem.find('\n') + 1, "*");
    const struct
    {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"text", "-----BEGIN RSA PUBLIC KEY-----\n"},
        {"truncated", good.substr(0, good.size() - 1)},
        {"trailing bytes", good + '\0'},
        {"even modulus", std::string("\x30\x06\x02\x01\x0a\x02\x01\x03", 8)},
        {"PEM without its end line", pem.substr(0, pem.find("-----END"))},
        {"PEM body that is not base64", badBody},
        {"PEM of another label",
         "-----BEGIN PRIVATE KEY-----" +
             pem.substr(pem.find('\n'), pem.find("-----END") - pem.find('\n')) +
             "-----END PRIVATE KEY-----\n"},
        {"PKCS#1 under the SubjectPublicKeyInfo label", mislabelled},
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
