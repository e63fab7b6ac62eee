// Tests of the product code: the table by file name and version (wildcards, case, the order of the
// rows, repeated reads of a missing version), the information-string step and paths that do not
// exist.
#include <gtest/gtest.h>

#include <string>

#include "InfoFixtures.h"
#include "Version/PlatformVersion.h"
#include "Version/ProductCode.h"
#include "src/ScratchFolder.h"

namespace {

using TestReaders::ScratchFolder;
using TestVersion::FakeInfo;
using TestVersion::InfoPlist;

TEST(ProductCode, TableRows)
{
    ASSERT_EQ(Vellicor::k_productCodeRows, 12);
    EXPECT_STREQ(Vellicor::k_productCodeTable[0].fileName, "Vhr.exe");
    EXPECT_EQ(Vellicor::k_productCodeTable[5].version,
              Quad(0, 0, 3, Vellicor::k_productCodeWildcard));
    EXPECT_STREQ(Vellicor::k_productCodeTable[11].fileName, "Varnhold Realms.app");
    EXPECT_EQ(Vellicor::k_productCodeTable[11].version,
              Quad(3, 0, Vellicor::k_productCodeWildcard, Vellicor::k_productCodeWildcard));
    EXPECT_STREQ(Vellicor::k_productCodeTable[11].code, "VHR");
}

TEST(ProductCode, FromTableOrInformationString)
{
    struct Case
    {
        const char* name;    // made in the scratch folder; a trailing '/' makes a folder
        const char* version; // CFBundleVersion, null: none
        const char* info;    // CFBundleGetInfoString, null: none
        bool found;
        const char* code;
    };
    const Case cases[] = {
        {"Varnhold Realms.app/", "0.0.3.1234", nullptr, true, "VHRT"},             // row 6
        {"Varnhold Realms.app/", "3.0.7.15", nullptr, true, "VHR"},                // row 12
        {"Varnhold Realms.app/", "0.0.1.8874", nullptr, true, "VHRT"},             // row 2, exact
        {"Varnhold Realms.app/", "0.0.1.8875", nullptr, false, ""},                // no row
        {"Varnhold Realms.app/", "0.0.4.1", nullptr, false, ""},                   // no row
        {"Varnhold Realms.app/", "0.0.4.1", "Varnhold Realms (VHR)", true, "VHR"}, // info step
        {"Vhr.exe", "0.1.0.77", nullptr, true, "VHRT"},                            // row 9
        {"vhr.EXE", "0.0.8.1", nullptr, true, "VHRT"},                             // case ignored
        {"VHR.exe", "3.0.0.0", "Other (XYZ)", true, "VHR"},                        // table first
        {"Vhr.exe", "3.1.0.0", "Varnhold (VHR)", true, "VHR"},                     // info step
        {"Vhr.exe", nullptr, "Varnhold (VHR)", true, "VHR"},                       // no version
        {"Game.app/", "0.0.3.1", "Game (GME) 1.0", true, "GME"},                   // name no row
        {"Game.app/", nullptr, "Game (G3E)", false, ""},                           // digit inside
        {"Game.app/", nullptr, "Game ()", false, ""},                              // empty
        {"Game.app/", nullptr, "Game (GME", false, ""},                            // unclosed
        {"Game.app/", nullptr, "Game ) (GME)", true, "GME"},                       // ')' before '('
        {"Game.app/", nullptr, "Game 1.0 (AB (CD) EF)", true, "AB (CD"},           // first ')'
        {"Game.app/", nullptr, "Game 2.0", false, ""},                             // no '('
        {"Game.app/", nullptr, nullptr, false, ""},                                // no string
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + (c.version ? c.version : "-") + " " +
                     (c.info ? c.info : "-"));
        ScratchFolder scratch;
        std::string path = scratch.Path(c.name);
        if (path.back() == '/') {
            path.pop_back();
            scratch.Folder(c.name);
        } else {
            scratch.File(c.name, "MZ");
        }
        FakeInfo fake;
        Platform::Bundle::InfoDictionary info;
        if (c.version)
            info["CFBundleVersion"] = c.version;
        if (c.info)
            info["CFBundleGetInfoString"] = c.info;
        fake.Set(path, info);
        std::string code = "old";
        EXPECT_EQ(Vellicor::GetProductCode(path, &code), c.found);
        EXPECT_EQ(code, c.code);
    }
}

TEST(ProductCode, VersionIsReadOnceForAllMatchingRows)
{
    ScratchFolder scratch;
    const std::string exe = scratch.File("Vhr.exe", "MZ");
    FakeInfo fake;
    std::string code;

    // No version, a version read as negative (not valid) and a valid one that no row takes: the
    // six "Vhr.exe" rows share one read, then the information string is read once.
    const std::map<std::string, std::string> lists[] = {
        {}, {{"CFBundleVersion", "-1.0.3.5"}}, {{"CFBundleVersion", "0.0.9.1"}}};
    for (const auto& list : lists) {
        fake.Set(exe, list);
        fake.ResetCount();
        EXPECT_FALSE(Vellicor::GetProductCode(exe, &code));
        EXPECT_EQ(fake.Asked(), 2);
    }
}

TEST(ProductCode, PathsThatMatchNoRowByName)
{
    ScratchFolder scratch;
    const std::string folder = scratch.Folder("Varnhold Realms.app");
    FakeInfo fake;
    fake.Set(folder + "/", {{"CFBundleVersion", "0.0.3.1"}});
    fake.Set(folder, {{"CFBundleVersion", "0.0.3.1"}});

    // A trailing '/' makes the whole path the file name, which is no row's.
    std::string code = "old";
    EXPECT_FALSE(Vellicor::GetProductCode(folder + "/", &code));
    EXPECT_EQ(code, "");
    EXPECT_TRUE(Vellicor::GetProductCode(folder, &code));
    EXPECT_EQ(code, "VHRT");

    // A path that does not exist leaves the code untouched and asks nothing.
    fake.ResetCount();
    code = "untouched";
    EXPECT_FALSE(Vellicor::GetProductCode(scratch.Path("Vhr.exe"), &code));
    EXPECT_EQ(code, "untouched");
    EXPECT_FALSE(Vellicor::GetProductCode("", &code));
    EXPECT_EQ(code, "untouched");
    EXPECT_EQ(fake.Asked(), 0);
}

TEST(ProductCode, RealBundleOnDisk)
{
    ScratchFolder scratch;
    scratch.File("Varnhold Realms.app/Contents/Info.plist",
                 InfoPlist({{"CFBundleVersion", "0.0.8.77"},
                            {"CFBundleGetInfoString", "Varnhold Realms (XYZ)"}}));
    scratch.File("Other.app/Contents/Info.plist",
                 InfoPlist({{"CFBundleGetInfoString", "Other &amp; more (OTH)"}}));
    std::string code;
    EXPECT_TRUE(Vellicor::GetProductCode(scratch.Path("Varnhold Realms.app"), &code));
    EXPECT_EQ(code, "VHRT");
    EXPECT_TRUE(Vellicor::GetProductCode(scratch.Path("Other.app"), &code));
    EXPECT_EQ(code, "OTH");
}

} // namespace
