// Tests of the decryption of launcher values: the statuses of the steps, values that do not
// decrypt, and a cross-check of the derivation and the cipher against the openssl command.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "KeySettings.h"
#include "Registry/Registry.h"
#include "Support/TempFolder.h"
#include "src/KeysSupport/KeysTestSupport.h"

namespace Registry = Vellicor::Registry;

namespace {

std::vector<uint8_t> Vec(const std::string& bytes)
{
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::string Hex(const uint8_t* bytes, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

std::string Hex(const std::string& bytes)
{
    return Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Runs a command and answers its standard output (empty when it failed).
std::string RunCommand(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    return pclose(pipe) == 0 ? out : std::string();
}

// A key derived from a pass phrase, as raw bytes.
std::string Derive(const uint8_t* passPhrase)
{
    Registry::CryptoModule module;
    EXPECT_EQ(Registry::AttachCSP(&module), Registry::k_cryptoOk);
    Registry::DerivedKey key;
    EXPECT_EQ(Registry::DeriveKey(module, passPhrase, &key), Registry::k_cryptoOk);
    std::string bytes(reinterpret_cast<const char*>(key.m_bytes), sizeof key.m_bytes);
    Registry::FreeKey(&key);
    return bytes;
}

} // namespace

TEST(Registry, DerivationAndCipherMatchOpenssl)
{
    uint8_t passPhrase[Registry::k_passPhraseLength];
    Registry::MakePassPhrase("someone", passPhrase);
    const std::string key = Derive(passPhrase);

    const std::string kdf =
        RunCommand("openssl kdf -keylen 16 -kdfopt digest:SHA1 -kdfopt hexpass:" +
                   Hex(passPhrase, sizeof passPhrase) + " -kdfopt hexsalt:" +
                   Hex(Vellicor::KeySettings::k_salt, sizeof Vellicor::KeySettings::k_salt) +
                   " -kdfopt iter:1000 PBKDF2");
    ASSERT_FALSE(kdf.empty()) << "openssl kdf failed";
    std::string expected;
    for (char c : kdf)
        if (c != ':' && c != '\n')
            expected += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(Hex(key), expected);

    // A value encrypted by openssl under that key decrypts.
    TestSupport::TempFolder dir;
    KeysTest::WriteFile(dir.Path("plain"), "the launcher's cache key, 33 bytes");
    ASSERT_EQ(RunCommand("openssl enc -aes-128-cbc -K " + Hex(key) +
                         " -iv 00000000000000000000000000000000 -in '" + (dir.Path("plain")) +
                         "' -out '" + (dir.Path("cipher")) + "'"),
              "");
    const std::string cipher = KeysTest::ReadFile(dir.Path("cipher"));
    ASSERT_EQ(cipher.size(), 48u);

    Registry::CryptoModule module;
    Registry::AttachCSP(&module);
    Registry::DerivedKey derived;
    ASSERT_EQ(Registry::DeriveKey(module, passPhrase, &derived), Registry::k_cryptoOk);
    std::vector<uint8_t> plain;
    ASSERT_EQ(Registry::Decrypt(module, derived, Vec(cipher), &plain), Registry::k_cryptoOk);
    EXPECT_EQ(KeysTest::Bytes(plain), "the launcher's cache key, 33 bytes");
    Registry::FreeKey(&derived);
    Registry::DetachCSP(&module);
}

TEST(Registry, DecryptionStatuses)
{
    const std::string key = KeysTest::LauncherKey();
    Registry::CryptoModule module;
    uint8_t passPhrase[Registry::k_passPhraseLength];
    Registry::MakePassPhrase(KeysTest::LoginName().c_str(), passPhrase);
    Registry::DerivedKey derived;
    EXPECT_EQ(Registry::DeriveKey(module, passPhrase, &derived), Registry::k_cryptoNotAttached);
    EXPECT_EQ(Registry::AttachCSP(nullptr), Registry::k_cryptoBadArgument);
    ASSERT_EQ(Registry::AttachCSP(&module), Registry::k_cryptoOk);
    EXPECT_EQ(Registry::DeriveKey(module, passPhrase, nullptr), Registry::k_cryptoBadArgument);
    ASSERT_EQ(Registry::DeriveKey(module, passPhrase, &derived), Registry::k_cryptoOk);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(derived.m_bytes), 16), key);

    std::vector<uint8_t> plain;
    EXPECT_EQ(Registry::Decrypt(module, derived, Vec(KeysTest::AesCbcEncrypt(key, "abc")), &plain),
              Registry::k_cryptoOk);
    EXPECT_EQ(KeysTest::Bytes(plain), "abc");
    EXPECT_EQ(Registry::Decrypt(module, derived, Vec(KeysTest::AesCbcEncrypt(key, "")), &plain),
              Registry::k_cryptoOk);
    EXPECT_TRUE(plain.empty());
    EXPECT_EQ(Registry::Decrypt(module, derived, {}, nullptr), Registry::k_cryptoBadArgument);

    Registry::DetachCSP(&module);
    EXPECT_EQ(Registry::Decrypt(module, derived, Vec(KeysTest::AesCbcEncrypt(key, "abc")), &plain),
              Registry::k_cryptoNotAttached);
    Registry::AttachCSP(&module);
    Registry::FreeKey(&derived);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(derived.m_bytes), 16),
              std::string(16, '\0'));
    EXPECT_EQ(Registry::Decrypt(module, derived, Vec(KeysTest::AesCbcEncrypt(key, "abc")), &plain),
              Registry::k_cryptoFailed)
        << "a freed key decrypts nothing";
}

TEST(Registry, ValuesThatDoNotDecrypt)
{
    const std::string key = KeysTest::LauncherKey();
    // Whole blocks encrypted without padding, whose last plain bytes are no valid PKCS#7 padding:
    // they fail the padding check under the user's key by construction.
    const std::string badPadding[] = {
        KeysTest::AesCbcEncrypt(key, std::string(15, 'a') + '\x00', false),
        KeysTest::AesCbcEncrypt(key, std::string(15, 'a') + '\x11', false),
        KeysTest::AesCbcEncrypt(key, std::string(13, 'a') + "\x02\x03\x03", false),
        KeysTest::AesCbcEncrypt(key, std::string(16, 'a') + std::string(15, 'b') + '\xff', false),
    };
    const struct
    {
        const char* what;
        std::string cipher;
    } cases[] = {
        {"empty", ""},
        {"15 bytes", KeysTest::AesCbcEncrypt(key, "0123456789").substr(0, 15)},
        {"17 bytes", KeysTest::AesCbcEncrypt(key, "0123456789") + "x"},
        {"last byte 0", badPadding[0]},
        {"last byte above 16", badPadding[1]},
        {"inconsistent padding", badPadding[2]},
        {"two blocks, last byte 0xff", badPadding[3]},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> plain = {1, 2, 3};
        EXPECT_FALSE(Registry::DecryptValue(c.cipher, &plain)) << c.what;
    }
    std::vector<uint8_t> plain;
    ASSERT_TRUE(Registry::DecryptValue(KeysTest::EncryptLauncherValue("fine"), &plain));
    EXPECT_EQ(KeysTest::Bytes(plain), "fine");
}
