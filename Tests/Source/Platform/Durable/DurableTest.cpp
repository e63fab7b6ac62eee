// Durable creation, replacement and removal: what each call does to the names, its errors, and,
// traced with strace, that every changed name's folder is synced after the change and before the
// call returns.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Durable/Durable.h"
#include "Support/ChildProcess.h"
#include "Support/TempFolder.h"

namespace {

bool Exists(const std::string& path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

std::string Contents(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Durable, RenamesReplacesAndRemovesNamesAndAnswersTheirErrors)
{
    TestSupport::TempFolder tree;
    const std::string a = tree.File("a", "new");
    const std::string b = tree.File("b", "old");
    ASSERT_TRUE(Platform::Durable::Rename(a.c_str(), b.c_str()));
    EXPECT_FALSE(Exists(a));
    EXPECT_EQ(Contents(b), "new");

    const std::string other = tree.Folder("other") + "/moved";
    ASSERT_TRUE(Platform::Durable::Rename(b.c_str(), other.c_str()));
    EXPECT_EQ(Contents(other), "new");

    ASSERT_TRUE(Platform::Durable::Remove(other.c_str()));
    EXPECT_FALSE(Exists(other));

    errno = 0;
    EXPECT_FALSE(Platform::Durable::Remove(other.c_str()));
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_FALSE(Platform::Durable::Rename(a.c_str(), b.c_str()));
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_FALSE(Platform::Durable::SyncFolderOf(tree.Path("missing/x").c_str()));
    EXPECT_EQ(errno, ENOENT);

    // Below open folders, and a bare name against the working folder.
    const int folder = open(tree.Root().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    tree.File("c", "c");
    EXPECT_TRUE(Platform::Durable::RenameAt(folder, "c", folder, "d"));
    EXPECT_TRUE(Exists(tree.Path("d")));
    EXPECT_TRUE(Platform::Durable::RemoveAt(folder, "d"));
    EXPECT_FALSE(Exists(tree.Path("d")));
    close(folder);
    EXPECT_TRUE(Platform::Durable::SyncFolderOf("bare-name"));
    EXPECT_TRUE(Platform::Durable::SyncFolderOf("/top"));

    // Starting a file's disk writes is a hint on an open file; no descriptor is an error.
    const int file = open(tree.File("hinted", std::string(10000, 'h')).c_str(), O_RDWR);
    ASSERT_GE(file, 0);
    EXPECT_TRUE(Platform::Durable::StartWriteback(file, 0, 10000));
    close(file);
    errno = 0;
    EXPECT_FALSE(Platform::Durable::StartWriteback(-1, 0, 10000));
    EXPECT_EQ(errno, EBADF);
}

// The traced workload: run only as the child of the test below, which names its folder.
TEST(Durable, TracedWorkload)
{
    const char* root = getenv("DURABLE_TRACED_FOLDER");
    if (root == nullptr)
        GTEST_SKIP() << "the traced half of Durable.EverySyncFollowsItsChange";
    const std::string base(root);
    ASSERT_TRUE(
        Platform::Durable::Rename((base + "/one/file").c_str(), (base + "/two/file").c_str()));
    ASSERT_TRUE(Platform::Durable::Remove((base + "/two/file").c_str()));
}

TEST(Durable, EverySyncFollowsItsChange)
{
    if (system("strace -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed";
    TestSupport::TempFolder tree;
    tree.File("one/file", "x");
    tree.Folder("two");
    const std::string trace = tree.Path("trace");
    TestSupport::ChildOptions options;
    options.environment = TestSupport::Assignments({"DURABLE_TRACED_FOLDER=" + tree.Root(),
                                                    // LeakSanitizer cannot run under a tracer.
                                                    "ASAN_OPTIONS=detect_leaks=0"});
    // The test binary by its own path (under strace, /proc/self/exe would name strace).
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    const TestSupport::ChildResult result =
        TestSupport::RunChild("/usr/bin/strace",
                              {"-f", "-qq", "-o", trace, "-e",
                               "trace=openat,rename,renameat,renameat2,unlink,unlinkat,fsync,close",
                               self, "--gtest_filter=Durable.TracedWorkload"},
                              options);
    ASSERT_TRUE(result.ExitedWith(0)) << result.out << result.err;

    // Each change, then the syncs of the folders it must make durable, in the order seen.
    std::ifstream in(trace);
    std::map<std::string, std::string> opened; // descriptor -> folder path
    std::vector<std::string> events;
    const std::regex openRe(R"re(openat\(AT_FDCWD, "([^"]+)", [^)]*O_DIRECTORY[^)]*\) = (\d+))re");
    const std::regex syncRe(R"re(fsync\((\d+)\) += 0)re");
    const std::regex renameRe(R"re(rename(at2?)?\(.*"[^"]*/one/file".*"[^"]*/two/file".*\) = 0)re");
    const std::regex unlinkRe(R"re(unlink(at)?\(.*"[^"]*/two/file".*\) = 0)re");
    std::smatch match;
    for (std::string line; std::getline(in, line);) {
        if (std::regex_search(line, match, openRe))
            opened[match[2]] = match[1];
        else if (std::regex_search(line, match, syncRe) && opened.count(match[1]))
            events.push_back("sync " + opened[match[1]].substr(tree.Root().size()));
        else if (std::regex_search(line, match, renameRe))
            events.push_back("rename");
        else if (std::regex_search(line, match, unlinkRe))
            events.push_back("unlink");
    }
    const std::vector<std::string> expected = {"rename", "sync /two", "sync /one", "unlink",
                                               "sync /two"};
    EXPECT_EQ(events, expected);
}

} // namespace
