// The power-loss states on small workloads with known answers: a replacement without syncs can
// leave the new name over an empty file, one with the file's and the folder's syncs cannot and
// keeps the new bytes once it has returned; writes are cut only at page boundaries and in order,
// but pages reach the disk in any order under the page model; threads and a forked child are
// followed; a workload the models cannot follow is refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "Support/CrashStates.h"
#include "Support/TempFolder.h"

namespace {

namespace CrashStates = TestSupport::CrashStates;

// The file's bytes, or "(absent)".
std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "(absent)";
    // An empty file gives "", which the tests must tell from "(absent)": lost data and a lost name
    // are different outcomes.
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A failed ASSERT returns from this helper alone; the workload calling it goes on, with the
// failure recorded.
void WriteFile(const std::string& path, const std::string& bytes, bool sync)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    if (sync) {
        ASSERT_EQ(fsync(fd), 0);
    }
    ASSERT_EQ(close(fd), 0);
}

// An fsync of the file covers its data; the entry that names it belongs to the folder, which needs
// an fsync of its own after a rename or a create.
void SyncFolder(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fsync(fd), 0);
    ASSERT_EQ(close(fd), 0);
}

// The traced workloads, run only as children of the tests below.
TEST(CrashStates, Workload)
{
    // In an ordinary run of the whole binary these variables are unset and the test skips itself.
    // Traced sets both.
    const char* root = getenv("CRASH_STATES_ROOT");
    const char* which = getenv("CRASH_STATES_CASE");
    if (root == nullptr || which == nullptr)
        GTEST_SKIP() << "the traced half of the CrashStates tests";
    const std::string base(root);
    const std::string kind(which);
    if (kind == "replace" || kind == "replace-synced") {
        const bool sync = kind == "replace-synced";
        WriteFile(base + "/tmp", "new contents", sync);
        ASSERT_EQ(rename((base + "/tmp").c_str(), (base + "/file").c_str()), 0);
        if (sync)
            SyncFolder(base);
        // Set after the last step has returned, so states with this mark show what a caller may
        // rely on once the replacement is done.
        CrashStates::Mark("replaced");
    } else if (kind == "pages") {
        const int fd = open((base + "/data").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // Pages 0 and 1 hold 'a' from a single write and page 2 holds 'c' from a second one.
        // Nothing is synced, so each page can still be lost.
        ASSERT_EQ(pwrite(fd, std::string(8192, 'a').data(), 8192, 0), 8192);
        ASSERT_EQ(pwrite(fd, std::string(4096, 'c').data(), 4096, 8192), 4096);
        ASSERT_EQ(close(fd), 0);
    } else if (kind == "processes") {
        // A thread shares the descriptors; a forked child has copies of them.
        const int fd = open((base + "/shared").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        std::thread([fd] {
            if (write(fd, "thread", 6) != 6 || fsync(fd) != 0)
                abort();
        }).join();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The copied descriptor shares its file offset with the parent's. The thread left it
            // at 6, so these bytes land at 6 to 11 and the file reads "thread+child".
            const bool ok = write(fd, "+child", 6) == 6 && fsync(fd) == 0;
            // _exit leaves out the exit handlers and stdio buffers the child copied from the test
            // program.
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_EQ(close(fd), 0);
        // The file is new, so its name needs the folder's sync before the mark may promise that it
        // is there.
        SyncFolder(base);
        CrashStates::Mark("done");
    } else if (kind == "mapped") {
        // A shared writable mapping needs a descriptor open for reading as well as writing.
        const int fd = open((base + "/mapped").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 4096), 0);
        // Stores through such a mapping change the file without a system call, so a trace of calls
        // cannot show them. Making the mapping is enough for the refusal; the workload stores
        // nothing.
        void* map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ASSERT_NE(map, MAP_FAILED);
        munmap(map, 4096);
        close(fd);
    }
}

// Records the Workload test, run as a child with its folder and case in the environment. The same
// folder is the tree being recorded, so whatever a test puts there beforehand, such as an old
// "file", is part of the starting state.
CrashStates::Recording Traced(const TestSupport::TempFolder& tree, const std::string& kind)
{
    return CrashStates::Record(
        tree.Root(),
        CrashStates::ThisTest("CrashStates.Workload",
                              {{"CRASH_STATES_ROOT", tree.Root()}, {"CRASH_STATES_CASE", kind}}));
}

// A macro because GTEST_SKIP returns from the function it stands in: in a helper function it would
// leave the helper and let the test run on.
#define SKIP_WITHOUT_STRACE()                                                                      \
    if (system("strace -V >/dev/null 2>&1") != 0)                                                  \
    GTEST_SKIP() << "strace is not installed"

// What "file" held in the states judged, per model, before and after the mark.
struct Seen
{
    std::map<CrashStates::Model, std::set<std::string>> before, after;
};

Seen Observe(const CrashStates::Recording& recording, const std::string& path,
             CrashStates::Report* report)
{
    // Sorts the contents of the path by model and by whether the state has the "replaced" mark.
    // The sets fold states with equal contents together. The check returns an empty string, which
    // counts as a pass, so the judging is left to the caller.
    Seen seen;
    *report = CrashStates::Explore(recording, CrashStates::AllModels(), [&](const auto& state) {
        auto& into = state.HasMark("replaced") ? seen.after : seen.before;
        into[state.model].insert(Read(path));
        return std::string();
    });
    return seen;
}

TEST(CrashStates, AReplacementWithoutSyncsCanLeaveTheNewNameOverAnEmptyFile)
{
    SKIP_WITHOUT_STRACE();
    TestSupport::TempFolder tree;
    // The old contents exist before the recording starts, so they are what a lost rename brings
    // back.
    tree.File("file", "old");
    const CrashStates::Recording recording = Traced(tree, "replace");
    ASSERT_TRUE(recording.error.empty()) << recording.error;
    CrashStates::Report report;
    const Seen seen = Observe(recording, tree.Path("file"), &report);
    ASSERT_TRUE(report.Passed()) << report.Summary();
    for (CrashStates::Model model : CrashStates::AllModels()) {
        SCOPED_TRACE(CrashStates::ModelName(model));
        const std::set<std::string>& after = seen.after.at(model);
        EXPECT_TRUE(after.count("")) << "the renamed name over its lost data";
        EXPECT_TRUE(after.count("old")) << "the rename itself lost";
        EXPECT_TRUE(after.count("new contents"));
        // With pages in any order the new size can land over pages still unwritten.
        if (model == CrashStates::Model::PageOrder) {
            // "new contents" is 12 bytes long: the size 12 has reached the disk but the page has
            // not, so it reads as 12 zeros.
            EXPECT_TRUE(after.count(std::string(12, '\0')));
        }
        // The exact count rules out further outcomes, such as a torn "new con": 12 bytes lie
        // within one page and are not cut. The three contents above are expected under each model,
        // the zeros under PageOrder alone.
        EXPECT_EQ(after.size(), model == CrashStates::Model::PageOrder ? 4u : 3u);
    }
}

TEST(CrashStates, AReplacementWithBothSyncsLeavesOldOrNewAndNewOnceItReturned)
{
    SKIP_WITHOUT_STRACE();
    TestSupport::TempFolder tree;
    tree.File("file", "old");
    const CrashStates::Recording recording = Traced(tree, "replace-synced");
    ASSERT_TRUE(recording.error.empty()) << recording.error;
    // One for the temporary file and one for its folder. Were either missing from the trace, the
    // expectations below would rest on a different workload.
    EXPECT_EQ(recording.CountOf("fsync"), 2u);
    CrashStates::Report report;
    const Seen seen = Observe(recording, tree.Path("file"), &report);
    ASSERT_TRUE(report.Passed()) << report.Summary();
    for (CrashStates::Model model : CrashStates::AllModels()) {
        SCOPED_TRACE(CrashStates::ModelName(model));
        // The new contents can show up before the mark too, since the rename may reach the disk
        // before the workload gets to Mark.
        EXPECT_EQ(seen.before.at(model), (std::set<std::string>{"old", "new contents"}));
        EXPECT_EQ(seen.after.at(model), (std::set<std::string>{"new contents"}));
        // Guards against a pass on hardly any states: the sets above would look the same however
        // few were judged.
        EXPECT_GT(report.Judged(model), 2u);
    }
}

TEST(CrashStates, WritesAreCutAtPagesInOrderButPagesMayLandInAnyOrder)
{
    SKIP_WITHOUT_STRACE();
    TestSupport::TempFolder tree;
    const CrashStates::Recording recording = Traced(tree, "pages");
    ASSERT_TRUE(recording.error.empty()) << recording.error;
    std::map<CrashStates::Model, std::set<std::string>> shapes;
    // Each page as a letter: a, c, or 0 for zeros; "-" for no file.
    const CrashStates::Report report =
        CrashStates::Explore(recording, CrashStates::AllModels(), [&](const auto& state) {
            const std::string bytes = Read(tree.Path("data"));
            std::string shape = bytes == "(absent)" ? "-" : "";
            // The first byte stands for its whole page. A file of 8192 bytes gives two letters and
            // an empty one gives "", which differs from the "-" of a missing file.
            for (size_t page = 0; bytes != "(absent)" && page * 4096 < bytes.size(); ++page)
                shape += bytes[page * 4096] == '\0' ? '0' : bytes[page * 4096];
            shapes[state.model].insert(shape);
            return std::string();
        });
    ASSERT_TRUE(report.Passed()) << report.Summary();
    // In order: the first write cut after its first page, never a later page without the earlier.
    EXPECT_EQ(shapes[CrashStates::Model::OrderedMetadata],
              (std::set<std::string>{"-", "", "a", "aa", "aac"}));
    EXPECT_EQ(shapes[CrashStates::Model::SyncedOnly],
              (std::set<std::string>{"-", "", "a", "aa", "aac"}));
    // A late page can arrive with the full size of 12288 while earlier ones are still zeros. "0ac"
    // even splits the first write, with its second page on disk and its first one not.
    const std::set<std::string>& pages = shapes[CrashStates::Model::PageOrder];
    EXPECT_TRUE(pages.count("00c")) << "the last page alone";
    EXPECT_TRUE(pages.count("0ac"));
    EXPECT_TRUE(pages.count("000"));
}

TEST(CrashStates, FollowsThreadsAndForkedChildren)
{
    SKIP_WITHOUT_STRACE();
    TestSupport::TempFolder tree;
    const CrashStates::Recording recording = Traced(tree, "processes");
    ASSERT_TRUE(recording.error.empty()) << recording.error;
    std::set<std::string> after;
    const CrashStates::Report report =
        CrashStates::Explore(recording, {CrashStates::Model::OrderedMetadata}, [&](const auto& s) {
            if (s.HasMark("done"))
                after.insert(Read(tree.Path("shared")));
            return std::string();
        });
    ASSERT_TRUE(report.Passed()) << report.Summary();
    // Both writes and the folder were synced before the mark, so one content is left. A trace that
    // missed the thread or the child would lack its half or its sync.
    EXPECT_EQ(after, (std::set<std::string>{"thread+child"}));
}

TEST(CrashStates, ReportsFailedChecksAndRefusesWhatItCannotModel)
{
    SKIP_WITHOUT_STRACE();
    TestSupport::TempFolder tree;
    tree.File("file", "old");
    const CrashStates::Recording recording = Traced(tree, "replace");
    ASSERT_TRUE(recording.error.empty()) << recording.error;
    // A text returned by the check marks the state as failed. The unsynced replacement can leave
    // "file" empty, so this check must fail for some states; a missing file reads "(absent)" and
    // passes.
    const CrashStates::Report report =
        CrashStates::Explore(recording, {CrashStates::Model::SyncedOnly}, [&](const auto&) {
            return Read(tree.Path("file")).empty() ? "empty" : "";
        });
    EXPECT_FALSE(report.Passed());
    EXPECT_GT(report.Failed(CrashStates::Model::SyncedOnly), 0u);
    // The check's own text has to reach the summary, or a failing test would not say what was
    // wrong.
    EXPECT_NE(report.Summary().find("empty"), std::string::npos) << report.Summary();

    TestSupport::TempFolder mapped;
    const CrashStates::Recording refused = Traced(mapped, "mapped");
    // The refusal comes from the recording, before there are states to explore, which is why the
    // other tests look at error first.
    EXPECT_NE(refused.error.find("shared writable mapping"), std::string::npos) << refused.error;
}

} // namespace
