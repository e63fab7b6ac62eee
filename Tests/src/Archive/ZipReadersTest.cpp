// Archives of the writer read back by the standard tools nobody here wrote: unzip and zipinfo,
// 7z, bsdtar and Python's zipfile must list and extract every name as stored, find every archive
// clean at any size cap (64-bit caps included), restore each file's mode, and read each entry's
// time as zipfile's own localtime gives it for the file, under time zones with summer time.
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "Archive/ZipArchive.h"
#include "Archive/ZipOutput.h"
#include "Support/ScopedEnv.h"
#include "Support/TempFolder.h"
#include "ZipContents.h"

using TestCollector::RunCommand;
using TestCollector::ShellQuote;
using TestSupport::TempFolder;
using Vellicor::ZipArchive;

namespace {

// Reads the archive with every reader and compares with the list of files (a JSON list of
// [entry name, file path, mode]); prints one line per fault, "ok" when there is none. The
// expected entry time is time.localtime of the file's own time, held within the ZIP range, in
// the format's two-second steps.
constexpr const char* k_Checker = R"PY(
import json, os, stat, subprocess, sys, tempfile, time, zipfile
archive, listing = sys.argv[1], json.load(open(sys.argv[2]))
env = dict(os.environ, LC_ALL="C.UTF-8")
faults = []
def run(*command):
    done = subprocess.run(command, capture_output=True, env=env, timeout=120)
    return done.returncode, done.stdout.decode("utf-8", "replace") + done.stderr.decode("utf-8", "replace")
names = [n for n, _, _ in listing]
def same(reader, found):
    if sorted(found) != sorted(names):
        faults.append(reader + " lists " + repr(sorted(found)))
status, out = run("unzip", "-t", archive)
if status != 0 or "mismatch" in out or "warning" in out.lower():
    faults.append("unzip -t: " + out)
status, out = run("zipinfo", "-1", archive)
same("zipinfo -1", out.splitlines())
status, out = run("unzip", "-Z1", archive)
same("unzip -Z1", out.splitlines())
status, out = run("7z", "t", archive)
if status != 0 or "Error" in out or "Warning" in out:
    faults.append("7z t: " + out)
status, out = run("7z", "l", "-slt", archive)
same("7z l", [l[7:] for l in out.splitlines() if l.startswith("Path = ") and l[7:] != archive])
status, out = run("bsdtar", "-tf", archive)
same("bsdtar", out.splitlines())
with zipfile.ZipFile(archive) as z:
    if z.testzip() is not None:
        faults.append("zipfile: bad entry " + z.testzip())
    same("zipfile", [i.filename for i in z.infolist()])
    for name, path, mode in listing:
        info = z.getinfo(name)
        if info.create_system != 3:
            faults.append(name + ": made by system %d" % info.create_system)
        if info.external_attr >> 16 != stat.S_IFREG | mode:
            faults.append(name + ": mode %o" % (info.external_attr >> 16))
        if path:
            t = time.localtime(os.stat(path).st_mtime)[:6]
            t = (1980, 1, 1, 0, 0, 0) if t[0] < 1980 else (2107, 12, 31, 23, 59, 58) if t[0] > 2107 else t
            t = t[:5] + (t[5] // 2 * 2,)  # the two-second steps the format stores, as zipfile does
            if info.date_time != t:
                faults.append(name + ": time " + repr(info.date_time) + ", localtime " + repr(t))
with tempfile.TemporaryDirectory() as out_dir:
    for tool in (["unzip", "-q", "-o", archive, "-d", out_dir],
                 ["7z", "x", "-y", "-o" + out_dir + "/7z", archive],
                 ["bsdtar", "-xpf", archive, "-C", out_dir + "/bsdtar"]):
        os.makedirs(out_dir + "/7z", exist_ok=True)
        os.makedirs(out_dir + "/bsdtar", exist_ok=True)
        status, out = run(*tool)
        if status != 0:
            faults.append(tool[0] + " extraction: " + out)
        root = out_dir + {"unzip": "", "7z": "/7z", "bsdtar": "/bsdtar"}[tool[0]]
        for name, path, mode in listing:
            target = os.path.join(root, name)
            if not os.path.isfile(target):
                faults.append(tool[0] + " extracted no " + name)
            elif path and open(target, "rb").read() != open(path, "rb").read():
                faults.append(tool[0] + " extracted other bytes for " + name)
            elif tool[0] == "unzip" and stat.S_IMODE(os.stat(target).st_mode) != mode:
                faults.append("unzip restored %s as %o" % (name, stat.S_IMODE(os.stat(target).st_mode)))
print("\n".join(faults) if faults else "ok")
)PY";

bool ToolsThere()
{
    int status = -1;
    RunCommand("command -v unzip zipinfo 7z bsdtar python3 >/dev/null 2>&1", &status);
    return status == 0;
}

struct Member
{
    const char* name;
    unsigned mode;
    time_t seconds; // Unix seconds of the file's time (even, as ZIP times are)
};

std::string JsonText(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Writes the members into an archive under the cap and answers what the checker says.
std::string WriteAndCheck(TempFolder& tree, const std::string& label, int64_t cap,
                          const std::vector<Member>& members, bool withBuffer)
{
    const std::string zipPath = tree.Root() + "/" + label + ".zip";
    std::string listing = "[";
    {
        auto zip = ZipArchive::Create(zipPath.c_str());
        if (!zip)
            return "archive not created";
        zip->SetMaxSize(cap);
        for (const Member& m : members) {
            const std::string path = tree.File(label + "/" + m.name, std::string("of ") + m.name);
            if (chmod(path.c_str(), m.mode) != 0)
                return "chmod failed";
            const timespec times[2] = {{m.seconds, 0}, {m.seconds, 0}};
            if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
                return "utimensat failed";
            if (zip->AddFile(path.c_str(), m.name, 5000000) != Vellicor::k_zipStored)
                return std::string("not stored: ") + m.name;
            listing += std::string(listing.size() > 1 ? "," : "") + "[" + JsonText(m.name) + "," +
                       JsonText(path) + "," + std::to_string(m.mode) + "]";
        }
        if (withBuffer) {
            if (zip->AddBuffer("Vellicor1.1.0.85", "VERSION", 0) != Vellicor::k_zipStored)
                return "buffer not stored";
            listing += R"(,["VERSION","",384])";
        }
        if (!zip->Close())
            return "close failed";
    }
    listing += "]";
    const std::string checker = tree.File(label + ".py", k_Checker);
    const std::string list = tree.File(label + ".json", listing);
    int status = -1;
    std::string out = RunCommand("python3 " + ShellQuote(checker) + " " + ShellQuote(zipPath) +
                                     " " + ShellQuote(list) + " 2>&1",
                                 &status);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return status == 0 ? out : "checker failed: " + out;
}

} // namespace

// Names in several scripts and files of every usual mode, under caps below, at and above the
// 4 GiB mark (where the headers could switch to 64-bit forms; the files stay small).
TEST(ZipReaders, EveryReaderListsExtractsAndTestsEveryArchiveWithNamesAndModes)
{
    if (!ToolsThere())
        GTEST_SKIP() << "unzip, zipinfo, 7z (p7zip-full), bsdtar and python3 are needed";
    const std::vector<Member> members = {
        {"中文/日志.log", 0644, 1700000000},    {"café-ü.log", 0600, 1700000002},
        {"Ελληνικά.txt", 0755, 1700000004},     {"русский/файл.cfg", 0444, 1700000006},
        {"日本語 テスト.db", 0640, 1700000008}, {"emoji-\xF0\x9F\x98\x80.log", 0600, 1700000010},
        {"plain/ascii.log", 0644, 1700000012},
    };
    const int64_t caps[] = {5242880,      4294967294ll,   4294967295ll,
                            4294967296ll, 100000000000ll, INT64_MAX};
    TempFolder tree;
    for (const int64_t cap : caps) {
        SCOPED_TRACE(cap);
        EXPECT_EQ("ok", WriteAndCheck(tree, "cap" + std::to_string(cap), cap, members, true));
    }
}

// Entry times are the files' own local times, the summer offset for a summer file whatever the
// season of the run, a time on a change day as that day had it, under a zone that counts leap
// seconds with them as localtime counts them; dates past the ZIP range (2293 lies past the
// Timestamp's too) are held at its last time, not taken for an unknown one.
TEST(ZipReaders, EntryTimesAreTheLocalTimeOfEachFilesOwnInstant)
{
    if (!ToolsThere())
        GTEST_SKIP() << "unzip, zipinfo, 7z (p7zip-full), bsdtar and python3 are needed";
    const std::vector<Member> members = {
        {"winter.log", 0644, 1768478400},    // 2026-01-15 12:00 UTC
        {"summer.log", 0644, 1784124000},    // 2026-07-15 14:00 UTC
        {"eu-spring.log", 0644, 1774747800}, // 2026-03-29 01:30 UTC, Berlin's change day
        {"us-spring.log", 0644, 1773037800}, // 2026-03-09 06:30 UTC, New York's change day
        {"au-autumn.log", 0644, 1775318400}, // 2026-04-04 16:00 UTC, Sydney's change day
        {"eu-autumn.log", 0644, 1792890000}, // 2026-10-25 01:00 UTC, just after Berlin's change
        {"y2100.log", 0644, 4102444800},     // 2100-01-01 00:00 UTC
        {"y2293.log", 0644, 10210000000},    // in 2293, past the Timestamp's range
        {"y2400.log", 0644, 13569465600},    // 2400-01-01
        {"y1975.log", 0644, 157766400},      // 1975-01-01, before the ZIP range
    };
    TempFolder tree;
    for (const char* zone :
         {"Europe/Berlin", "America/New_York", "Australia/Sydney", "UTC", "right/Europe/Berlin"}) {
        SCOPED_TRACE(zone);
        TestSupport::ScopedEnv tz("TZ", zone);
        tzset();
        std::string label = zone;
        for (char& c : label)
            if (c == '/')
                c = '-';
        EXPECT_EQ("ok", WriteAndCheck(tree, label, 5242880, members, false));
    }
    tzset();
}

// minizip writes "made by MS-DOS, 4.5" into the directory record of an entry that gets a 64-bit
// field (4 GiB of data, or a start past 4 GiB): the output puts the entries' own system back,
// and zipfile and zipinfo then read the record as made on Unix with its mode.
TEST(ZipReaders, DirectoryRecordsKeepTheirSystemWhereMinizipWroteMsDos)
{
    if (!ToolsThere())
        GTEST_SKIP() << "unzip, zipinfo, 7z (p7zip-full), bsdtar and python3 are needed";
    TempFolder tree;
    const std::string zipPath = tree.Root() + "/made-by.zip";
    {
        Vellicor::ZipOutput output;
        zipFile zip = Vellicor::OpenZipOutput(zipPath.c_str(), &output);
        ASSERT_NE(zip, nullptr);
        zip_fileinfo info{};
        info.tmz_date.tm_year = 2020;
        info.tmz_date.tm_mday = 1;
        info.external_fa = (0100644ul) << 16;
        // What minizip leaves in such a record: system 0, version 45.
        ASSERT_EQ(ZIP_OK,
                  zipOpenNewFileInZip4_64(zip, "größe.log", &info, nullptr, 0, nullptr, 0, nullptr,
                                          8, -1, 0, 15, 8, 0, nullptr, 0, 45, 0x800, 0));
        ASSERT_EQ(ZIP_OK, zipWriteInFileInZip(zip, "data", 4));
        ASSERT_EQ(ZIP_OK, zipCloseFileInZip(zip));
        output.ExpectDirectory(1, 3);
        ASSERT_EQ(ZIP_OK, zipClose(zip, nullptr));
    }
    int status = -1;
    const std::string out = RunCommand(
        "python3 -c 'import sys, zipfile\n"
        "i = zipfile.ZipFile(sys.argv[1]).infolist()[0]\n"
        "print(i.filename, i.create_system, i.create_version, oct(i.external_attr >> 16))' " +
            ShellQuote(zipPath) + " 2>&1; LC_ALL=C.UTF-8 zipinfo -1 " + ShellQuote(zipPath),
        &status);
    EXPECT_EQ(out, "größe.log 3 45 0o100644\ngröße.log\n");
}

// A file whose name is near the longest a folder entry takes, stored in part: its ".part" name
// stays within 255 bytes (the stem cut by whole characters), so every reader lists it and
// extracts it under that name.
TEST(ZipReaders, PartNamesOfLongNamesStayExtractable)
{
    if (!ToolsThere())
        GTEST_SKIP() << "unzip, zipinfo, 7z (p7zip-full), bsdtar and python3 are needed";
    std::string long253;
    for (int i = 0; i < 83; ++i)
        long253 += "日";
    const std::string ascii255 = std::string(251, 'a') + ".log";
    struct Case
    {
        std::string name;
        std::string stored;
    };
    const std::vector<Case> cases = {
        {"logs/" + long253 + ".log", "logs/" + long253.substr(0, 246) + ".part.log"},
        {ascii255, std::string(246, 'a') + ".part.log"},
    };
    TempFolder tree;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string label = "part" + std::to_string(c.name.size());
        const std::string zipPath = tree.Root() + "/" + label + ".zip";
        const std::string path = tree.File(label + "/" + c.name, std::string(100000, 'x'));
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
        {
            auto zip = ZipArchive::Create(zipPath.c_str());
            ASSERT_TRUE(zip);
            zip->SetMaxSize(5242880);
            ASSERT_EQ(zip->AddFile(path.c_str(), c.name.c_str(), 40000), Vellicor::k_zipStored);
            ASSERT_TRUE(zip->Close());
        }
        const std::string checker = tree.File(label + ".py", k_Checker);
        const std::string list =
            tree.File(label + ".json", "[[" + JsonText(c.stored) + ",\"\",420]]");
        int status = -1;
        std::string out = RunCommand("python3 " + ShellQuote(checker) + " " + ShellQuote(zipPath) +
                                         " " + ShellQuote(list) + " 2>&1",
                                     &status);
        EXPECT_EQ(out, "ok\n");
    }
}
