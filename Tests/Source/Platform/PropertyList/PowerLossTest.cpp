// The property-list file across a power loss: every disk state a traced replacement may leave
// holds the old or the new dictionary, and the new one once WriteFile answered true; the next
// write removes what a crashed one left beside the file, and only that.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/PropertyList/PropertyList.h"
#include "Support/CrashStates.h"
#include "Support/TempFolder.h"

namespace PL = Platform::PropertyList;
namespace CrashStates = TestSupport::CrashStates;

namespace {

PL::Value Dictionary(const std::string& version)
{
    PL::Value root = PL::Value::MakeDictionary();
    root.Set("version", PL::Value::MakeString(version.c_str()));
    root.Set("padding", PL::Value::MakeString(std::string(6000, 'p').c_str()));
    return root;
}

// The "version" the file holds, or why it holds none.
std::string VersionIn(const std::string& path)
{
    PL::Value value;
    if (!PL::ReadFile(path.c_str(), &value))
        return "(unreadable)";
    const PL::Value* version = value.Find("version");
    return version && version->Is(PL::Type::String) ? version->GetText() : "(no version)";
}

// The folder's entries but "." and "..", sorted.
std::vector<std::string> Names(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return names;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// The traced workload, run only by the test below.
TEST(PropertyListPowerLoss, Workload)
{
    const char* path = getenv("PLIST_POWER_LOSS_FILE");
    if (path == nullptr)
        GTEST_SKIP() << "the traced half of PropertyListPowerLoss.OldOrNewAndNewOnceWritten";
    ASSERT_TRUE(PL::WriteFile(path, Dictionary("new"), PL::Format::Xml));
    CrashStates::Mark("written");
}

TEST(PropertyListPowerLoss, OldOrNewAndNewOnceWritten)
{
    TestSupport::TempFolder tree;
    const std::string path = tree.Path("prefs.plist");
    ASSERT_TRUE(PL::WriteFile(path.c_str(), Dictionary("old"), PL::Format::Xml));
    const CrashStates::Recording recording =
        CrashStates::Record(tree.Root(), CrashStates::ThisTest("PropertyListPowerLoss.Workload",
                                                               {{"PLIST_POWER_LOSS_FILE", path}}));
    if (recording.error == "strace is not installed")
        GTEST_SKIP() << recording.error;
    ASSERT_TRUE(recording.error.empty()) << recording.error;
    const CrashStates::Report report =
        CrashStates::Explore(recording, CrashStates::AllModels(), [&](const auto& state) {
            const std::string version = VersionIn(path);
            if (version != "old" && version != "new")
                return "the file holds " + version;
            if (state.HasMark("written") && version != "new")
                return std::string("WriteFile answered true, yet the old dictionary is back");
            // The next write leaves the file alone beside nothing a crashed one left.
            if (!PL::WriteFile(path.c_str(), Dictionary("next"), PL::Format::Xml))
                return std::string("the next write failed");
            if (Names(tree.Root()) != std::vector<std::string>{"prefs.plist"})
                return "the next write left " + std::to_string(Names(tree.Root()).size()) +
                       " entries";
            return std::string();
        });
    EXPECT_TRUE(report.Passed()) << report.Summary();
}

TEST(PropertyListPowerLoss, AWriteRemovesOnlyOlderTemporariesOfItsOwnPattern)
{
    TestSupport::TempFolder tree;
    const std::string path = tree.Path("prefs.plist");
    auto make = [&](const std::string& name, mode_t mode, long age) {
        const std::string file = tree.File(name, "left over");
        chmod(file.c_str(), mode);
        const timespec times[2] = {{time(nullptr) + age, 0}, {time(nullptr) + age, 0}};
        utimensat(AT_FDCWD, file.c_str(), times, 0);
    };
    make("prefs.plist.a1B2c3", 0600, -3600); // an earlier write's: removed
    make("prefs.plist.Zz9Yy8", 0600, 3600);  // newer than this write: another writer's, kept
    make("prefs.plist.backup", 0644, -3600); // not made by mkstemp: kept
    make("prefs.plist.abc", 0600, -3600);    // not the pattern: kept
    make("other.plist.a1B2c3", 0600, -3600); // another file's: kept
    ASSERT_TRUE(PL::WriteFile(path.c_str(), Dictionary("new"), PL::Format::Binary));
    EXPECT_EQ(Names(tree.Root()),
              (std::vector<std::string>{"other.plist.a1B2c3", "prefs.plist", "prefs.plist.Zz9Yy8",
                                        "prefs.plist.abc", "prefs.plist.backup"}));
    EXPECT_EQ(VersionIn(path), "new");
}

} // namespace
