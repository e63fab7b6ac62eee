// Tests of the bundle version queries on real information lists: key precedence, partial
// versions, the two list locations, binary lists and damaged lists.
#include <gtest/gtest.h>

#include <string>

#include "InfoFixtures.h"
#include "Platform/PropertyList/PropertyList.h"
#include "Version/PlatformVersion.h"
#include "src/ScratchFolder.h"

namespace {

using TestReaders::ScratchFolder;
using TestVersion::FakeInfo;
using TestVersion::InfoPlist;

// Writes information lists into a scratch folder and checks what the version queries read back
// from them. The first two tests go through Read, which pairs the success flag with the four
// numbers, while the last one calls the Quad queries directly. That last test installs a FakeInfo
// only near its end, because from then on lookups are answered from its empty table and no longer
// from the lists on disk.
struct Version
{
    bool found;
    int32_t v[4];
};

// The numbers start at -9, which no case expects, so a component left unwritten by a successful
// query shows up as a mismatch.
Version Read(const std::string& path)
{
    Version result{false, {-9, -9, -9, -9}};
    result.found = Vellicor::GetBundleVersion(path.c_str(), result.v);
    return result;
}

TEST(BundleVersion, KeysAndPartialVersions)
{
    struct Case
    {
        const char* name;
        std::string plist;
        bool found;
        int32_t v[4];
    };
    // KestraveFileVersion counts only with all four numbers: "2.3.4" alone finds nothing, and
    // beside "7.1" the result is 7.1.0.0. CFBundleVersion needs just a usable first number;
    // reading stops at the first part that fails and the rest become 0, so "1.99999999999" gives
    // 1.0.0.0. The truncated list is cut at 70 characters, two into its first key tag. The garbage
    // list is given its length because a plain C string would end at the embedded zero byte.
    const Case cases[] = {
        {"file version wins",
         InfoPlist({{"CFBundleVersion", "9.9"}, {"KestraveFileVersion", "2.3.4.5"}}),
         true,
         {2, 3, 4, 5}},
        {"short file version falls back",
         InfoPlist({{"KestraveFileVersion", "2.3.4"}, {"CFBundleVersion", "7.1"}}),
         true,
         {7, 1, 0, 0}},
        {"one number", InfoPlist({{"CFBundleVersion", "123"}}), true, {123, 0, 0, 0}},
        {"trailing text", InfoPlist({{"CFBundleVersion", "4.5b7"}}), true, {4, 5, 0, 0}},
        {"negative kept", InfoPlist({{"CFBundleVersion", "-1.2"}}), true, {-1, 2, 0, 0}},
        {"too large a second number",
         InfoPlist({{"CFBundleVersion", "1.99999999999"}}),
         true,
         {1, 0, 0, 0}},
        {"no leading number", InfoPlist({{"CFBundleVersion", "v1.2"}}), false, {0, 0, 0, 0}},
        {"too large a first number",
         InfoPlist({{"CFBundleVersion", "99999999999"}}),
         false,
         {0, 0, 0, 0}},
        {"short file version alone",
         InfoPlist({{"KestraveFileVersion", "2.3.4"}}),
         false,
         {0, 0, 0, 0}},
        {"no version keys", InfoPlist({{"CFBundleName", "Game"}}), false, {0, 0, 0, 0}},
        {"integer version",
         "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleVersion</key>"
         "<integer>5</integer></dict></plist>",
         false,
         {0, 0, 0, 0}},
        {"array root",
         "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>1.2</string></array>"
         "</plist>",
         false,
         {0, 0, 0, 0}},
        {"truncated", InfoPlist({{"CFBundleVersion", "1.2"}}).substr(0, 70), false, {0, 0, 0, 0}},
        {"malformed",
         "<plist><dict><key>CFBundleVersion</key><string>1.2</dict>",
         false,
         {0, 0, 0, 0}},
        {"binary garbage",
         std::string("bplist00\xff\x00\x13\x37garbage\x01\x02", 22),
         false,
         {0, 0, 0, 0}},
        {"empty", "", false, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case keeps a list written by an earlier one from being read.
        ScratchFolder scratch;
        scratch.File("Game.app/Contents/Info.plist", c.plist);
        const Version got = Read(scratch.Path("Game.app"));
        EXPECT_EQ(got.found, c.found);
        // Components are compared only where a version is expected, so the zeros in the failing
        // rows are not checked.
        for (int i = 0; c.found && i < 4; ++i)
            EXPECT_EQ(got.v[i], c.v[i]) << "component " << i;
    }
}

TEST(BundleVersion, WhereTheListIsRead)
{
    ScratchFolder scratch;
    // Contents/Info.plist before Info.plist.
    scratch.File("Both.app/Contents/Info.plist", InfoPlist({{"CFBundleVersion", "1.1"}}));
    // The two lists differ so that the first number tells which was read: 1 for Contents, 2 for
    // the outer one.
    scratch.File("Both.app/Info.plist", InfoPlist({{"CFBundleVersion", "2.2"}}));
    Version got = Read(scratch.Path("Both.app"));
    EXPECT_TRUE(got.found);
    EXPECT_EQ(got.v[0], 1);

    // Neither the .app suffix nor a Contents folder is needed for a list to be found.
    scratch.File("Flat/Info.plist", InfoPlist({{"CFBundleVersion", "3.4.5.6"}}));
    got = Read(scratch.Path("Flat"));
    EXPECT_TRUE(got.found);
    EXPECT_EQ(got.v[3], 6);

    // A binary list reads like an XML one.
    Platform::PropertyList::Value info = Platform::PropertyList::Value::MakeDictionary();
    info.Set("CFBundleVersion", Platform::PropertyList::Value::MakeString("8.0.1"));
    scratch.Folder("Binary.app/Contents");
    ASSERT_TRUE(
        Platform::PropertyList::WriteFile(scratch.Path("Binary.app/Contents/Info.plist").c_str(),
                                          info, Platform::PropertyList::Format::Binary));
    got = Read(scratch.Path("Binary.app"));
    EXPECT_TRUE(got.found);
    // The third number of "8.0.1" is checked because a padded 0 could not pass for it.
    EXPECT_EQ(got.v[2], 1);

    // Backslashes are read as separators.
    std::string backslashed = scratch.Path("Flat");
    // Only the last separator changes, so the path names the folder only if the backslash is
    // translated; to the file system it is an ordinary character.
    backslashed[backslashed.rfind('/')] = '\\';
    EXPECT_TRUE(Read(backslashed).found);

    // A plain file, a missing path, an empty path and one too long for a path buffer have none.
    scratch.File("Vhr.exe", "MZ");
    // This neighbour holds a valid version, so the refusal below also shows that it is not
    // consulted for Vhr.exe.
    scratch.File("Vhr.exe.plist", InfoPlist({{"CFBundleVersion", "1.0"}}));
    EXPECT_FALSE(Read(scratch.Path("Vhr.exe")).found);
    EXPECT_FALSE(Read(scratch.Path("Missing.app")).found);
    EXPECT_FALSE(Read("").found);
    EXPECT_FALSE(Vellicor::GetBundleVersion(nullptr, got.v));
    EXPECT_FALSE(Vellicor::GetBundleVersion(scratch.Path("Flat").c_str(), nullptr));
    std::string longPath = scratch.Path("Flat");
    // Each round adds "/." before the last name, two characters that still lead to the same
    // folder. The list therefore exists and the length alone makes the query fail.
    while (longPath.size() < 1100)
        longPath.insert(longPath.rfind('/'), "/.");
    EXPECT_FALSE(Read(longPath).found);
}

TEST(FileVersion, QuadResultsAndRefusals)
{
    ScratchFolder scratch;
    scratch.File("Game.app/Contents/Info.plist",
                 InfoPlist({{"KestraveFileVersion", "1.2.3.4"}, {"CFBundleVersion", "9"}}));
    scratch.File("Negative.app/Contents/Info.plist", InfoPlist({{"CFBundleVersion", "-3.1"}}));

    Quad file, product;
    EXPECT_TRUE(Vellicor::GetFileVersion(scratch.Path("Game.app"), &file));
    EXPECT_TRUE(Vellicor::GetProductVersion(scratch.Path("Game.app"), &product));
    EXPECT_EQ(file, Quad(1, 2, 3, 4));
    EXPECT_EQ(product, file);

    // Stored as read, a negative component included.
    EXPECT_TRUE(Vellicor::GetFileVersion(scratch.Path("Negative.app"), &file));
    EXPECT_EQ(file, Quad(-3, 1, 0, 0));
    // A successful query does not promise a valid version; callers that need one must test IsValid
    // themselves.
    EXPECT_FALSE(file.IsValid());

    // Failures leave the Quad alone.
    Quad kept(5, 6, 7, 8);
    // Four distinct nonzero numbers make a cleared or partly written Quad visible.
    EXPECT_FALSE(Vellicor::GetFileVersion(scratch.Path("Missing.app"), &kept));
    EXPECT_FALSE(Vellicor::GetProductVersion(scratch.Path("Missing.app"), &kept));
    EXPECT_EQ(kept, Quad(5, 6, 7, 8));

    // An empty path or a null Quad never reaches the platform.
    FakeInfo fake;
    EXPECT_FALSE(Vellicor::GetFileVersion("", &kept));
    EXPECT_FALSE(Vellicor::GetFileVersion(scratch.Path("Game.app"), nullptr));
    EXPECT_FALSE(Vellicor::GetProductVersion("", &kept));
    EXPECT_FALSE(Vellicor::GetProductVersion(scratch.Path("Game.app"), nullptr));
    // The fake counts a question before it looks up the path, so even a lookup that found nothing
    // would show here.
    EXPECT_EQ(fake.Asked(), 0);
    EXPECT_EQ(kept, Quad(5, 6, 7, 8));
}

} // namespace
