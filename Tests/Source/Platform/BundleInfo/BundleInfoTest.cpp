// Tests of the bundle information dictionary: which list a path gives, string values only, lists
// that give nothing, and an information source put in place of the files.
#include <gtest/gtest.h>

#include <string>

#include "Platform/Bundle/BundleInfo.h"
#include "Support/TempFolder.h"

namespace {

using Platform::Bundle::InfoDictionary;
using TestSupport::TempFolder;

// Checks CopyInfoDictionary on lists written to a temporary folder and on a source installed in
// place of the files. This list sets two top-level strings beside an integer, a boolean, an array
// and a nested dictionary, so a result with just the two strings shows that the other kinds are
// left out. An installed source outlasts the call that sets it, so the test that installs one also
// takes it out.
const char kMixedList[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<plist version=\"1.0\"><dict>\n"
                          "<key>CFBundleVersion</key><string>1.2</string>\n"
                          "<key>CFBundleName</key><string>Game &amp; More</string>\n"
                          "<key>Count</key><integer>4</integer>\n"
                          "<key>Flag</key><true/>\n"
                          "<key>List</key><array><string>a</string></array>\n"
                          "<key>Nested</key><dict><key>CFBundleVersion</key><string>9</string>"
                          "</dict>\n"
                          "</dict></plist>\n";

TEST(BundleInfo, StringValuesOfTheFolderList)
{
    TempFolder scratch;
    scratch.File("Game.app/Contents/Info.plist", kMixedList);
    InfoDictionary info;
    ASSERT_TRUE(Platform::Bundle::CopyInfoDictionary(scratch.Path("Game.app").c_str(), &info));
    // The whole dictionary is compared, so an extra entry fails. The nested CFBundleVersion of 9
    // must not replace the outer 1.2, and "&amp;" must arrive as "&".
    EXPECT_EQ(info, (InfoDictionary{{"CFBundleVersion", "1.2"}, {"CFBundleName", "Game & More"}}));

    // Without a "Contents" folder the list at the folder's root is used.
    scratch.File("Flat/Info.plist", kMixedList);
    EXPECT_TRUE(Platform::Bundle::CopyInfoDictionary(scratch.Path("Flat").c_str(), &info));
    EXPECT_EQ(info.size(), 2u);
}

TEST(BundleInfo, PathsAndListsThatGiveNone)
{
    TempFolder scratch;
    scratch.File("Vhr.exe", "MZ");
    scratch.Folder("Empty.app/Contents");
    // Well-formed, but the outermost value is an array and so has no keys to copy.
    scratch.File("Array.app/Contents/Info.plist",
                 "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>");
    scratch.File("Broken.app/Contents/Info.plist", "<plist><dict><key>A</key>");
    // Starts with the signature of a binary list and ends three bytes later: 8 + 3 = 11.
    scratch.File("Garbage.app/Contents/Info.plist", std::string("bplist00\x01\x02\x03", 11));
    for (const char* name :
         {"Vhr.exe", "Empty.app", "Array.app", "Broken.app", "Garbage.app", "Missing.app"}) {
        SCOPED_TRACE(name);
        // Filled beforehand, so that a refused call is seen to empty the dictionary and not merely
        // leave it alone.
        InfoDictionary info = {{"stale", "value"}};
        EXPECT_FALSE(Platform::Bundle::CopyInfoDictionary(scratch.Path(name).c_str(), &info));
        EXPECT_TRUE(info.empty());
    }
    InfoDictionary info;
    EXPECT_FALSE(Platform::Bundle::CopyInfoDictionary(nullptr, &info));
    EXPECT_FALSE(Platform::Bundle::CopyInfoDictionary("", &info));
    EXPECT_FALSE(Platform::Bundle::CopyInfoDictionary(scratch.Root().c_str(), nullptr));
}

// Accepts paths ending in "/Vhr.exe" only. For others it writes an entry before refusing, which
// lets the test see that CopyInfoDictionary drops what a refusing source wrote.
bool AnswerForExe(const char* path, InfoDictionary* out)
{
    if (std::string(path).ends_with("/Vhr.exe")) {
        (*out)["CFBundleVersion"] = "0.0.3.1";
        return true;
    }
    (*out)["half"] = "written";
    return false;
}

TEST(BundleInfo, SourceInPlaceOfTheFiles)
{
    TempFolder scratch;
    scratch.File("Game.app/Contents/Info.plist", kMixedList);
    const Platform::Bundle::InfoSource previous = Platform::Bundle::SetInfoSource(&AnswerForExe);
    // Null means that no source was in place. One left behind by an earlier test would show here.
    EXPECT_EQ(previous, nullptr);

    InfoDictionary info;
    EXPECT_TRUE(Platform::Bundle::CopyInfoDictionary("/anywhere/Vhr.exe", &info));
    EXPECT_EQ(info, (InfoDictionary{{"CFBundleVersion", "0.0.3.1"}}));
    // The files are not read while a source is in place; a refusal leaves nothing behind.
    EXPECT_FALSE(Platform::Bundle::CopyInfoDictionary(scratch.Path("Game.app").c_str(), &info));
    EXPECT_TRUE(info.empty());

    // Null brings the files back and returns the source taken out. The bundle refused a moment ago
    // can then be read again, and later tests find the files in use.
    EXPECT_EQ(Platform::Bundle::SetInfoSource(nullptr), &AnswerForExe);
    EXPECT_TRUE(Platform::Bundle::CopyInfoDictionary(scratch.Path("Game.app").c_str(), &info));
}

} // namespace
