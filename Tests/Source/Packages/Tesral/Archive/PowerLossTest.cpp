// Archive sessions cut by a power loss: each workload runs traced, every disk state a power loss
// after any of its file calls may leave is rebuilt (names in order or only once their folder is
// synced, unsynced data lost or cut at a page, pages in any order), and the archive opened there
// with the library holds the last commit that returned true or the session in flight: whole,
// every member its source's bytes, never a mix and never a member that reads another's bytes.
// The workloads: one member removed and two added; the last member removed (the commit writes
// its tail again where that member began); a commit followed by a session that adds into the
// space it freed; a new archive made and committed; a session that changes only a member's time
// (its commit writes the header it found); a new archive made at the path of one whose writer
// died and left its checkpoint.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <functional>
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

// Records the traced half of the test named by filter below a fresh folder whose durable start
// the given setup makes, and judges every state a power loss may leave.
CrashStates::Report
RecordAndExplore(const std::string& filter,
                 const std::function<void(const std::string& path)>& setUp,
                 const std::function<std::string(const std::string& path, bool committed)>& judge)
{
    TestSupport::TempFolder tree;
    const std::string path = tree.Path(kArchive);
    setUp(path);
    const CrashStates::Recording recording = CrashStates::Record(
        tree.Root(), CrashStates::ThisTest(filter, {{"ARCHIVE_POWER_ROOT", tree.Root()}}));
    if (!recording.error.empty()) {
        CrashStates::Report failed;
        failed.error = recording.error + "\n" + recording.result.err;
        return failed;
    }
    const CrashStates::Report report = CrashStates::Explore(
        recording, CrashStates::AllModels(),
        [&](const CrashStates::State& state) { return judge(path, state.HasMark("1")); });
    for (const CrashStates::Model model : CrashStates::AllModels())
        EXPECT_GT(report.Judged(model), 2u) << CrashStates::ModelName(model);
    return report;
}

// A new archive at path holding the members, committed.
bool MakeArchive(const std::string& path, const Members& members)
{
    HSArchive handle = INVALID_ARCHIVE_HANDLE;
    if (!SFileCreateArchive(path.c_str(), 0, 0, &handle, nullptr))
        return false;
    const bool added = AddAll(handle, members);
    return SFileCloseArchive(handle) && added;
}

constexpr uint64_t kTimes[] = {0x01D9000000000001ull, 0x01D9000000000002ull};

bool SetTime(const std::string& path, const char* name, uint64_t time)
{
    HSArchive handle = INVALID_ARCHIVE_HANDLE;
    if (!SFileOpenArchive(path.c_str(), 0, System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION, &handle))
        return false;
    HSFile file = nullptr;
    bool ok = SFileOpenFile(handle, name, 0, &file);
    ok = ok && SFileSetFileTime(file, time);
    if (file != nullptr)
        SFileCloseFile(file);
    return SFileCloseArchive(handle) && ok;
}

// The traced half of the time change: one session gives b.txt its second time.
TEST_F(ArchivePowerLoss, TimeWorkload)
{
    const char* root = getenv("ARCHIVE_POWER_ROOT");
    if (root == nullptr)
        GTEST_SKIP() << "the traced half of ArchivePowerLoss.ATimeChangeThatKeepsTheHeaderStands";
    ASSERT_TRUE(SetTime(std::string(root) + "/" + kArchive, "b.txt", kTimes[1]));
    CrashStates::Mark("1");
}

// A session that changes only a member's time moves and grows no table: its commit writes again
// the header that the session's checkpoint holds. A checkpoint that came back after that commit
// would fit the archive and undo it; the commit that returned true stands.
TEST_F(ArchivePowerLoss, ATimeChangeThatKeepsTheHeaderStands)
{
    if (system("strace -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed";
    std::vector<uint8_t> header;
    const CrashStates::Report report = RecordAndExplore(
        "ArchivePowerLoss.TimeWorkload",
        [&](const std::string& path) {
            ASSERT_TRUE(MakeArchive(path, kThree));
            ASSERT_TRUE(SetTime(path, "b.txt", kTimes[0]));
            header = FileBytes(path);
            header.resize(44);
        },
        [&](const std::string& path, bool committed) -> std::string {
            std::vector<uint8_t> now = FileBytes(path);
            now.resize(44);
            if (committed && now != header)
                return "the commit moved its tables: the case is not the one tried";
            HSArchive handle = INVALID_ARCHIVE_HANDLE;
            if (!SFileOpenArchive(path.c_str(), 0, 0, &handle))
                return "the archive does not open: " + TestSupport::NewestErrorText();
            bool whole = SFileCheckArchive(handle);
            for (const auto& [name, bytes] : kThree)
                whole = whole && ReadMember(handle, name) == bytes;
            HSFile file = nullptr;
            uint64_t time = 0;
            if (SFileOpenFile(handle, "b.txt", 0, &file)) {
                SFileGetFileTime(file, &time);
                SFileCloseFile(file);
            }
            SFileCloseArchive(handle);
            if (!whole)
                return "the archive is not whole";
            if (time == kTimes[1] || (!committed && time == kTimes[0]))
                return "";
            return "b.txt has time " + std::to_string(time) +
                   (committed ? " after the commit returned true" : "");
        });
    EXPECT_TRUE(report.Passed()) << report.Summary();
}

// The traced half of the new archive: the old one at the path goes (its writer died, its
// checkpoint stays), a new one is made there with one member and committed.
TEST_F(ArchivePowerLoss, NewArchiveWorkload)
{
    const char* root = getenv("ARCHIVE_POWER_ROOT");
    if (root == nullptr)
        GTEST_SKIP() << "the traced half of "
                        "ArchivePowerLoss.ADeadWritersCheckpointLeavesANewArchiveAtItsPathAlone";
    const std::string path = std::string(root) + "/" + kArchive;
    ASSERT_EQ(unlink(path.c_str()), 0);
    HSArchive handle = INVALID_ARCHIVE_HANDLE;
    ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &handle, nullptr));
    const bool added = AddAll(handle, {{"m.bin", Bytes(40000, 14)}});
    ASSERT_TRUE(SFileCloseArchive(handle) && added);
    CrashStates::Mark("1");
}

// A writer of the old archive died in its session and left its checkpoint; the archive was
// deleted and a new one made at its path. Until the new one's commit its bytes may be missing
// from the disk, header first: the old archive's checkpoint is never applied over them (that
// would bring back the old members over the new file's bytes).
TEST_F(ArchivePowerLoss, ADeadWritersCheckpointLeavesANewArchiveAtItsPathAlone)
{
    if (system("strace -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed";
    const Members made = {{"m.bin", Bytes(40000, 14)}};
    Members sources = kThree;
    sources["m.bin"] = made.at("m.bin");
    sources["n1.bin"] = Bytes(9000, 11);
    const CrashStates::Report report = RecordAndExplore(
        "ArchivePowerLoss.NewArchiveWorkload",
        [&](const std::string& path) {
            ASSERT_TRUE(MakeArchive(path, kThree));
            HSArchive handle = INVALID_ARCHIVE_HANDLE;
            ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0,
                                         System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION, &handle));
            EXPECT_EQ(SFileRemoveFile(handle, "b.txt", 0), 1);
            EXPECT_TRUE(AddAll(handle, {{"n1.bin", sources["n1.bin"]}}));
            SFileCloseArchiveDiscard(handle);
        },
        [&](const std::string& path, bool committed) -> std::string {
            HSArchive handle = INVALID_ARCHIVE_HANDLE;
            if (!SFileOpenArchive(path.c_str(), 0, 0, &handle))
                return committed ? "the archive does not open: " + TestSupport::NewestErrorText()
                                 : "";
            Members found;
            for (const char* name : {"a.txt", "b.txt", "c.bin", "n1.bin", "m.bin"})
                if (SFileHasFile(handle, name, 0u))
                    found[name] = ReadMember(handle, name);
            const bool checked = SFileCheckArchive(handle);
            SFileCloseArchive(handle);
            // Before the commit: the old archive (its deletion lost, its checkpoint restored),
            // or the new one not made yet (empty, its tables not written).
            if (!committed && found.empty())
                return "";
            if (checked && (found == made || (!committed && found == kThree)))
                return "";
            std::string seen = "it holds";
            for (const auto& [name, bytes] : found)
                seen += " " + name + (bytes == sources[name] ? "" : " (wrong bytes)");
            return seen + (checked ? "" : ", failing its check") +
                   (committed ? " after the commit returned true" : "");
        });
    EXPECT_TRUE(report.Passed()) << report.Summary();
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
