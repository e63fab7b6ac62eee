// The shared temporary folder and polling wait: where the folder is made, what its makers make
// (with their parents), that everything goes at the end of the scope, and the wait's two outcomes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "Support/ScopedEnv.h"
#include "Support/TempFolder.h"
#include "Support/WaitFor.h"

namespace {

namespace fs = std::filesystem;

// Runs the makers against the real file system and reads the results back with std::filesystem and
// Content. The folder under test sits inside a second TempFolder that TMPDIR points to, so its
// parent is known. An inner scope ends its life before the test looks for what is left. WaitFor is
// tried with a flag set by another thread and with a condition that stays false.
std::string Content(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(TempFolder, MadeUnderTmpdirWithEntriesAndGoneWithThemAtTheEnd)
{
    TestSupport::TempFolder base;
    std::string root;
    {
        // Declared before the folder, so the folder is removed first and TMPDIR restored after it.
        TestSupport::ScopedEnv tmpdir("TMPDIR", base.Root().c_str());
        TestSupport::TempFolder folder;
        root = folder.Root();
        EXPECT_EQ(fs::path(root).parent_path(), fs::path(base.Root()));
        EXPECT_EQ(folder.Path("a/b"), root + "/a/b");

        EXPECT_EQ(folder.File("one/two/file.txt", "text"), root + "/one/two/file.txt");
        EXPECT_EQ(Content(root + "/one/two/file.txt"), "text");
        EXPECT_EQ(Content(folder.File("plain")), "x");
        EXPECT_TRUE(fs::is_directory(folder.Folder("deep/er/folder")));
        const std::string link = folder.Link("links/to-file", root + "/plain");
        EXPECT_EQ(fs::read_symlink(link), fs::path(root + "/plain"));
        EXPECT_TRUE(fs::is_fifo(folder.Fifo("pipes/fifo")));
        // symlink does not replace an existing entry, so a second link at the same path has to
        // throw.
        EXPECT_THROW(folder.Link("links/to-file", "again"), std::runtime_error);
        // A folder the test closed to everyone still goes.
        chmod(folder.Folder("closed").c_str(), 0);
    }
    EXPECT_FALSE(fs::exists(root));

    TestSupport::ScopedEnv unset("TMPDIR", nullptr);
    EXPECT_EQ(TestSupport::TempBase(), "/tmp");
    TestSupport::ScopedEnv empty("TMPDIR", "");
    EXPECT_EQ(TestSupport::TempBase(), "/tmp");
}

TEST(WaitFor, HoldsOnceTheConditionHoldsAndGivesUpAtTheLimit)
{
    std::atomic<bool> flag{false};
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        flag = true;
    });
    // The long limit costs no time when the flag is set, and keeps a slow machine from failing the
    // test.
    EXPECT_TRUE(TestSupport::WaitFor([&] { return flag.load(); }, std::chrono::seconds(60)));
    setter.join();

    int asked = 0;
    EXPECT_FALSE(TestSupport::WaitFor([&] { return ++asked < 0; }, std::chrono::milliseconds(30),
                                      std::chrono::milliseconds(1)));
    // Holds however slow the machine is: a failed first poll is followed by at least one more.
    EXPECT_GT(asked, 1);
}

} // namespace
