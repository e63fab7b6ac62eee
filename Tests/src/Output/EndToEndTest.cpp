// Whole collection runs over the fixture layout, from the command line to the archive on the
// Desktop: the entries and their names, the report inside it, the size cap, odd file names (also
// as other archive readers see them), an install folder leading upward and a working directory
// that is gone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Noise.h"
#include "ReportChecks.h"
#include "Run/RunSupport.h"
#include "Support/TempFolder.h"
#include "ZipContents.h"

using TestCollector::CountOf;
using TestCollector::Noise;
using TestCollector::WellFormed;
using TestCollector::ZipEntry;
using TestRun::Environment;
using TestRun::FixtureRun;
using TestRun::kNoProxies;
using TestRun::Outcome;

namespace {

// The one archive on the Desktop ("" when there is none or more than one).
std::string ArchiveOf(const FixtureRun& fixture)
{
    const std::vector<std::string> files = TestRun::ListFiles(fixture.Desktop());
    if (files.size() != 1 || files[0].rfind("KestraveLogs-", 0) != 0)
        return "";
    return fixture.Desktop() + "/" + files[0];
}

std::vector<ZipEntry> EntriesOf(const std::string& archive)
{
    std::vector<ZipEntry> entries;
    EXPECT_TRUE(TestCollector::ReadZip(archive, &entries)) << archive;
    return entries;
}

void SetModificationTime(const std::string& path, time_t seconds)
{
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0)) << path;
}

} // namespace

TEST(EndToEnd, RunLeavesAnArchiveWithTheReportTheVersionAndTheCollectedFiles)
{
    FixtureRun fixture;
    const Outcome run = fixture.RunCollector({}, kNoProxies);
    ASSERT_EQ(0, run.exitStatus) << run.err;
    EXPECT_EQ("", run.err);
    const std::string archive = ArchiveOf(fixture);
    ASSERT_NE("", archive) << run.out;
    EXPECT_TRUE(TestCollector::UnzipTestsClean(archive));

    const std::vector<ZipEntry> entries = EntriesOf(archive);
    std::vector<std::string> names;
    for (const ZipEntry& entry : entries)
        names.push_back(entry.name);
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ("System.html", names[0]);
    EXPECT_EQ("VERSION", names[1]);
    const std::set<std::string> expected = {
        "System.html",
        "VERSION",
        "keys.log",
        "processes.log",
        "Tools/Orvanto/launcher.db",
        "Tools/Orvanto/Agent/agent.db",
        "Tools/Orvanto/Agent/product.db",
        "Tools/Orvanto/Log/Setup-1-2.log",
        "Tools/Orvanto/Log/Setup.log",
        "Tools/Orvanto/Logs/Agent-20261218.log",
        "Tools/Orvanto/Logs/Downloader.log",
        "Orvanto/Orvanto.config",
        "Orvanto/Logs/Launcher.log",
        "Kestrave/Logs/Agent-20261218.log",
        "Kestrave/System Survey/survey.log",
        "Unity/Player.log",
        "Astravex II/Logs/client.log",
        "Astravex II/Logs/large.part.log",
        "Astravex II/Updates/patch.torrent",
        "Varnhold Realms/Logs/game.log",
        "Varnhold Realms/Interface/interface.log",
        "Varnhold Realms/RVC/config.rvc",
        "Varnhold Realms/RVC/Client/runonce.rvc",
        "Morthane III/M3Debug.txt",
        "Morthane III/shardlist.dtf",
        "install/Logs/beta.log",
        "install/beta.mfil",
        "install/build.info",
    };
    EXPECT_EQ(expected, std::set<std::string>(names.begin(), names.end()));
    EXPECT_EQ(expected.size(), names.size()) << "no entry twice";

    // Paths with ".db" or ".config" come first.
    const auto firstOther = std::find_if(names.begin() + 2, names.end(), [](const std::string& n) {
        return n.find(".db") == std::string::npos && n.find(".config") == std::string::npos;
    });
    EXPECT_TRUE(std::all_of(firstOther, names.end(), [](const std::string& n) {
        return n.find(".db") == std::string::npos && n.find(".config") == std::string::npos;
    }));

    const ZipEntry* version = TestCollector::FindEntry(entries, "VERSION");
    ASSERT_NE(nullptr, version);
    EXPECT_EQ("Vellicor1.1.0.85", version->data);
    // The 6,000,000-byte log keeps its last 5,000,000 bytes.
    const ZipEntry* large = TestCollector::FindEntry(entries, "Astravex II/Logs/large.part.log");
    ASSERT_NE(nullptr, large);
    const std::string original =
        TestRun::ReadFile(fixture.Root() + "/Applications/Astravex II/Logs/large.log");
    ASSERT_GT(original.size(), 5000000u);
    EXPECT_TRUE(large->data == original.substr(original.size() - 5000000));
    const ZipEntry* processes = TestCollector::FindEntry(entries, "processes.log");
    ASSERT_NE(nullptr, processes);
    EXPECT_EQ("No known processes found.", processes->data);

    const ZipEntry* report = TestCollector::FindEntry(entries, "System.html");
    ASSERT_NE(nullptr, report);
    const std::string& page = report->data;
    EXPECT_TRUE(WellFormed(page));
    EXPECT_EQ(12u, CountOf(page, "<table>"));
    EXPECT_NE(std::string::npos, page.find("<title>Vellicor 1.1.0.85</title>"));
    EXPECT_NE(std::string::npos, page.find("<tr><td>1</td><td>1</td><td>Unknown</td></tr>\n"))
        << "the fixture's firewall settings";
    EXPECT_NE(std::string::npos,
              page.find("<tr><td>localhost</td><td>127.0.0.1</td><td># no proxy</td></tr>\n"
                        "<tr><td>nothing.invalid</td><td>#unknown</td><td># no proxy</td></tr>\n"));
    // Executables and bundle lists are listed in the report but not archived.
    EXPECT_NE(std::string::npos, page.find("Varnhold.exe</td>"));
    EXPECT_NE(std::string::npos, page.find("Morthane III.app</td>"));

    // The step's own lines: one per stored file and the closing block.
    EXPECT_NE(std::string::npos, run.out.find("\nArchiving Logs...\n  => "));
    EXPECT_NE(std::string::npos, run.out.find("\n  => processes.log\n"));
    EXPECT_NE(std::string::npos, run.out.find("\n  => Astravex II/Logs/large.log\n"));
    EXPECT_EQ(expected.size() - 2, CountOf(run.out, "\n  => "));
    const std::string closing = "\nLog collection complete.\n--------------------------------\n"
                                "  File: " +
                                archive + "\n";
    EXPECT_EQ(run.out.size() - closing.size(), run.out.rfind(closing)) << run.out;
    EXPECT_EQ(std::string::npos, run.out.find("Zip full"));
}

TEST(EndToEnd, SizeCapKeepsATailThenStopsAtTheFirstFileThatDoesNotFit)
{
    FixtureRun fixture;
    const std::string noise =
        fixture.Tree().File("root/Applications/Astravex II/Logs/noise.log", Noise(1000000, 1));
    // Newer than every file of the fixture, so it comes right after the priority paths.
    SetModificationTime(noise, 4000000000);

    const Outcome run = fixture.RunCollector({"-s", "70000"}, kNoProxies);
    ASSERT_EQ(0, run.exitStatus) << run.err;
    // 0.2 x 1,000,000 and 0.2 x 500,000 exceed 70,000; 0.2 x 250,000 plus the little stored
    // before fits the estimate, but the noise does not compress: the tail is halved until what it
    // really takes fits.
    const std::string archive = ArchiveOf(fixture);
    ASSERT_NE("", archive);
    EXPECT_LE(std::filesystem::file_size(archive), 70000u);
    EXPECT_TRUE(TestCollector::UnzipTestsClean(archive));
    const std::vector<ZipEntry> entries = EntriesOf(archive);
    const ZipEntry* tail = TestCollector::FindEntry(entries, "Astravex II/Logs/noise.part.log");
    ASSERT_NE(nullptr, tail);
    EXPECT_TRUE(tail->data.size() == 62500u || tail->data.size() == 31250u) << tail->data.size();
    EXPECT_TRUE(tail->data == Noise(1000000, 1).substr(1000000 - tail->data.size()));
    EXPECT_NE(std::string::npos, run.out.find("\n  => Astravex II/Logs/noise.log\n")) << run.out;
    // The first file that does not fit ends the step: it and every later one are left out.
    const size_t full = run.out.find("\nZip full!!!  = > ");
    ASSERT_NE(std::string::npos, full) << run.out;
    const size_t nameStart = full + std::strlen("\nZip full!!!  = > ");
    const std::string refused =
        run.out.substr(nameStart, run.out.find('\n', nameStart) - nameStart);
    EXPECT_EQ(nullptr, TestCollector::FindEntry(entries, refused));
    EXPECT_EQ(std::string::npos, run.out.find("\n  => ", full)) << run.out;
    EXPECT_EQ(CountOf(run.out, "\n  => ") + 2, entries.size());
}

TEST(EndToEnd, OddFileNamesGiveAWellFormedReportAndASoundArchive)
{
    FixtureRun fixture;
    const std::vector<std::string> names = {"a<b>.log",
                                            "amp&amp;.log",
                                            "quote\"s'.log",
                                            "ctl\x01\x1f.log",
                                            "bytes\xff\xfe.log",
                                            "half\xc3.log",
                                            "gr\xc3\xbc\xc3\x9f"
                                            "e.log"};
    // Names that are not UTF-8 are stored as their bytes, without the UTF-8 mark.
    const std::set<std::string> notUtf8 = {"bytes\xff\xfe.log", "half\xc3.log"};
    for (const std::string& name : names)
        fixture.Tree().File("root/Applications/Astravex II/Logs/" + name, "odd " + name + "\n");

    const Outcome run = fixture.RunCollector({}, kNoProxies);
    ASSERT_EQ(0, run.exitStatus) << run.err;
    const std::string archive = ArchiveOf(fixture);
    ASSERT_NE("", archive);
    EXPECT_TRUE(TestCollector::UnzipTestsClean(archive));
    const std::vector<ZipEntry> entries = EntriesOf(archive);
    for (const std::string& name : names) {
        const ZipEntry* entry = TestCollector::FindEntry(entries, "Astravex II/Logs/" + name);
        ASSERT_NE(nullptr, entry) << name;
        EXPECT_EQ("odd " + name + "\n", entry->data);
        EXPECT_EQ(notUtf8.count(name) ? 0u : 0x800u, entry->flag & 0x800u) << name;
    }
    // Readers that trust the mark open the whole archive and list every entry.
    int status = -1;
    const std::string quoted = TestCollector::ShellQuote(archive);
    const std::string tested = TestCollector::RunCommand(
        "python3 -c 'import zipfile,sys; zipfile.ZipFile(sys.argv[1]).testzip()' " + quoted +
            " 2>&1",
        &status);
    EXPECT_EQ(0, status) << tested;
    const std::string listed = TestCollector::RunCommand("bsdtar -tf " + quoted + " 2>&1", &status);
    EXPECT_EQ(0, status) << listed;
    EXPECT_NE(std::string::npos, listed.find("\nAstravex II/Logs/bytes")) << listed;
    const ZipEntry* report = TestCollector::FindEntry(entries, "System.html");
    ASSERT_NE(nullptr, report);
    EXPECT_TRUE(WellFormed(report->data)) << report->data;
    EXPECT_NE(std::string::npos, report->data.find("/Logs/a&lt;b&gt;.log</td>"));
    EXPECT_NE(std::string::npos, report->data.find("/Logs/amp&amp;amp;.log</td>"));
}

TEST(EndToEnd, InstallFolderLeadingUpwardNeverGivesAnEntryOutsideTheArchive)
{
    FixtureRun fixture;
    // A second agent database naming a folder that ends in "/..".
    const std::string upward = fixture.Root() + "/Applications/Astravex II/Logs/..";
    fixture.Tree().File("root/Applications/Astravex II/Logs/agent.db",
                        "{ \"install_dir\": \"" + upward + "\" }\n");
    // A file given on the command line through that folder is taken as what the path names, its
    // ".." resolved as the kernel resolves it.
    const std::string extra =
        fixture.Tree().File("root/Applications/Astravex II/Logs/extra.log", "extra\n");
    const std::string throughUpward = upward + "/Logs/extra.log";
    const Outcome run = fixture.RunCollector({throughUpward}, kNoProxies);
    ASSERT_EQ(0, run.exitStatus) << run.err;
    const std::string archive = ArchiveOf(fixture);
    ASSERT_NE("", archive);
    EXPECT_TRUE(TestCollector::UnzipTestsClean(archive));
    const std::vector<ZipEntry> entries = EntriesOf(archive);
    ASSERT_FALSE(entries.empty());
    // The file is listed in the report under the path it has.
    const ZipEntry* report = TestCollector::FindEntry(entries, "System.html");
    ASSERT_NE(nullptr, report);
    EXPECT_NE(std::string::npos, report->data.find(extra + "</td>"));
    EXPECT_EQ(std::string::npos, report->data.find(throughUpward + "</td>"));
    EXPECT_EQ(std::string::npos, run.out.find("/../")) << run.out;
    // The walker found the same file under its plain path.
    EXPECT_EQ(1u, CountOf(run.out, "\n  => Astravex II/Logs/extra.log\n"));
    EXPECT_EQ("", run.err);
    for (const ZipEntry& entry : entries) {
        EXPECT_NE('/', entry.name[0]) << entry.name;
        std::string component;
        std::istringstream parts(entry.name);
        while (std::getline(parts, component, '/'))
            EXPECT_TRUE(component != ".." && component != "." && !component.empty()) << entry.name;
    }
    // The files the upward root holds are still stored under their proper names.
    EXPECT_NE(nullptr, TestCollector::FindEntry(entries, "Astravex II/Logs/client.log"));
    // Extracted, every file lands inside the extraction folder.
    TestSupport::TempFolder extracted;
    int status = -1;
    TestCollector::RunCommand("cd " + TestCollector::ShellQuote(extracted.Root()) +
                                  " && unzip -qq " + TestCollector::ShellQuote(archive) + " 2>&1",
                              &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ(entries.size(), TestRun::ListFiles(extracted.Root()).size());
}

TEST(EndToEnd, WorkingDirectoryRemovedDuringTheRunGivesTheMessageAndStatusOne)
{
    if (!TestRun::MayReplaceProcessList())
        GTEST_SKIP() << "needs root and unshare: the process list's program is replaced";
    FixtureRun fixture;
    // The process-list command runs in the working directory (the Desktop) and removes it.
    const std::string ps = fixture.Dir() + "/fakebin/ps";
    TestRun::WriteScript(ps,
                         "rm -rf " + TestCollector::ShellQuote(fixture.Desktop()) + "\necho PID\n");
    const Outcome run = fixture.RunCollectorUnder(TestRun::ProcessListReplaced(ps), {}, kNoProxies);
    // No archive: a script can tell by the status.
    EXPECT_EQ(1, run.exitStatus) << run.err;
    EXPECT_NE(std::string::npos,
              run.out.find("Preparing data for archiving...\n"
                           "Failed to create zip file.  You may not have write access to the "
                           "working directory.\n Please run Vellicor from a location with write "
                           "access.\n"))
        << run.out;
    EXPECT_EQ(std::string::npos, run.out.find("Log collection complete."));
    EXPECT_FALSE(std::filesystem::exists(fixture.Desktop()));
}

namespace {

// The run's environment.
Environment RunEnvironment(const FixtureRun& fixture)
{
    Environment environment = fixture.FixtureEnvironment();
    for (const auto& [name, value] : kNoProxies)
        environment[name] = value;
    return environment;
}

// The shell text that puts a process list of one line in place of the system's, so that nothing
// the machine runs makes the run's own files larger (inside a mount namespace of the run's own).
std::string ShortProcessList(const FixtureRun& fixture)
{
    const std::string ps = fixture.Dir() + "/fakebin/ps";
    TestRun::WriteScript(ps, "echo PID\n");
    return TestRun::ProcessListMount(ps);
}

// A write into the archive failed: one line with the reason, no completion block, no archive,
// status 1, and otherwise the run as always (nothing on standard error, the work folder emptied).
void ExpectRemovedArchive(const FixtureRun& fixture, const Outcome& run,
                          const std::vector<std::string>& desktopAfter, const std::string& reason)
{
    EXPECT_EQ(1, run.exitStatus) << run.out << run.err;
    EXPECT_EQ(1u, CountOf(run.out, "Failed to write zip file ")) << run.out;
    const size_t line =
        run.out.find("Failed to write zip file " + fixture.Desktop() + "/KestraveLogs-");
    ASSERT_NE(std::string::npos, line) << run.out;
    const std::string text = run.out.substr(line, run.out.find('\n', line) - line);
    const std::string ending = ".zip: " + reason;
    EXPECT_EQ(ending, text.substr(text.size() - std::min(text.size(), ending.size()))) << text;
    EXPECT_EQ(std::string::npos, run.out.find("Log collection complete.")) << run.out;
    EXPECT_EQ("", run.err);
    EXPECT_TRUE(desktopAfter.empty()) << desktopAfter.front();
    EXPECT_TRUE(TestRun::ListFiles(fixture.WorkFolder()).empty());
}

} // namespace

TEST(EndToEnd, ArchiveBeyondTheFileSizeLimitIsRemovedWithTheReasonAndStatusOne)
{
    if (!TestRun::MayReplaceProcessList())
        GTEST_SKIP() << "needs root and unshare: the process list's program is replaced";
    FixtureRun fixture;
    // 64 KiB per file: the report and the run's own files fit, the archive (about 260 KB) does
    // not. With SIGXFSZ ignored the write beyond the limit fails with EFBIG.
    const Outcome run =
        TestRun::Run({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                      ShortProcessList(fixture) + "trap '' XFSZ; ulimit -f 128; exec \"$0\"",
                      VELLICOR_EXECUTABLE},
                     RunEnvironment(fixture));
    ExpectRemovedArchive(fixture, run, TestRun::ListFiles(fixture.Desktop()), "File too large");
}

TEST(EndToEnd, ArchiveOnAFullFileSystemIsRemovedWithTheReasonAndStatusOne)
{
    FixtureRun fixture;
    // A 64 KB file system on the Desktop, in a mount namespace of the run's own; what the Desktop
    // holds afterwards is listed into a file beside it before the namespace goes.
    const std::string after = fixture.Home() + "/desktop-after";
    const Outcome run = TestRun::Run(
        {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
         "mount -t tmpfs -o size=64k tmpfs \"$1\" 2>/dev/null || exit 0; echo mounted >\"$2\"; " +
             ShortProcessList(fixture) + "\"$0\"; status=$?; ls -A \"$1\" >>\"$2\"; exit $status",
         VELLICOR_EXECUTABLE, fixture.Desktop(), after},
        RunEnvironment(fixture));
    std::vector<std::string> lines;
    std::istringstream listed(TestRun::ReadFile(after));
    for (std::string line; std::getline(listed, line);)
        lines.push_back(line);
    if (lines.empty() || lines[0] != "mounted")
        GTEST_SKIP() << "mounting a file system is not permitted here";
    lines.erase(lines.begin());
    ExpectRemovedArchive(fixture, run, lines, "No space left on device");
}
