// Whole runs over the fixture with the collector's own input files made hostile: each file it
// reads at a known path as a FIFO that nobody writes, as a link to /dev/zero and as one line of
// 200 MiB; the launcher's databases far too large, with over-long lines and with a million
// installs; an install folder in /proc; and a long host list on a resolver that never answers.
// Every run must end by itself with its archive, in seconds and in far less memory than the
// files would take: the collector runs as a child under a watchdog, with the sanitizer's memory
// limit set, so that a hang or a runaway read fails the test instead of stalling or exhausting the
// machine.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "RunSupport.h"
#include "Support/ChildProcess.h"
#include "ZipContents.h"

namespace {

using TestRun::Environment;
using TestRun::FixtureRun;
using TestRun::ListFiles;

constexpr long k_mostMemoryKiB = 256 * 1024;
constexpr std::chrono::seconds k_watchdog{60};

struct Bounded
{
    bool finished = false;
    int exitStatus = -1;
    std::string out;
    std::string err;
    std::string error;       // why the child could not be started
    long maxResidentKiB = 0; // the collector's largest resident size
};

// Runs argv (after `prefix`, which may be empty) with the collector's arguments in the fixture's
// environment, changed by `changes`, under the watchdog.
Bounded RunBounded(const FixtureRun& fixture, const std::vector<std::string>& prefix,
                   const std::vector<std::string>& arguments, const Environment& changes = {})
{
    TestSupport::ChildOptions options;
    options.environment = fixture.FixtureEnvironment();
    options.environment["DISPLAY"] = std::nullopt;
    options.environment["WAYLAND_DISPLAY"] = std::nullopt;
    // Under AddressSanitizer a runaway read ends at the limit instead of taking the machine's
    // memory, and freed memory is not held back for long (by default up to 256 MiB of it is),
    // so that the resident size is the program's own; other builds ignore the variable.
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.environment["ASAN_OPTIONS"] = std::string(asan ? asan : "") +
                                          (asan && *asan ? ":" : "") +
                                          "hard_rss_limit_mb=1024:quarantine_size_mb=16";
    for (const auto& [name, value] : changes)
        options.environment[name] = value;
    options.limit = k_watchdog;
    std::vector<std::string> argv = prefix;
    argv.push_back(VELLICOR_EXECUTABLE);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const std::vector<std::string> rest(argv.begin() + 1, argv.end());
    const TestSupport::ChildResult result = TestSupport::RunChild(argv[0], rest, options);
    Bounded bounded;
    bounded.finished = result.Finished();
    bounded.exitStatus = result.ExitStatus();
    bounded.out = result.out;
    bounded.err = result.err;
    bounded.error = result.started ? "" : result.error;
    bounded.maxResidentKiB = result.maxResidentKiB;
    return bounded;
}

// The run ended by itself, in bounded memory, with exactly one archive on the Desktop that
// unzip accepts.
void ExpectArchived(const FixtureRun& fixture, const Bounded& run)
{
    ASSERT_EQ(run.error, "");
    ASSERT_TRUE(run.finished) << "still running after " << k_watchdog.count() << " s\n"
                              << run.out.substr(run.out.size() > 2000 ? run.out.size() - 2000 : 0);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_GT(run.maxResidentKiB, 0);
    EXPECT_LT(run.maxResidentKiB, k_mostMemoryKiB);
    const std::vector<std::string> files = ListFiles(fixture.Desktop());
    ASSERT_EQ(files.size(), 1u);
    ASSERT_EQ(files[0].rfind("KestraveLogs-", 0), 0u) << files[0];
    const std::string zip = fixture.Desktop() + "/" + files[0];
    EXPECT_TRUE(TestCollector::UnzipTestsClean(zip));
    std::filesystem::remove(zip);
}

void ExpectLine(const std::string& text, const std::string& line)
{
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n--- in ---\n" << text;
}

enum class Form
{
    Fifo,
    DevZero,
    LongLine,
};

// Puts the hostile form of a file at the path (replacing the fixture's file).
void MakeHostile(const std::string& path, Form form)
{
    std::filesystem::remove(path);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    switch (form) {
    case Form::Fifo:
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        break;
    case Form::DevZero:
        std::filesystem::create_symlink("/dev/zero", path);
        break;
    case Form::LongLine:
        // 200 MiB without a line end, sparse: made at once.
        std::ofstream(path, std::ios::binary) << "1 ";
        ASSERT_EQ(truncate(path.c_str(), 200LL << 20), 0);
        break;
    }
}

// Every file the collector reads at a known path, in the hostile form, one at a time: the run
// ends as for a missing file, naming the file and why on its warning line.
void EveryFixedPathFile(Form form, const char* why, const char* whyTooLarge)
{
    const std::string reason = form == Form::LongLine ? whyTooLarge : why;
    const std::string plistReason =
        form == Form::LongLine ? "larger than 67108864 bytes" : "not a regular file";
    FixtureRun fixture;
    const struct
    {
        std::string path;
        std::string warning;
    } files[] = {
        {fixture.Dir() + "/hosts", "WARNING: host list " + fixture.Dir() + "/hosts not read (" +
                                       reason + "), the built-in list is used"},
        {fixture.Home() + "/.config/user-dirs.dirs", "WARNING: user-dirs file " + fixture.Home() +
                                                         "/.config/user-dirs.dirs not read (" +
                                                         reason + ")"},
        {fixture.Root() + "/Library/Preferences/com.apple.alf.plist",
         "WARNING: firewall list not read: not a property-list file (" + plistReason +
             "): " + fixture.Root() + "/Library/Preferences/com.apple.alf.plist"},
        {fixture.Home() + "/.config/net.orvanto.plist",
         "WARNING: Failed to read desired registry value"},
        {fixture.Dir() + "/keys/public.der",
         form == Form::LongLine
             ? "WARNING: keys.log is not written: the public key file is too large: " +
                   fixture.Dir() + "/keys/public.der"
             : "WARNING: keys.log is not written: cannot read the public key file " +
                   fixture.Dir() + "/keys/public.der"},
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file.path);
        const std::string kept = file.path + ".kept";
        std::filesystem::rename(file.path, kept);
        MakeHostile(file.path, form);
        const Bounded run = RunBounded(fixture, {}, {});
        ExpectArchived(fixture, run);
        ExpectLine(run.err, file.warning);
        std::filesystem::remove(file.path);
        std::filesystem::rename(kept, file.path);
    }
}

} // namespace

TEST(BoundedInput, FixedPathFilesAsFifosNeverHoldTheRun)
{
    EveryFixedPathFile(Form::Fifo, "not a regular file", "");
}

TEST(BoundedInput, FixedPathFilesLinkedToDevZeroAreNotRead)
{
    EveryFixedPathFile(Form::DevZero, "not a regular file", "");
}

TEST(BoundedInput, FixedPathFilesOfOne200MiBLineAreNotRead)
{
    EveryFixedPathFile(Form::LongLine, "", "larger than 1048576 bytes");
}

// Databases far above what the launcher writes are skipped with a warning before they are read
// (sparse files: nothing is written to disk), and so are over-long agent.db lines; the run goes
// on with the rest of each database.
TEST(BoundedInput, OversizedDatabasesAndLongLinesAreSkipped)
{
    FixtureRun fixture;
    const std::string agent = fixture.Root() + "/Users/Shared/Orvanto/Agent";
    const struct
    {
        const char* what;
        std::string path;
        long long size;
        std::string prefix;
        std::string warning;
    } cases[] = {
        {"2 GiB agent.db", agent + "/agent.db", 2LL << 30, "",
         "WARNING: agent.db too large to read (2147483648 bytes): " + agent + "/agent.db"},
        {"agent.db of one 200 MiB line", agent + "/agent.db", 200LL << 20, "",
         "WARNING: agent.db too large to read (209715200 bytes): " + agent + "/agent.db"},
        {"agent.db of two 7 MiB lines and an entry", agent + "/agent.db", 14LL << 20,
         "{\"install_dir\": \"" + fixture.Install() + "\"}\n",
         "WARNING: agent.db: 2 lines longer than 65536 bytes skipped: " + agent + "/agent.db"},
        {"2,047 MiB product.db", agent + "/product.db", 2047LL << 20, "",
         "WARNING: product.db too large to parse (2146435072 bytes): " + agent + "/product.db"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string kept = c.path + ".kept";
        std::filesystem::rename(c.path, kept);
        std::ofstream(c.path, std::ios::binary) << c.prefix;
        ASSERT_EQ(truncate(c.path.c_str(), c.size), 0);
        if (!c.prefix.empty()) {
            // A line end in the middle of the zeros: two long lines after the entry.
            std::fstream file(c.path, std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(static_cast<std::streamoff>(c.size / 2));
            file.put('\n');
        }
        const Bounded run = RunBounded(fixture, {}, {"-v"});
        ExpectArchived(fixture, run);
        ExpectLine(run.err, c.warning);
        if (!c.prefix.empty())
            ExpectLine(run.out, "agent.db dependency: " + fixture.Install());
        std::filesystem::remove(c.path);
        std::filesystem::rename(kept, c.path);
    }
}

// A product database of a million installs (each its own folder) adds a bounded number of them,
// says how many it dropped, and the run ends in seconds.
TEST(BoundedInput, MillionInstallProductDatabaseIsBounded)
{
    FixtureRun fixture;
    constexpr int k_installs = 1000000;
    // The wire form by hand: productInstall (1) { settings (3) { installPath (1) } }. Written by
    // another process, so that this one stays small: a child's memory is measured together with
    // what this process held when it started the child.
    const std::string database = fixture.Root() + "/Users/Shared/Orvanto/Agent/product.db";
    const std::string write = "import sys\n"
                              "out = bytearray()\n"
                              "for i in range(" +
                              std::to_string(k_installs) +
                              "):\n"
                              "    p = b'/nonexistent/install/folder/%d' % i\n"
                              "    s = b'\\x0a' + bytes([len(p)]) + p\n"
                              "    n = b'\\x1a' + bytes([len(s)]) + s\n"
                              "    out += b'\\x0a' + bytes([len(n)]) + n\n"
                              "open(sys.argv[1], 'wb').write(out)\n";
    const TestSupport::ChildResult written =
        TestSupport::RunChild("/usr/bin/python3", {"-c", write, database});
    ASSERT_TRUE(written.ExitedWith(0)) << written.err;
    const Bounded run = RunBounded(fixture, {}, {});
    ExpectArchived(fixture, run);
    ExpectLine(run.err, "WARNING: product.db names more than 4096 folders, " +
                            std::to_string(k_installs - 4096) + " skipped: " + fixture.Root() +
                            "/Users/Shared/Orvanto/Agent/product.db");
}

// An install folder in /proc is refused like "/", and a link from a searched folder into /proc
// is never entered: the run does not walk the machine through /proc/<pid>/root.
TEST(BoundedInput, ProcIsNeitherAnInstallFolderNorWalked)
{
    FixtureRun fixture;
    fixture.Tree().File("root/Users/Shared/Orvanto/Agent/agent.db",
                        "{\"install_dir\": \"/proc\",\n \"uninstall_path\": \"/proc/self\"}\n");
    std::filesystem::create_symlink("/proc", fixture.Install() + "/Logs/proc");
    std::filesystem::create_symlink("/sys", fixture.Install() + "/Logs/sys");
    const Bounded run = RunBounded(fixture, {}, {"-v", fixture.Install()});
    ExpectArchived(fixture, run);
    ExpectLine(run.out, "agent.db dependency skipped, on a pseudo file system (proc): /proc");
    ExpectLine(run.out, "agent.db dependency skipped, on a pseudo file system (proc): /proc/self");
    for (const char* link : {"proc (proc)", "sys (sysfs)"}) {
        const std::string name = link;
        const std::string line = "WARNING: processing directory " + fixture.Install() + "/Logs/" +
                                 name.substr(0, name.find(' ')) +
                                 ": skipped, on a pseudo file system " +
                                 name.substr(name.find(' ') + 1);
        ExpectLine(run.err, line);
        // One warning per refused folder.
        EXPECT_EQ(run.err.find(line, run.err.find(line) + 1), std::string::npos);
    }
}

// A host list of 20,000 names on a resolver that drops every query: the list is cut at its
// limit with a warning, the network table ends at its one deadline, and the hosts still waiting
// show as unknown. The resolver is a local UDP socket that reads nothing, seen through
// /etc/resolv.conf in a private mount namespace (needs root).
TEST(BoundedInput, LongHostListOnASilentResolverEndsAtTheDeadline)
{
    if (geteuid() != 0 || std::system("command -v unshare >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs root and unshare";
    const int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = inet_addr("127.53.0.2");
    if (bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(silent);
        GTEST_SKIP() << "cannot listen on 127.53.0.2:53";
    }
    FixtureRun fixture;
    const std::string resolv =
        fixture.Tree().File("resolv.conf", "nameserver 127.53.0.2\noptions timeout:1 attempts:1\n");
    std::string hosts;
    for (int i = 0; i < 20000; ++i)
        hosts += std::to_string(i % 5 + 1) + " host" + std::to_string(i) + ".example.com\n";
    fixture.Tree().File("hosts", hosts);
    const Bounded run = RunBounded(fixture,
                                   {"/usr/bin/unshare", "-m", "--", "sh", "-c",
                                    "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"", resolv},
                                   {});
    close(silent);
    ExpectArchived(fixture, run);
    ExpectLine(run.err, "WARNING: host list " + fixture.Dir() +
                            "/hosts names 20000 hosts, only the first 1024 are looked up");
}
