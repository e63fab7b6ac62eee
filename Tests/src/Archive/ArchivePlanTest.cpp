// Tests of what the archive step stores and under which names: the prefix keys, the entry names
// under the shortest matching prefix, the priority and time order of the files, and the archive's
// own name.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "Archive/LogArchiver.h"
#include "Support/TempFolder.h"

using TestSupport::TempFolder;
using Vellicor::ArchiveFile;
using Vellicor::ArchivePrefixMap;
using Vellicor::LogArchiver;

namespace {

std::vector<std::string> Keys(const ArchivePrefixMap& map)
{
    std::vector<std::string> keys;
    for (const auto& entry : map)
        keys.push_back(entry.first);
    return keys;
}

// The map the archive step builds for a machine with two install folders of the same name.
ArchivePrefixMap MachineMap()
{
    ArchivePrefixMap map;
    LogArchiver::AddPrefix(map, "/Users/Shared", "Tools");
    LogArchiver::AddPrefix(map, "/Applications", "@");
    LogArchiver::AddPrefix(map, "/home/u/.local/share/Vellicor", "@");
    LogArchiver::AddPrefix(map, "/home/u/.local/share", "@");
    LogArchiver::AddPrefix(map, "/home/u/.local/state", "@");
    LogArchiver::AddPrefix(map, "/Applications/Varnhold Realms", "");
    LogArchiver::AddPrefix(map, "/Volumes/Games\\Varnhold Realms", "");
    LogArchiver::AddPrefix(map, "/Users/Shared/Orvanto/Game", "");
    return map;
}

std::string EntryName(const ArchivePrefixMap& map, const std::string& path)
{
    std::string name;
    if (!LogArchiver::MakeEntryName(map, path, &name))
        return "(none)";
    return name;
}

void SetModificationTime(const std::string& path, time_t seconds)
{
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
}

} // namespace

TEST(LogArchiver, PrefixKeysAreNumberedWhenTakenAndRootsUseForwardSlashes)
{
    const ArchivePrefixMap map = MachineMap();
    const std::vector<std::string> expected = {
        "@", "@ (1)", "@ (2)", "@ (3)", "Game", "Tools", "Varnhold Realms", "Varnhold Realms (1)"};
    EXPECT_EQ(expected, Keys(map));
    EXPECT_EQ("/Applications", map.at("@"));
    EXPECT_EQ("/home/u/.local/share/Vellicor", map.at("@ (1)"));
    EXPECT_EQ("/home/u/.local/share", map.at("@ (2)"));
    EXPECT_EQ("/home/u/.local/state", map.at("@ (3)"));
    EXPECT_EQ("/Volumes/Games/Varnhold Realms", map.at("Varnhold Realms (1)"));

    // A root without separators is its own key; a third folder of the same name takes " (2)".
    ArchivePrefixMap other;
    LogArchiver::AddPrefix(other, "Logs", "");
    LogArchiver::AddPrefix(other, "/a/Logs", "");
    LogArchiver::AddPrefix(other, "/b/Logs", "");
    EXPECT_EQ((std::vector<std::string>{"Logs", "Logs (1)", "Logs (2)"}), Keys(other));
}

TEST(LogArchiver, EntryNameComesFromTheShortestMatchingPrefix)
{
    const ArchivePrefixMap map = MachineMap();
    struct Case
    {
        const char* path;
        const char* entry;
    };
    const Case cases[] = {
        // The work folder's key comes before application support's, which also holds it.
        {"/home/u/.local/share/Vellicor/processes.log", "processes.log"},
        {"/home/u/.local/share/Vellicor/keys.log", "keys.log"},
        {"/home/u/.local/share/Kestrave/System Survey/a.log", "Kestrave/System Survey/a.log"},
        {"/home/u/.local/state/Unity/Player.log", "Unity/Player.log"},
        // Below the applications root ('@' beats the install folder's own key).
        {"/Applications/Varnhold Realms/Logs/game.log", "Varnhold Realms/Logs/game.log"},
        {"/Users/Shared/Orvanto/agent.db", "Tools/Orvanto/agent.db"},
        // An install folder with a shorter key than "Tools" wins.
        {"/Users/Shared/Orvanto/Game/Logs/x.log", "Game/Logs/x.log"},
        {"/Volumes/Games/Varnhold Realms/Data/config.txt", "Varnhold Realms (1)/Data/config.txt"},
        {"/elsewhere/file.log", "(none)"},
        // A root holds what lies below it, not a folder whose name merely begins the same way.
        {"/Applications2/x.log", "(none)"},
        {"/Users/Shared/Orvanto/Game2/x.log", "Tools/Orvanto/Game2/x.log"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.entry, EntryName(map, c.path)) << c.path;

    // An install folder ending in "/.." gives a name leading upward, which the writer refuses.
    ArchivePrefixMap upward;
    LogArchiver::AddPrefix(upward, "/opt/Game/..", "");
    EXPECT_EQ("../x.log", EntryName(upward, "/opt/Game/../x.log"));
}

TEST(LogArchiver, FilesOrderPriorityPathsFirstThenNewestThenDescendingBytes)
{
    TempFolder tree;
    const std::string oldDb = tree.File("a/old.db", "d");
    const std::string oldConfig = tree.File("a/settings.config", "c");
    const std::string newLog = tree.File("a/new.log", "n");
    const std::string midLog = tree.File("a/mid.log", "m");
    const std::string sameA = tree.File("b/a.log", "s");
    const std::string sameB = tree.File("b/b.log", "s");
    const std::string sameLonger = tree.File("b/b.log.1", "s");
    const std::string gone = tree.Root() + "/gone.log";
    SetModificationTime(oldDb, 1000000);
    SetModificationTime(oldConfig, 2000000);
    SetModificationTime(newLog, 1700000000);
    SetModificationTime(midLog, 1600000000);
    for (const std::string& same : {sameA, sameB, sameLonger})
        SetModificationTime(same, 1500000000);

    std::vector<std::string> set;
    LogArchiver::AddFiles(set, {gone, sameA, midLog, oldDb, sameB});
    LogArchiver::AddFiles(set, {newLog, sameLonger, oldConfig, sameA, midLog});
    const std::vector<ArchiveFile> files = LogArchiver::OrderFiles(set);
    std::vector<std::string> order;
    for (const ArchiveFile& file : files)
        order.emplace_back(file.path);
    const std::vector<std::string> expected = {oldConfig,  oldDb, newLog, midLog,
                                               sameLonger, sameB, sameA,  gone};
    EXPECT_EQ(expected, order);
    EXPECT_EQ(0, files.back().modificationTime) << "an unreadable file counts with time 0";

    // Backslashes become '/' as the set is built, and a path given twice is stored once.
    std::vector<std::string> mixed;
    LogArchiver::AddFiles(mixed, {"C:\\a\\b.log", "C:/a/b.log"});
    EXPECT_EQ((std::vector<std::string>{"C:/a/b.log", "C:/a/b.log"}), mixed);
    EXPECT_EQ(1u, LogArchiver::OrderFiles(mixed).size());
}

// Files that carry the walk's information are ordered by it without being asked about: a file
// gone since the walk keeps its time, and of a path listed twice the entry that carries a size
// is kept. Files without one are asked once, as from a plain set.
TEST(LogArchiver, CarriedTimesOrderWithoutAsking)
{
    TempFolder tree;
    const std::string present = tree.File("a/present.log", "p");
    SetModificationTime(present, 1600000000);
    const std::string gone = tree.Root() + "/a/gone.log";
    const Kestrave::Time::Timestamp carried = 5000000000000000000;
    const std::vector<ArchiveFile> files = LogArchiver::OrderFiles(std::vector<ArchiveFile>{
        {present},
        {gone, 7, 1},
        {"/x/settings.db", 3, 10},
        {"/x/new.log", carried, 20},
        {"/x/new.log"},
    });
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[0].path, "/x/settings.db");
    EXPECT_EQ(files[1].path, "/x/new.log");
    EXPECT_EQ(files[1].size, 20);
    EXPECT_EQ(files[2].path, present);
    EXPECT_EQ(files[2].size, -1);
    EXPECT_EQ(files[3].path, gone);
    EXPECT_EQ(files[3].modificationTime, 7);

    // The same paths as a plain set: every time is read.
    std::vector<std::string> set;
    LogArchiver::AddFiles(set, {present, gone});
    const std::vector<ArchiveFile> plain = LogArchiver::OrderFiles(set);
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[0].path, present);
    EXPECT_EQ(plain[1].modificationTime, 0);
}

TEST(LogArchiver, OrderIsStrict)
{
    const ArchiveFile a{"/x/a.db", 5};
    const ArchiveFile b{"/x/b.log", 9};
    const ArchiveFile c{"/x/c.log", 9};
    EXPECT_TRUE(Vellicor::ArchiveOrderLess(a, b));
    EXPECT_FALSE(Vellicor::ArchiveOrderLess(b, a));
    EXPECT_TRUE(Vellicor::ArchiveOrderLess(c, b));
    EXPECT_FALSE(Vellicor::ArchiveOrderLess(b, b));
    // The test is case-sensitive.
    EXPECT_FALSE(Vellicor::ArchiveOrderLess({"/x/A.DB", 5}, b));
}

TEST(LogArchiver, ArchiveNameFromTheCalendar)
{
    Kestrave::Time::Calendar calendar{2024, 3, 7, 9, 5, 2, 0, 0, 0};
    EXPECT_EQ("KestraveLogs-2024-03-07.090502.zip", LogArchiver::MakeArchiveName(calendar));
}
