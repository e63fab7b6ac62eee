// Enumerators of archive members and directories (name-list order, block order, a directory
// archive's folder) and the library-wide functions beside them: open archive lists, the read-retry
// flag, base-path names and the bounded string searches.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Packages/Tesral/Archive/ArchiveWrite.h"
#include "Packages/Tesral/Enumerators/Enumerator.h"
#include "Packages/Tesral/LibraryFunctions.h"
#include "Support/ArchiveTestBase.h"
#include "Support/ArchiveWrites.h"

using namespace TesralTest;
using Kestrave::Tesral::FindCharN;
using Kestrave::Tesral::FindLastCharN;
using Kestrave::Tesral::HasPrefixNoCase;
using ArchiveEnumerator = Kestrave::Tesral::Enumerator;

namespace {

using Listing = std::vector<std::pair<int32_t, std::string>>;

// Every result up to and including the end code (the end code with an empty name); at most 1000
// calls, so a walk that never ends fails instead of hanging.
Listing Drain(ArchiveEnumerator* enumerator, int32_t size = 1024)
{
    Listing listing;
    std::vector<char> buffer(size_t(std::max(size, 1)));
    for (int i = 0; i < 1000; ++i) {
        buffer[0] = '\0';
        const int32_t result = SFileEnumeratorNext(enumerator, buffer.data(), size);
        if (result == Kestrave::Tesral::SFILE_ENUM_FILE ||
            result == Kestrave::Tesral::SFILE_ENUM_DIRECTORY ||
            result == Kestrave::Tesral::SFILE_ENUM_UNRESOLVED_NAME) {
            listing.emplace_back(result, buffer.data());
            continue;
        }
        listing.emplace_back(result, "");
        break;
    }
    return listing;
}

class Enumerator : public ArchiveTest
{
protected:
    // Members added in this order (so blocks 0 to 3); the name list sorts them by name.
    static TsrFixture TreeFixture()
    {
        TsrFixture fixture;
        fixture.Add("d.txt", CompressibleBytes(10, 1));
        fixture.Add("a\\b.txt", CompressibleBytes(20, 2));
        fixture.Add("a\\x\\y\\f", CompressibleBytes(30, 3));
        fixture.Add("a\\x\\g", CompressibleBytes(40, 4));
        return fixture;
    }
    // Opens an enumerator and drains it; a failed open gives {{-1, ""}}.
    Listing List(HSArchive archive, const char* base, int32_t flags, int32_t size = 1024)
    {
        ArchiveEnumerator* enumerator = nullptr;
        if (!SFileOpenArchiveEnumerator(archive, base, flags, &enumerator))
            return {{-1, ""}};
        Listing listing = Drain(enumerator, size);
        EXPECT_TRUE(SFileCloseEnumerator(enumerator));
        return listing;
    }
};

struct ListingCase
{
    const char* base;
    int32_t flags;
    Listing expected;
};

TEST_F(Enumerator, NamesFollowFlagsAndBase)
{
    const HSArchive archive = OpenBytes(TreeFixture().Build());
    ASSERT_NE(archive, INVALID_ARCHIVE_HANDLE);
    const ListingCase cases[] = {
        // Files only at the top without recursion; all of them with it, in name order.
        {"", 0x2, {{2, "d.txt"}, {0, ""}}},
        {nullptr, 0x3, {{2, "a\\b.txt"}, {2, "a\\x\\g"}, {2, "a\\x\\y\\f"}, {2, "d.txt"}, {0, ""}}},
        // Each directory once, before the names inside it; deeper ones only with recursion.
        {"", 0x4, {{3, "a"}, {0, ""}}},
        {"", 0x5, {{3, "a"}, {3, "a\\x"}, {3, "a\\x\\y"}, {0, ""}}},
        {"",
         0x7,
         {{3, "a"},
          {2, "a\\b.txt"},
          {3, "a\\x"},
          {2, "a\\x\\g"},
          {3, "a\\x\\y"},
          {2, "a\\x\\y\\f"},
          {2, "d.txt"},
          {0, ""}}},
        {"a\\", 0x4, {{3, "x"}, {0, ""}}},
        {"a\\", 0x5, {{3, "x"}, {3, "x\\y"}, {0, ""}}},
        // The base gains its separator, takes '/' and ignores case.
        {"a", 0x6, {{2, "b.txt"}, {3, "x"}, {0, ""}}},
        {"A/X", 0x3, {{2, "g"}, {2, "y\\f"}, {0, ""}}},
        {"nothing", 0x7, {{0, ""}}},
        // Block order: as the members were stored.
        {"", 0x13, {{2, "d.txt"}, {2, "a\\b.txt"}, {2, "a\\x\\y\\f"}, {2, "a\\x\\g"}, {0, ""}}},
        {"a", 0x17, {{2, "b.txt"}, {3, "x"}, {3, "x\\y"}, {2, "x\\y\\f"}, {2, "x\\g"}, {0, ""}}},
    };
    for (const ListingCase& c : cases)
        EXPECT_EQ(List(archive, c.base, c.flags), c.expected)
            << "base " << (c.base ? c.base : "(null)") << " flags " << c.flags;
}

TEST_F(Enumerator, TooSmallBufferEndsTheWalk)
{
    const HSArchive archive = OpenBytes(TreeFixture().Build());
    ASSERT_NE(archive, INVALID_ARCHIVE_HANDLE);
    // "d.txt" needs 6 bytes with its terminator, "a" needs 2.
    EXPECT_EQ(List(archive, "", 0x2, 6), (Listing{{2, "d.txt"}, {0, ""}}));
    EXPECT_EQ(List(archive, "", 0x2, 5), (Listing{{6, ""}}));
    EXPECT_EQ(List(archive, "", 0x4, 1), (Listing{{6, ""}}));
    EXPECT_EQ(List(archive, "", 0x4, 0), (Listing{{6, ""}}));

    // The walk stays at its end after a 6, and the too long name was not written past the buffer.
    ArchiveEnumerator* enumerator = nullptr;
    ASSERT_TRUE(SFileOpenArchiveEnumerator(archive, "", 0x3, &enumerator));
    char buffer[8];
    memset(buffer, 'Z', sizeof buffer);
    EXPECT_EQ(SFileEnumeratorNext(enumerator, buffer, 4), 6);
    EXPECT_EQ(std::string(buffer, 4), std::string("a\\b\0", 4));
    EXPECT_EQ(buffer[4], 'Z');
    EXPECT_EQ(SFileEnumeratorNext(enumerator, buffer, sizeof buffer), 0);

    // Restart walks again, below the directory given.
    ASSERT_TRUE(SFileEnumeratorRestart(enumerator, "a/x"));
    EXPECT_EQ(enumerator->BaseDirectory(), "a\\x\\");
    EXPECT_EQ(Drain(enumerator), (Listing{{2, "g"}, {2, "y\\f"}, {0, ""}}));
    SFileCloseEnumerator(enumerator);
}

TEST_F(Enumerator, IncompleteListfileEndsWithOne)
{
    TsrFixture fixture = TreeFixture();
    // One member unnamed, one name of no member, and a line without its break (not a line).
    fixture.listfileText = "nowhere.bin\r\nd.txt\r\na\\x\\g\r\na\\b.t";
    const HSArchive archive = OpenBytes(fixture.Build());
    ASSERT_NE(archive, INVALID_ARCHIVE_HANDLE);
    EXPECT_EQ(List(archive, "", 0x7),
              (Listing{{3, "a"}, {3, "a\\x"}, {2, "a\\x\\g"}, {2, "d.txt"}, {1, ""}}));
    EXPECT_EQ(List(archive, "", 0x13), (Listing{{2, "d.txt"}, {2, "a\\x\\g"}, {1, ""}}));
}

TEST_F(Enumerator, UnresolvedNamesNeedTheirFlag)
{
    const HSArchive archive = OpenBytes(TreeFixture().Build());
    ASSERT_NE(archive, INVALID_ARCHIVE_HANDLE);
    // A disabled archive resolves nothing to the block-order lookup, which takes no closed or
    // disabled archives; the name-order lookup does.
    ASSERT_TRUE(SFileEnableArchive(archive, false));
    const Listing unresolved = {{4, "b.txt"}, {4, "x\\y\\f"}, {4, "x\\g"}, {0, ""}};
    EXPECT_EQ(List(archive, "a", 0x13), (Listing{{0, ""}}));
    EXPECT_EQ(List(archive, "a", 0x1B), unresolved);
    EXPECT_EQ(List(archive, "a", 0x2), (Listing{{2, "b.txt"}, {0, ""}}));
    ASSERT_TRUE(SFileEnableArchive(archive, true));
    EXPECT_EQ(List(archive, "a", 0x1B),
              (Listing{{2, "b.txt"}, {2, "x\\y\\f"}, {2, "x\\g"}, {0, ""}}));
    // Without files asked for, a name that resolves is not returned as one.
    EXPECT_EQ(List(archive, "a", 0x1C), (Listing{{3, "x"}, {0, ""}}));
}

TEST_F(Enumerator, ViewEnumeratesBelowItsSubPath)
{
    const HSArchive archive = OpenBytes(TreeFixture().Build());
    ASSERT_NE(archive, INVALID_ARCHIVE_HANDLE);
    HSArchive view = INVALID_ARCHIVE_HANDLE;
    ASSERT_TRUE(SFileOpenArchiveView(archive, "a", 0, &view));
    m_opened.push_back(view);
    EXPECT_EQ(List(view, nullptr, 0x7),
              (Listing{{2, "b.txt"}, {3, "x"}, {2, "x\\g"}, {3, "x\\y"}, {2, "x\\y\\f"}, {0, ""}}));
    EXPECT_EQ(List(view, "x", 0x3), (Listing{{2, "g"}, {2, "y\\f"}, {0, ""}}));
}

TEST_F(Enumerator, FlagsWithoutFilesOrDirectoriesAreRefused)
{
    const HSArchive archive = OpenBytes(TreeFixture().Build());
    ASSERT_NE(archive, INVALID_ARCHIVE_HANDLE);
    for (const int32_t flags : {0x0, 0x1, 0x8, 0x19}) {
        ArchiveEnumerator* enumerator = reinterpret_cast<ArchiveEnumerator*>(0x1);
        SFileSetLastError(0);
        EXPECT_FALSE(SFileOpenArchiveEnumerator(archive, "", flags, &enumerator)) << flags;
        EXPECT_EQ(enumerator, nullptr);
        EXPECT_EQ(LastFailure(), std::make_pair(87, std::string("SFileOpenArchiveEnumerator- "
                                                                "SFILE_ERROR_INVALID_PARAMETER")));
    }
}

TEST_F(Enumerator, DirectoryArchiveWalksItsFolder)
{
    TestSupport::TempFolder tree;
    tree.File("top.txt");
    tree.File("sub/inner.txt");
    tree.File("sub/deep/last.txt");
    tree.File("other/o.txt");
    tree.Link("link", tree.Path("sub"));
    const HSArchive archive = Open(tree.Root());
    ASSERT_NE(archive, INVALID_ARCHIVE_HANDLE);
    auto sorted = [](Listing listing) {
        std::sort(listing.begin(), listing.end());
        return listing;
    };
    // The link is listed as a file and not walked into.
    EXPECT_EQ(sorted(List(archive, nullptr, 0x7)), (Listing{{0, ""},
                                                            {2, "link"},
                                                            {2, "other\\o.txt"},
                                                            {2, "sub\\deep\\last.txt"},
                                                            {2, "sub\\inner.txt"},
                                                            {2, "top.txt"},
                                                            {3, "other"},
                                                            {3, "sub"},
                                                            {3, "sub\\deep"}}));
    // Files come before the directories beside them; without recursion no deeper name appears.
    const Listing flat = List(archive, "", 0x6);
    ASSERT_EQ(flat.size(), 5u);
    EXPECT_EQ(sorted(Listing(flat.begin(), flat.begin() + 2)),
              (Listing{{2, "link"}, {2, "top.txt"}}));
    EXPECT_EQ(sorted(Listing(flat.begin() + 2, flat.end())),
              (Listing{{0, ""}, {3, "other"}, {3, "sub"}}));
    EXPECT_EQ(List(archive, "sub", 0x3),
              (Listing{{2, "inner.txt"}, {2, "deep\\last.txt"}, {0, ""}}));
    EXPECT_EQ(List(archive, "sub", 0x3, 9), (Listing{{6, ""}}));
    // A base that is no directory cannot start.
    EXPECT_EQ(List(archive, "missing", 0x3), (Listing{{-1, ""}}));
    EXPECT_EQ(List(archive, "top.txt", 0x3), (Listing{{-1, ""}}));

    ArchiveEnumerator* enumerator = nullptr;
    ASSERT_TRUE(SFileOpenArchiveEnumerator(archive, "", 0x2, &enumerator));
    EXPECT_FALSE(SFileEnumeratorRestart(enumerator, "sub"));
    SFileCloseEnumerator(enumerator);
}

TEST_F(Enumerator, MembersAddedWhileEnumeratingAreWalkedOnce)
{
    const std::string path = m_folder.Path("grown.tsr");
    HSArchive archive = INVALID_ARCHIVE_HANDLE;
    ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr));
    m_opened.push_back(archive);
    ASSERT_TRUE(AddMember(archive, "seed\\first.bin", {1, 2, 3}, 0));

    ArchiveEnumerator* enumerator = nullptr;
    ASSERT_TRUE(SFileOpenArchiveEnumerator(archive, "", 0x7, &enumerator));
    std::vector<std::string> seen;
    char name[256];
    int32_t result = 0;
    // Each name returned adds a member until 300 are there: the name list grows (and moves)
    // under the enumerator, which must walk every name once.
    int added = 0;
    while ((result = SFileEnumeratorNext(enumerator, name, sizeof name)) >= 2 &&
           seen.size() < 1000) {
        seen.emplace_back(name);
        if (added < 300) {
            const std::string member = "grown\\m" + std::to_string(added++) + ".bin";
            ASSERT_TRUE(AddMember(archive, member, {uint8_t(added)}, 0));
        }
    }
    EXPECT_EQ(result, 0);
    SFileCloseEnumerator(enumerator);
    EXPECT_EQ(added, 300);
    std::vector<std::string> expected = {"seed", "seed\\first.bin", "grown"};
    for (int i = 0; i < 300; ++i)
        expected.push_back("grown\\m" + std::to_string(i) + ".bin");
    EXPECT_EQ(seen, expected);
}

TEST_F(Enumerator, TablesAndOpenArchiveLists)
{
    const HSArchive first = OpenBytes(TreeFixture().Build(), 0);
    const HSArchive second = Open(Store(TreeFixture().Build(), "b.tsr"));
    ASSERT_NE(first, INVALID_ARCHIVE_HANDLE);
    ASSERT_NE(second, INVALID_ARCHIVE_HANDLE);
    HSArchive view = INVALID_ARCHIVE_HANDLE;
    ASSERT_TRUE(SFileOpenArchiveView(first, "a", 0, &view));
    m_opened.push_back(view);
    HSArchive empty = INVALID_ARCHIVE_HANDLE;
    ASSERT_TRUE(SFileCreateArchive(m_folder.Path("empty.tsr").c_str(), 0, 0, &empty, nullptr));
    m_opened.push_back(empty);
    EXPECT_TRUE(SFileArchiveHasTables(first));
    EXPECT_TRUE(SFileArchiveHasTables(view));
    EXPECT_FALSE(SFileArchiveHasTables(empty));

    HSArchive closed = Open(Store(TreeFixture().Build(), "c.tsr"));
    ASSERT_TRUE(SFileCloseArchive(closed));
    Forget(closed);

    std::vector<HSArchive> mine = {first, second, view, empty};
    std::sort(mine.begin(), mine.end());
    HSArchive handles[256];
    const uint32_t count = SFileGetOpenArchives(handles, 256);
    ASSERT_LT(count, 256u);
    const std::vector<HSArchive> open(handles, handles + count);
    EXPECT_TRUE(std::is_sorted(open.begin(), open.end()));
    for (const HSArchive handle : mine)
        EXPECT_EQ(std::count(open.begin(), open.end(), handle), 1);
    EXPECT_EQ(std::count(open.begin(), open.end(), closed), 0);

    // The walk down from the top meets every open handle once, in descending order.
    std::vector<HSArchive> walked;
    for (HSArchive at = SFileGetPreviousArchive(0); at != 0; at = SFileGetPreviousArchive(at))
        walked.push_back(at);
    EXPECT_EQ(walked, std::vector<HSArchive>(open.rbegin(), open.rend()));

    // A full array or none at all says there may be more.
    EXPECT_EQ(SFileGetOpenArchives(handles, count), 256u);
    EXPECT_EQ(SFileGetOpenArchives(handles, 0), 256u);
    EXPECT_EQ(SFileGetOpenArchives(nullptr, 8), 256u);
}

TEST_F(Enumerator, LibraryNameAndThreadFunctions)
{
    SFileSetReadRetryFlag(7);
    EXPECT_EQ(SFileGetReadRetryFlag(), 7);
    uint8_t other = 0xFF;
    std::thread([&] { other = SFileGetReadRetryFlag(); }).join();
    EXPECT_EQ(other, 0);
    SFileSetReadRetryFlag(0);

    const std::pair<const char*, const char*> parts[] = {
        {"dir/sub\\name.txt", "name.txt"}, {"name", "name"}, {"dir/", ""}, {nullptr, ""}};
    for (const auto& [path, part] : parts)
        EXPECT_STREQ(SFileGetFileNamePart(path), part) << (path ? path : "(null)");

    char saved[512];
    SFileGetBasePath(saved, sizeof saved);
    ASSERT_TRUE(SFileSetBasePath((m_folder.Root() + "/base").c_str()));
    char out[1024];
    SFileMakeBasePath("some\\where/file.bin", out);
    EXPECT_EQ(std::string(out), m_folder.Root() + "/base/file.bin");
    SFileMakeBasePath(nullptr, out);
    EXPECT_EQ(std::string(out), m_folder.Root() + "/base/");
    ASSERT_TRUE(SFileSetBasePath("relative/"));
    char cwd[1024];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    SFileMakeBasePath("x/y.bin", out);
    EXPECT_EQ(std::string(out), std::string(cwd) + "/relative/y.bin");
    SFileSetBasePath(saved);
}

TEST_F(Enumerator, BoundedStringSearchesAndPrefix)
{
    const char* text = "a\\b\\c";
    size_t left = 99;
    EXPECT_EQ(FindLastCharN(text, '\\', 5, &left), text + 3);
    EXPECT_EQ(left, 3u);
    EXPECT_EQ(FindLastCharN(text, '\\', left, &left), text + 1);
    EXPECT_EQ(left, 1u);
    EXPECT_EQ(FindLastCharN(text, '\\', left, &left), nullptr);
    EXPECT_EQ(left, 0u);
    // The terminator ends the scan before n does.
    const char* two = "ab";
    EXPECT_EQ(FindLastCharN(two, 'b', 100, nullptr), two + 1);
    EXPECT_EQ(FindLastCharN(two, 'b', 1, nullptr), nullptr);
    EXPECT_EQ(FindCharN(text, '\\', 5, &left), text + 1);
    EXPECT_EQ(left, 3u);
    EXPECT_EQ(FindCharN(text, '\\', 1, &left), nullptr);
    EXPECT_EQ(FindCharN(text, 'c', 100, &left), text + 4);
    EXPECT_EQ(left, 0u);

    EXPECT_TRUE(HasPrefixNoCase("Data\\File", "dATA\\"));
    EXPECT_TRUE(HasPrefixNoCase("x", ""));
    EXPECT_FALSE(HasPrefixNoCase("Dat", "data"));
    EXPECT_FALSE(HasPrefixNoCase(nullptr, ""));
    EXPECT_FALSE(HasPrefixNoCase("", nullptr));
}

} // namespace
