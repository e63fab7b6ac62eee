// Folder walker: the queue rules, one generated tree walked end to end, links, long paths and the
// missing callback.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "CollectorMessages.h"
#include "Run/FolderWalker.h"
#include "Support/HiddenListedTypes.h"
#include "Support/TempFolder.h"
#include "System/File/File.h"
#include "System/File/FileTypes.h"
#include "System/File/File_Posix.h"

namespace {

using TestCollector::Messages;
using TestSupport::TempFolder;
using Set = std::set<std::string>;

Set AsSet(const std::vector<std::string>& items)
{
    return Set(items.begin(), items.end());
}

// A walker whose callback records every file it is given, with its information.
struct RecordingWalker
{
    Messages messages;
    std::vector<std::string> files;
    std::map<std::string, Kestrave::File::FileInfo> infos;
    Vellicor::FolderWalker walker{
        messages.reporter, [this](const std::string& path, const Vellicor::WalkedFile& file) {
            files.push_back(path);
            if (const Kestrave::File::FileInfo* info = file.Info())
                infos[path] = *info;
            return true;
        }};

    void Run()
    {
        while (walker.HasWork())
            ASSERT_TRUE(walker.ProcessQueue());
    }
};

TEST(FolderWalker, QueueRules)
{
    // Steps: 'F' queue in full, 'K' queue known-only, 'P' process the queue. Paths without a '/'
    // name no existing folder and have no parent, so processing them only moves them to a done
    // list.
    struct Step
    {
        char op;
        const char* path;
        bool result;
    };
    struct Case
    {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> pendingKnown, doneKnown, pendingFull, doneFull;
    };
    const Case cases[] = {
        {"empty path", {{'F', "", false}, {'K', "", false}}, {}, {}, {}, {}},
        {"refused below Interface",
         {{'F', "/g/Interface/AddOns", false},
          {'K', "/g/INTERFACE/x/y", false},
          {'F', "/g/Interface", true}},
         {},
         {},
         {"/g/Interface"},
         {}},
        {"ignored two levels below RVC",
         {{'F', "/g/RVC/a/b", true}, {'K', "/g/rvc/a/b", true}, {'F', "/g/RVC/a", true}},
         {},
         {},
         {"/g/RVC/a"},
         {}},
        {"full after known-only still pending",
         {{'K', "p", true}, {'F', "p", true}},
         {},
         {},
         {"p"},
         {}},
        {"full after known-only done",
         {{'K', "p", true}, {'P', "", true}, {'F', "p", true}},
         {},
         {},
         {"p"},
         {}},
        {"known-only after full pending", {{'F', "p", true}, {'K', "p", true}}, {}, {}, {"p"}, {}},
        {"known-only after full done",
         {{'F', "p", true}, {'P', "", true}, {'K', "p", true}},
         {},
         {},
         {},
         {"p"}},
        {"twice full",
         {{'F', "p", true}, {'F', "p", true}, {'P', "", true}, {'F', "p", true}},
         {},
         {},
         {},
         {"p"}},
        {"twice known-only",
         {{'K', "p", true}, {'K', "p", true}, {'P', "", true}, {'K', "p", true}},
         {},
         {"p"},
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingWalker w;
        for (const Step& step : c.steps) {
            if (step.op == 'P')
                EXPECT_TRUE(w.walker.ProcessQueue());
            else
                EXPECT_EQ(w.walker.QueuePath(step.path, step.op == 'K' ? 1 : 0), step.result)
                    << step.path;
        }
        EXPECT_EQ(w.walker.PendingKnown(), c.pendingKnown);
        EXPECT_EQ(w.walker.DoneKnown(), c.doneKnown);
        EXPECT_EQ(w.walker.PendingFull(), c.pendingFull);
        EXPECT_EQ(w.walker.DoneFull(), c.doneFull);
    }
}

TEST(FolderWalker, QueueParentClimbsOneLevelKnownOnly)
{
    RecordingWalker w;
    EXPECT_TRUE(w.walker.QueueParent("name"));
    EXPECT_TRUE(w.walker.QueueParent("/top"));
    EXPECT_TRUE(w.walker.PendingKnown().empty());
    EXPECT_TRUE(w.walker.QueueParent("/a/b/c"));
    EXPECT_EQ(w.walker.PendingKnown(), std::vector<std::string>{"/a/b"});
    EXPECT_FALSE(w.walker.QueueParent("/a/Interface/b/c"));
}

// One tree with everything the walk must get right; the game folder's Logs folder is queued the
// way a folder from the command line is, and so is a plain folder beside the game.
TEST(FolderWalker, WalksGeneratedTree)
{
    TempFolder tree;
    const std::string apps = tree.Folder("Apps");
    const std::string game = tree.Folder("Apps/Astravex II");
    tree.File("Apps/other.txt");
    tree.File("Apps/Sibling/s.log");
    tree.File("Apps/Plain/p.log");
    tree.File("Apps/Astravex II/readme.txt");
    tree.File("Apps/Astravex II/Logs/game.log");
    tree.File("Apps/Astravex II/Logs/back\\slash.log");
    tree.Fifo("Apps/Astravex II/Logs/pipe.log");
    tree.Link("Apps/Astravex II/Logs/fifo-link.log", "pipe.log");
    tree.Link("Apps/Astravex II/Logs/device.log", "/dev/null");
    tree.File("Apps/Astravex II/Interface/ui.log");
    tree.File("Apps/Astravex II/Interface/AddOns/a.log");
    tree.File("Apps/Astravex II/Interface/FRAMES/f.log");
    tree.File("Apps/Astravex II/RVC/r1.log");
    tree.File("Apps/Astravex II/RVC/One/r2.log");
    tree.File("Apps/Astravex II/RVC/One/Two/r3.log");
    tree.File("Apps/Astravex II/RVC/One/Two/Three/r4.log");
    tree.File("Apps/Astravex II/Data/d.log");
    tree.File("Apps/Astravex II/Data/INTERFACE/i.log");
    tree.File("Apps/Astravex II/Data/INTERFACE/Deep/x.log");
    tree.Link("Apps/Astravex II/Data/loop", ".");
    tree.Link("Apps/Astravex II/Data/ring1", "ring2");
    tree.Link("Apps/Astravex II/Data/ring2", "ring1");
    tree.Link("Apps/Astravex II/Data/dangling", "missing");
    tree.File("Elsewhere/e.log");
    tree.Link("Apps/Astravex II/Data/ext", tree.Root() + "/Elsewhere");

    // A file system that reports no entry types in its listings gives the same walk, in the
    // same order; every file comes with its information either way.
    std::vector<std::vector<std::string>> walks;
    for (bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "types hidden" : "types listed");
        TestSupport::HiddenListedTypes hide(hidden);
        RecordingWalker w;
        ASSERT_TRUE(w.walker.QueuePath(game + "/Logs", 0));
        ASSERT_TRUE(w.walker.QueuePath(apps + "/Plain", 0));
        w.Run();

        EXPECT_EQ(AsSet(w.files), (Set{
                                      game + "/Logs/game.log",
                                      game + "/Interface/ui.log",
                                      game + "/RVC/r1.log",
                                      game + "/RVC/One/r2.log",
                                      game + "/Data/d.log",
                                      game + "/Data/INTERFACE/i.log",
                                      game + "/Data/ext/e.log",
                                      apps + "/Plain/p.log",
                                  }));
        EXPECT_EQ(w.files.size(), AsSet(w.files).size()); // every file once

        // Full scans: the two queued folders and every folder below the game that is neither
        // refused nor ignored; the link to "." is done without being listed again.
        EXPECT_EQ(AsSet(w.walker.DoneFull()), (Set{
                                                  game + "/Logs",
                                                  apps + "/Plain",
                                                  game + "/Interface",
                                                  game + "/RVC",
                                                  game + "/RVC/One",
                                                  game + "/Data",
                                                  game + "/Data/INTERFACE",
                                                  game + "/Data/ext",
                                                  game + "/Data/loop",
                                              }));
        // Known-only scans: the game folder (parent of Logs), which queued its subfolders, and the
        // plain folder's parent, which names no game and queued nothing.
        EXPECT_EQ(AsSet(w.walker.DoneKnown()), (Set{game, apps}));
        EXPECT_TRUE(w.walker.PendingFull().empty());
        EXPECT_TRUE(w.walker.PendingKnown().empty());

        EXPECT_TRUE(w.messages.Contains(Vellicor::Info, "already scanned as " + game + "/Data"));
        EXPECT_TRUE(w.messages.Contains(Vellicor::Info, "back\\slash.log: skipped"));
        EXPECT_TRUE(
            w.messages.Contains(Vellicor::Info, "fifo-link.log: skipped, not a regular file"));
        EXPECT_TRUE(w.messages.Contains(Vellicor::Info, "device.log: skipped, not a regular file"));
        EXPECT_TRUE(w.messages.Contains(Vellicor::Info,
                                        "processing directory " + apps +
                                            "/Sibling: rejected bKnownKestraveFoldersOnly && "
                                            "!regex_match"));
        EXPECT_TRUE(w.messages.Contains(Vellicor::Info, "processing file " + game +
                                                            "/readme.txt: rejected "
                                                            "bKnownKestraveFoldersOnly && !isDir"));
        EXPECT_EQ(w.messages.Count(Vellicor::Warning), 0u);
        EXPECT_EQ(w.infos.size(), w.files.size());
        walks.push_back(w.files);
        walks.push_back(w.walker.DoneFull());
        walks.push_back(w.walker.DoneKnown());
        walks.push_back(w.messages.Texts(Vellicor::Info));
    }
    ASSERT_EQ(walks.size(), 8u);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(walks[i], walks[i + 4]) << "list " << i;
}

TEST(FolderWalker, LinkToParentCollectsEachFileOnce)
{
    TempFolder tree;
    const std::string top = tree.Folder("top");
    tree.File("top/x.log");
    tree.File("top/B/y.log");
    tree.Link("top/B/up", "..");
    tree.Link("top/B/self", "../B");

    RecordingWalker w;
    ASSERT_TRUE(w.walker.QueuePath(top, 0));
    w.Run();
    EXPECT_EQ(AsSet(w.files), (Set{top + "/x.log", top + "/B/y.log"}));
    EXPECT_EQ(w.files.size(), 2u);
}

// Roots queued with the information their caller read: that device and inode stand for the folder,
// so a second root that leads to the same folder (through a link) is still recognised, and a root
// whose information names another folder than its path does now is taken at its word.
TEST(FolderWalker, RootsQueuedWithTheirInformationKeepTheirIdentity)
{
    TempFolder tree;
    const std::string real = tree.Folder("real");
    tree.File("real/a.log");
    const std::string other = tree.Folder("other");
    tree.File("other/b.log");
    const std::string link = tree.Link("link", real);
    Kestrave::File::FileInfo realInfo{};
    Kestrave::File::FileInfo linkInfo{};
    ASSERT_TRUE(Kestrave::File::GetPathInfo(real.c_str(), &realInfo));
    ASSERT_TRUE(Kestrave::File::GetPathInfo(link.c_str(), &linkInfo));
    EXPECT_EQ(linkInfo.device, realInfo.device);
    EXPECT_EQ(linkInfo.inode, realInfo.inode);

    RecordingWalker w;
    // The queue is taken from its end: the link is scanned first, then the real folder, the second
    // path to it, and last the other folder, which comes with the real folder's information and
    // so counts as that folder.
    ASSERT_TRUE(w.walker.QueuePath(other, 0, &realInfo));
    ASSERT_TRUE(w.walker.QueuePath(real, 0, &realInfo));
    ASSERT_TRUE(w.walker.QueuePath(link, 0, &linkInfo));
    w.Run();
    EXPECT_EQ(w.files, (std::vector<std::string>{link + "/a.log"}));
    EXPECT_TRUE(w.messages.Contains(Vellicor::Info, "processing directory " + other +
                                                        ": skipped, already scanned as " + link));
    EXPECT_TRUE(w.messages.Contains(Vellicor::Info, "processing directory " + real +
                                                        ": skipped, already scanned as " + link));
}

// A folder is settled (queueing it again needs no status query) once it waits for a full scan
// with its identity, or has been scanned in full; a known-only or identity-less entry is not.
TEST(FolderWalker, FoldersSettleWithTheirIdentityOrTheirFullScan)
{
    TempFolder tree;
    const std::string withInfo = tree.Folder("with");
    const std::string without = tree.Folder("without");
    const std::string known = tree.Folder("known");
    Kestrave::File::FileInfo info{};
    ASSERT_TRUE(Kestrave::File::GetPathInfo(withInfo.c_str(), &info));

    RecordingWalker w;
    ASSERT_TRUE(w.walker.QueuePath(withInfo, 0, &info));
    ASSERT_TRUE(w.walker.QueuePath(without, 0));
    ASSERT_TRUE(w.walker.QueuePath(known, 1, &info));
    EXPECT_TRUE(w.walker.FullScanSettled(withInfo));
    EXPECT_FALSE(w.walker.FullScanSettled(without));
    EXPECT_FALSE(w.walker.FullScanSettled(known));
    EXPECT_FALSE(w.walker.FullScanSettled(tree.Path("never")));
    w.Run();
    EXPECT_TRUE(w.walker.FullScanSettled(withInfo));
    EXPECT_TRUE(w.walker.FullScanSettled(without));
    EXPECT_FALSE(w.walker.FullScanSettled(known));
}

// The information handed on with a file is the file's own, the target's for a link.
TEST(FolderWalker, FilesComeWithTheirSizeAndTime)
{
    TempFolder tree;
    const std::string top = tree.Folder("top");
    const std::string plain = tree.File("top/plain.log", "12345");
    const std::string target = tree.File("elsewhere/target.log", "1234567");
    tree.Link("top/link.log", target);
    const timespec plainTimes[2] = {{1500000000, 0}, {1500000000, 0}};
    const timespec targetTimes[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, plain.c_str(), plainTimes, 0));
    ASSERT_EQ(0, utimensat(AT_FDCWD, target.c_str(), targetTimes, 0));

    RecordingWalker w;
    ASSERT_TRUE(w.walker.QueuePath(top, 0));
    w.Run();
    ASSERT_EQ(AsSet(w.files), (Set{plain, top + "/link.log"}));
    const Kestrave::File::FileInfo& first = w.infos[plain];
    EXPECT_EQ(first.size, 5);
    Kestrave::Time::Timestamp expected = 0;
    ASSERT_TRUE(Kestrave::File::UnixToTimestamp(1500000000, &expected));
    EXPECT_EQ(first.modificationTime, expected);
    EXPECT_TRUE(first.regular);
    const Kestrave::File::FileInfo& linked = w.infos[top + "/link.log"];
    EXPECT_EQ(linked.size, 7);
    ASSERT_TRUE(Kestrave::File::UnixToTimestamp(1600000000, &expected));
    EXPECT_EQ(linked.modificationTime, expected);
    EXPECT_TRUE(linked.regular);
}

// A plain file is read only when its information is asked for: one that is gone or has become a
// FIFO by then is skipped with the walk's usual message, and the walk goes on.
TEST(FolderWalker, FileChangedBeforeItIsReadIsSkipped)
{
    TempFolder tree;
    const std::string top = tree.Folder("top");
    for (const char* name : {"a.log", "b.log", "c.log"})
        tree.File(std::string("top/") + name);
    Messages messages;
    std::vector<std::string> readable;
    int seen = 0;
    Vellicor::FolderWalker walker(
        messages.reporter, [&](const std::string& path, const Vellicor::WalkedFile& file) {
            if (++seen == 1) {
                EXPECT_EQ(::unlink(path.c_str()), 0);
            } else if (seen == 2) {
                EXPECT_EQ(::unlink(path.c_str()), 0);
                EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0);
            }
            if (file.Info() != nullptr)
                readable.push_back(path);
            EXPECT_EQ(file.Info() != nullptr, seen == 3); // asked again: the same answer
            return true;
        });
    ASSERT_TRUE(walker.QueuePath(top, 0));
    EXPECT_TRUE(walker.ProcessQueue());
    EXPECT_EQ(seen, 3);
    EXPECT_EQ(readable.size(), 1u);
    size_t skipped = 0;
    for (const std::string& text : messages.Texts(Vellicor::Info))
        skipped += text.find(": skipped, not a regular file") != std::string::npos;
    EXPECT_EQ(skipped, 2u);
}

TEST(FolderWalker, PathsLongerThan1023BytesAreSkipped)
{
    TempFolder tree;
    // Nested folders bring the folder path near 1000 bytes; file names then make exact lengths.
    std::string relative;
    while (tree.Root().size() + 1 + relative.size() + 200 < 990)
        relative += std::string(199, 'd') + "/";
    relative += "end";
    const std::string folder = tree.Folder(relative);
    auto nameFor = [&](size_t total) { return std::string(total - folder.size() - 1, 'f'); };
    const std::string p1020 = tree.File(relative + "/" + nameFor(1020));
    const std::string p1023 = tree.File(relative + "/" + nameFor(1023));
    const std::string p1024 = tree.File(relative + "/" + nameFor(1024));
    ASSERT_EQ(p1020.size(), 1020u);
    ASSERT_EQ(p1024.size(), 1024u);

    RecordingWalker w;
    ASSERT_TRUE(w.walker.QueuePath(folder, 0));
    w.Run();
    EXPECT_EQ(AsSet(w.files), (Set{p1020, p1023}));
    EXPECT_TRUE(w.messages.Contains(Vellicor::Info, "skipped, path longer than 1023 bytes"));
    // The walk counts what it left out, for the run's warning.
    EXPECT_EQ(w.walker.LongPathsLeftOut(), 1u);
}

TEST(FolderWalker, MissingCallbackStopsTheFolderWithAWarning)
{
    TempFolder tree;
    tree.File("f/a.log");
    tree.File("f/b.log");
    Messages messages;
    Vellicor::FolderWalker walker(messages.reporter, nullptr);
    ASSERT_TRUE(walker.QueuePath(tree.Root() + "/f", 0));
    EXPECT_TRUE(walker.ProcessQueue());
    EXPECT_EQ(messages.Count(Vellicor::Warning), 1u);
    EXPECT_TRUE(messages.Contains(Vellicor::Warning,
                                  "NO QueuePathCallback unable to queue " + tree.Root() + "/f/"));

    // A callback that answers false stops the listing of that folder too.
    int calls = 0;
    Vellicor::FolderWalker stopping(messages.reporter,
                                    [&](const std::string&, const Vellicor::WalkedFile&) {
                                        ++calls;
                                        return false;
                                    });
    ASSERT_TRUE(stopping.QueuePath(tree.Root() + "/f", 0));
    EXPECT_TRUE(stopping.ProcessQueue());
    EXPECT_EQ(calls, 1);
}

TEST(FolderWalker, MissingUnlistableAndRootFoldersYieldNothing)
{
    RecordingWalker w;
    ASSERT_TRUE(w.walker.QueuePath("/no-such-folder-for-the-walker", 0));
    w.Run();
    EXPECT_TRUE(w.files.empty());
    // A folder directly under the root queues no parent.
    EXPECT_TRUE(w.walker.DoneKnown().empty());

    // A file where a folder is expected cannot be listed; the walk goes on with the next folder.
    TempFolder tree;
    const std::string notAFolder = tree.File("f/notafolder");
    const std::string good = tree.File("g/good.log");
    ASSERT_TRUE(w.walker.QueuePath(notAFolder, 0));
    ASSERT_TRUE(w.walker.QueuePath(tree.Root() + "/g", 0));
    w.Run();
    EXPECT_EQ(w.files, std::vector<std::string>{good});
}

} // namespace
