// Whole runs over the fixture with hostile input in the launcher's files: a preference file whose
// dictionary has a key with a NUL byte, property lists that expand without bound or nest 200,000
// levels deep, install folders that spell the file-system root, and a report file that cannot be
// written out. Each run ends the way the collector's own rules say, and leaves nothing of the
// user's behind in the work folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "RunSupport.h"
#include "Support/HostileLists.h"
#include "Support/NulKeyedLists.h"
#include "ZipContents.h"

namespace {

using TestRun::FixtureRun;
using TestRun::ListFiles;
using TestRun::Outcome;

// The one archive on the Desktop ("" when there is not exactly one).
std::string TheArchive(const FixtureRun& fixture)
{
    const std::vector<std::string> files = ListFiles(fixture.Desktop());
    if (files.size() != 1 || files[0].rfind("KestraveLogs-", 0) != 0)
        return "";
    return fixture.Desktop() + "/" + files[0];
}

} // namespace

// The preference file reads as unreadable: the run warns as it does for a missing one, finishes
// and archives; nothing is left in the work folder.
TEST(HostileInput, PreferencesWithANulInAKeyReadAsUnreadable)
{
    const struct
    {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"binary", TestSupport::BinaryListWithNulKey()},
        {"XML", TestSupport::XmlListWithNulKey()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.bytes.empty());
        FixtureRun fixture;
        fixture.Tree().File("home/.config/net.orvanto.plist", c.bytes);
        const Outcome run = fixture.RunCollector({});
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(run.err, "WARNING: Failed to read desired registry value\n");
        EXPECT_NE(run.out.find("\nLog collection complete.\n"), std::string::npos) << run.out;
        EXPECT_EQ(ListFiles(fixture.WorkFolder()), std::vector<std::string>{});
        const std::string zip = TheArchive(fixture);
        ASSERT_FALSE(zip.empty());
        EXPECT_EQ(std::system(("unzip -tqq '" + zip + "'").c_str()), 0);
    }
}

// Each hostile list at once as the game bundle's Info.plist and as the preference file: the
// bundle's row gives no versions, the run warns as for a missing preference file and ends with
// its archive. The memory a refusal takes is measured in the property-list layer's tests.
TEST(HostileInput, PropertyListsThatExpandOrNestWithoutBoundReadAsUnreadable)
{
    for (const TestSupport::HostileList& list : TestSupport::HostileLists()) {
        SCOPED_TRACE(list.what);
        FixtureRun fixture;
        const std::string bundle = fixture.Root() + "/Applications/Morthane III/Morthane III.app";
        fixture.Tree().File("root/Applications/Morthane III/Morthane III.app/Contents/Info.plist",
                            list.bytes);
        fixture.Tree().File("home/.config/net.orvanto.plist", list.bytes);
        const Outcome run = fixture.RunCollector({});
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(run.err, "WARNING: Failed to read desired registry value\n");
        EXPECT_NE(run.out.find("\nLog collection complete.\n"), std::string::npos) << run.out;
        const std::string zip = TheArchive(fixture);
        std::vector<TestCollector::ZipEntry> entries;
        if (zip.empty() || !TestCollector::ReadZip(zip, &entries)) {
            ADD_FAILURE() << "no archive";
            continue;
        }
        EXPECT_TRUE(TestCollector::UnzipTestsClean(zip));
        const TestCollector::ZipEntry* report = TestCollector::FindEntry(entries, "System.html");
        ASSERT_NE(report, nullptr);
        EXPECT_NE(report->data.find(" " + bundle + "</td><td>-</td><td>-</td><td>-</td></tr>\n"),
                  std::string::npos)
            << report->data;
    }
}

// Spellings of "/" in both databases are skipped with their information lines; the run does not
// search the whole machine and ends as usual.
TEST(HostileInput, InstallFoldersThatNameTheRootAreSkipped)
{
    FixtureRun fixture;
    const std::string climb = fixture.Install() + "/../../../../../../../../../../../..";
    fixture.Tree().File("root/Users/Shared/Orvanto/Agent/agent.db",
                        "{\"install_dir\": \"/.\",\n \"uninstall_path\": \"//./\"}\n");
    fixture.Tree().File("root/Users/Shared/Orvanto/Agent/product.db",
                        "productInstall { settings { installPath: \"" + climb + "\" } }\n");
    const Outcome run = fixture.RunCollector({"-v"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "");
    for (const std::string& line : std::vector<std::string>{
             "agent.db dependency skipped, not an absolute folder: /.",
             "agent.db dependency skipped, not an absolute folder: //./",
             "product.db install path skipped, not an absolute folder: " + climb}) {
        EXPECT_NE(run.out.find("\n" + line + "\n"), std::string::npos) << line << "\n" << run.out;
    }
    EXPECT_NE(run.out.find("\nLog collection complete.\n"), std::string::npos);
    EXPECT_EQ(ListFiles(fixture.WorkFolder()), std::vector<std::string>{});
}

// A report that cannot be written out whole (here onto a full device) ends the run with the
// reason before the archive step; the run's own files leave the work folder.
TEST(HostileInput, ReportThatCannotBeWrittenIsAFatalError)
{
    ASSERT_TRUE(std::filesystem::exists("/dev/full"));
    FixtureRun fixture;
    // A link, so that nothing the run does to its report file reaches the device itself.
    const std::string report = fixture.Dir() + "/full-report";
    std::filesystem::create_symlink("/dev/full", report);
    const Outcome run = fixture.RunCollector({"-o", report});
    EXPECT_EQ(run.exitStatus, 255);
    EXPECT_EQ(run.err, "FATAL ERROR: Failed to write the report file " + report +
                           ": No space left on device\n");
    EXPECT_EQ(run.out.find("Archiving Logs"), std::string::npos) << run.out;
    EXPECT_EQ(TheArchive(fixture), "");
    EXPECT_EQ(ListFiles(fixture.WorkFolder()), std::vector<std::string>{});
}
