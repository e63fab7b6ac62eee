// Whole runs under the resource limits a user's shell may set (ulimit before the collector starts):
// open files, address space (also with look-ups that never answer), file size, stack and
// processes. A run that can finish under a limit stores the same files as a run without it, every
// archive is read whole by outside readers, and a run that cannot finish ends with status 1, its
// reason, and none of its unfinished files left.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Noise.h"
#include "RunSupport.h"
#include "ZipContents.h"

namespace {

using TestCollector::OutsideReadersAgree;
using TestCollector::RunCommand;
using TestCollector::ShellQuote;
using TestRun::FixtureRun;
using TestRun::ListFiles;
using TestRun::Outcome;

// The collector started by a shell that first sets the limit ("-n 16"), as a user would.
std::vector<std::string> Limited(const std::string& limit)
{
    return {"/bin/bash", "-c", "ulimit " + limit + " && exec \"$@\"", "bash"};
}

// The fixture with 300 logs of 40,000 bytes beside its own files.
void AddLogs(FixtureRun& fixture)
{
    for (unsigned i = 0; i < 300; ++i)
        fixture.Tree().File("install/Logs/many/log-" + std::to_string(i) + ".log",
                            TestCollector::LogLines(40000, i));
}

// The one archive on the Desktop ("" when there is not exactly one).
std::string TheArchive(const FixtureRun& fixture)
{
    const std::vector<std::string> files = ListFiles(fixture.Desktop());
    if (files.size() != 1 || files[0].rfind("KestraveLogs-", 0) != 0)
        return "";
    return fixture.Desktop() + "/" + files[0];
}

// Each entry's name, CRC and stored size as Python's zipfile reads them, one line each, but for
// the entries whose content differs from run to run (the report, the version marker's time, the
// process list and the encrypted keys).
std::string StoredFiles(const std::string& zip)
{
    return RunCommand("python3 -c 'import sys, zipfile\n"
                      "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                      "    if i.filename not in (\"System.html\", \"VERSION\", \"processes.log\", "
                      "\"keys.log\"):\n"
                      "        print(i.filename, i.CRC, i.compress_size)' " +
                      ShellQuote(zip));
}

size_t Lines(const std::string& text)
{
    size_t count = 0;
    for (char c : text)
        count += c == '\n';
    return count;
}

// What a run that could not finish leaves: nothing of its own on the Desktop or in the work
// folder.
void ExpectNothingLeft(const FixtureRun& fixture)
{
    EXPECT_EQ(ListFiles(fixture.Desktop()), std::vector<std::string>{});
    EXPECT_EQ(ListFiles(fixture.WorkFolder()), std::vector<std::string>{});
}

// Takes the run's archive off the Desktop after checking it with the outside readers.
std::string TakeArchive(const FixtureRun& fixture)
{
    const std::string zip = TheArchive(fixture);
    if (zip.empty()) {
        ADD_FAILURE() << "no archive";
        return "";
    }
    std::string why;
    EXPECT_TRUE(OutsideReadersAgree(zip, -1, &why)) << why;
    const std::string stored = StoredFiles(zip);
    std::filesystem::remove(zip);
    return stored;
}

const std::vector<std::string> kLargeCap = {"-s", "100000000"};

// The sanitizers need descriptors of their own to check memory (a pipe) and address space for
// their shadow memory: under the tightest limits they report faults that are not there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

} // namespace

// Fifteen workers each want a descriptor at a time: under a small open-file limit they fit the
// limit (or leave their files to the writer) instead of dropping the files they cannot open, so
// the archive stores exactly what an unlimited run stores. With too few descriptors for the writer
// itself the run fails and names the reason.
TEST(ResourceLimits, AnOpenFileLimitStoresEveryFileAsARunWithoutIt)
{
    FixtureRun fixture;
    AddLogs(fixture);
    const TestRun::Environment fifteen = {{"VELLICOR_ARCHIVE_WORKERS", "15"}};
    const Outcome free = fixture.RunCollector(kLargeCap, fifteen);
    ASSERT_EQ(free.exitStatus, 0) << free.err;
    const std::string expected = TakeArchive(fixture);
    ASSERT_GT(Lines(expected), 300u);
    std::vector<std::string> limits = {"-n 16", "-n 12"};
    if (!kSanitized)
        limits.insert(limits.end(), {"-n 8", "-n 6"});
    for (const std::string& limit : limits) {
        SCOPED_TRACE(limit);
        const Outcome run = fixture.RunCollectorUnder(Limited(limit), kLargeCap, fifteen);
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_NE(run.out.find("\nLog collection complete.\n"), std::string::npos) << run.out;
        const std::string stored = TakeArchive(fixture);
        EXPECT_EQ(Lines(stored), Lines(expected));
        EXPECT_TRUE(stored == expected);
        EXPECT_EQ(ListFiles(fixture.WorkFolder()), std::vector<std::string>{});
    }
    if (kSanitized)
        return;
    // Too few descriptors for the writer itself: the run fails with the reason, leaving nothing.
    const Outcome run = fixture.RunCollectorUnder(Limited("-n 5"), kLargeCap, fifteen);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.out.find("Failed to write zip file "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(": Too many open files\n"), std::string::npos) << run.out;
    ExpectNothingLeft(fixture);
}

// A file-size limit smaller than the archive: the write past it fails (the signal does not end
// the run), the unfinished archive and the report are removed and the run says why, status 1.
TEST(ResourceLimits, AFileSizeLimitFailsTheArchiveWithItsReason)
{
    FixtureRun fixture;
    AddLogs(fixture);
    const Outcome run = fixture.RunCollectorUnder(Limited("-f 64"), kLargeCap);
    EXPECT_EQ(run.exitStatus, 1) << run.err;
    EXPECT_NE(run.out.find("Failed to write zip file "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(": File too large\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Log collection complete"), std::string::npos) << run.out;
    ExpectNothingLeft(fixture);
}

// A small stack limit sizes the main thread's stack only: the flow's thread and the workers have
// stacks of their own, and the run ends with the archive it makes without the limit.
TEST(ResourceLimits, ASmallStackLimitLeavesTheRunItsArchive)
{
    FixtureRun fixture;
    AddLogs(fixture);
    const Outcome free = fixture.RunCollector(kLargeCap);
    ASSERT_EQ(free.exitStatus, 0) << free.err;
    const std::string expected = TakeArchive(fixture);
    const Outcome run = fixture.RunCollectorUnder(Limited("-s 64"), kLargeCap);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(TakeArchive(fixture), expected);
}

// At the user's process limit no thread can be made: the flow runs on the main thread, the
// workers' files are deflated by the writer, the process list is missing with its warning, and
// the run ends with its archive. Root is not held to the limit, so the run is made by "nobody".
TEST(ResourceLimits, NoThreadAtTheProcessLimitStillGivesTheArchive)
{
    if (geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "needs root and setpriv to run the collector as another user";
    FixtureRun fixture;
    AddLogs(fixture);
    // The tree becomes the other user's, as a home is its user's.
    ASSERT_EQ(std::system(("chmod 755 " + ShellQuote(fixture.Dir()) + " && chown -R nobody " +
                           ShellQuote(fixture.Dir()))
                              .c_str()),
              0);
    std::vector<std::string> prefix = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                       "--clear-groups"};
    const std::vector<std::string> limited = Limited("-u 1");
    prefix.insert(prefix.end(), limited.begin(), limited.end());
    // The leak checker needs a thread of its own to look at the others when the process ends.
    const char* options = std::getenv("ASAN_OPTIONS");
    const std::string asan = std::string(options ? options : "") + ":detect_leaks=0";
    const Outcome run = fixture.RunCollectorUnder(prefix, kLargeCap, {{"ASAN_OPTIONS", asan}});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_NE(run.err.find("cannot start /bin/ps: Resource temporarily unavailable"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.out.find("\nLog collection complete.\n"), std::string::npos) << run.out;
    const std::string zip = TheArchive(fixture);
    ASSERT_FALSE(zip.empty());
    std::string why;
    EXPECT_TRUE(OutsideReadersAgree(zip, -1, &why)) << why;
    EXPECT_GT(Lines(StoredFiles(zip)), 300u);
}

// Under an address-space limit the run's threads take what their work needs: a run within 300 MiB
// stores what an unlimited run stores, and at any smaller limit the run either does too or ends
// with status 1 saying it ran out of memory, with nothing of its own left; never an assertion.
TEST(ResourceLimits, AnAddressSpaceLimitGivesTheArchiveOrEndsSaying)
{
    if (kSanitized)
        GTEST_SKIP() << "the sanitizers' shadow memory does not fit under an address-space limit";
    FixtureRun fixture;
    AddLogs(fixture);
    const Outcome free = fixture.RunCollector(kLargeCap);
    ASSERT_EQ(free.exitStatus, 0) << free.err;
    const std::string expected = TakeArchive(fixture);
    const Outcome run = fixture.RunCollectorUnder(Limited("-v 307200"), kLargeCap);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(TakeArchive(fixture), expected);
    for (const char* limit : {"-v 204800", "-v 153600", "-v 102400", "-v 81920"}) {
        SCOPED_TRACE(limit);
        const Outcome small = fixture.RunCollectorUnder(Limited(limit), kLargeCap);
        if (small.exitStatus == 0) {
            EXPECT_EQ(TakeArchive(fixture), expected);
            continue;
        }
        EXPECT_EQ(small.exitStatus, 1) << small.err;
        EXPECT_NE(small.err.find("vellicor: out of memory: the run was stopped; its unfinished "
                                 "archive and report were removed.\n"),
                  std::string::npos)
            << small.err;
        ExpectNothingLeft(fixture);
    }
}

// A long host list on a resolver that never answers: the look-up threads that still wait when
// the table's time is up take little address space, and the run within 300 MiB gives its archive.
TEST(ResourceLimits, LookupsThatNeverAnswerFitAnAddressSpaceLimit)
{
    if (kSanitized)
        GTEST_SKIP() << "the sanitizers' shadow memory does not fit under an address-space limit";
    if (geteuid() != 0 || !std::filesystem::exists("/usr/bin/unshare"))
        GTEST_SKIP() << "needs root and unshare to give the run a resolver of its own";
    // The resolver: a socket that takes every query and never answers, on a loopback address of
    // this test's own.
    const int resolver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(resolver, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    std::string dotted;
    for (unsigned attempt = 0; attempt < 50; ++attempt) {
        const unsigned pick = (static_cast<unsigned>(getpid()) + attempt * 7919) % 65000 + 256;
        dotted = "127.53." + std::to_string(pick / 256) + "." + std::to_string(pick % 256);
        inet_pton(AF_INET, dotted.c_str(), &address.sin_addr);
        if (bind(resolver, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            break;
        dotted.clear();
    }
    ASSERT_FALSE(dotted.empty());
    FixtureRun fixture;
    const std::string resolv = fixture.Tree().File(
        "resolv.conf", "nameserver " + dotted + "\noptions timeout:2 attempts:1\n");
    std::string hosts;
    for (int i = 0; i < 1024; ++i)
        hosts += "1 host" + std::to_string(i) + ".never.invalid\n";
    const std::string list = fixture.Tree().File("hosts-long", hosts);
    const Outcome run =
        fixture.RunCollectorUnder({"/usr/bin/unshare", "-m", "/bin/bash", "-c",
                                   "mount --bind " + ShellQuote(resolv) +
                                       " /etc/resolv.conf && ulimit -v 307200 && exec \"$@\"",
                                   "bash"},
                                  {}, {{"VELLICOR_HOST_LIST", list}});
    close(resolver);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_NE(run.out.find("\nLog collection complete.\n"), std::string::npos) << run.out;
    const std::string zip = TheArchive(fixture);
    ASSERT_FALSE(zip.empty());
    std::string why;
    EXPECT_TRUE(OutsideReadersAgree(zip, -1, &why)) << why;
}
