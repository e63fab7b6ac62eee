// Archive sessions cut by a power loss: each workload runs traced, every disk state a power loss
// after any of its file calls may leave is rebuilt (names in order or only once their folder is
// synced, unsynced data lost or cut at a page, pages in any order), and the archive opened there
// with the library holds the last commit that returned true or the session in flight: whole,
// every member its source's bytes, never a mix and never a member that reads another's bytes.
// The workloads: one member removed and two added; the last member removed (the commit writes
// its tail again where that member began); a commit followed by a session that adds into the
// space it freed; a new archive made and committed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "Support/ArchiveTestBase.h"
#include "Support/ArchiveWrites.h"
#include "Support/CrashStates.h"

using namespace TesralTest;
namespace CrashStates = TestSupport::CrashStates;

namespace {

using Members = std::map<std::string, std::vector<uint8_t>>;

// A workload: the archive's members at the start (none: no archive), then after each of its
// commits; the traced run marks each commit that returned true with its number.
struct Workload
{
    const char* name;
    Members start;
    std::vector<Members> commits;
};

void PrintTo(const Workload& workload, std::ostream* out)
{
    *out << workload.name;
}

std::vector<uint8_t> Bytes(size_t size, uint32_t seed)
{
    return NoiseBytes(size, seed);
}

const Members kThree = {
    {"a.txt", CompressibleBytes(5000, 1)}, {"b.txt", Bytes(6000, 2)}, {"c.bin", Bytes(20000, 3)}};

std::vector<Workload> Workloads()
{
    Members removeAdd = kThree;
    removeAdd.erase("b.txt");
    removeAdd["n1.bin"] = Bytes(2000, 11);
    removeAdd["n2.bin"] = Bytes(9000, 12);
    const Members small = {{"small.txt", CompressibleBytes(1000, 4)}};
    Members big = small;
    big["big.bin"] = Bytes(200000, 5);
    Members removed = kThree;
    removed.erase("b.txt");
    Members refilled = removed;
    refilled["n3.bin"] = Bytes(5000, 13);
    return {{"remove-one-add-two", kThree, {removeAdd}},
            {"remove-the-last", big, {small}},
            {"commit-then-fill-the-freed-space", kThree, {removed, refilled}},
            {"create", {}, {{{"m.bin", Bytes(4000, 14)}}}}};
}

constexpr const char* kArchive = "power.tsr";

bool AddAll(HSArchive handle, const Members& members)
{
    for (const auto& [name, bytes] : members)
        if (!AddMember(handle, name, bytes,
                       name.size() > 4 && name.substr(name.size() - 4) == ".txt"
                           ? Kestrave::Tesral::TSR_COMPRESSED_SCOMP
                           : 0))
            return false;
    return true;
}

// Changes the archive at path from one state to the next in one session; true once the commit
// returned true.
bool Session(const std::string& path, const Members& from, const Members& to)
{
    HSArchive handle = INVALID_ARCHIVE_HANDLE;
    if (!SFileOpenArchive(path.c_str(), 0, System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION, &handle))
        return false;
    bool ok = true;
    for (const auto& [name, bytes] : from)
        if (to.count(name) == 0)
            ok = ok && SFileRemoveFile(handle, name.c_str(), 0) == 1;
    Members added;
    for (const auto& [name, bytes] : to)
        if (from.count(name) == 0)
            added[name] = bytes;
    ok = ok && AddAll(handle, added);
    return SFileCloseArchive(handle) && ok;
}

// What the archive at path holds under the workload's names, or why it does not open or read.
std::string Judge(const std::string& path, const Workload& workload, size_t marks)
{
    std::vector<const Members*> allowed;
    const Members* last = marks == 0 ? &workload.start : &workload.commits[marks - 1];
    allowed.push_back(last);
    if (marks < workload.commits.size())
        allowed.push_back(&workload.commits[marks]);
    // A new archive is promised nothing before its commit returns: it may be absent, not an
    // archive yet, or empty; once it opens with members, they are the commit's.
    const bool beingMade = workload.start.empty() && marks == 0;
    HSArchive handle = INVALID_ARCHIVE_HANDLE;
    if (!SFileOpenArchive(path.c_str(), 0, 0, &handle))
        return beingMade ? "" : "the archive does not open: " + TestSupport::NewestErrorText();
    Members names;
    names.insert(workload.start.begin(), workload.start.end());
    for (const Members& commit : workload.commits)
        names.insert(commit.begin(), commit.end());
    std::map<std::string, std::vector<uint8_t>> found;
    for (const auto& [name, bytes] : names)
        if (SFileHasFile(handle, name.c_str(), 0u))
            found[name] = ReadMember(handle, name);
    const bool checked = SFileCheckArchive(handle);
    SFileCloseArchive(handle);
    if (beingMade && found.empty())
        return "";
    if (!checked)
        return "the archive opens but fails its check";
    for (const Members* state : allowed)
        if (found == *state)
            return "";
    std::string seen = "it holds";
    for (const auto& [name, bytes] : found)
        seen += " " + name + (names[name] == bytes ? "" : " (wrong bytes)");
    return seen + " after " + std::to_string(marks) + " commits that returned true";
}

class ArchivePowerLoss : public ArchiveTest
{};

// The traced half: runs one workload below the given folder.
TEST_F(ArchivePowerLoss, Workload)
{
    const char* root = getenv("ARCHIVE_POWER_ROOT");
    const char* which = getenv("ARCHIVE_POWER_CASE");
    if (root == nullptr || which == nullptr)
        GTEST_SKIP() << "the traced half of the ArchivePowerLoss tests";
    const std::string path = std::string(root) + "/" + kArchive;
    for (const Workload& workload : Workloads()) {
        if (workload.name != std::string(which))
            continue;
        const Members* from = &workload.start;
        for (size_t i = 0; i < workload.commits.size(); ++i) {
            if (from->empty()) {
                HSArchive handle = INVALID_ARCHIVE_HANDLE;
                ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &handle, nullptr));
                const bool added = AddAll(handle, workload.commits[i]);
                ASSERT_TRUE(SFileCloseArchive(handle) && added);
            } else {
                ASSERT_TRUE(Session(path, *from, workload.commits[i]));
            }
            CrashStates::Mark(std::to_string(i + 1));
            from = &workload.commits[i];
        }
    }
}

class ArchivePowerLossOf : public ArchivePowerLoss, public testing::WithParamInterface<Workload>
{};

TEST_P(ArchivePowerLossOf, LeavesTheLastCommitThatReturnedTrueOrTheSessionInFlight)
{
    if (system("strace -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed";
    const Workload& workload = GetParam();
    TestSupport::TempFolder tree;
    const std::string path = tree.Path(kArchive);
    if (!workload.start.empty()) {
        HSArchive handle = INVALID_ARCHIVE_HANDLE;
        ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &handle, nullptr));
        ASSERT_TRUE(AddAll(handle, workload.start));
        ASSERT_TRUE(SFileCloseArchive(handle));
    }
    const CrashStates::Recording recording = CrashStates::Record(
        tree.Root(), CrashStates::ThisTest("ArchivePowerLoss.Workload",
                                           {{"ARCHIVE_POWER_ROOT", tree.Root()},
                                            {"ARCHIVE_POWER_CASE", workload.name}}));
    ASSERT_TRUE(recording.error.empty()) << recording.error << "\n" << recording.result.err;
    const CrashStates::Report report = CrashStates::Explore(
        recording, CrashStates::AllModels(), [&](const CrashStates::State& state) {
            size_t marks = 0;
            while (marks < workload.commits.size() && state.HasMark(std::to_string(marks + 1)))
                ++marks;
            return Judge(path, workload, marks);
        });
    EXPECT_TRUE(report.Passed()) << report.Summary();
    for (const CrashStates::Model model : CrashStates::AllModels())
        EXPECT_GT(report.Judged(model), 2u) << CrashStates::ModelName(model);
}

INSTANTIATE_TEST_SUITE_P(Workloads, ArchivePowerLossOf, testing::ValuesIn(Workloads()),
                         [](const testing::TestParamInfo<Workload>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c)
                                 if (*c != '-')
                                     name += *c;
                             return name;
                         });

} // namespace
