// Whole runs with folders and files named on the command line, as a shell passes them: relative
// paths taken from the folder the program was started in (not the Desktop it works in), a path
// that is not there warned about, a folder outside every known root archived under its own name,
// and files below paths too long for the run counted in a warning.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "RunSupport.h"
#include "ZipContents.h"

namespace {

using TestRun::DesktopArchive;
using TestRun::FixtureRun;
using TestRun::Outcome;

// The collector started in `folder` (through env's --chdir) with the arguments.
Outcome RunIn(const FixtureRun& fixture, const std::string& folder,
              const std::vector<std::string>& arguments)
{
    return fixture.RunCollectorUnder({"/usr/bin/env", "--chdir=" + folder}, arguments);
}

// The archive's entries (checked by unzip -t, zipfile and bsdtar first) and its report.
struct Archived
{
    std::vector<std::string> names;
    std::string report;
};

Archived ReadArchive(const FixtureRun& fixture)
{
    Archived archived;
    const std::string zip = DesktopArchive(fixture);
    EXPECT_FALSE(zip.empty()) << "no single archive on the Desktop";
    if (zip.empty())
        return archived;
    std::string why;
    EXPECT_TRUE(TestCollector::OutsideReadersAgree(zip, -1, &why)) << why;
    std::vector<TestCollector::ZipEntry> entries;
    EXPECT_TRUE(TestCollector::ReadZip(zip, &entries));
    for (const TestCollector::ZipEntry& entry : entries) {
        archived.names.push_back(entry.name);
        if (entry.name == "System.html")
            archived.report = entry.data;
    }
    return archived;
}

bool Holds(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

// Started in launch/ with ". sub my.log ../launch/./sub missing": the folder itself, its
// subfolder and the file are collected from launch/ (listed in the report and archived under the
// folder's own name, as it lies outside every known root), and the missing path is a warning.
TEST(Arguments, RelativePathsNameWhatTheyNameInTheStartingFolder)
{
    FixtureRun fixture;
    fixture.Tree().File("launch/sub/deep.log", "below the starting folder\n");
    fixture.Tree().File("launch/my.log", "in the starting folder\n");
    // The Desktop holds a log too: a run that took the arguments from there would list it.
    fixture.Tree().File("home/Desktop/desktop.log", "on the Desktop\n");
    const std::string launch = fixture.Dir() + "/launch";
    const Outcome run =
        RunIn(fixture, launch, {".", "sub", "my.log", "../launch/./sub", "missing"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "WARNING: Cannot collect missing: No such file or directory\n");
    const Archived archived = ReadArchive(fixture);
    EXPECT_NE(archived.report.find(launch + "/my.log"), std::string::npos) << archived.report;
    EXPECT_NE(archived.report.find(launch + "/sub/deep.log"), std::string::npos);
    EXPECT_EQ(archived.report.find("desktop.log"), std::string::npos);
    EXPECT_EQ(archived.report.find("/./"), std::string::npos);
    EXPECT_TRUE(Holds(archived.names, "launch/my.log"));
    EXPECT_TRUE(Holds(archived.names, "launch/sub/deep.log"));
    EXPECT_EQ(std::count(archived.names.begin(), archived.names.end(), "launch/sub/deep.log"), 1);
}

// Folders outside the known roots take their last component as their prefix, numbered when two
// end alike; a folder inside a known root (the install folder) keeps that root's prefix, a
// folder that merely begins with the same bytes as another one gets its own, and a file named
// alone is stored under its folder's name.
TEST(Arguments, FoldersOutsideTheRootsAreArchivedUnderTheirOwnNames)
{
    FixtureRun fixture;
    fixture.Tree().File("a/Logs/one.log", "one\n");
    fixture.Tree().File("b/Logs/two.log", "two\n");
    fixture.Tree().File("b/Logs2/three.log", "three\n");
    fixture.Tree().File("c/single.log", "single\n");
    fixture.Tree().File("install/Extra/extra.log", "extra\n");
    const std::string dir = fixture.Dir();
    const Outcome run = fixture.RunCollector({dir + "/a/Logs", dir + "/b/Logs", dir + "/b/Logs2",
                                              dir + "/c/single.log", fixture.Install() + "/Extra"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const Archived archived = ReadArchive(fixture);
    for (const char* name : {"Logs/one.log", "Logs (1)/two.log", "Logs2/three.log", "c/single.log",
                             "install/Extra/extra.log"})
        EXPECT_TRUE(Holds(archived.names, name)) << name;
}

// Paths longer than 1,023 bytes are left out of the report and the archive, and the run says how
// many were left out; the shorter files above them are still collected.
TEST(Arguments, PathsTooLongForTheRunAreCountedInAWarning)
{
    FixtureRun fixture;
    const std::string top = fixture.Dir() + "/chain";
    std::string folder = top;
    size_t kept = 0;
    size_t leftOut = 0;
    // Twelve levels of 250-byte names with a log in each: about 3,000 bytes deep.
    for (int level = 0; level < 12; ++level) {
        const std::string parent = folder;
        folder += "/" + std::string(250, static_cast<char>('a' + level));
        std::filesystem::create_directories(folder);
        const std::string log = folder + "/x.log";
        std::ofstream(log) << "a log line\n";
        // What the walk meets: a folder whose path does not fit ends the descent there.
        if (folder.size() > 1023) {
            if (parent.size() <= 1023)
                ++leftOut;
        } else if (log.size() > 1023) {
            ++leftOut;
        } else {
            ++kept;
        }
    }
    ASSERT_GT(kept, 0u);
    ASSERT_GT(leftOut, 0u);
    const Outcome run = fixture.RunCollector({top});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "WARNING: " + std::to_string(leftOut) +
                           (leftOut == 1 ? " file or folder left out: its path is"
                                         : " files or folders left out: their paths are") +
                           " longer than 1023 bytes (-v names each)\n");
    const Archived archived = ReadArchive(fixture);
    size_t stored = 0;
    for (const std::string& name : archived.names)
        stored += name.rfind("chain/", 0) == 0;
    EXPECT_EQ(stored, kept);
}
