// Test helper: what a power loss may leave on disk. A workload (a program, usually this test
// binary re-run on one test) runs under strace inside a folder; every call it makes on files and
// names below that folder is recorded with the bytes written. Then, for a power loss after each
// recorded call, the disk states a model of the file system allows are rebuilt, each is written
// into the folder in turn, and a check given by the caller opens it as a user would and judges it.
//
// A power loss, unlike a kill, drops what is only in the page cache. The models:
// - OrderedMetadata: names (creations, renames, removals) reach the disk in the order they were
//   made; a file's fsync or a folder's fsync also commits every name change before it (as a
//   journal does). A file's data written since its last fsync may be lost, kept, or cut: the
//   writes since the sync applied in order up to a 4 KiB page boundary.
// - SyncedOnly: a name change is durable only once its folder has been fsynced after it; until
//   then any of the pending changes may be kept or lost (all, none, each prefix and each one
//   alone are tried). A file's data: as above, durable only after the file's fsync.
// - PageOrder: names as OrderedMetadata; the pages of one file written since its last fsync reach
//   the disk in any subset (a bounded, fixed sample of subsets), the file at its latest size.
// sync() and syncfs() make everything durable; sync_file_range is not a barrier.
//
// Use:
//   TEST(Suite, Workload)                      // the traced half, run only as a child
//   {
//       const char* root = getenv("MY_ROOT");
//       if (root == nullptr) GTEST_SKIP() << "run by Suite.PowerLoss";
//       ... change files below root; TestSupport::CrashStates::Mark("saved") after a call that
//       promised durability returned true ...
//   }
//   TEST(Suite, PowerLoss)
//   {
//       TestSupport::TempFolder tree;          // what is in it now is the durable start
//       auto recording = CrashStates::Record(tree.Root(),
//           CrashStates::ThisTest("Suite.Workload", {{"MY_ROOT", tree.Root()}}));
//       ASSERT_TRUE(recording.error.empty()) << recording.error;
//       auto report = CrashStates::Explore(recording, CrashStates::AllModels(),
//           [&](const CrashStates::State& state) -> std::string {
//               ... open files below tree.Root(); return "" when the state is sound, else why ...
//           });
//       EXPECT_TRUE(report.Passed()) << report.Summary();
//   }
// The folder is emptied and rewritten for each state, at the same path as during the workload,
// and left holding the last state judged. States that look the same (same names, same bytes, same
// marks passed) are judged once.
//
// Files and folders are written back with the permission bits they were made with (the
// creation's mode less this process's umask); later mode changes are not followed.
// Only regular files and folders below the folder are modelled; a workload that maps a file there
// shared and writable, links a symbolic name there, or copies into it in the kernel is refused
// with an error. LeakSanitizer cannot run under a tracer: the child gets ASAN_OPTIONS with
// detect_leaks=0. Only the standard library and POSIX beside the child runner.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Support/ChildProcess.h"
#include "Support/ScopedEnv.h"

namespace TestSupport::CrashStates {

enum class Model
{
    OrderedMetadata,
    SyncedOnly,
    PageOrder
};
const char* ModelName(Model model);
std::vector<Model> AllModels();

// In the workload: marks this point of the run (a call that promised something has returned).
// The states of a power loss after it list the label in State::marks. Costs one failing write.
void Mark(const std::string& label);

struct Workload
{
    std::string program;
    std::vector<std::string> arguments;
    // Changes to the child's environment (ASAN_OPTIONS=detect_leaks=0 is added).
    Environment environment;
    // The child's working folder; this process's when empty.
    std::string folder;
    std::chrono::milliseconds limit = std::chrono::seconds(240);
};

// This test binary run on one test (a --gtest_filter pattern), with the given variables set.
Workload ThisTest(const std::string& filter, const Environment& environment = {});

struct Call; // one recorded change, internal

struct Recording
{
    // Empty when the workload ran, exited 0 and every call on the folder could be modelled.
    std::string error;
    ChildResult result; // the traced child (strace), with the workload's output
    std::string root;
    // The changes below the root and the marks, in the order they completed.
    std::vector<std::shared_ptr<const Call>> calls;
    // The folder's entries before the workload: the durable start.
    std::shared_ptr<const Call> start;
    size_t CountOf(const std::string& syscall) const; // recorded calls of that name
};

// Runs the workload under strace with the folder's current content as the durable start.
Recording Record(const std::string& root, const Workload& workload);

struct State
{
    Model model = Model::OrderedMetadata;
    size_t point = 0;               // the power went after this many recorded calls
    bool finished = false;          // after the last one: the workload had ended
    std::vector<std::string> marks; // the marks passed, in order
    std::string call;               // the last recorded call before the power loss, as traced
    std::string description;        // what this state keeps and loses
    bool HasMark(const std::string& label) const;
};

// Answers "" when the state in the folder is sound, else the reason.
using Check = std::function<std::string(const State& state)>;

struct Limits
{
    size_t cutsPerFile = 12;    // of one file per point: prefixes of its unsynced changes, and as
                                // many again cut inside a change
    size_t subsetsPerFile = 16; // page subsets of one file tried per point (PageOrder)
    size_t namesPerPoint = 12;  // name-change choices tried per point
    size_t failuresKept = 20;   // failures described in the report
};

struct Report
{
    std::string error;                 // the recording's, or a state that could not be written
    size_t states[3] = {0, 0, 0};      // distinct states judged, per model
    size_t failed[3] = {0, 0, 0};      // of which failed
    std::vector<std::string> failures; // the first ones: model, point, call, state, reason
    bool Passed() const;
    size_t Failed(Model model) const { return failed[static_cast<int>(model)]; }
    size_t Judged(Model model) const { return states[static_cast<int>(model)]; }
    std::string Summary() const;
};

Report Explore(const Recording& recording, const std::vector<Model>& models, const Check& check,
               const Limits& limits = {});

} // namespace TestSupport::CrashStates
