// Writers killed at random moments of a change: for every change of the writer child's table
// (adds, removes, removes then adds of stored and of compressed members, with and without chunk
// MD5s, delete markers, a hash table that grows), the archive opened after a SIGKILL holds
// exactly the state before the change or exactly the state after it, and every member's bytes
// are its source's.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Packages/Tesral/Archive/WriteCheckpoint.h"
#include "Support/ArchiveTestBase.h"
#include "Support/ArchiveWrites.h"
#include "Support/ChildProcess.h"
#include "WriterChildScenarios.h"

using namespace TesralTest;

namespace {

constexpr int kKills = 30;

// What an archive holds under the scenario's names: files with their bytes and delete markers.
struct Contents
{
    std::map<std::string, std::vector<uint8_t>> files;
    std::set<std::string> markers;
};

Contents Before(const WriterChild::Scenario& scenario)
{
    Contents contents;
    for (const WriterChild::Member& member : scenario.base)
        contents.files[member.name] = WriterChild::Bytes(member.seed, member.size);
    return contents;
}

Contents After(const WriterChild::Scenario& scenario)
{
    Contents contents = Before(scenario);
    for (const WriterChild::Step& step : scenario.steps) {
        const WriterChild::Member& member = step.member;
        switch (step.kind) {
        case WriterChild::StepKind::Add:
            contents.files[member.name] = WriterChild::Bytes(member.seed, member.size);
            break;
        case WriterChild::StepKind::Remove:
            contents.files.erase(member.name);
            break;
        case WriterChild::StepKind::Marker:
            contents.markers.insert(member.name);
            break;
        }
    }
    return contents;
}

// What the archive answers for each of the names: SFileLoadFile's bytes, or a delete marker.
Contents Observe(HSArchive archive, const Contents& old, const Contents& now)
{
    std::set<std::string> names(old.markers.begin(), old.markers.end());
    names.insert(now.markers.begin(), now.markers.end());
    for (const Contents* contents : {&old, &now})
        for (const auto& [name, bytes] : contents->files)
            names.insert(name);
    Contents seen;
    for (const std::string& name : names) {
        void* buffer = nullptr;
        int64_t size = 0;
        if (SFileLoadFile(archive, name.c_str(), &buffer, &size, 0, 0)) {
            const auto* bytes = static_cast<const uint8_t*>(buffer);
            seen.files[name].assign(bytes, bytes + size);
            SFileFreeFileBuffer(buffer);
            continue;
        }
        System_SFile::Archive* owner = nullptr;
        if (System_SFile::GetFileBlockEntry(archive, name.c_str(), nullptr, 0, nullptr, &owner,
                                            nullptr, nullptr,
                                            -1) == System_SFile::kFoundDeleteMarker)
            seen.markers.insert(name);
        else if (SFileHasFile(archive, name.c_str(), 0u) != 0)
            seen.files[name] = {0xDE, 0xAD}; // found, but it does not load
        if (owner != nullptr)
            System_Tesral::RemoveInternalArchiveRef(owner);
    }
    return seen;
}

// The first name whose answer differs from the expected contents; empty when none does.
std::string FirstDifference(const Contents& seen, const Contents& expected)
{
    for (const auto& [name, bytes] : expected.files) {
        const auto found = seen.files.find(name);
        if (found == seen.files.end())
            return name + " is missing";
        if (found->second != bytes)
            return name + " has other bytes";
    }
    for (const auto& [name, bytes] : seen.files)
        if (!expected.files.count(name))
            return name + " is there";
    if (seen.markers != expected.markers)
        return "the delete markers differ";
    return "";
}

class KilledWriter : public ArchiveTest, public testing::WithParamInterface<WriterChild::Scenario>
{
protected:
    std::string MakeArchive(const WriterChild::Scenario& scenario)
    {
        const std::string path = m_folder.Path("killed.tsr");
        System_SFile::SFileArchiveOptions options;
        SFileInitArchiveOptions(&options);
        options.sectorsize = 4096;
        options.rawChunkSize = scenario.rawChunkSize;
        HSArchive handle = INVALID_ARCHIVE_HANDLE;
        EXPECT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &handle, &options));
        for (const WriterChild::Member& member : scenario.base)
            EXPECT_TRUE(AddMember(handle, member.name, WriterChild::Bytes(member.seed, member.size),
                                  member.flags))
                << member.name;
        EXPECT_TRUE(SFileCloseArchive(handle));
        return path;
    }

    // Which state the archive at path holds (opening it restores a checkpoint left behind):
    // "old", "new", or what is wrong.
    std::string StateOf(const std::string& path, const Contents& old, const Contents& now)
    {
        const HSArchive archive = Open(path);
        if (archive == INVALID_ARCHIVE_HANDLE)
            return "the archive does not open";
        std::string state;
        if (!SFileCheckArchive(archive)) {
            state = "the archive check fails";
        } else {
            const Contents seen = Observe(archive, old, now);
            const std::string fromOld = FirstDifference(seen, old);
            const std::string fromNew = FirstDifference(seen, now);
            state = fromOld.empty()   ? "old"
                    : fromNew.empty() ? "new"
                                      : "neither (against the old state " + fromOld +
                                            ", against the new " + fromNew + ")";
        }
        SFileCloseArchive(archive);
        Forget(archive);
        if (FileExists(System_SFile::GetCheckpointPath(path.c_str())))
            state += ", and the checkpoint is left";
        return state;
    }
};

TEST_P(KilledWriter, LeavesTheOldOrTheNewState)
{
    const WriterChild::Scenario& scenario = GetParam();
    const Contents old = Before(scenario), now = After(scenario);
    const std::string path = MakeArchive(scenario);
    const std::vector<uint8_t> base = FileBytes(path);
    const std::vector<std::string> arguments = {"scenario", scenario.name, path};

    // A whole change, timed: the kills fall anywhere from the child's start to a little past
    // the time it takes.
    const auto start = std::chrono::steady_clock::now();
    TestSupport::Child timed(TESRAL_WRITER_CHILD_PATH, arguments);
    const TestSupport::ChildResult finished = timed.Wait();
    const auto whole = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(finished.ExitedWith(0)) << finished.ExitStatus() << " " << finished.err;
    ASSERT_EQ(StateOf(path, old, now), "new");

    const uint32_t seed = std::random_device()();
    SCOPED_TRACE("kill times seeded with " + std::to_string(seed));
    std::mt19937 random(seed);
    const int64_t span = std::chrono::duration_cast<std::chrono::microseconds>(whole).count();
    std::uniform_int_distribution<int64_t> moment(0, span + span / 10);
    int states[2] = {};
    for (int run = 0; run < kKills; ++run) {
        WriteBytes(path, base);
        const auto delay = std::chrono::microseconds(moment(random));
        TestSupport::Child child(TESRAL_WRITER_CHILD_PATH, arguments);
        std::this_thread::sleep_for(delay);
        kill(child.Pid(), SIGKILL);
        const TestSupport::ChildResult result = child.Wait();
        ASSERT_TRUE(result.KilledBy(SIGKILL) || result.ExitedWith(0))
            << run << ": " << result.ExitStatus() << " " << result.err;
        const std::string state = StateOf(path, old, now);
        EXPECT_TRUE(state == "old" || state == "new")
            << "kill " << run << " after " << delay.count() << " us: " << state;
        ++states[state == "new"];
    }
    RecordProperty("old", states[0]);
    RecordProperty("new", states[1]);
}

} // namespace

namespace WriterChild {

// Test names and messages name the scenario.
void PrintTo(const Scenario& scenario, std::ostream* out)
{
    *out << scenario.name;
}

} // namespace WriterChild

namespace {

INSTANTIATE_TEST_SUITE_P(Changes, KilledWriter, testing::ValuesIn(WriterChild::Scenarios()),
                         [](const testing::TestParamInfo<WriterChild::Scenario>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
