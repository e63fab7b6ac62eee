// A collection run over the fixture layout: roots, default folders, the files each reader claims,
// the install folders the databases name, the process filter and the clean-up of the run's files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "CollectorMessages.h"
#include "Run/FlatApi.h"
#include "Run/LogBundle.h"
#include "RunSupport.h"
#include "Support/ChildProcess.h"

namespace {

using TestRun::FixtureRun;

// A run over the fixture, with the fixture's environment set in this process.
struct BundleRun
{
    // Members are built in declaration order, and the environment's initializer calls
    // fixture.FixtureEnvironment(), so the fixture must stay above it. Destruction runs in
    // reverse, so the fixture outlives the scoped environment made from it.
    FixtureRun fixture;
    FixtureRun::ScopedEnvironment environment{fixture.FixtureEnvironment()};
    TestCollector::Messages messages;
};

// Maps each reader's label to the paths it claimed, with the prefix dir cut off so that
// expectations don't depend on where the fixture lies. The sets drop order and duplicates, so a
// test that cares about order has to look at Files() itself.
std::map<std::string, std::set<std::string>> ClaimedFiles(const Vellicor::LogBundle& bundle,
                                                          const std::string& dir)
{
    std::map<std::string, std::set<std::string>> claimed;
    for (const auto& reader : bundle.Readers()) {
        // Taken before the inner loop so that a reader without files still gets an entry, with an
        // empty set. Such a reader then shows up as a difference in a whole-map comparison.
        std::set<std::string>& files = claimed[reader->Label()];
        // The slash is part of the compared prefix: with dir "/t/a", "/t/a/x/y" becomes "x/y",
        // while "/t/ab/x" is kept whole. A path outside dir therefore stays visible as an absolute
        // one.
        for (const std::string& path : reader->Files())
            files.insert(path.compare(0, dir.size() + 1, dir + "/") == 0
                             ? path.substr(dir.size() + 1)
                             : path);
    }
    return claimed;
}

// Gives the roots of the first reader with this label. An unknown label gives an empty list, so a
// misspelt one fails the caller's comparison instead of throwing.
std::vector<std::string> Roots(const Vellicor::LogBundle& bundle, const char* label)
{
    for (const auto& reader : bundle.Readers())
        if (std::string(reader->Label()) == label)
            return reader->Roots();
    return {};
}

bool Contains(const std::vector<std::string>& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

// A program copied into a folder and started from there, stopped at the end of the scope.
class ProcessFromFolder
{
public:
    // Copied() runs while the child's arguments are being built, so the program is in place before
    // it is started. The argument 300 is sleep's time in seconds, long enough to outlast a
    // gathering, and it also appears in the process list.
    explicit ProcessFromFolder(const std::string& program) : m_child(Copied(program), {"300"}) {}

private:
    static const std::string& Copied(const std::string& program)
    {
        // copy_file does not make missing folders, so the parents come first. It also throws when
        // the target exists, so a program path can be used once per fixture.
        std::filesystem::create_directories(std::filesystem::path(program).parent_path());
        std::filesystem::copy_file("/bin/sleep", program);
        // Sets the mode outright, so that the program can be executed whatever permissions the
        // copy ended up with.
        chmod(program.c_str(), 0755);
        // Hands back the caller's own argument, not a local, so the reference is still valid when
        // the child is constructed from it.
        return program;
    }

    TestSupport::Child m_child;
};

} // namespace

TEST(LogBundle, RootsAndDefaultFolders)
{
    BundleRun run;
    Vellicor::LogBundle bundle(run.messages.reporter);
    // Initialize alone settles the roots and makes the work folder; no default folder has to be
    // queued for the checks that follow.
    ASSERT_TRUE(bundle.Initialize());
    const FixtureRun& f = run.fixture;
    EXPECT_EQ(bundle.SharedRoot(), f.Root() + "/Users/Shared");
    EXPECT_EQ(bundle.ApplicationsRoot(), f.Root() + "/Applications");
    EXPECT_EQ(bundle.AppSupportRoot(), f.Home() + "/.local/share");
    EXPECT_EQ(bundle.WorkFolder(), f.WorkFolder());
    EXPECT_EQ(bundle.LogsRoot(), f.Home() + "/.local/state");
    struct stat work;
    ASSERT_EQ(stat(f.WorkFolder().c_str(), &work), 0);
    // The mask leaves just the permission bits, without the file type that st_mode also carries.
    // 0700 keeps the folder to its owner.
    EXPECT_EQ(work.st_mode & 0777, 0700u);

    std::vector<std::string> labels;
    for (const auto& reader : bundle.Readers())
        labels.push_back(reader->Label());
    // A vector comparison, so the order of the readers is fixed here as well as their names.
    // Adding or moving a reader means changing this list.
    EXPECT_EQ(labels, (std::vector<std::string>{"launcher.db", "torrent", "agent.db", "product.db",
                                                "setup.log", "agent.log", "Executables",
                                                "App Bundles", "Logs"}));

    ASSERT_TRUE(bundle.AddDefaultFolders());
    // The folders are still pending because nothing is searched before GatherData. The order is
    // part of the check, and "System Survey" is queued in its own right although its parent
    // Kestrave is queued just before it.
    EXPECT_EQ(
        bundle.Walker().PendingFull(),
        (std::vector<std::string>{
            f.Root() + "/Users/Shared/Orvanto", f.Root() + "/Applications/Astravex II",
            f.Root() + "/Applications/Varnhold Realms", f.Root() + "/Applications/Morthane III",
            f.Home() + "/.local/share/Orvanto", f.Home() + "/.local/share/Kestrave",
            f.Home() + "/.local/share/Kestrave/System Survey", f.Home() + "/.local/state/Unity"}));
    // Neither Initialize nor AddDefaultFolders may report anything, not even an Info message, when
    // the fixture is complete.
    EXPECT_EQ(run.messages.entries.size(), 0u);
}

TEST(LogBundle, GatherOverTheFixture)
{
    BundleRun run;
    const FixtureRun& f = run.fixture;
    Vellicor::LogBundle bundle(run.messages.reporter);
    ASSERT_TRUE(bundle.Initialize());
    ASSERT_TRUE(bundle.AddDefaultFolders());
    ASSERT_TRUE(bundle.GatherData());

    // The run's own folder in the work folder, relative to the fixture.
    ASSERT_EQ(0u, bundle.RunFolder().rfind(f.WorkFolder() + "/run-", 0)) << bundle.RunFolder();
    // The run folder's name is not known beforehand, so it is taken from the bundle and made
    // relative in the same way as ClaimedFiles does. The two entries built from it below then
    // match.
    const std::string runFolder = bundle.RunFolder().substr(f.Dir().size() + 1);
    const std::map<std::string, std::set<std::string>> expected = {
        {"launcher.db", {"root/Users/Shared/Orvanto/launcher.db"}},
        {"torrent", {"root/Applications/Astravex II/Updates/patch.torrent"}},
        {"agent.db", {"root/Users/Shared/Orvanto/Agent/agent.db"}},
        {"product.db", {"root/Users/Shared/Orvanto/Agent/product.db"}},
        {"setup.log", {"root/Users/Shared/Orvanto/Log/Setup-1-2.log"}},
        {"agent.log",
         {"root/Users/Shared/Orvanto/Log/Setup.log",
          "root/Users/Shared/Orvanto/Logs/Agent-20261218.log",
          "root/Users/Shared/Orvanto/Logs/Downloader.log",
          "home/.local/share/Orvanto/Logs/Launcher.log",
          "home/.local/share/Kestrave/Logs/Agent-20261218.log"}},
        {"Executables",
         {"root/Applications/Astravex II/Astravex II.exe",
          "root/Applications/Varnhold Realms/Varnhold.exe", "install/Bin/Vhr.exe"}},
        {"App Bundles", {"root/Applications/Morthane III/Morthane III.app/Contents/Info.plist"}},
        {"Logs",
         {"home/.local/share/Orvanto/Orvanto.config",
          "home/.local/share/Kestrave/System Survey/survey.log",
          "home/.local/state/Unity/Player.log", "root/Applications/Astravex II/Logs/client.log",
          "root/Applications/Astravex II/Logs/large.log",
          "root/Applications/Varnhold Realms/Logs/game.log",
          "root/Applications/Varnhold Realms/Interface/interface.log",
          "root/Applications/Varnhold Realms/RVC/config.rvc",
          "root/Applications/Varnhold Realms/RVC/Client/runonce.rvc",
          "root/Applications/Morthane III/M3Debug.txt",
          "root/Applications/Morthane III/shardlist.dtf", "install/Logs/beta.log",
          "install/beta.mfil", "install/build.info", runFolder + "/processes.log",
          runFolder + "/keys.log"}},
    };
    // Compares the whole map, so a file claimed by the wrong reader, by two readers or by none
    // fails as clearly as a missing label.
    EXPECT_EQ(ClaimedFiles(bundle, f.Dir()), expected);
    // Each list is sorted after gathering.
    for (const auto& reader : bundle.Readers()) {
        // The sets in ClaimedFiles hide the order, so it is checked on the readers' own lists,
        // with the bundle's own comparison rather than plain string order.
        const std::vector<std::string> files = reader->Files();
        EXPECT_TRUE(std::is_sorted(files.begin(), files.end(), Vellicor::FilePathLess))
            << reader->Label();
    }

    // The install folders the databases name are roots and were searched in full.
    EXPECT_EQ(Roots(bundle, "agent.db"),
              (std::vector<std::string>{f.Root() + "/Applications/Varnhold Realms", f.Install()}));
    EXPECT_EQ(Roots(bundle, "product.db"),
              (std::vector<std::string>{f.Root() + "/Applications/Morthane III", f.Install()}));
    // DoneFull holds the folders already searched, the counterpart of the PendingFull list that
    // AddDefaultFolders fills.
    const std::vector<std::string>& scanned = bundle.Walker().DoneFull();
    EXPECT_TRUE(Contains(scanned, f.Install()));
    EXPECT_TRUE(Contains(scanned, f.Install() + "/Uninstaller")); // queued, not a root
    EXPECT_TRUE(run.messages.Contains(Vellicor::Info, "agent.db dependency: " + f.Install()));

    // The executables the executable reader claimed, lower-cased.
    std::vector<std::string> executables = bundle.Executables();
    // Sorted here so that the comparison doesn't depend on the order in which the executables were
    // found.
    std::sort(executables.begin(), executables.end());
    // The fixture's folder may hold capitals, and the bundle lower-cases the whole path, not just
    // the file name. The expected prefix has to be folded too.
    std::string dir = f.Dir();
    std::transform(dir.begin(), dir.end(), dir.begin(), ::tolower);
    EXPECT_EQ(executables,
              (std::vector<std::string>{dir + "/install/bin/vhr.exe",
                                        dir + "/root/applications/astravex ii/astravex ii.exe",
                                        dir + "/root/applications/varnhold realms/varnhold.exe"}));
    EXPECT_TRUE(bundle.HasExecutable(dir + "/install/bin/vhr.exe"));
    // The look-up does not fold its argument: the same file in its original spelling is not found.
    // Callers must pass a lower-cased path.
    EXPECT_FALSE(bundle.HasExecutable(f.Install() + "/Bin/Vhr.exe"));
}

TEST(LogBundle, ProcessListKeepsOnlyTheInstallFoldersProcesses)
{
    // The order of the locals matters at the end of the test: the bundle goes first, then the
    // started process, and last the fixture whose folder the program was copied into.
    BundleRun run;
    const FixtureRun& f = run.fixture;
    // A process started from inside the install folder, which the databases name.
    ProcessFromFolder game(f.Install() + "/Bin/Game Helper");

    Vellicor::LogBundle bundle(run.messages.reporter);
    ASSERT_TRUE(bundle.Initialize());
    ASSERT_TRUE(bundle.AddDefaultFolders());
    // The process list is taken during this call, so the helper must already be running and must
    // not have ended yet.
    ASSERT_TRUE(bundle.GatherData());

    struct stat info;
    // In the run's own folder inside the work folder.
    ASSERT_EQ(0u, bundle.RunFolder().rfind(f.WorkFolder() + "/run-", 0)) << bundle.RunFolder();
    ASSERT_EQ(bundle.ProcessesLog(), bundle.RunFolder() + "/processes.log");
    ASSERT_EQ(stat(bundle.RunFolder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(bundle.ProcessesLog().c_str(), &info), 0);
    // The list holds other programs' command lines, so the file is readable and writable by its
    // owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string list = TestRun::ReadFile(bundle.ProcessesLog());
    // One line end means one process was kept: the header and the system's other processes, this
    // test's among them, were filtered out.
    ASSERT_EQ(std::count(list.begin(), list.end(), '\n'), 1) << list;
    // The text runs from the folder to the line end, which shows that a path with spaces is kept
    // whole, together with its argument 300.
    EXPECT_NE(list.find(f.Install() + "/Bin/Game Helper 300\n"), std::string::npos) << list;
}

TEST(LogBundle, TheRunsFilesAreRemovedAlsoAfterAFailedRun)
{
    BundleRun run;
    const FixtureRun& f = run.fixture;
    // The process list is the system's own (a failing one is a whole run's case: the program
    // is found by its absolute path only).
    std::string keys;
    std::string processes;
    std::string runFolder;
    {
        Vellicor::LogBundle bundle(run.messages.reporter);
        ASSERT_TRUE(bundle.Initialize());
        // The run folder is known once Initialize has returned, before anything is gathered. The
        // paths are copied into strings outside the block because they are needed after the bundle
        // is gone.
        runFolder = bundle.RunFolder();
        keys = runFolder + "/keys.log";
        processes = runFolder + "/processes.log";
        // Puts a keys.log in place before the gathering, so that the clean-up meets this file as
        // well as the process list.
        TestRun::WriteScript(keys, "keys");
        // Succeeds although no default folders were queued, and still writes the process list.
        ASSERT_TRUE(bundle.GatherData());
        EXPECT_EQ(bundle.ProcessesLog(), processes);
        // Shows that the file was there while the bundle lived; without this, the checks after the
        // block would also pass if it had never been written.
        EXPECT_TRUE(std::filesystem::exists(processes));
    }
    EXPECT_FALSE(std::filesystem::exists(keys));
    EXPECT_FALSE(std::filesystem::exists(processes));
    EXPECT_FALSE(std::filesystem::exists(runFolder));
    // The work folder itself stays.
    EXPECT_TRUE(std::filesystem::is_directory(f.WorkFolder()));
}

TEST(LogBundle, WithoutAWorkFolderNothingIsWrittenOrRemovedElsewhere)
{
    BundleRun run;
    const FixtureRun& f = run.fixture;
    // The application-support folder is a file: there is no work folder.
    run.fixture.Tree().File("blocked", "a file");
    // Overrides the fixture's own setting for this test. A regular file stands where a folder is
    // needed, so no work folder can be made below it.
    FixtureRun::ScopedEnvironment data({{"XDG_DATA_HOME", f.Dir() + "/blocked"}});
    const std::filesystem::path previous = std::filesystem::current_path();
    // With an empty work folder, a bare "processes.log" would resolve against the working
    // directory. The test moves to the Desktop and puts a file of that name there to catch such a
    // write or removal.
    std::filesystem::current_path(f.Desktop());
    TestRun::WriteScript(f.Desktop() + "/processes.log", "the user's own file");
    {
        Vellicor::LogBundle bundle(run.messages.reporter);
        // A missing work folder costs a warning, not the run: Initialize, AddDefaultFolders and
        // GatherData all still return true.
        ASSERT_TRUE(bundle.Initialize());
        EXPECT_EQ(bundle.WorkFolder(), "");
        EXPECT_EQ(bundle.AppSupportRoot(), "");
        ASSERT_TRUE(bundle.AddDefaultFolders());
        ASSERT_TRUE(bundle.GatherData());
        EXPECT_EQ(bundle.ProcessesLog(), "");
    }
    // Comes after the block, so the bundle's destructor also runs with the Desktop as working
    // directory and its clean-up is tested too.
    std::filesystem::current_path(previous);
    EXPECT_TRUE(std::filesystem::exists(f.Desktop() + "/processes.log"));
    EXPECT_TRUE(run.messages.Contains(Vellicor::Warning, "No work folder"));
}

TEST(LogBundle, QueuePathSendsFilesToTheClassifierAndTheRestToTheWalker)
{
    BundleRun run;
    const FixtureRun& f = run.fixture;
    Vellicor::LogBundle bundle(run.messages.reporter);
    ASSERT_TRUE(bundle.Initialize());

    const std::string file = f.Install() + "/build.info";
    const std::string folder = f.Install() + "/Logs";
    const std::string missing = f.Dir() + "/nowhere";
    EXPECT_TRUE(bundle.QueuePath(file));
    EXPECT_TRUE(bundle.QueuePath(folder));
    // A path that doesn't exist is accepted and goes to the walker, because just existing files
    // are sent to the classifier.
    EXPECT_TRUE(bundle.QueuePath(missing));
    EXPECT_FALSE(bundle.QueuePath(""));
    // Refused for going on below a folder named Interface, although the path is neither empty nor
    // too long.
    EXPECT_FALSE(bundle.QueuePath(f.Dir() + "/a/Interface/b"));
    // Too long for the run's path buffers: refused rather than cut to some other path.
    EXPECT_FALSE(bundle.QueuePath(f.Dir() + "/" + std::string(1100, 'x')));
    // Exact lists, so these also show that the three refused paths left nothing in either queue.
    EXPECT_EQ(bundle.Classifier().Pending(), std::vector<std::string>{file});
    EXPECT_EQ(bundle.Walker().PendingFull(), (std::vector<std::string>{folder, missing}));

    bundle.AddExecutable("");
    // Stored lower-cased and with forward slashes, and the empty name before it is ignored, so the
    // list holds one entry.
    bundle.AddExecutable("C:\\Games\\Tool.EXE");
    EXPECT_EQ(bundle.Executables(), std::vector<std::string>{"c:/games/tool.exe"});
}

TEST(FlatApi, NullBundleAndEmptyArguments)
{
    // Each call of the flat interface has to turn down a null bundle with false before it touches
    // it.
    EXPECT_FALSE(Vellicor::SetVersionString(nullptr, "v"));
    EXPECT_FALSE(Vellicor::AddFolder(nullptr, "/tmp"));
    EXPECT_FALSE(Vellicor::GatherData(nullptr));
    EXPECT_FALSE(Vellicor::GenerateHtml(nullptr));
    EXPECT_FALSE(Vellicor::ArchiveLogs(nullptr, 100, "System.TEMP"));
    EXPECT_FALSE(Vellicor::Shutdown(nullptr));

    BundleRun run;
    testing::internal::CaptureStdout();
    // The handle is an untyped pointer to a LogBundle, which is what lets the casts below reach
    // the object behind it.
    void* bundle = Vellicor::Initialize(1, run.messages.reporter);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "=== Vellicor 1.1.0.85 ===\n\n");
    ASSERT_NE(bundle, nullptr);
    // Skipping the default folders leaves the walker empty.
    EXPECT_FALSE(static_cast<Vellicor::LogBundle*>(bundle)->Walker().HasWork());
    // Null and empty folder names are both refused with false, and the handle stays usable for the
    // calls that follow.
    EXPECT_FALSE(Vellicor::AddFolder(bundle, nullptr));
    EXPECT_FALSE(Vellicor::AddFolder(bundle, ""));
    EXPECT_FALSE(Vellicor::SetVersionString(bundle, nullptr));
    EXPECT_TRUE(Vellicor::SetVersionString(bundle, "Vellicor 1.1.0.85"));
    EXPECT_EQ(static_cast<Vellicor::LogBundle*>(bundle)->Version(), "Vellicor 1.1.0.85");
    // The archive is written into the working directory: the fixture's Desktop, as a run's.
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(run.fixture.Desktop());
    // Called without a GatherData or GenerateHtml before it: an archive can be written from a
    // bundle that has gathered nothing.
    EXPECT_TRUE(Vellicor::ArchiveLogs(bundle, 100, "System.TEMP"));
    std::filesystem::current_path(previous);
    EXPECT_TRUE(Vellicor::Shutdown(bundle));
}
