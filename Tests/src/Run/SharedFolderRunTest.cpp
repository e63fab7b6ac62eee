// Whole runs over folders that others can write into, or by root for another user: links to
// another user's file and folder are listed in the report instead of packed, a collected log
// swapped for a FIFO never holds the run, a "ps" put in the Desktop is never the process list's
// program, links planted at the run's output names are never written through, a Desktop or
// archive made is the user's alone, a relative HOME counts as unset, and control bytes of names
// reach the terminal escaped.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "RunSupport.h"
#include "ZipContents.h"

namespace {

using TestRun::DesktopArchive;
using TestRun::FixtureRun;
using TestRun::ListFiles;
using TestRun::Outcome;

// A user no file of the fixture belongs to.
constexpr uid_t k_otherUser = 65534;

// Whether any entry of the archive holds the text.
bool AnyEntryHolds(const std::vector<TestCollector::ZipEntry>& entries, const std::string& text)
{
    for (const TestCollector::ZipEntry& entry : entries)
        if (entry.data.find(text) != std::string::npos)
            return true;
    return false;
}

// No control byte but the line ends reaches the terminal raw.
void ExpectNoRawControlBytes(const std::string& output)
{
    for (const char c : output) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\n') || byte == 0x7f) {
            ADD_FAILURE() << "raw byte " << int(byte) << " in " << output;
            return;
        }
    }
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
    const std::string zip = DesktopArchive(fixture);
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
        const std::string zip = DesktopArchive(fixture);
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
    const std::string zip = DesktopArchive(fixture);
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
    if (!TestRun::MayReplaceProcessList())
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
        const Outcome run =
            fixture.RunCollectorUnder(TestRun::ProcessListReplaced(replacement), {});
        EXPECT_EQ(run.exitStatus, 0);
        // The list goes into the run's own folder inside the work folder.
        const std::string lead = std::string("WARNING: (") + c.program +
                                 " -e -ww -o pid,tty,time,args > \"" + fixture.WorkFolder() +
                                 "/run-";
        const std::string tail = std::string("/processes.log\"") + c.warning;
        EXPECT_EQ(0u, run.err.rfind(lead, 0)) << run.err;
        ASSERT_GT(run.err.size(), lead.size() + tail.size()) << run.err;
        EXPECT_EQ(tail, run.err.substr(run.err.size() - tail.size())) << run.err;
        EXPECT_EQ(std::string::npos,
                  run.err.substr(lead.size(), run.err.size() - tail.size() - lead.size()).find('/'))
            << "one folder of the run's own: " << run.err;
        EXPECT_EQ(ListFiles(fixture.WorkFolder()), std::vector<std::string>{});
    }
}

// Links planted at the names of the work folder's files (as another user sharing the folder
// could plant them) are never written through: each target keeps its bytes, size and mode, and
// the run writes its own files in a folder of its own.
TEST(SharedFolders, LinksAtTheWorkFilesAreNotWrittenThrough)
{
    FixtureRun fixture;
    std::filesystem::create_directories(fixture.WorkFolder());
    const std::vector<std::string> names = {"keys.log", "processes.log"};
    std::vector<std::string> targets;
    for (const std::string& name : names) {
        const std::string target = fixture.Tree().File("elsewhere/" + name, "untouched " + name);
        ASSERT_EQ(chmod(target.c_str(), 0644), 0);
        std::filesystem::create_symlink(target, fixture.WorkFolder() + "/" + name);
        targets.push_back(target);
    }
    const Outcome run = fixture.RunCollector({});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_FALSE(DesktopArchive(fixture).empty());
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        struct stat st;
        ASSERT_EQ(stat(targets[i].c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(TestRun::ReadFile(targets[i]), "untouched " + names[i]);
    }
    // The run's files are its own, in a folder of its own: the archive carries them whole.
    std::vector<TestCollector::ZipEntry> entries;
    ASSERT_TRUE(TestCollector::ReadZip(DesktopArchive(fixture), &entries));
    for (const std::string& name : names) {
        const TestCollector::ZipEntry* entry = TestCollector::FindEntry(entries, name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->data.find("untouched"), std::string::npos) << name;
    }
}

// A missing Desktop is made for the user alone, and the archive in it is the user's alone.
TEST(SharedFolders, MadeDesktopAndArchiveAreTheUsersAlone)
{
    FixtureRun fixture;
    std::filesystem::remove_all(fixture.Desktop());
    const Outcome run = fixture.RunCollector({});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    struct stat st;
    ASSERT_EQ(lstat(fixture.Desktop().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const std::string zip = DesktopArchive(fixture);
    ASSERT_FALSE(zip.empty());
    ASSERT_EQ(stat(zip.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

namespace {

// Every file below the folder (links not followed) with its bytes, size and mode, as one text.
std::string Snapshot(const std::string& folder)
{
    std::string text;
    for (const std::string& name : ListFiles(folder)) {
        const std::string path = folder + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        text += name + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mode) + " " +
                std::to_string(st.st_uid) + "\n" + TestRun::ReadFile(path) + "\n";
    }
    return text;
}

// Gives the folder and everything below it to the user (links themselves included).
void GiveTree(const std::string& folder, uid_t user)
{
    ASSERT_EQ(lchown(folder.c_str(), user, user), 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        ASSERT_EQ(lchown(entry.path().c_str(), user, user), 0) << entry.path();
}

} // namespace

// Root run with the home of another user (as `sudo -E` runs it), who planted links at every name
// the run writes: at the intermediate report, keys.log, processes.log and the archive names of
// the coming seconds. No file they lead to changes in bytes, size or mode; the archive is made
// under a name of its own, belongs to the home's user and is theirs alone.
TEST(SharedFolders, RootWithAnotherUsersHomeWritesNothingThroughPlantedLinks)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the home must belong to another user";
    FixtureRun fixture;
    std::filesystem::create_directories(fixture.WorkFolder());
    std::vector<std::pair<std::string, std::string>> links = {
        {fixture.Desktop() + "/System.TEMP", "report"},
        {fixture.WorkFolder() + "/keys.log", "keys"},
        {fixture.WorkFolder() + "/processes.log", "processes"},
    };
    const time_t now = time(nullptr);
    for (time_t second = now; second < now + 30; ++second) {
        char name[64];
        struct tm local;
        gmtime_r(&second, &local); // the fixture's TZ is UTC
        strftime(name, sizeof name, "KestraveLogs-%Y-%m-%d.%H%M%S.zip", &local);
        links.push_back({fixture.Desktop() + "/" + name, "archive-" + std::to_string(second)});
    }
    // Root's own files elsewhere, which the links name.
    TestSupport::TempFolder victims;
    for (const auto& [link, target] : links) {
        const std::string path = victims.File(target, "root's own " + target + "\n");
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
        std::filesystem::create_symlink(path, link);
    }
    GiveTree(fixture.Home(), k_otherUser);
    const std::string before = Snapshot(victims.Root());

    const Outcome run = fixture.RunCollector({});
    EXPECT_EQ(Snapshot(victims.Root()), before);
    EXPECT_NE(run.out.find("\nLog collection complete.\n"), std::string::npos)
        << run.out << run.err;
    std::string archive;
    for (const std::string& name : ListFiles(fixture.Desktop())) {
        struct stat st;
        const std::string path = fixture.Desktop() + "/" + name;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            archive = path;
    }
    ASSERT_FALSE(archive.empty()) << run.out;
    struct stat st;
    ASSERT_EQ(lstat(archive.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, k_otherUser);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(TestCollector::UnzipTestsClean(archive));
}

// A Desktop that is a link to a folder of another user's is not written into: the run refuses
// with the folder and the reason, and the folder stays empty. The user's own link to a folder of
// the user's is the Desktop: the archive is made in the folder it names.
TEST(SharedFolders, DesktopLinkToAnotherUsersFolderIsRefusedAndToTheUsersOwnIsUsed)
{
    {
        FixtureRun fixture;
        TestSupport::TempFolder elsewhere;
        const std::string target = elsewhere.Folder("own");
        std::filesystem::remove_all(fixture.Desktop());
        std::filesystem::create_symlink(target, fixture.Desktop());
        const Outcome run = fixture.RunCollector({});
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_EQ(run.err, "");
        const std::vector<std::string> files = ListFiles(target);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_TRUE(TestCollector::UnzipTestsClean(target + "/" + files[0]));
    }
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the link's folder must belong to another user";
    FixtureRun fixture;
    TestSupport::TempFolder elsewhere;
    const std::string target = elsewhere.Folder("private");
    ASSERT_EQ(chmod(target.c_str(), 0700), 0);
    ASSERT_EQ(chown(target.c_str(), k_otherUser, k_otherUser), 0);
    std::filesystem::remove_all(fixture.Desktop());
    std::filesystem::create_symlink(target, fixture.Desktop());
    const Outcome run = fixture.RunCollector({});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, "vellicor: cannot create the Desktop folder " + fixture.Desktop() +
                           ": not a folder of this user\n");
    EXPECT_EQ(ListFiles(target), std::vector<std::string>{});
}

// Root run with the home of another user whose data folders are missing: the folders made for the
// work folder are that user's, and when the user's ~/.local is a link to a folder of root's,
// nothing is made in that folder.
TEST(SharedFolders, RootMakesMissingDataFoldersForTheHomesUserAndNotThroughTheirLinks)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the home must belong to another user";
    {
        FixtureRun fixture;
        std::filesystem::remove_all(fixture.Home() + "/.local");
        GiveTree(fixture.Home(), k_otherUser);
        const Outcome run = fixture.RunCollector({});
        EXPECT_NE(run.out.find("\nLog collection complete.\n"), std::string::npos)
            << run.out << run.err;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(fixture.Home())) {
            struct stat st;
            ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, k_otherUser) << entry.path();
        }
    }
    FixtureRun fixture;
    TestSupport::TempFolder elsewhere;
    const std::string target = elsewhere.Folder("private");
    ASSERT_EQ(chmod(target.c_str(), 0700), 0);
    std::filesystem::remove_all(fixture.Home() + "/.local");
    std::filesystem::create_symlink(target, fixture.Home() + "/.local");
    GiveTree(fixture.Home(), k_otherUser);
    const Outcome run = fixture.RunCollector({});
    EXPECT_EQ(ListFiles(target), std::vector<std::string>{}) << run.out << run.err;
}

// A relative HOME counts as none: the user's home comes from the password database. For a user
// whose home there is missing, the run makes no home (nor anything below the relative one) and
// says why it stops.
TEST(SharedFolders, RelativeHomeCountsAsUnsetAndAMissingHomeIsNotMade)
{
    if (geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv: the run is another user's";
    struct passwd* entry = getpwuid(k_otherUser);
    if (entry == nullptr || entry->pw_dir == nullptr || ::access(entry->pw_dir, F_OK) == 0)
        GTEST_SKIP() << "needs a user whose home is missing";
    const std::string missingHome = entry->pw_dir;
    FixtureRun fixture;
    GiveTree(fixture.Dir(), k_otherUser);
    const Outcome run = fixture.RunCollectorUnder(
        {"/bin/sh", "-c",
         "cd \"$0\" && exec /usr/bin/setpriv --reuid 65534 --regid 65534 --clear-groups \"$@\"",
         fixture.Dir()},
        {}, {{"HOME", "home"}, {"XDG_CONFIG_HOME", std::nullopt}});
    EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("cannot create the Desktop folder " + missingHome + "/Desktop"),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(std::filesystem::exists(missingHome));
    EXPECT_EQ(ListFiles(fixture.Desktop()), std::vector<std::string>{});
}

// A home the user cannot write into, the run being that user's: with HOME=/ the run stops naming
// the Desktop folder it could not make (no doubled separator) and the system's reason; with a
// read-only home whose Desktop is there, the warning about the work folder names its reason, and
// the run still leaves its archive.
TEST(SharedFolders, AHomeTheUserCannotWriteIntoNamesTheFolderAndTheReason)
{
    if (geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv: the run is another user's";
    const std::vector<std::string> asOtherUser = {
        "/bin/sh", "-c",
        "cd \"$0\" && exec /usr/bin/setpriv --reuid 65534 --regid 65534 --clear-groups \"$@\""};
    {
        FixtureRun fixture;
        std::vector<std::string> prefix = asOtherUser;
        prefix.push_back("/");
        const Outcome run = fixture.RunCollectorUnder(
            prefix, {},
            {{"HOME", "/"}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}});
        EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
        EXPECT_EQ(run.err,
                  "vellicor: cannot create the Desktop folder /Desktop: Permission denied\n");
    }
    FixtureRun fixture;
    GiveTree(fixture.Dir(), k_otherUser);
    for (const std::string& folder : {fixture.Home(), fixture.Home() + "/.local/share"})
        ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    std::vector<std::string> prefix = asOtherUser;
    prefix.push_back(fixture.Dir());
    const Outcome run = fixture.RunCollectorUnder(prefix, {});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err.find("WARNING: Failed to create the work folder " + fixture.WorkFolder() +
                           ": Permission denied\n"),
              0u)
        << run.err;
    EXPECT_FALSE(DesktopArchive(fixture).empty());
}

// Names with control bytes are shown escaped in the terminal's lines: no raw C0 byte or DEL
// reaches the output, and the archive stores the names as they are.
TEST(SharedFolders, ControlBytesOfNamesAreShownEscaped)
{
    FixtureRun fixture;
    const std::string logs = "root/Applications/Varnhold Realms/Logs/";
    const std::string name = "ring\x07title\x1b]0;owned\x07\x1b[2J\nforged line\x7f.log";
    fixture.Tree().File(logs + name, "a log line\n");
    const Outcome run = fixture.RunCollector({});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    ExpectNoRawControlBytes(run.out);
    EXPECT_NE(run.out.find("ring\\x07title\\x1b]0;owned\\x07\\x1b[2J\\nforged line\\x7f.log\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("\nforged line"), std::string::npos);
    const std::string zip = DesktopArchive(fixture);
    ASSERT_FALSE(zip.empty());
    std::vector<TestCollector::ZipEntry> entries;
    ASSERT_TRUE(TestCollector::ReadZip(zip, &entries));
    bool stored = false;
    for (const TestCollector::ZipEntry& entry : entries)
        stored = stored || entry.name.find(name) != std::string::npos;
    EXPECT_TRUE(stored);
}

// The verbose lines of a link that is not followed show its name and target with their control
// bytes escaped too.
TEST(SharedFolders, ControlBytesOfARefusedLinkAreShownEscaped)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the link must belong to another user than its target";
    FixtureRun fixture;
    const std::string link =
        fixture.Dir() + "/root/Applications/Varnhold Realms/Logs/clear\x1b[2J\nforged.log";
    TestSupport::TempFolder elsewhere;
    const std::string target = elsewhere.File("root\x07s.log", "root's own\n");
    std::filesystem::create_symlink(target, link);
    ASSERT_EQ(lchown(link.c_str(), k_otherUser, k_otherUser), 0);
    const Outcome run = fixture.RunCollector({"-v"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    ExpectNoRawControlBytes(run.out + run.err);
    EXPECT_NE(run.out.find("clear\\x1b[2J\\nforged.log: skipped, a link of uid 65534 to "),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("root\\x07s.log of uid 0"), std::string::npos) << run.out;
}
