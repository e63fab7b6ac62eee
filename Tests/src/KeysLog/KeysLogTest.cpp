// Tests of keys.log: the layout, the round trip through the holder of the private key (in
// process and with the openssl script), a fresh key per file, and what happens when the public
// key does not decode or the file cannot be written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Encryption/Encryption.h"
#include "KeysLog/KeysLog.h"
#include "MessageReporter.h"
#include "Support/TempFolder.h"
#include "src/KeysSupport/KeysTestSupport.h"

namespace PL = Platform::PropertyList;
using KeysTest::ScopedEnv;
using TestSupport::TempFolder;

namespace {

const KeysTest::KeyPair& TestPair()
{
    static const KeysTest::KeyPair pair = KeysTest::MakeKeyPair(2048);
    return pair;
}

// A home for one test: the configuration folder, the test pair as the maker's key, a reporter
// that keeps the warnings.
struct KeysHome
{
    TempFolder dir;
    ScopedEnv config{"XDG_CONFIG_HOME", dir.Root().c_str()};
    ScopedEnv publicKey{"VELLICOR_PUBLIC_KEY", WritePublicKey().c_str()};
    std::vector<std::string> warnings;
    Vellicor::MessageReporter reporter;

    KeysHome()
    {
        reporter.m_callback = [this](Vellicor::LogMessage kind, void* text, void*) {
            if (kind == Vellicor::Warning)
                warnings.push_back(static_cast<const char*>(text));
        };
    }
    std::string WritePublicKey()
    {
        KeysTest::WriteFile(dir.Path("public.der"), TestPair().publicKey);
        return dir.Path("public.der");
    }
    std::string Path() const { return dir.Path("keys.log"); }
};

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

} // namespace

TEST(KeysLog, RoundTripThroughThePrivateKey)
{
    KeysHome home;
    PL::Value root = PL::Value::MakeDictionary();
    root.Set("EncryptionKey/CacheDatabase",
             PL::Value::MakeData(KeysTest::EncryptLauncherValue("\x10\x20").data(), 16));
    root.Set("Name", PL::Value::MakeString("Ann"));
    root.Set("Count", PL::Value::MakeInteger(7));
    ASSERT_TRUE(KeysTest::WritePreferences(home.dir.Root(), root));
    const std::string dump =
        "[BINARY,4],Software\\Kestrave Entertainment\\Orvanto\\EncryptionKey,CacheDatabase,1020\n"
        "[BINARY,0],,EncryptionKey/CacheDatabase,Has Encrypted Value\n"
        "[STRING,3],,Name,Ann\n"
        "[INT],,Count,7\n";

    ASSERT_TRUE(Vellicor::KeysLog::Gather(home.reporter, home.Path()));
    EXPECT_TRUE(home.warnings.empty());
    const std::string bytes = KeysTest::ReadFile(home.Path());
    const KeysTest::KeysLogParts parts = KeysTest::SplitKeysLog(bytes);
    ASSERT_TRUE(parts.ok);
    EXPECT_EQ(parts.length, 256u);
    EXPECT_EQ(parts.aes.size() % 16, 0u);
    EXPECT_EQ(parts.aes.size(), (dump.size() + 1 + 15) / 16 * 16);
    EXPECT_EQ(KeysTest::DecryptKeysLog(bytes, TestPair().privateKey), dump + '\0');

    // The standard tools read the same file.
    KeysTest::WriteFile(home.dir.Path("private.der"), TestPair().privateKey);
    const std::string command = std::string(VELLICOR_SOURCE_DIR) +
                                "/Tests/src/Collector/decrypt_keys_log.sh '" + home.Path() + "' '" +
                                (home.dir.Path("private.der")) + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(out, dump);
}

TEST(KeysLog, LayoutOfComposedFiles)
{
    const std::string key = "0123456789abcdef";
    const struct
    {
        size_t dumpLength;
        size_t aesLength;
    } cases[] = {{0, 16}, {15, 32}, {16, 32}, {30, 32}, {31, 48}};
    for (const auto& c : cases) {
        const std::string dump(c.dumpLength, 'x');
        std::string bytes;
        ASSERT_TRUE(Vellicor::KeysLog::Compose(dump, key, TestPair().publicKey, &bytes));
        ASSERT_EQ(bytes.size(), 4 + 256 + c.aesLength) << c.dumpLength;
        EXPECT_EQ(bytes.substr(0, 4), std::string("\x00\x01\x00\x00", 4)) << "256, little-endian";
        const KeysTest::KeysLogParts parts = KeysTest::SplitKeysLog(bytes);
        EXPECT_EQ(KeysTest::RsaDecrypt(TestPair().privateKey, parts.rsa), key);
        EXPECT_EQ(parts.aes, Vellicor::Encryption::AesEncrypt(key, dump));
    }
    // A smaller key gives a smaller RSA block, and the length says so.
    const KeysTest::KeyPair small = KeysTest::MakeKeyPair(1024);
    std::string bytes;
    ASSERT_TRUE(Vellicor::KeysLog::Compose("dump", key, small.publicKey, &bytes));
    EXPECT_EQ(KeysTest::SplitKeysLog(bytes).length, 128u);
    EXPECT_EQ(KeysTest::DecryptKeysLog(bytes, small.privateKey), std::string("dump") + '\0');

    EXPECT_FALSE(Vellicor::KeysLog::Compose("dump", "short key", TestPair().publicKey, &bytes));
    EXPECT_FALSE(Vellicor::KeysLog::Compose("dump", key, "not a key", &bytes));
}

TEST(KeysLog, FreshKeyForEveryFile)
{
    KeysHome home;
    ASSERT_TRUE(Vellicor::KeysLog::Write(home.reporter, "same dump", home.Path()));
    const std::string first = KeysTest::ReadFile(home.Path());
    ASSERT_TRUE(Vellicor::KeysLog::Write(home.reporter, "same dump", home.Path()));
    const std::string second = KeysTest::ReadFile(home.Path());
    const KeysTest::KeysLogParts a = KeysTest::SplitKeysLog(first);
    const KeysTest::KeysLogParts b = KeysTest::SplitKeysLog(second);
    const std::string keyA = KeysTest::RsaDecrypt(TestPair().privateKey, a.rsa);
    const std::string keyB = KeysTest::RsaDecrypt(TestPair().privateKey, b.rsa);
    ASSERT_EQ(keyA.size(), 16u);
    EXPECT_NE(keyA, keyB);
    EXPECT_NE(a.aes, b.aes);
    EXPECT_EQ(KeysTest::DecryptKeysLog(second, TestPair().privateKey),
              std::string("same dump") + '\0');
    EXPECT_EQ(second.size(), 4u + 256 + 16) << "the file is truncated, not appended to";
}

TEST(KeysLog, NoPreferencesStillWritesTheNul)
{
    KeysHome home;
    ASSERT_TRUE(Vellicor::KeysLog::Gather(home.reporter, home.Path()));
    EXPECT_EQ(home.warnings, std::vector<std::string>{"Failed to read desired registry value"});
    const std::string bytes = KeysTest::ReadFile(home.Path());
    EXPECT_EQ(bytes.size(), 4u + 256 + 16);
    EXPECT_EQ(KeysTest::DecryptKeysLog(bytes, TestPair().privateKey), std::string(1, '\0'));
}

TEST(KeysLog, PublicKeyThatDoesNotDecodeWritesNothing)
{
    KeysHome home;
    KeysTest::WriteFile(home.dir.Path("bad.der"), "not a key");
    ScopedEnv variable("VELLICOR_PUBLIC_KEY", (home.dir.Path("bad.der")).c_str());
    EXPECT_FALSE(Vellicor::KeysLog::Write(home.reporter, "dump", home.Path()));
    EXPECT_EQ(home.warnings,
              std::vector<std::string>{"keys.log is not written: the public key in " +
                                       (home.dir.Path("bad.der")) + " does not decode"});
    EXPECT_FALSE(Exists(home.Path()));
}

TEST(KeysLog, FailedWriteWarnsAndLeavesNothing)
{
    KeysHome home;
    const std::string folder = home.dir.Path("keys.log");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string missing = home.dir.Path("missing/keys.log");
    for (const std::string& path : {folder, missing}) {
        home.warnings.clear();
        EXPECT_FALSE(Vellicor::KeysLog::Write(home.reporter, "dump", path)) << path;
        EXPECT_EQ(home.warnings, std::vector<std::string>{"Failed to write " + path});
    }
    EXPECT_FALSE(Exists(missing));
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << "a folder in the file's place stays as it is";
}

namespace {

// A DER length.
std::string DerLength(size_t length)
{
    if (length < 0x80)
        return std::string(1, static_cast<char>(length));
    std::string bytes;
    for (; length != 0; length >>= 8)
        bytes.insert(bytes.begin(), static_cast<char>(length & 0xFF));
    return std::string(1, static_cast<char>(0x80 | bytes.size())) + bytes;
}

// A DER INTEGER of the big-endian magnitude (its top bit clear or a zero byte put first).
std::string DerInteger(std::string magnitude)
{
    if (static_cast<unsigned char>(magnitude[0]) & 0x80)
        magnitude.insert(magnitude.begin(), '\0');
    return "\x02" + DerLength(magnitude.size()) + magnitude;
}

// A PKCS#1 RSAPublicKey of a modulus of `bits` one-bits (odd, as a valid modulus is) and the
// exponent 2^exponentBits + 1: nobody holds its private half, but it passes the checks a public
// key can be put to.
std::string HandMadePublicKey(unsigned bits, unsigned exponentBits)
{
    std::string modulus((bits + 7) / 8, '\xFF');
    if (bits % 8 != 0)
        modulus[0] = static_cast<char>((1u << (bits % 8)) - 1);
    std::string exponent(exponentBits / 8 + 1, '\0');
    exponent[0] = static_cast<char>(1u << (exponentBits % 8));
    exponent.back() = static_cast<char>(exponent.back() | 1);
    const std::string body = DerInteger(modulus) + DerInteger(exponent);
    return "\x30" + DerLength(body.size()) + body;
}

} // namespace

// keys.log is encrypted only under a modulus of 2,048 to 16,384 bits with an exponent below 2^32:
// a 512-bit key protects nothing, and a huge modulus or exponent costs minutes. Either gives a
// warning and no file; the edges themselves are used.
TEST(KeysLog, PublicKeysOutsideTheirBoundsWriteNothing)
{
    const struct
    {
        const char* what;
        std::string key;
        bool used;
    } cases[] = {
        {"512 bits", KeysTest::MakeKeyPair(512).publicKey, false},
        {"2047 bits", HandMadePublicKey(2047, 16), false},
        {"16385 bits", HandMadePublicKey(16385, 16), false},
        {"131072 bits", HandMadePublicKey(131072, 16), false},
        {"exponent of 33 bits", HandMadePublicKey(2048, 32), false},
        {"2048 bits", HandMadePublicKey(2048, 16), true},
        {"16384 bits, exponent of 32 bits", HandMadePublicKey(16384, 31), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KeysHome home;
        const std::string path = home.dir.Path("odd.der");
        KeysTest::WriteFile(path, c.key);
        ScopedEnv variable("VELLICOR_PUBLIC_KEY", path.c_str());
        unsigned bits = 0;
        ASSERT_TRUE(Vellicor::Encryption::DecodesAsPublicKey(c.key, &bits));
        EXPECT_EQ(Vellicor::KeysLog::Write(home.reporter, "dump", home.Path()), c.used);
        EXPECT_EQ(Exists(home.Path()), c.used);
        if (c.used) {
            EXPECT_EQ(home.warnings, std::vector<std::string>{});
        } else {
            EXPECT_EQ(home.warnings, std::vector<std::string>{
                                         "keys.log is not written: the public key in " + path +
                                         " is not of 2048 to 16384 bits with an exponent "
                                         "below 2^32"});
        }
    }
}
