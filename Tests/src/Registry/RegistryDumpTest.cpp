// Tests of the reads of launcher preferences, the dump of every value and the dump of keys.log,
// over preference files that the tests write with values encrypted the way the launcher does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MessageReporter.h"
#include "Platform/Preferences/Preferences.h"
#include "Registry/Registry.h"
#include "Support/TempFolder.h"
#include "src/KeysSupport/KeysTestSupport.h"

namespace PL = Platform::PropertyList;
namespace Registry = Vellicor::Registry;
using KeysTest::ScopedEnv;
using TestSupport::TempFolder;

namespace {

// A test folder that is the configuration folder of the scope.
struct PreferencesHome
{
    TempFolder dir;
    ScopedEnv config{"XDG_CONFIG_HOME", dir.Root().c_str()};

    void Write(const PL::Value& root, PL::Format format = PL::Format::Xml)
    {
        ASSERT_TRUE(KeysTest::WritePreferences(dir.Root(), root, format));
    }
};

PL::Value Data(const std::string& bytes)
{
    return PL::Value::MakeData(bytes.data(), bytes.size());
}

struct Warnings
{
    std::vector<std::string> texts;
    Vellicor::MessageReporter reporter;
    Warnings()
    {
        reporter.m_callback = [this](Vellicor::LogMessage kind, void* text, void*) {
            if (kind == Vellicor::Warning)
                texts.push_back(static_cast<const char*>(text));
        };
    }
};

// A whole block that is no valid PKCS#7 padding under the user's key.
std::string BadlyPadded()
{
    return KeysTest::AesCbcEncrypt(KeysTest::LauncherKey(), std::string(15, 'q') + '\0', false);
}

} // namespace

TEST(Registry, ReadsTryBothSpellingsInOrder)
{
    PreferencesHome home;
    PL::Value root = PL::Value::MakeDictionary();
    root.Set("Caf\xc3\xa9/Both", PL::Value::MakeString("utf-8 spelling"));
    root.Set("Caf\xc3\x83\xc2\xa9/Both", PL::Value::MakeString("latin-1 spelling"));
    root.Set("Caf\xc3\x83\xc2\xa9/Legacy", PL::Value::MakeString("only latin-1"));
    root.Set("Caf\xc3\xa9/Secret", Data(BadlyPadded()));
    root.Set("Caf\xc3\x83\xc2\xa9/Secret", Data(KeysTest::EncryptLauncherValue("second")));
    root.Set("Caf\xc3\xa9/Number", PL::Value::MakeString("not a number"));
    root.Set("Caf\xc3\x83\xc2\xa9/Number", PL::Value::MakeInteger(31));
    home.Write(root, PL::Format::Binary);

    std::string text;
    ASSERT_TRUE(Registry::ReadString("Caf\xc3\xa9", "Both", text, false));
    EXPECT_EQ(text, "utf-8 spelling");
    ASSERT_TRUE(Registry::ReadString("Caf\xc3\xa9", "Legacy", text, false));
    EXPECT_EQ(text, "only latin-1");
    // Bytes that are not UTF-8 are read as Latin-1 only.
    ASSERT_TRUE(Registry::ReadString("Caf\xe9", "Both", text, false));
    EXPECT_EQ(text, "utf-8 spelling");
    EXPECT_FALSE(Registry::ReadString("Caf\xe9", "Legacy", text, false));

    // A first spelling that does not decrypt (or has the wrong kind) gives way to the second.
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(Registry::ReadBinary("Caf\xc3\xa9", "Secret", bytes, true));
    EXPECT_EQ(KeysTest::Bytes(bytes), "second");
    ASSERT_TRUE(Registry::ReadString("Caf\xc3\xa9", "Secret", text, true));
    EXPECT_EQ(text, "second");
    ASSERT_TRUE(Registry::ReadBinary("Caf\xc3\xa9", "Secret", bytes, false));
    EXPECT_EQ(KeysTest::Bytes(bytes), BadlyPadded()) << "without decryption the first spelling";
    int64_t number = 0;
    ASSERT_TRUE(Registry::ReadInt("Caf\xc3\xa9", "Number", number));
    EXPECT_EQ(number, 31);
}

TEST(Registry, ReadsByKind)
{
    PreferencesHome home;
    PL::Value root = PL::Value::MakeDictionary();
    root.Set("EncryptionKey/CacheDatabase",
             Data(KeysTest::EncryptLauncherValue("0123456789abcdef")));
    root.Set("Plain", Data("plain bytes"));
    root.Set("Name", PL::Value::MakeString("Ann"));
    root.Set("Count", PL::Value::MakeInteger(5000000000LL));
    home.Write(root);

    std::vector<uint8_t> bytes;
    ASSERT_TRUE(Registry::ReadBinary("Software\\Kestrave Entertainment\\Orvanto\\EncryptionKey",
                                     "CacheDatabase", bytes, true));
    EXPECT_EQ(KeysTest::Bytes(bytes), "0123456789abcdef");
    EXPECT_FALSE(Registry::ReadBinary("", "Plain", bytes, true));
    ASSERT_TRUE(Registry::ReadBinary("", "Plain", bytes, false));
    EXPECT_EQ(KeysTest::Bytes(bytes), "plain bytes");
    EXPECT_FALSE(Registry::ReadBinary("", "Name", bytes, false)) << "a string is no data value";

    std::string text = "unchanged";
    EXPECT_FALSE(Registry::ReadString("", "Plain", text, false)) << "data is no string";
    EXPECT_FALSE(Registry::ReadString("", "Name", text, true)) << "a string is not decrypted";
    EXPECT_FALSE(Registry::ReadString("", "Count", text, false));
    EXPECT_EQ(text, "unchanged");

    int64_t number = 0;
    ASSERT_TRUE(Registry::ReadInt("", "Count", number));
    EXPECT_EQ(number, 5000000000LL) << "integers are not cut to 32 bits";
    EXPECT_FALSE(Registry::ReadInt("", "Name", number));
    EXPECT_FALSE(Registry::ReadInt("", "Missing", number));
}

TEST(Registry, DumpOfEveryKindOfLine)
{
    PreferencesHome home;
    PL::Value root = PL::Value::MakeDictionary();
    const struct
    {
        const char* key;
        PL::Value value;
        const char* line;
    } cases[] = {
        {"Count", PL::Value::MakeInteger(-12), "[INT],,Count,-12"},
        {"Ratio", PL::Value::MakeReal(2.75), "[INT],,Ratio,2"},
        {"Lost\\Int", PL::Value::MakeInteger(5), "[INT],,Lost\\Int,"},
        {"Software/Kestrave Entertainment/Orvanto/Deep", PL::Value::MakeInteger(5),
         "[INT],,Software/Kestrave Entertainment/Orvanto/Deep,"},
        {"Secret", Data(KeysTest::EncryptLauncherValue("hidden")),
         "[BINARY,0],,Secret,Has Encrypted Value"},
        {"Plain", Data("fifteen bytes!!"), "[BINARY,0],,Plain,Has Non-Encrypted Value"},
        {"Padding", Data(BadlyPadded()), "[BINARY,0],,Padding,Has Non-Encrypted Value"},
        {"Empty", Data(""), "[BINARY,0],,Empty,Has Non-Encrypted Value"},
        {"Lost\\Bin", Data("x"), "[BINARY,0],,Lost\\Bin,Has No Value"},
        {"Name", PL::Value::MakeString("Ann, Lee"), "[STRING,8],,Name,Ann, Lee"},
        {"Number as text", PL::Value::MakeString("12"), "[STRING,2],,Number as text,12"},
        {"Blank", PL::Value::MakeString(""), "[STRING,0],,Blank,"},
        {"Caf\xc3\xa9", PL::Value::MakeString("\xc3\xa9t\xc3\xa9"),
         "[STRING,5],,Caf\xc3\xa9,\xc3\xa9t\xc3\xa9"},
        {"Lost\\Str", PL::Value::MakeString("gone"), "[STRING,0],,Lost\\Str,"},
        {"Flag", PL::Value::MakeBoolean(true), "[UNKNOWN],,Flag,"},
        {"When", PL::Value::MakeDate(10.0), "[UNKNOWN],,When,"},
        {"List", PL::Value::MakeArray(), "[UNKNOWN],,List,"},
    };
    std::string expected;
    for (const auto& c : cases) {
        root.Set(c.key, c.value);
        expected += std::string(c.line) + "\n";
    }
    home.Write(root, PL::Format::Binary);

    std::vector<Registry::KeyRecord> records;
    Registry::ListKeys("ignored", records);
    ASSERT_EQ(records.size(), std::size(cases));
    for (const Registry::KeyRecord& record : records) {
        EXPECT_EQ(record.m_path, "");
        ASSERT_EQ(record.m_values.size(), 1u);
    }
    EXPECT_EQ(records[0].m_values[0].m_kind, Registry::k_kindInteger);
    EXPECT_EQ(records[4].m_values[0].m_kind, Registry::k_kindBinary);
    EXPECT_EQ(records[9].m_values[0].m_kind, Registry::k_kindString);
    EXPECT_EQ(records[14].m_values[0].m_kind, Registry::k_kindUnknown);
    EXPECT_EQ(Registry::DumpValues(records), expected);

    // A record with a path of its own joins it to each name.
    Registry::KeyRecord withPath;
    withPath.m_path = "Software\\Kestrave Entertainment\\Orvanto";
    withPath.m_values = {{"Count", Registry::k_kindInteger}, {"Name", Registry::k_kindString}};
    EXPECT_EQ(Registry::DumpValues({withPath}),
              "[INT],Software\\Kestrave Entertainment\\Orvanto,Count,-12\n"
              "[STRING,8],Software\\Kestrave Entertainment\\Orvanto,Name,Ann, Lee\n");
}

TEST(Registry, GatherDumpStartsWithTheCacheDatabaseKey)
{
    PreferencesHome home;
    PL::Value root = PL::Value::MakeDictionary();
    root.Set("Count", PL::Value::MakeInteger(3));
    root.Set("EncryptionKey/CacheDatabase",
             Data(KeysTest::EncryptLauncherValue(std::string("\x00\x01\xab\xff", 4))));
    home.Write(root);

    Warnings warnings;
    EXPECT_EQ(Registry::GatherDump(warnings.reporter),
              "[BINARY,8],Software\\Kestrave Entertainment\\Orvanto\\EncryptionKey,CacheDatabase,"
              "0001abff\n"
              "[INT],,Count,3\n"
              "[BINARY,0],,EncryptionKey/CacheDatabase,Has Encrypted Value\n");
    EXPECT_TRUE(warnings.texts.empty());

    // A cache-database key that does not decrypt is not read.
    root.Set("EncryptionKey/CacheDatabase", Data(BadlyPadded()));
    home.Write(root);
    EXPECT_EQ(Registry::GatherDump(warnings.reporter),
              "[INT],,Count,3\n"
              "[BINARY,0],,EncryptionKey/CacheDatabase,Has Non-Encrypted Value\n");
    EXPECT_EQ(warnings.texts, std::vector<std::string>{"Failed to read desired registry value"});
}

TEST(Registry, BadPreferenceFilesGiveAnEmptyDump)
{
    const struct
    {
        const char* what;
        std::string bytes; // "-" for no file
    } cases[] = {
        {"no file", "-"},
        {"empty file", ""},
        {"truncated", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Count</key>"},
        {"binary garbage", std::string("bplist00\xff\xfe\x00\x01garbage", 19)},
        {"not a dictionary", "<?xml version=\"1.0\"?><plist "
                             "version=\"1.0\"><array><integer>1</integer></array></plist>"},
    };
    for (const auto& c : cases) {
        PreferencesHome home;
        if (c.bytes != "-")
            KeysTest::WriteFile(home.dir.Path("net.orvanto.plist"), c.bytes);
        Warnings warnings;
        EXPECT_EQ(Registry::GatherDump(warnings.reporter), "") << c.what;
        EXPECT_EQ(warnings.texts, std::vector<std::string>{"Failed to read desired registry value"})
            << c.what;
    }
}

TEST(Registry, LargeFileIsParsedOncePerChange)
{
    PreferencesHome home;
    PL::Value root = PL::Value::MakeDictionary();
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        const std::string key = "Key " + std::to_string(i);
        root.AppendEntry(key.c_str(), PL::Value::MakeInteger(i));
        expected += "[INT],," + key + "," + std::to_string(i) + "\n";
    }
    home.Write(root, PL::Format::Binary);

    const uint64_t before = Platform::Preferences::ReadCount(Registry::k_domain);
    std::vector<Registry::KeyRecord> records;
    Registry::ListKeys("", records);
    EXPECT_EQ(Registry::DumpValues(records), expected);
    EXPECT_EQ(Platform::Preferences::ReadCount(Registry::k_domain), before + 1);
}
