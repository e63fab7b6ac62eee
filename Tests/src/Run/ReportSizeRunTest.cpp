// Whole runs over trees of many files, whose report lists more files than the archive's size cap
// holds: the report is stored under its own name as a whole page that outside readers take
// (xmllint), with every table before the file list, and a file list shortened with a note that
// says how many files it left out; under a cap that holds it, the page is stored whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "ReportChecks.h"
#include "RunSupport.h"
#include "ZipContents.h"

namespace {

using TestCollector::CountOf;
using TestCollector::FindEntry;
using TestCollector::OutsideReadersAgree;
using TestCollector::ReadZip;
using TestCollector::WellFormed;
using TestCollector::ZipEntry;
using TestRun::FixtureRun;
using TestRun::ListFiles;
using TestRun::Outcome;

constexpr unsigned kFolders = 100;
constexpr unsigned kFilesPerFolder = 100;

// The one archive on the Desktop ("" when there is not exactly one).
std::string TheArchive(const FixtureRun& fixture)
{
    const std::vector<std::string> files = ListFiles(fixture.Desktop());
    if (files.size() != 1 || files[0].rfind("KestraveLogs-", 0) != 0)
        return "";
    return fixture.Desktop() + "/" + files[0];
}

// The report of a run with the cap, read back from its archive (which is then removed), after
// checking that the archive keeps to the cap, that outside readers read it whole and that no
// entry is a report's tail.
std::string RunAndReadReport(const FixtureRun& fixture, const std::string& cap)
{
    const Outcome run = fixture.RunCollector({"-s", cap});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::string zip = TheArchive(fixture);
    std::vector<ZipEntry> entries;
    if (zip.empty() || !ReadZip(zip, &entries)) {
        ADD_FAILURE() << "no archive";
        return "";
    }
    EXPECT_LE(std::filesystem::file_size(zip), std::stoull(cap));
    std::string why;
    EXPECT_TRUE(OutsideReadersAgree(zip, static_cast<long>(entries.size()), &why)) << why;
    for (const ZipEntry& entry : entries)
        EXPECT_EQ(entry.name.find("System.part"), std::string::npos) << entry.name;
    const ZipEntry* report = FindEntry(entries, "System.html");
    std::filesystem::remove(zip);
    if (report == nullptr) {
        ADD_FAILURE() << "no report";
        return "";
    }
    return report->data;
}

// What every stored report holds whole: the head, the system and network tables, the end.
void ExpectWholePage(const std::string& page)
{
    EXPECT_EQ(page.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<html", 0), 0u);
    EXPECT_EQ(CountOf(page, "<tr><td>Name</td><td>Value</td></tr>\n<tr><td>Vellicor</td>"), 1u);
    EXPECT_EQ(CountOf(page, "<tr><td>Name</td><td>IP</td><td>Proxy</td></tr>\n"), 1u);
    EXPECT_TRUE(page.size() > 16 && page.compare(page.size() - 16, 16, "</body>\n</html>\n") == 0);
    EXPECT_TRUE(WellFormed(page));
}

} // namespace

TEST(ReportSize, AFileListLongerThanTheCapHoldsIsShortenedNeverCut)
{
    FixtureRun fixture;
    for (unsigned folder = 0; folder < kFolders; ++folder)
        for (unsigned file = 0; file < kFilesPerFolder; ++file)
            fixture.Tree().File("install/Logs/folder-" + std::to_string(folder) + "/file-" +
                                    std::to_string(file) + ".log",
                                "x\n");

    // A cap that holds the page: stored whole, every file listed, no note.
    const std::string whole = RunAndReadReport(fixture, "100000000");
    ExpectWholePage(whole);
    const size_t rows = CountOf(whole, "<tr><td>file#");
    EXPECT_GT(rows, static_cast<size_t>(kFolders * kFilesPerFolder));
    EXPECT_EQ(CountOf(whole, "file list is shortened"), 0u);

    // Caps that do not: the list ends early, the note says how much of it is there, and the page
    // keeps everything before and after the list.
    for (const char* cap : {"40000", "25000"}) {
        SCOPED_TRACE(cap);
        const std::string page = RunAndReadReport(fixture, cap);
        ExpectWholePage(page);
        std::smatch note;
        ASSERT_TRUE(std::regex_search(
            page, note,
            std::regex("</table>\n<p>The file list is shortened to fit the archive: ([0-9]+) of "
                       "([0-9]+) files are listed, ([0-9]+) are left out.</p>\n")));
        const size_t listed = std::stoul(note[1]);
        EXPECT_EQ(std::stoul(note[2]), rows);
        EXPECT_EQ(listed + std::stoul(note[3]), rows);
        EXPECT_GT(listed, 0u);
        EXPECT_LT(listed, rows);
        EXPECT_EQ(CountOf(page, "<tr><td>file#"), listed);
        // The rows listed are the page's first ones, numbered from 1.
        EXPECT_EQ(CountOf(page, "<tr><td>file#" + std::to_string(listed) + " "), 1u);
        EXPECT_EQ(CountOf(page, "<tr><td>file#" + std::to_string(listed + 1) + " "), 0u);
    }
}
