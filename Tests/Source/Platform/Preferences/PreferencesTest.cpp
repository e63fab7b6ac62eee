// Tests of the preference-domain layer: where a domain's file lives, what a domain holds for good
// and bad files, value kinds and integer reads, and reading the file again only when it changed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <string>

#include "Platform/Preferences/Preferences.h"
#include "Support/NewestError.h"
#include "Support/PreferencesFile.h"
#include "Support/ScopedEnv.h"
#include "Support/TempFolder.h"

namespace PL = Platform::PropertyList;
namespace Prefs = Platform::Preferences;
using TestSupport::ScopedEnv;
using TestSupport::TempFolder;

namespace {

// Writes property lists into a temporary config folder and reads them back through the preference
// layer. XDG_CONFIG_HOME decides which folder the domain's file is in, Synchronize takes the
// file's present state into what is kept for the domain, and the key list, value and integer reads
// are made after it. The tests share one domain name, so kept contents and the read count carry
// over from one to the next: counts are compared with a value taken at the start, and contents are
// synchronised before they are checked.
const char* const kDomain = "net.orvanto";

std::string DomainPath(const char* domain = kDomain)
{
    char path[1024];
    return Prefs::GetDomainPath(domain, path, sizeof path) ? path : "<none>";
}

// Holds one value of each kind the layer sorts, under keys that are not in alphabetical order. If
// the layer sorted them, "Zeta/Name" would move from first to last.
PL::Value SampleDomain()
{
    PL::Value root = PL::Value::MakeDictionary();
    root.Set("Zeta/Name", PL::Value::MakeString("first in the file"));
    // The length is passed because the bytes include a zero, where a C string would end after two.
    root.Set("Blob", PL::Value::MakeData("\x01\x02\x00\xff", 4));
    root.Set("Count", PL::Value::MakeInteger(-42));
    root.Set("Ratio", PL::Value::MakeReal(-2.75));
    root.Set("Flag", PL::Value::MakeBoolean(true));
    root.Set("When", PL::Value::MakeDate(1000.0));
    root.Set("List", PL::Value::MakeArray());
    root.Set("Nested", PL::Value::MakeDictionary());
    return root;
}

} // namespace

TEST(Preferences, DomainPathFollowsTheConfigFolder)
{
    {
        // The trailing slash must not be doubled in the path.
        ScopedEnv config("XDG_CONFIG_HOME", "/srv/config/");
        EXPECT_EQ(DomainPath(), "/srv/config/net.orvanto.plist");
    }
    ScopedEnv home("HOME", "/home/someone");
    // The cast gives the list one element type; a bare nullptr next to string literals would not
    // compile. Null leaves the variable unset, and that, an empty value and a relative one all
    // fall back to the home's .config.
    for (const char* value : {static_cast<const char*>(nullptr), "", "relative/config"}) {
        ScopedEnv config("XDG_CONFIG_HOME", value);
        EXPECT_EQ(DomainPath(), "/home/someone/.config/net.orvanto.plist")
            << (value ? value : "unset");
    }
    ScopedEnv config("XDG_CONFIG_HOME", "/c");
    EXPECT_EQ(DomainPath(""), "<none>");
    // A slash in the name could lead out of the config folder, so such a name has no path.
    EXPECT_EQ(DomainPath("../escape"), "<none>");
    char tiny[8];
    EXPECT_FALSE(Prefs::GetDomainPath(kDomain, tiny, sizeof tiny));
    // A path that does not fit leaves an empty text, not a cut path that might name another file.
    EXPECT_STREQ(tiny, "");
}

TEST(Preferences, KeysInFileOrderWithTheirKinds)
{
    for (PL::Format format : {PL::Format::Xml, PL::Format::Binary}) {
        TempFolder dir;
        ScopedEnv config("XDG_CONFIG_HOME", dir.Root().c_str());
        ASSERT_TRUE(TestSupport::WritePreferences(dir.Root(), SampleDomain(), format));
        ASSERT_TRUE(Prefs::Synchronize(kDomain));

        const std::vector<Prefs::KeyInfo> keys = Prefs::CopyKeyList(kDomain);
        // Integers and reals share the kind Number; booleans, dates, arrays and dictionaries are
        // lumped together as Other.
        const std::vector<std::pair<std::string, Prefs::Kind>> expected = {
            {"Zeta/Name", Prefs::Kind::String}, {"Blob", Prefs::Kind::Data},
            {"Count", Prefs::Kind::Number},     {"Ratio", Prefs::Kind::Number},
            {"Flag", Prefs::Kind::Other},       {"When", Prefs::Kind::Other},
            {"List", Prefs::Kind::Other},       {"Nested", Prefs::Kind::Other},
        };
        // Stops the test on a mismatch, since the loop indexes both lists by the length of one.
        ASSERT_EQ(keys.size(), expected.size());
        for (size_t i = 0; i < keys.size(); ++i) {
            EXPECT_EQ(keys[i].key, expected[i].first);
            EXPECT_EQ(keys[i].kind, expected[i].second) << keys[i].key;
        }

        PL::Value value;
        ASSERT_TRUE(Prefs::CopyValue(kDomain, "Blob", &value));
        // The expected text needs its length as well, or it would end at the zero byte and hide a
        // value cut there.
        EXPECT_EQ(value.GetText(), std::string("\x01\x02\x00\xff", 4));
        EXPECT_FALSE(Prefs::CopyValue(kDomain, "blob", &value)) << "keys are case-sensitive";
        EXPECT_FALSE(Prefs::CopyValue(kDomain, "Missing", &value));
    }
}

TEST(Preferences, IntegerReads)
{
    TempFolder dir;
    ScopedEnv config("XDG_CONFIG_HOME", dir.Root().c_str());
    PL::Value root = PL::Value::MakeDictionary();
    // Too large for 32 bits, so a narrower integer on the way would change it.
    root.Set("Integer", PL::Value::MakeInteger(1234567890123LL));
    root.Set("Negative", PL::Value::MakeInteger(-7));
    // Reals are cut toward zero: 41.99 gives 41 and -2.75 gives -2, where rounding down would give
    // -3.
    root.Set("Real", PL::Value::MakeReal(41.99));
    root.Set("NegativeReal", PL::Value::MakeReal(-2.75));
    // In C++ the conversion of a real outside the integer's range is undefined, so the layer must
    // clamp first: 1e300 gives the largest int64_t and -1e300 the smallest. NaN has no nearest end
    // and counts as not found.
    root.Set("HugeReal", PL::Value::MakeReal(1e300));
    root.Set("TinyReal", PL::Value::MakeReal(-1e300));
    root.Set("NotANumber", PL::Value::MakeReal(std::numeric_limits<double>::quiet_NaN()));
    // Text that looks like a number is not converted, and neither are booleans or data.
    root.Set("String", PL::Value::MakeString("12"));
    root.Set("Flag", PL::Value::MakeBoolean(true));
    root.Set("Data", PL::Value::MakeData("1", 1));
    ASSERT_TRUE(TestSupport::WritePreferences(dir.Root(), root, PL::Format::Binary));
    ASSERT_TRUE(Prefs::Synchronize(kDomain));

    const struct
    {
        const char* key;
        bool found;
        int64_t value;
    } cases[] = {
        {"Integer", true, 1234567890123LL},
        {"Negative", true, -7},
        {"Real", true, 41},
        {"NegativeReal", true, -2},
        {"HugeReal", true, std::numeric_limits<int64_t>::max()},
        {"TinyReal", true, std::numeric_limits<int64_t>::min()},
        {"NotANumber", false, 0},
        {"String", false, 0},
        {"Flag", false, 0},
        {"Data", false, 0},
        {"Missing", false, 0},
    };
    for (const auto& c : cases) {
        // 99 differs from the table's values, so it shows that a failed read leaves the caller's
        // default alone. The table's 0 is not used in those rows.
        int64_t value = 99;
        EXPECT_EQ(Prefs::GetInteger(kDomain, c.key, &value), c.found) << c.key;
        EXPECT_EQ(value, c.found ? c.value : 99) << c.key;
    }
}

TEST(Preferences, BadFilesHoldNoValues)
{
    const struct
    {
        const char* name;
        // A std::string, because the garbage begins with a zero byte and would be empty as a C
        // string.
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"truncated XML", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>A</key><inte"},
        {"truncated binary", std::string("bplist00\xd1\x01\x02", 11)},
        {"garbage", std::string("\x00\xff\x13\x37 not a list at all \x80\x81", 26)},
        {"array root",
         "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>A</string></array></plist>"},
        {"string root", "<?xml version=\"1.0\"?><plist version=\"1.0\"><string>A</string></plist>"},
    };
    for (const auto& c : cases) {
        TempFolder dir;
        ScopedEnv config("XDG_CONFIG_HOME", dir.Root().c_str());
        // A good file first, so that the bad one must replace what is kept.
        PL::Value root = PL::Value::MakeDictionary();
        root.Set("A", PL::Value::MakeInteger(1));
        ASSERT_TRUE(TestSupport::WritePreferences(dir.Root(), root));
        ASSERT_TRUE(Prefs::Synchronize(kDomain));
        // Makes sure the good value really was kept; without it, the empty list below would prove
        // nothing.
        ASSERT_EQ(Prefs::CopyKeyList(kDomain).size(), 1u);

        dir.File("net.orvanto.plist", c.bytes);
        EXPECT_FALSE(Prefs::Synchronize(kDomain)) << c.name;
        // A failed Synchronize must also drop the earlier contents. Otherwise callers that ignore
        // its result would go on using values the file no longer holds.
        EXPECT_TRUE(Prefs::CopyKeyList(kDomain).empty()) << c.name;
        int64_t value = 0;
        EXPECT_FALSE(Prefs::GetInteger(kDomain, "A", &value)) << c.name;
    }

    TempFolder dir;
    ScopedEnv config("XDG_CONFIG_HOME", dir.Root().c_str());
    EXPECT_FALSE(Prefs::Synchronize(kDomain)) << "no file";
    EXPECT_TRUE(Prefs::CopyKeyList(kDomain).empty());
    // A folder can be opened for reading on POSIX, so opening the path successfully is no proof
    // that there is a file to read.
    ASSERT_EQ(mkdir((dir.Path("net.orvanto.plist")).c_str(), 0700), 0);
    EXPECT_FALSE(Prefs::Synchronize(kDomain)) << "a folder in the file's place";
    EXPECT_TRUE(Prefs::CopyKeyList(kDomain).empty());
}

TEST(Preferences, ReadAgainOnlyWhenTheFileChanges)
{
    TempFolder dir;
    ScopedEnv config("XDG_CONFIG_HOME", dir.Root().c_str());
    PL::Value root = PL::Value::MakeDictionary();
    for (int i = 0; i < 20000; ++i)
        root.AppendEntry(("Key " + std::to_string(i)).c_str(), PL::Value::MakeInteger(i));
    ASSERT_TRUE(TestSupport::WritePreferences(dir.Root(), root, PL::Format::Binary));

    // The count continues from earlier tests of the same domain, so only differences from this
    // value mean anything.
    const uint64_t before = Prefs::ReadCount(kDomain);
    // This is a caller that synchronises before each key. Reading the file every time would parse
    // 20,000 entries 20,000 times, 400 million in all; the count below allows a single read.
    for (int i = 0; i < 20000; ++i) {
        ASSERT_TRUE(Prefs::Synchronize(kDomain));
        int64_t value = -1;
        ASSERT_TRUE(Prefs::GetInteger(kDomain, ("Key " + std::to_string(i)).c_str(), &value));
        ASSERT_EQ(value, i);
    }
    EXPECT_EQ(Prefs::ReadCount(kDomain), before + 1);

    // A rewrite (new file of the same size) is seen by the next synchronisation.
    root.Set("Key 0", PL::Value::MakeInteger(7));
    ASSERT_TRUE(TestSupport::WritePreferences(dir.Root(), root, PL::Format::Binary));
    ASSERT_TRUE(Prefs::Synchronize(kDomain));
    int64_t value = -1;
    ASSERT_TRUE(Prefs::GetInteger(kDomain, "Key 0", &value));
    EXPECT_EQ(value, 7);
    // One more read for the rewritten file, although its name and domain are the same as before.
    EXPECT_EQ(Prefs::ReadCount(kDomain), before + 2);

    // The file removed: the domain is empty; a missing file is not "read".
    ASSERT_EQ(unlink((dir.Path("net.orvanto.plist")).c_str()), 0);
    EXPECT_FALSE(Prefs::Synchronize(kDomain));
    // The value of 7 read a moment ago must be gone with the file.
    EXPECT_FALSE(Prefs::GetInteger(kDomain, "Key 0", &value));
    EXPECT_EQ(Prefs::ReadCount(kDomain), before + 2);
}

TEST(Preferences, Latin1Spelling)
{
    // Bytes below 0x80 stay as they are; the others become two. For 0xE9 the top two bits give
    // 0xC0 + 3 = 0xC3 and the low six give 0x80 + 0x29 = 0xA9. The input is not checked for being
    // UTF-8 already, so the last case is encoded a second time.
    const struct
    {
        std::string bytes;
        std::string utf8;
    } cases[] = {
        {"", ""},
        {"Plain/ASCII key", "Plain/ASCII key"},
        {"Caf\xe9", "Caf\xc3\xa9"},
        {"\x80\xff", "\xc2\x80\xc3\xbf"},
        {"\xc3\xa9", "\xc3\x83\xc2\xa9"}, // UTF-8 bytes read as two Latin-1 characters
    };
    for (const auto& c : cases)
        EXPECT_EQ(Prefs::Latin1ToUTF8(c.bytes), c.utf8) << c.bytes;
}

// A false Synchronize leaves the reason on the thread's error stack, also when the file is not
// read again.
TEST(Preferences, FailedSynchronizeLeavesTheReason)
{
    TempFolder dir;
    ScopedEnv config("XDG_CONFIG_HOME", dir.Root().c_str());
    const std::string path = dir.Path("net.orvanto.plist");
    // The second round finds nothing changed, and the reason must be reported afresh all the same.
    for (int round = 0; round < 2; ++round) {
        EXPECT_FALSE(Prefs::Synchronize(kDomain));
        EXPECT_EQ(TestSupport::NewestErrorText(),
                  "cannot read " + path + ": No such file or directory")
            << round;
    }
    const uint64_t reads = Prefs::ReadCount(kDomain);
    dir.File("net.orvanto.plist", "not a property list");
    for (int round = 0; round < 2; ++round) {
        EXPECT_FALSE(Prefs::Synchronize(kDomain));
        EXPECT_EQ(TestSupport::NewestErrorText(), "cannot parse " + path) << round;
    }
    // A file that cannot be parsed counts as read, but once: the second round's failure comes from
    // what was remembered about the unchanged file.
    EXPECT_EQ(Prefs::ReadCount(kDomain), reads + 1);

    char out[64];
    EXPECT_FALSE(Prefs::GetDomainPath("a/b", out, sizeof out));
    EXPECT_EQ(TestSupport::NewestErrorText(), "not a preference domain: a/b");
}
