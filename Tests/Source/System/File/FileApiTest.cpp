// File API: whole-file loading, reopening, parent folders, recursive deletion, two-phase listing,
// wildcard matching, the error accessors and the source-prefix pool; and a folder listed, read
// and copied through the file functions alone.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>

#include "FileTestSupport.h"
#include "Support/AssertRecorder.h"
#include "Support/TempFolder.h"
#include "System/Debug/ErrorStack.h"
#include "System/Debug/ThreadErrorState.h"
#include "System/File/File.h"
#include "System/String/SourcePrefix.h"

namespace {

using namespace Kestrave::File;
using FileTest::LastError;
using FileTest::Listing;
using FileTest::PathExists;
using FileTest::ReadFile;
using FileTest::WriteFile;
using TestSupport::TempFolder;

class FileApi : public ::testing::Test
{
protected:
    // Errors collect on the thread across tests, so old ones go first; otherwise a test could find
    // a reason left by another.
    void SetUp() override { FileTest::ClearErrors(); }

    // Each test gets a fixture of its own and with it a folder of its own, so file names may
    // repeat between tests.
    TempFolder m_Dir;
};

// Loads a file with contents, then goes through the cases that count as failure: an empty file, a
// missing one and a folder.
TEST_F(FileApi, LoadFile)
{
    std::string ten = m_Dir.Path("ten");
    WriteFile(ten, "0123456789");
    char* buffer = nullptr;
    int32_t length = 0;
    ASSERT_TRUE(LoadFile(ten.c_str(), &buffer, &length, 0));
    EXPECT_EQ(length, 10);
    // Eleven bytes are compared for ten of data: the length does not count the terminator, but the
    // buffer has room for it.
    EXPECT_EQ(std::memcmp(buffer, "0123456789", 11), 0); // the NUL after the data
    EXPECT_TRUE(FreeFileBuffer(buffer));

    std::string empty = m_Dir.Path("empty");
    WriteFile(empty, "");
    // A value that is not null, so that the null found below proves that the failed load cleared
    // it. It must never be freed.
    buffer = reinterpret_cast<char*>(1);
    EXPECT_FALSE(LoadFile(empty.c_str(), &buffer, &length, 0));
    EXPECT_EQ(buffer, nullptr);
    EXPECT_FALSE(LoadFile((m_Dir.Path("missing")).c_str(), &buffer, &length, 0));
    EXPECT_FALSE(PathExists(m_Dir.Path("missing"))); // loading never creates
    EXPECT_FALSE(LoadFile(m_Dir.Root().c_str(), &buffer, &length, 0));

    // The recorder takes note of the assertion that FreeFileBuffer raises on null, so the test can
    // check its text.
    TestSupport::AssertRecorder recorder;
    EXPECT_FALSE(FreeFileBuffer(nullptr));
    EXPECT_TRUE(recorder.Saw("buffer != NULL"));
}

TEST_F(FileApi, Reopen)
{
    std::string path = m_Dir.Path("f");
    WriteFile(path, "abcdef");
    StreamRecord* stream = nullptr;
    ASSERT_TRUE(Open(path.c_str(), 0x1001, &stream));
    char data[4] = {};
    int32_t count = 3;
    ASSERT_TRUE(Read(stream, data, &count));
    ASSERT_TRUE(Reopen(&stream));
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->mode, 0x1001);
    // The count is passed by address, so it is set again before it is used for a second read.
    count = 3;
    // The first read took "abc". Had the position survived the reopening, this one would give
    // "def". The fourth byte of data is still zero and ends the string.
    ASSERT_TRUE(Read(stream, data, &count)); // a new open starts at the beginning
    EXPECT_STREQ(data, "abc");

    // The file went meanwhile: the old stream is closed and the caller's pointer is null.
    ::unlink(path.c_str());
    EXPECT_FALSE(Reopen(&stream));
    EXPECT_EQ(stream, nullptr);
    // The pointer is null after the failure above, so trying again is a plain failure, as is
    // passing no pointer at all.
    EXPECT_FALSE(Reopen(&stream));
    EXPECT_FALSE(Reopen(nullptr));
}

// Each question is put to the plain call, to the local one and, for the two type queries, to the
// overload that takes a stack, which must agree.
TEST_F(FileApi, TypeQueriesOnEveryStack)
{
    std::string file = m_Dir.Path("f");
    WriteFile(file, "x");
    const char* folder = m_Dir.Root().c_str();
    std::string missing = m_Dir.Path("missing");
    StackedFileRef current;
    GetFileStack(&current);

    EXPECT_TRUE(IsFile(file.c_str()));
    EXPECT_TRUE(IsFile(&current, file.c_str()));
    EXPECT_TRUE(IsFileLocal(file.c_str()));
    EXPECT_FALSE(IsFile(folder));
    EXPECT_TRUE(IsDirectory(folder));
    EXPECT_TRUE(IsDirectory(&current, folder));
    EXPECT_TRUE(IsDirectoryLocal(folder));
    EXPECT_TRUE(Exists(file.c_str()));
    // Existence does not depend on the type: here it is true for a folder, above for a file.
    EXPECT_TRUE(ExistsLocal(folder));
    EXPECT_FALSE(Exists(missing.c_str()));
    EXPECT_FALSE(ExistsLocal(missing.c_str()));
    EXPECT_FALSE(Exists(nullptr));
}

// The part after the last slash counts as the file's name and is not created: a/b/c.txt makes a
// and a/b only. A path without a slash has nothing to create and succeeds.
TEST_F(FileApi, CreateParentDirectories)
{
    std::string deep = m_Dir.Path("a/b/c.txt");
    EXPECT_TRUE(CreateParentDirectories(deep.c_str()));
    EXPECT_TRUE(IsDirectory((m_Dir.Path("a/b")).c_str()));
    EXPECT_FALSE(PathExists(deep));
    EXPECT_TRUE(CreateParentDirectories(deep.c_str())); // already there
    EXPECT_TRUE(CreateParentDirectories("no-folder-part"));
    WriteFile(m_Dir.Path("file"), "x");
    // A regular file stands where a folder would be needed, so the chain of parents cannot be
    // made.
    EXPECT_FALSE(CreateParentDirectories((m_Dir.Path("file/below/x")).c_str()));
    EXPECT_FALSE(CreateParentDirectories(nullptr));
}

TEST_F(FileApi, IsDirectoryEmpty)
{
    std::string folder = m_Dir.Path("d");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    EXPECT_TRUE(IsDirectoryEmpty(folder.c_str()));
    // Empty means that the listing reports nothing. A folder holding only a pipe passes as empty,
    // yet the system would still refuse to remove it.
    ASSERT_EQ(::mkfifo((folder + "/pipe").c_str(), 0644), 0);
    EXPECT_TRUE(IsDirectoryEmpty(folder.c_str())); // pipes are not listed
    ASSERT_EQ(::symlink("nowhere", (folder + "/link").c_str()), 0);
    EXPECT_FALSE(IsDirectoryEmpty(folder.c_str())); // links are listed, not followed
    // A folder that cannot be listed gives false as well, so false alone does not prove that there
    // are entries.
    EXPECT_FALSE(IsDirectoryEmpty((m_Dir.Path("missing")).c_str()));
}

// A tree: files at each level, nested folders, a read-only file and a link to a folder outside.
void MakeTree(const std::string& root, const std::string& outside)
{
    // A failed ASSERT returns only from this helper; the calling test goes on with an incomplete
    // tree.
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/x").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/x/deep").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/y").c_str(), 0755), 0);
    WriteFile(root + "/a", "a");
    WriteFile(root + "/x/b", "b");
    WriteFile(root + "/x/deep/c", "c");
    WriteFile(root + "/y/readonly", "r");
    // On POSIX systems, removing a file needs write permission on its folder and not on the file,
    // so this one must not stop the deletion.
    ASSERT_EQ(::chmod((root + "/y/readonly").c_str(), 0444), 0);
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    WriteFile(outside + "/precious", "keep");
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/link").c_str()), 0);
}

TEST_F(FileApi, DeleteDirectoryContents)
{
    std::string root = m_Dir.Path("root");
    std::string outside = m_Dir.Path("outside");
    MakeTree(root, outside);

    // A file given as the folder: nothing happens.
    EXPECT_FALSE(DeleteDirectoryContents((root + "/a").c_str(), true));
    EXPECT_TRUE(PathExists(root + "/a"));

    EXPECT_TRUE(DeleteDirectoryContents(root.c_str(), true));
    EXPECT_TRUE(IsDirectoryEmpty(root.c_str()));
    EXPECT_EQ(ReadFile(outside + "/precious"), "keep"); // the link went, not its target
    // DeleteDirectoryContents left the folder itself in place; this call removes it too, and so
    // fails when it is repeated on the missing folder.
    EXPECT_TRUE(DeleteDirectoryTree(root.c_str(), false));
    EXPECT_FALSE(PathExists(root));
    EXPECT_FALSE(DeleteDirectoryTree(root.c_str(), false));
}

// A failure is remembered, not acted on at once: entries beside the failing one, above it and in
// other branches are still removed.
TEST_F(FileApi, DeleteDirectoryContentsGoesOnAfterAFailure)
{
    std::string root = m_Dir.Path("root");
    std::string outside = m_Dir.Path("outside");
    MakeTree(root, outside);
    // The listing does not report pipes, so the folder holding one cannot be removed.
    ASSERT_EQ(::mkfifo((root + "/x/deep/pipe").c_str(), 0644), 0);

    // The pipe keeps x/deep from being removed, and therefore x as well. That failure has to
    // travel up through each level to this result.
    EXPECT_FALSE(DeleteDirectoryContents(root.c_str(), false));
    EXPECT_TRUE(PathExists(root + "/x/deep/pipe"));
    EXPECT_FALSE(PathExists(root + "/x/deep/c"));
    EXPECT_FALSE(PathExists(root + "/x/b"));
    EXPECT_FALSE(PathExists(root + "/a"));
    EXPECT_FALSE(PathExists(root + "/y"));
    EXPECT_FALSE(PathExists(root + "/link"));
}

TEST_F(FileApi, DeleteDirectoryContentsSkipsEntriesWhosePathDoesNotFit)
{
    // A folder of about 1000 characters: a long name in it does not fit in a core path.
    std::string folder = m_Dir.Root();
    // Each round adds 101 characters, a slash and a name of 100, while the result stays within
    // 990. A root of 20 characters ends at 20 + 9 * 101 = 929, because one more round would make
    // 1030.
    while (folder.size() + 101 <= 990) {
        folder += "/" + std::string(100, 'd');
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    }
    // With the 929 of the example above this path has 1030 characters. The system accepts that
    // length, so the refusal comes from the file functions and not from the system.
    std::string longName = folder + "/" + std::string(100, 'n');
    WriteFile(longName, "long");
    WriteFile(folder + "/short", "short");

    EXPECT_FALSE(DeleteDirectoryContents(folder.c_str(), false));
    EXPECT_EQ(ReadFile(longName), "long");
    // The entry that was skipped makes the call fail but does not keep its neighbour from being
    // deleted.
    EXPECT_FALSE(PathExists(folder + "/short"));
    // The reason names the path by its start.
    std::string reasons = Kestrave::Debug::ErrorEntry::GetText(Kestrave::Debug::GetErrorStack());
    EXPECT_NE(reasons.find("path too long"), std::string::npos) << reasons;
    // Only the first 100 characters are looked for, since the message carries just the beginning
    // of a long path.
    EXPECT_NE(reasons.find(folder.substr(0, 100)), std::string::npos) << reasons;

    // A folder whose own path is already too long is left as it is, with the reason.
    FileTest::ClearErrors();
    const std::string deeper = folder + "/" + std::string(100, 'e');
    ASSERT_EQ(::mkdir(deeper.c_str(), 0755), 0);
    WriteFile(deeper + "/inside", "x");
    EXPECT_FALSE(DeleteDirectoryTree(deeper.c_str(), false));
    EXPECT_EQ(ReadFile(deeper + "/inside"), "x");
    reasons = Kestrave::Debug::ErrorEntry::GetText(Kestrave::Debug::GetErrorStack());
    EXPECT_NE(reasons.find("path too long"), std::string::npos) << reasons;
    EXPECT_NE(reasons.find(folder.substr(0, 100)), std::string::npos) << reasons;
}

TEST_F(FileApi, EnumerateDirectoryHandsOverFilesBeforeFolders)
{
    std::string root = m_Dir.Path("list");
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    // Folders are made before files, so a listing that simply followed the order of creation would
    // fail the checks on order below.
    for (const char* folder : {"x", "y"})
        ASSERT_EQ(::mkdir((root + "/" + folder).c_str(), 0755), 0);
    for (const char* file : {"a", "b"})
        WriteFile(root + "/" + file, file);

    Listing listing;
    EXPECT_TRUE(EnumerateDirectory(root.c_str(), &listing, &Listing::Collect, false));
    // Each entry of order starts with "f:" for a file or "d:" for a folder. The order within one
    // kind is up to the file system, so the names are compared sorted.
    ASSERT_EQ(listing.order.size(), 4u);
    EXPECT_EQ(listing.order[0].substr(0, 2), "f:");
    EXPECT_EQ(listing.order[1].substr(0, 2), "f:");
    EXPECT_EQ(listing.SortedFiles(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(listing.SortedFolders(), (std::vector<std::string>{"x", "y"}));
    for (const std::string& directory : listing.directories)
        EXPECT_EQ(directory, root); // the path as passed

    // The first false stops the listing, in either phase.
    Listing first;
    first.stopAfter = 1;
    EXPECT_FALSE(EnumerateDirectory(root.c_str(), &first, &Listing::Collect, false));
    EXPECT_EQ(first.order.size(), 1u);
    Listing third;
    // With two files in the folder, the third call is the first one for a folder, so this stop
    // falls into the second phase.
    third.stopAfter = 3;
    EXPECT_FALSE(EnumerateDirectory(root.c_str(), &third, &Listing::Collect, false));
    EXPECT_EQ(third.order.size(), 3u);
    EXPECT_EQ(third.order[2].substr(0, 2), "d:");
    EXPECT_FALSE(
        EnumerateDirectory((m_Dir.Path("missing")).c_str(), &first, &Listing::Collect, false));
}

// Removes every folder it is handed: the listing is over by then, so nothing is disturbed.
bool RemoveFolders(DirEntry* entry)
{
    // entry->param is the pointer that was given to EnumerateDirectory, so it must be the address
    // of an int32_t.
    int32_t* seen = static_cast<int32_t*>(entry->param);
    ++*seen;
    if (entry->isDirectory) {
        std::string path = std::string(entry->directory) + "/" + entry->name;
        // A false ends the enumeration, so a folder that cannot be removed would show both in the
        // result and in the count of calls.
        return DeleteDirectoryTree(path.c_str(), false);
    }
    return true;
}

// Removing entries while a folder is still being read could make the system skip some. The
// expected count of 40, for 20 files and 20 folders, would reveal that.
TEST_F(FileApi, EnumerateDirectoryLetsTheCallbackRemoveFolders)
{
    std::string root = m_Dir.Path("list");
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    for (int i = 0; i < 20; ++i) {
        std::string folder = root + "/folder" + std::to_string(i);
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        WriteFile(folder + "/inside", "x");
        WriteFile(root + "/file" + std::to_string(i), "x");
    }
    int32_t seen = 0;
    EXPECT_TRUE(EnumerateDirectory(root.c_str(), &seen, &RemoveFolders, false));
    EXPECT_EQ(seen, 40);
    Listing after;
    // A separate listing afterwards shows that the files were left alone and that no folder
    // remains.
    EXPECT_TRUE(ProcessDirFast(root.c_str(), &after, &Listing::Collect, false));
    EXPECT_EQ(after.files.size(), 20u);
    EXPECT_TRUE(after.folders.empty());
}

TEST_F(FileApi, WildcardMatch)
{
    struct Case
    {
        const char* name;
        const char* pattern;
        bool match;
    };
    // The cases fix these rules: letters match in either case, ? takes exactly one character, *
    // takes any run including none, a backslash makes a following * or ? literal, and a backslash
    // at the end stands for itself. "abcbd" against "a*b?" needs a second try: the first b leaves
    // "bd" over, the later one fits. The row with many stars fails only after the whole name,
    // which would take a matcher that retries every star very many steps.
    const Case cases[] = {
        {"a.log", "*.LOG", true},
        {"", "?", false},
        {"", "*", true},
        {"a*", "a\\*", true},
        {"ab", "a\\*", false},
        {"abc", "a?c", true},
        {"ac", "a?c", false},
        {"x.tar.gz", "*.gz", true},
        {"x.tar.gz", "*.tar", false},
        {"Player.log", "player*.LOG", true},
        {"a\\", "a\\", true},
        {"aXbXc", "a*b*c", true},
        {"abcbd", "a*b?", true},
        {"abab", "*ab", true},
        {"ab", "**b", true},
        {"abc", "", false},
        {"", "", true},
        {"aaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*c", false},
        {"a?", "a\\?", true},
        {"ab", "a\\?", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WildcardMatch(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
    // A null name or pattern behaves like an empty string.
    EXPECT_TRUE(WildcardMatch(nullptr, "*"));
    EXPECT_TRUE(WildcardMatch(nullptr, nullptr));
}

TEST_F(FileApi, ErrorAccessors)
{
    // SetLastError hands back the calling thread's own record, so the value can be checked there
    // directly.
    Kestrave::Debug::ThreadErrorState* state = Kestrave::Debug::SetLastError(42);
    ASSERT_EQ(state, Kestrave::Debug::GetThreadErrorState());
    EXPECT_EQ(state->lastError, 42);
    StreamRecord* stream = nullptr;
    EXPECT_FALSE(Open((m_Dir.Path("missing")).c_str(), 0x1001, &stream));
    // One failed call leaves two codes side by side: the errno value of the system and the
    // library's own number.
    EXPECT_EQ(Kestrave::Debug::GetLastSystemError(), ENOENT);
    EXPECT_EQ(LastError(), kErrorOpenFailed);
}

// ---- Source-path prefixes ---------------------------------------------------------------------

std::vector<std::string> Prefixes()
{
    std::vector<std::string> prefixes;
    // The walk starts at null, passes each prefix back to get the following one, and ends when
    // null is returned.
    for (const char* p = Kestrave::Path::NextSourcePrefix(nullptr); p;
         p = Kestrave::Path::NextSourcePrefix(p))
        prefixes.push_back(p);
    return prefixes;
}

// Runs in a fresh process, since the pool is process-wide and keeps what it learns.
int SourcePrefixChild()
{
    // The count becomes the exit code of the process, so 0 means that all checks held. A failing
    // check prints its name and the rest still run; 100 stands for a setup that did not work.
    int failures = 0;
    auto check = [&](bool condition, const char* what) {
        if (!condition) {
            std::fprintf(stderr, "failed: %s\n", what);
            ++failures;
        }
    };
    TempFolder dir;
    char before[PATH_MAX];
    char real[PATH_MAX];
    // The resolved path is needed because the working folder is reported without symbolic links. A
    // temporary folder reached through a link would otherwise never equal the expected prefix.
    if (!::getcwd(before, sizeof(before)) || !::realpath(dir.Root().c_str(), real) ||
        ::chdir(real) != 0)
        return 100;
    std::string cwd = real;

    check(Prefixes().empty(), "empty pool");
    // A relative source path is made absolute against the working folder.
    Kestrave::Path::RegisterSourcePrefix("Source/System/File/File.cpp",
                                         "Source/System/File/File.cpp");
    // The file becomes cwd/Source/System/File/File.cpp, and taking the relative part off its end
    // leaves the working folder with its slash.
    check(Prefixes() == std::vector<std::string>{cwd + "/"}, "relative source path");
    // Endings compare without regard to case and with either separator.
    Kestrave::Path::RegisterSourcePrefix("src\\main.cpp", "/build/tree/SRC/Main.cpp");
    // A path that does not end with the relative part teaches nothing.
    Kestrave::Path::RegisterSourcePrefix("other/file.cpp", "/build/tree/src/main.cpp");
    // The "." step is dropped before the prefix is stored, so /q/./quaver/x.cpp teaches "/q/".
    Kestrave::Path::RegisterSourcePrefix("quaver/x.cpp", "/q/./quaver/x.cpp");
    check(Prefixes() == (std::vector<std::string>{cwd + "/", "/build/tree/", "/q/"}),
          "registration order");
    // A full pool ignores further registrations, also when only the absolute form is too long.
    std::string longDir(202, 'p');
    longDir.front() = longDir.back() = '/';
    // The same prefix is registered ten times on purpose: the pool keeps duplicates, so each one
    // takes up room.
    for (int i = 0; i < 10; ++i)
        Kestrave::Path::RegisterSourcePrefix("f.cpp", (longDir + "f.cpp").c_str());
    // A prefix takes its length plus a terminator, here 203 bytes. Four take 812 of the 1024. A
    // fifth would make 1015, and the 17 bytes of "/build/tree/" and "/q/" alone push that over the
    // limit. With the three from before, that gives 7.
    check(Prefixes().size() == 7, "four long prefixes fit");
    // Shrinking lengths fill whatever room is left. If 150 bytes are free, the prefix for length
    // 147 has 149 characters and fits exactly with its terminator.
    for (int length = 150; length > 0; --length) {
        // Within this loop the name hides the TempFolder declared above.
        std::string dir(static_cast<size_t>(length) + 2, 'q');
        dir.front() = dir.back() = '/';
        Kestrave::Path::RegisterSourcePrefix("f.cpp", (dir + "f.cpp").c_str());
    }
    size_t count = Prefixes().size();
    // The pool is nearly full: a short relative path would still pass a check on its own
    // length, but its absolute form does not fit.
    Kestrave::Path::RegisterSourcePrefix("f.cpp", "f.cpp");
    check(Prefixes().size() == count, "the absolute form is measured");
    size_t used = 0;
    for (const std::string& prefix : Prefixes())
        used += prefix.size() + 1;
    // The second half guards the check before it: less room is left than the working folder's path
    // needs, so the absolute form really could not have fitted.
    check(used <= 1024 && used > 1024 - cwd.size(), "pool bound");
    ::chdir(before);
    // The working folder has been put back by now, so the temporary folder is no longer the
    // current one when dir is destroyed.
    return failures;
}

TEST_F(FileApi, RegisterSourcePrefixWithARelativeSourcePath)
{
    // In this style the test program is started again for the child, so its pool is empty whatever
    // earlier tests registered, and its change of working folder does not touch this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(SourcePrefixChild()), ::testing::ExitedWithCode(0), "");
}

// ---- A folder listed, read and copied through the file functions alone -------------------------

struct Tree
{
    // Folders appear only as parts of keys, so an empty folder leaves no trace here and needs a
    // check of its own.
    std::map<std::string, std::string> files; // relative path -> contents
};

// Lists the folder, loads every file into the tree and goes down into the folders.
bool Gather(Tree* tree, const std::string& folder, const std::string& prefix)
{
    // The callback captures nothing; all it needs travels through this struct as entry->param,
    // which lives until the listing returns.
    struct Param
    {
        Tree* tree;
        std::string folder;
        std::string prefix;
        std::vector<std::string> folders;
    } param{tree, folder, prefix, {}};
    bool ok = EnumerateDirectory(
        folder.c_str(), &param,
        [](DirEntry* entry) {
            Param* p = static_cast<Param*>(entry->param);
            if (entry->isDirectory) {
                // Folders are only noted here and entered after the listing, which keeps one level
                // from being listed inside another.
                p->folders.push_back(entry->name);
                return true;
            }
            std::string path = p->folder + "/" + entry->name;
            char* data = nullptr;
            int32_t length = 0;
            // Stands as the contents when loading fails, so that the final comparison shows which
            // file it was. LoadFile also refuses an empty file, so such a file would appear like
            // this too.
            std::string contents = "(unreadable)";
            if (LoadFile(path.c_str(), &data, &length, 0)) {
                contents.assign(data, static_cast<size_t>(length));
                FreeFileBuffer(data);
            }
            // The prefix ends in a slash or is empty: "logs/old/" and "c.log" make the key
            // "logs/old/c.log".
            p->tree->files[p->prefix + entry->name] = contents;
            return true;
        },
        false);
    // Gather stands before the && so that the remaining folders are still visited after one has
    // failed.
    for (const std::string& name : param.folders)
        ok = Gather(tree, folder + "/" + name, prefix + name + "/") && ok;
    return ok;
}

// Copies the tree below `from` to `to` with CreateDirectory and Copy.
bool CopyTree(const std::string& from, const std::string& to)
{
    // The target folder has to exist first, because the callback copies files straight into it.
    if (!CreateDirectory(to.c_str(), true))
        return false;
    struct Param
    {
        std::string from;
        std::string to;
        bool ok;
    } param{from, to, true};
    bool listed = EnumerateDirectory(
        from.c_str(), &param,
        [](DirEntry* entry) {
            Param* p = static_cast<Param*>(entry->param);
            std::string source = p->from + "/" + entry->name;
            std::string target = p->to + "/" + entry->name;
            // A folder is copied from within the callback, so a listing of the subfolder runs
            // inside the one of its parent.
            bool ok = entry->isDirectory ? CopyTree(source, target)
                                         : Copy(source.c_str(), target.c_str(), false);
            // A failure is kept in the struct while the callback goes on returning true, so the
            // other entries are still copied.
            p->ok = p->ok && ok;
            return true;
        },
        false);
    // Two separate results: whether the listing ran through, and whether each copy worked.
    return listed && param.ok;
}

TEST_F(FileApi, ListReadAndCopyThroughTheFileFunctionsAlone)
{
    // Made with the file functions too.
    std::string source = m_Dir.Path("source");
    // The maps are compared whole, so a file too many fails the test just like a missing or a
    // changed one. The entry of 300000 bytes makes sure that more than a short text is carried
    // over.
    const std::map<std::string, std::string> expected = {
        {"readme.txt", "top level"},
        {"logs/a.log", "first log\n"},
        {"logs/b.log", std::string(300000, 'b')},
        {"logs/old/c.log", "third"},
        {"config/settings.cfg", "key=value"},
    };
    for (const auto& [relative, contents] : expected) {
        std::string path = source + "/" + relative;
        // The first round also creates the source folder itself, as the parent of readme.txt.
        ASSERT_TRUE(CreateParentDirectories(path.c_str()));
        StreamRecord* stream = nullptr;
        ASSERT_TRUE(Open(path.c_str(), Perm::write | Mode::createNew, &stream));
        int32_t count = static_cast<int32_t>(contents.size());
        ASSERT_TRUE(Write(stream, contents.data(), &count));
        ASSERT_TRUE(Close(stream));
    }
    // Not visible in a Tree, which holds files only; the copy is asked about it directly further
    // down.
    ASSERT_TRUE(CreateDirectory((source + "/empty").c_str(), false));

    Tree original;
    ASSERT_TRUE(Gather(&original, source, ""));
    EXPECT_EQ(original.files, expected);

    std::string copy = m_Dir.Path("copy");
    ASSERT_TRUE(CopyTree(source, copy));
    Tree copied;
    ASSERT_TRUE(Gather(&copied, copy, ""));
    EXPECT_EQ(copied.files, expected);
    EXPECT_TRUE(IsDirectory((copy + "/empty").c_str()));
    EXPECT_TRUE(IsDirectoryEmpty((copy + "/empty").c_str()));

    EXPECT_TRUE(DeleteDirectoryTree(copy.c_str(), false));
    EXPECT_FALSE(Exists(copy.c_str()));
}

} // namespace

// Every call that takes a path and fails on one the system refuses for its length (a name longer
// than a folder entry may be, or a whole path past the system's limit) says so with the numbers
// and the path's start, as the calls with buffers of their own already do.
TEST_F(FileApi, EveryCallRefusingAPathForItsLengthSaysSo)
{
    // Only the last name is too long here: 1300 bytes exceed NAME_MAX while the whole path stays
    // below PATH_MAX, so the limit for a single name is what gets hit.
    const std::string longName = m_Dir.Root() + "/" + std::string(1300, 'n');
    std::string deep = m_Dir.Root();
    // The opposite case: each name of 200 bytes is allowed, but the whole path is not. A root of
    // 20 characters grows by 201 a round to 5045. None of these folders is ever created.
    while (deep.size() < 5000)
        deep += "/" + std::string(200, 'd');
    const std::string shortFile = m_Dir.Path("short");
    WriteFile(shortFile, "x");
    const auto noEntries = [](DirEntry*) { return true; };
    // Each row wraps one function so that it takes just a path and returns its success, which lets
    // a single loop check them all.
    const struct
    {
        const char* name;
        std::function<bool(const std::string&)> call;
    } calls[] = {
        {"GetPathInfo",
         [](const std::string& p) {
             FileInfo info{};
             return GetPathInfo(p.c_str(), &info);
         }},
        {"Open",
         [](const std::string& p) {
             StreamRecord* stream = nullptr;
             const bool ok = Open(p.c_str(), Perm::read, &stream);
             // Reached only if the call succeeds against expectation; closing the stream keeps
             // that failure from leaking it.
             if (stream)
                 Close(stream);
             return ok;
         }},
        {"Open (create)",
         [](const std::string& p) {
             StreamRecord* stream = nullptr;
             const bool ok = Open(p.c_str(), Perm::write | Mode::createAlways, &stream);
             if (stream)
                 Close(stream);
             return ok;
         }},
        {"SetAttributes", [](const std::string& p) { return SetAttributes(p.c_str(), 0); }},
        {"Delete", [](const std::string& p) { return Delete(p.c_str()); }},
        {"RemoveDirectory", [](const std::string& p) { return RemoveDirectory(p.c_str()); }},
        {"CreateDirectory", [](const std::string& p) { return CreateDirectory(p.c_str(), false); }},
        {"SetWorkingDirectory",
         [](const std::string& p) { return SetWorkingDirectory(p.c_str()); }},
        {"Move from", [](const std::string& p) { return Move(p.c_str(), (p + "2").c_str()); }},
        {"Move to",
         [&shortFile](const std::string& p) { return Move(shortFile.c_str(), p.c_str()); }},
        {"Copy from",
         [](const std::string& p) { return Copy(p.c_str(), (p + "2").c_str(), true); }},
        {"Copy to",
         [&shortFile](const std::string& p) { return Copy(shortFile.c_str(), p.c_str(), true); }},
        {"LoadFile",
         [](const std::string& p) {
             char* buffer = nullptr;
             int32_t length = 0;
             const bool ok = LoadFile(p.c_str(), &buffer, &length, 0);
             if (buffer)
                 FreeFileBuffer(buffer);
             return ok;
         }},
        {"ProcessDirFast",
         [&noEntries](const std::string& p) {
             return ProcessDirFast(p.c_str(), nullptr, noEntries, false);
         }},
        {"EnumerateDirectory",
         [&noEntries](const std::string& p) {
             return EnumerateDirectory(p.c_str(), nullptr, noEntries, false);
         }},
    };
    // path refers to the strings above and does not copy them. For the long name the number is the
    // length of the name alone, for the deep path that of the whole path. Its limit is PATH_MAX -
    // 1 because PATH_MAX includes the terminator.
    const struct
    {
        const std::string& path;
        std::string numbers;
    } paths[] = {
        {longName, "(1300 bytes, at most " + std::to_string(NAME_MAX) + ")"},
        {deep, "(" + std::to_string(deep.size()) + " bytes, at most " +
                   std::to_string(PATH_MAX - 1) + ")"},
    };
    for (const auto& path : paths) {
        for (const auto& c : calls) {
            SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(path.path.size()) +
                         " bytes");
            // Without this, a call that gave no reason would pass on the entry left by the call
            // before it.
            FileTest::ClearErrors();
            EXPECT_FALSE(c.call(path.path));
            const Kestrave::Debug::ErrorEntry* top = Kestrave::Debug::GetErrorStack();
            ASSERT_NE(top, nullptr);
            const std::string reason = top->text;
            // Where the target is the path with a "2" added, it is too long as well, but its
            // numbers would be one higher. The match therefore shows that the reason on top is
            // about the source.
            EXPECT_NE(
                reason.find("path too long " + path.numbers + ": " + path.path.substr(0, 100)),
                std::string::npos)
                << reason;
        }
    }
    // The refused moves and copies that had this file as their source must have left it in place
    // and unchanged.
    EXPECT_EQ(ReadFile(shortFile), "x");
}
