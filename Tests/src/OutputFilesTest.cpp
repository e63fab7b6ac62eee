// The run's output files: exclusive creation, names of their own, publishing without replacing
// and the removal of unfinished files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>

#include "OutputFiles.h"
#include "Support/TempFolder.h"

namespace OutputFiles = Vellicor::OutputFiles;

namespace {

// Uses lstat, not stat, so a link counts as existing even when its target is missing. The tests
// rely on this to see names held by dangling links. Any lstat failure reads as absent.
bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A file that cannot be opened gives an empty string, the same as an empty file, so the tests
// compare against non-empty contents.
std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace

TEST(OutputFiles, NumberedNamesGoBeforeTheExtension)
{
    // Only the last dot of the last path part starts an extension: the first case gets its number
    // before ".zip", not before ".051142". The dot in "dir.d" belongs to a folder and the leading
    // dot of ".hidden" starts a name, so both get the number at the end.
    const struct
    {
        const char* name;
        int number;
        const char* numbered;
    } cases[] = {
        {"KestraveLogs-2026-12-25.051142.zip", 1, "KestraveLogs-2026-12-25.051142 (1).zip"},
        {"a.zip", 12, "a (12).zip"},
        {"dir.d/plain", 2, "dir.d/plain (2)"},
        {".hidden", 3, ".hidden (3)"},
        {"folder/.hidden.zip", 1, "folder/.hidden (1).zip"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.numbered, OutputFiles::NumberedName(c.name, c.number)) << c.name;
}

TEST(OutputFiles, CreationNeverTakesAnExistingFileOrFollowsALink)
{
    TestSupport::TempFolder tree;
    const std::string kept = tree.File("kept", "theirs");
    EXPECT_EQ(-1, OutputFiles::CreateExclusive(kept.c_str()));
    // errno is checked straight after the call, before other calls can overwrite it.
    EXPECT_EQ(EEXIST, errno);
    // The link dangles on purpose: an open that followed it would create "target", which the check
    // below would find.
    const std::string link = tree.Link("link", tree.Path("target"));
    EXPECT_EQ(-1, OutputFiles::CreateExclusive(link.c_str()));
    EXPECT_FALSE(Exists(tree.Path("target")));
    EXPECT_EQ("theirs", ReadFile(kept));

    // Names of their own: each call a new file, readable and writable, for the user alone.
    std::set<std::string> names;
    // The files stay in place through the loop, so each call must find a name that none of the
    // earlier ones holds.
    for (int i = 0; i < 20; ++i) {
        std::string path;
        const int fd = OutputFiles::CreateUnique(tree.Path("System-"), ".TEMP", &path);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(1, write(fd, "r", 1));
        char back = 0;
        // pread reads from offset 0 whatever the write did to the file position, and fails if the
        // descriptor is write-only.
        EXPECT_EQ(1, pread(fd, &back, 1, 0));
        struct stat st;
        ASSERT_EQ(0, fstat(fd, &st));
        // The mask drops the file type bits and leaves only the permissions.
        EXPECT_EQ(0600u, st.st_mode & 0777);
        close(fd);
        EXPECT_EQ(0u, path.rfind(tree.Path("System-"), 0));
        EXPECT_EQ(".TEMP", path.substr(path.size() - 5));
        names.insert(path);
    }
    // The set drops duplicates, so a repeated name would give fewer than 20.
    EXPECT_EQ(20u, names.size());
}

TEST(OutputFiles, PublishingTakesTheFirstFreeNameAndReplacesNothing)
{
    TestSupport::TempFolder tree;
    const std::string name = tree.Path("KestraveLogs-2026-12-25.051142.zip");
    const std::string first = tree.Path("KestraveLogs-2026-12-25.051142 (1).zip");
    const std::string second = tree.Path("KestraveLogs-2026-12-25.051142 (2).zip");
    std::string taken;
    // "a" gets the plain name, "b" finds it held and gets (1), "c" gets (2). After the loop
    // `taken` holds the last name.
    for (const char* content : {"a", "b", "c"}) {
        const std::string temporary = tree.File(std::string("tmp-") + content, content);
        ASSERT_TRUE(OutputFiles::Publish(temporary, name, &taken));
        EXPECT_FALSE(Exists(temporary));
    }
    EXPECT_EQ(second, taken);
    EXPECT_EQ("a", ReadFile(name));
    EXPECT_EQ("b", ReadFile(first));
    EXPECT_EQ("c", ReadFile(second));
    // A name held by a link or a folder is not free either.
    tree.Link("link.zip", tree.Path("nowhere"));
    tree.Folder("link (1).zip");
    // The dangling link holds the plain name and the folder holds (1), so "d" must land on (2).
    ASSERT_TRUE(OutputFiles::Publish(tree.File("tmp-d", "d"), tree.Path("link.zip"), &taken));
    EXPECT_EQ(tree.Path("link (2).zip"), taken);
    EXPECT_FALSE(Exists(tree.Path("nowhere")));
    // A temporary file that is gone: nothing is taken.
    EXPECT_FALSE(OutputFiles::Publish(tree.Path("missing"), tree.Path("x.zip"), &taken));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_FALSE(Exists(tree.Path("x.zip")));
}

TEST(OutputFiles, RemovingTrackedFilesLeavesUntrackedOnes)
{
    TestSupport::TempFolder tree;
    const int archive = OutputFiles::Track(tree.File("archive.tmp"));
    const int report = OutputFiles::Track(tree.File("report.TEMP"));
    const int finished = OutputFiles::Track(tree.File("finished.zip"));
    ASSERT_GE(archive, 0);
    ASSERT_GE(report, 0);
    ASSERT_GE(finished, 0);
    // Untracking is what keeps a finished file: from here RemoveTracked no longer covers it, while
    // the other two still go.
    OutputFiles::Untrack(finished);
    OutputFiles::RemoveTracked();
    EXPECT_FALSE(Exists(tree.Path("archive.tmp")));
    EXPECT_FALSE(Exists(tree.Path("report.TEMP")));
    EXPECT_TRUE(Exists(tree.Path("finished.zip")));
    // These two slots are still held after the removal and are given back here; `finished` already
    // was.
    OutputFiles::Untrack(archive);
    OutputFiles::Untrack(report);
}

TEST(OutputFiles, TrackedFoldersGoAfterTheirFilesAndThePublishedNameIsKept)
{
    TestSupport::TempFolder tree;
    // The folder is tracked before the files in it, as a run tracks its own folder.
    const std::string folder = tree.Folder("run-abc");
    // Removing in tracking order would fail here, since a folder that still holds keys.log cannot
    // be removed as an empty one.
    const int folderSlot = OutputFiles::TrackFolder(folder);
    const int fileSlot = OutputFiles::Track(tree.File("run-abc/keys.log", "k"));
    // This path is tracked but never created; its absence must not stop the removal of the rest.
    const int missingSlot = OutputFiles::Track(folder + "/processes.log");
    ASSERT_GE(folderSlot, 0);
    ASSERT_GE(fileSlot, 0);
    ASSERT_GE(missingSlot, 0);
    OutputFiles::RemoveTracked();
    EXPECT_FALSE(Exists(folder));
    for (int slot : {folderSlot, fileSlot, missingSlot})
        OutputFiles::Untrack(slot);

    // Published names are absolute and only a successful publication counts.
    const std::string name = tree.Path("KestraveLogs-2026-12-25.051142.zip");
    ASSERT_TRUE(OutputFiles::Publish(tree.File("tmp-a", "a"), name, nullptr));
    // Checked first because the next line compares a std::string with this pointer, which must not
    // be null.
    ASSERT_NE(nullptr, OutputFiles::Published());
    EXPECT_EQ(name, OutputFiles::Published());
    EXPECT_FALSE(OutputFiles::Publish(tree.Path("missing"), name, nullptr));
    // The failed call also clears the name left by the earlier success, so the result reflects the
    // latest attempt.
    EXPECT_EQ(nullptr, OutputFiles::Published());
}
