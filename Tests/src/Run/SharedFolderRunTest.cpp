// Whole runs over collected folders that others can write into: links to another user's file and
// folder are listed in the report instead of packed, a collected log swapped for a FIFO never
// holds the run, and a "ps" put in the Desktop is never the process list's program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "RunSupport.h"
#include "ZipContents.h"

namespace {

using TestRun::FixtureRun;
using TestRun::ListFiles;
using TestRun::Outcome;

// A user no file of the fixture belongs to.
constexpr uid_t k_otherUser = 65534;

// The one archive on the Desktop ("" when there is not exactly one).
std::string TheArchive(const FixtureRun& fixture)
{
    std::string found;
    for (const std::string& name : ListFiles(fixture.Desktop())) {
        if (name.rfind("KestraveLogs-", 0) == 0 && name.size() > 4 &&
            name.compare(name.size() - 4, 4, ".zip") == 0) {
            if (!found.empty())
                return "";
            found = fixture.Desktop() + "/" + name;
        }
    }
    return found;
}

// Whether any entry of the archive holds the text.
bool AnyEntryHolds(const std::vector<TestCollector::ZipEntry>& entries, const std::string& text)
{
    for (const TestCollector::ZipEntry& entry : entries)
        if (entry.data.find(text) != std::string::npos)
            return true;
    return false;
}

} // namespace

// Run by root over a game's Logs folder that holds links to a file and a folder of another user:
// neither is followed, both are listed in the report with their targets, and a link to root's own
// file elsewhere is still packed.
TEST(SharedFolders, LinksToAnotherUsersFilesAreListedNotPacked)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the files must belong to another user";
    FixtureRun fixture;
    const std::string logs = "root/Applications/Varnhold Realms/Logs/";
    const std::string secret =
        fixture.Tree().File("other/secret.log", "private bytes of another user\n");
    const std::string folder = fixture.Tree().Folder("other/home");
    fixture.Tree().File("other/home/id.log", "a key of another user\n");
    ASSERT_EQ(chown(secret.c_str(), k_otherUser, k_otherUser), 0);
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    ASSERT_EQ(chown((folder + "/id.log").c_str(), k_otherUser, k_otherUser), 0);
    ASSERT_EQ(chown(folder.c_str(), k_otherUser, k_otherUser), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    const std::string fileLink = fixture.Tree().Link(logs + "secret.log", secret);
    const std::string folderLink = fixture.Tree().Link(logs + "homelink", folder);
    const std::string mine = fixture.Tree().File("mine/own.log", "root's own log elsewhere\n");
    fixture.Tree().Link(logs + "own.log", mine);

    const Outcome run = fixture.RunCollector({});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    const std::string zip = TheArchive(fixture);
    ASSERT_FALSE(zip.empty()) << run.out << run.err;
    std::vector<TestCollector::ZipEntry> entries;
    ASSERT_TRUE(TestCollector::ReadZip(zip, &entries));
    EXPECT_FALSE(AnyEntryHolds(entries, "private bytes of another user"));
    EXPECT_FALSE(AnyEntryHolds(entries, "a key of another user"));
    EXPECT_TRUE(AnyEntryHolds(entries, "root's own log elsewhere"));
    const TestCollector::ZipEntry* report = TestCollector::FindEntry(entries, "System.html");
    ASSERT_NE(report, nullptr);
    EXPECT_NE(report->data.find("<tr><td>" + fileLink + "</td><td>" + secret + "</td></tr>"),
              std::string::npos)
        << report->data;
    EXPECT_NE(report->data.find("<tr><td>" + folderLink + "</td><td>" + folder + "</td></tr>"),
              std::string::npos);
}

// A loop renames a FIFO and a regular file in turn over a collected log while the collector runs
// again and again: every run ends with its archive (a FIFO opened for reading would wait for a
// writer for ever).
TEST(SharedFolders, LogSwappedForAFifoNeverHoldsTheRun)
{
    FixtureRun fixture;
    const std::string log = fixture.Root() + "/Applications/Varnhold Realms/Logs/game.log";
    const std::string fifo = fixture.Dir() + "/swap.fifo";
    const std::string file = fixture.Dir() + "/swap.file";
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        for (unsigned turn = 0; !stop.load(); ++turn) {
            if (turn % 2 == 0) {
                ::unlink(fifo.c_str());
                if (::mkfifo(fifo.c_str(), 0644) == 0)
                    std::rename(fifo.c_str(), log.c_str());
            } else {
                if (FILE* out = std::fopen(file.c_str(), "w")) {
                    std::fputs("a log line\n", out);
                    std::fclose(out);
                    std::rename(file.c_str(), log.c_str());
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // The swapping ends however the runs below end.
    struct Stopper
    {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Stopper()
        {
            stop = true;
            thread.join();
        }
    } stopper{stop, swapper};
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        // A run that waits on the FIFO is ended by timeout with status 124.
        const Outcome outcome = fixture.RunCollectorUnder({"/usr/bin/timeout", "60"}, {});
        EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
        const std::string zip = TheArchive(fixture);
        EXPECT_FALSE(zip.empty());
        if (!zip.empty())
            std::filesystem::remove(zip);
        if (HasFailure())
            break;
    }
}

// A PATH with an empty entry names the working folder, which is the Desktop while the run
// gathers: a "ps" put there is not run, and the process list is the system's.
TEST(SharedFolders, PsOnTheDesktopIsNotRunThroughAnEmptyPathEntry)
{
    FixtureRun fixture;
    const std::string marker = fixture.Dir() + "/planted-ps-ran";
    TestRun::WriteScript(fixture.Desktop() + "/ps",
                         "echo planted > '" + marker + "'\necho planted\n");
    const Outcome run = fixture.RunCollector({}, {{"PATH", ":/usr/bin:/bin"}});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(std::filesystem::exists(marker));
    const std::string zip = TheArchive(fixture);
    ASSERT_FALSE(zip.empty());
    std::vector<TestCollector::ZipEntry> entries;
    ASSERT_TRUE(TestCollector::ReadZip(zip, &entries));
    bool processList = false;
    for (const TestCollector::ZipEntry& entry : entries) {
        if (entry.name.find("processes") != std::string::npos) {
            processList = true;
            EXPECT_EQ(entry.data.find("planted"), std::string::npos);
        }
    }
    EXPECT_TRUE(processList);
}

// The process list's program is the system's own: one that fails, or one that cannot be run,
// gives the warnings of old and the run goes on (the program is replaced in a mount namespace of
// the run's own).
TEST(SharedFolders, ProcessListProgramThatFailsOrCannotRunIsAWarning)
{
    if (geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "needs root and unshare: the system's ps is replaced for the run";
    const struct
    {
        const char* what;
        const char* body;
        unsigned mode;
        const char* program;
        std::string warning;
    } cases[] = {
        {"fails", "#!/bin/sh\necho partial\nexit 3\n", 0755,
         ::access("/bin/ps", X_OK) == 0 ? "/bin/ps" : "/usr/bin/ps", ") failed with code (768)\n"},
        {"cannot run", "not a program\n", 0644, "/usr/bin/ps",
         ") failed: cannot start /usr/bin/ps: Permission denied\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FixtureRun fixture;
        const std::string replacement = fixture.Tree().File("replacement-ps", c.body);
        ASSERT_EQ(chmod(replacement.c_str(), c.mode), 0);
        const Outcome run = fixture.RunCollectorUnder(
            {"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c",
             "mount --bind \"$0\" /usr/bin/ps && exec \"$@\"", replacement},
            {});
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(run.err, std::string("WARNING: (") + c.program +
                               " -e -ww -o pid,tty,time,args > \"" + fixture.WorkFolder() +
                               "/processes.log\"" + c.warning);
        EXPECT_EQ(ListFiles(fixture.WorkFolder()), std::vector<std::string>{});
    }
}
