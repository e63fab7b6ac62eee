// File classifier: the exclusions, the first claiming reader and a reader that fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "CollectorMessages.h"
#include "Readers/FileReaderBase.h"
#include "Run/FileClassifier.h"

namespace {

using TestCollector::Messages;

const std::vector<std::string> kExclusions = {".*Data/config/.*",   ".*/Cache/ADB/.*",
                                              ".*/BrowserCache/.*", ".*/data/kvst/config/.*",
                                              ".*Thumbs.db",        ".*/chat.db"};

// A reader whose ProcessFile fails for one chosen path.
class TestReader : public Vellicor::FileReaderBase
{
public:
    TestReader(Vellicor::MessageReporter& reporter, const char* label, const char* pattern,
               std::string failOn = "")
        : FileReaderBase(reporter, label, pattern, 1), m_failOn(std::move(failOn))
    {}
    bool ProcessFile(const std::string& path) override
    {
        processed.push_back(path);
        return path != m_failOn;
    }
    std::vector<std::string> processed;

private:
    std::string m_failOn;
};

// The bundle's reader finder: the first reader, in list order, whose Match accepts the path.
Vellicor::FileClassifier::FindReaderFunction
FirstMatching(const std::vector<std::unique_ptr<TestReader>>* readers)
{
    return [readers](const std::string& path) -> Vellicor::FileReaderBase* {
        for (const auto& reader : *readers) {
            boost::smatch results;
            if (reader->Match(path, results))
                return reader.get();
        }
        return nullptr;
    };
}

TEST(FileClassifier, SixExclusions)
{
    struct Case
    {
        const char* path;
        bool excluded;
    };
    const Case cases[] = {
        {"/u/Orvanto/Data/config/a.config", true},
        {"/u/Orvanto/DATA/CONFIG/b", true},
        {"/u/Orvanto/Data/configs/a.log", false},
        {"/u/Orvanto/Cache/ADB/x.idx", true},
        {"/u/Orvanto/cache/adb/y", true},
        {"/u/Orvanto/Cache/ADBX/y.log", false},
        {"/u/Orvanto/BrowserCache/index", true},
        {"/u/Orvanto/MyBrowserCache/index", false},
        {"/u/g/data/kvst/config/k", true},
        {"/u/g/data/kvst/configs", false},
        {"/u/g/Thumbs.db", true},
        {"/u/g/oldTHUMBS.DB", true},
        {"/u/g/Thumbs.dbx", false},
        {"/u/g/chat.db", true},
        {"/u/g/mychat.db", false},
        {"/u/g/Logs/agent.log", false},
    };
    Messages messages;
    std::vector<std::unique_ptr<TestReader>> readers;
    readers.push_back(std::make_unique<TestReader>(messages.reporter, "all", ".*"));
    Vellicor::FileClassifier classifier(messages.reporter, FirstMatching(&readers), kExclusions);
    for (const Case& c : cases) {
        EXPECT_EQ(classifier.IsExcluded(c.path), c.excluded) << c.path;
        EXPECT_TRUE(classifier.QueueFile(c.path));
    }
    EXPECT_TRUE(classifier.ProcessQueue());
    // Excluded paths reach no reader and go to neither list.
    std::vector<std::string> expected;
    for (const Case& c : cases)
        if (!c.excluded)
            expected.push_back(c.path);
    std::vector<std::string> claimed = readers[0]->Files();
    std::sort(claimed.begin(), claimed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(claimed, expected);
    EXPECT_EQ(classifier.Done().size(), expected.size());
    EXPECT_TRUE(classifier.Pending().empty());
}

TEST(FileClassifier, FirstClaimingReaderWins)
{
    Messages messages;
    std::vector<std::unique_ptr<TestReader>> readers;
    readers.push_back(
        std::make_unique<TestReader>(messages.reporter, "agent.db", ".*agent\\.db.*"));
    readers.push_back(
        std::make_unique<TestReader>(messages.reporter, "Logs", "(.*\\.db)|(.*\\.log$)"));
    Vellicor::FileClassifier classifier(messages.reporter, FirstMatching(&readers), kExclusions);
    for (const char* path : {"/o/Agent.db", "/o/other.db", "/o/a.log", "/o/unclaimed.txt"})
        EXPECT_TRUE(classifier.QueueFile(path));
    EXPECT_TRUE(classifier.QueueFile("/o/a.log")); // already pending: no change
    EXPECT_FALSE(classifier.QueueFile(""));
    EXPECT_EQ(classifier.Pending().size(), 4u);
    EXPECT_TRUE(classifier.ProcessQueue());
    EXPECT_EQ(readers[0]->Files(), std::vector<std::string>{"/o/Agent.db"});
    EXPECT_EQ(readers[0]->processed, std::vector<std::string>{"/o/Agent.db"});
    std::vector<std::string> second = readers[1]->Files();
    std::sort(second.begin(), second.end());
    EXPECT_EQ(second, (std::vector<std::string>{"/o/a.log", "/o/other.db"}));
    // A path no reader claims counts as classified.
    EXPECT_EQ(classifier.Done().size(), 4u);
    EXPECT_TRUE(classifier.QueueFile("/o/a.log")); // already done: no change
    EXPECT_FALSE(classifier.HasWork());
}

TEST(FileClassifier, FailingReaderLeavesThePathPending)
{
    Messages messages;
    std::vector<std::unique_ptr<TestReader>> readers;
    readers.push_back(
        std::make_unique<TestReader>(messages.reporter, "Logs", ".*\\.log$", "/o/bad.log"));
    Vellicor::FileClassifier classifier(messages.reporter, FirstMatching(&readers), kExclusions);
    classifier.QueueFile("/o/good.log");
    classifier.QueueFile("/o/bad.log");
    EXPECT_FALSE(classifier.ProcessQueue());
    EXPECT_EQ(classifier.Pending(), (std::vector<std::string>{"/o/good.log", "/o/bad.log"}));
    EXPECT_TRUE(classifier.HasWork());
    EXPECT_EQ(classifier.Done(), std::vector<std::string>{});
    // The pass stopped at the failure: the other file is still pending below it.
    EXPECT_EQ(readers[0]->processed, std::vector<std::string>{"/o/bad.log"});

    Vellicor::FileClassifier noFinder(messages.reporter, nullptr, {});
    noFinder.QueueFile("/o/x.log");
    EXPECT_TRUE(noFinder.ProcessQueue());
    EXPECT_EQ(noFinder.Done(), std::vector<std::string>{"/o/x.log"});
}

} // namespace

// The classifier keeps each path once in its table, with the facts it was queued with; readers
// that use the same table list the very same entries, and queueing again changes nothing.
TEST(FileClassifier, OneTableForThePathsAndTheirFacts)
{
    Messages messages;
    std::vector<std::unique_ptr<TestReader>> readers;
    readers.push_back(std::make_unique<TestReader>(messages.reporter, "logs", ".*\\.log"));
    Vellicor::FileClassifier classifier(messages.reporter, FirstMatching(&readers), kExclusions);
    readers[0]->UseFileTable(classifier.Table());

    // Enough paths to make the table grow several times.
    std::vector<std::string> paths;
    for (int i = 0; i < 3000; ++i)
        paths.push_back("/t/folder" + std::to_string(i % 37) + "/file" + std::to_string(i) +
                        (i % 3 == 0 ? ".txt" : ".log"));
    for (size_t i = 0; i < paths.size(); ++i)
        ASSERT_TRUE(classifier.QueueFile(paths[i], {static_cast<int64_t>(i), 1000 + int64_t(i)}));
    ASSERT_TRUE(classifier.QueueFile(paths[5], {99, 99})); // already pending: facts stay
    ASSERT_TRUE(classifier.QueueFile("/t/Cache/ADB/x.log", {1, 1}));
    EXPECT_EQ(classifier.Pending().size(), paths.size() + 1);
    ASSERT_TRUE(classifier.ProcessQueue());

    // Classified in stack order; the excluded path is in neither list.
    std::vector<std::string> done = classifier.Done();
    std::reverse(done.begin(), done.end());
    EXPECT_EQ(done, paths);
    const Vellicor::FileTable& table = *classifier.Table();
    EXPECT_EQ(table.Size(), paths.size() + 1);
    for (size_t i = 0; i < paths.size(); ++i) {
        const Vellicor::FileTable::Id id = table.Find(paths[i]);
        ASSERT_NE(id, Vellicor::FileTable::k_none) << paths[i];
        EXPECT_EQ(table.Path(id), paths[i]);
        EXPECT_EQ(table.Facts(id).size, static_cast<int64_t>(i));
        EXPECT_EQ(table.Facts(id).modificationTime, 1000 + static_cast<int64_t>(i));
    }
    EXPECT_EQ(table.Find("/t/folder1/file1"), Vellicor::FileTable::k_none);

    // The reader's list holds the table's entries with their facts.
    const TestReader& reader = *readers[0];
    ASSERT_EQ(reader.FileCount(), 2000u);
    for (size_t i = 0; i < reader.FileCount(); ++i)
        EXPECT_EQ(reader.FileFactsAt(i).size, table.Facts(table.Find(reader.FilePath(i))).size);

    // Classified and excluded paths queued again: the first is done already, the second is
    // queued again and dropped again.
    ASSERT_TRUE(classifier.QueueFile(paths[0], {7, 7}));
    ASSERT_TRUE(classifier.QueueFile("/t/Cache/ADB/x.log"));
    EXPECT_EQ(classifier.Pending(), std::vector<std::string>{"/t/Cache/ADB/x.log"});
    ASSERT_TRUE(classifier.ProcessQueue());
    EXPECT_EQ(table.Facts(table.Find(paths[0])).size, 0);
    EXPECT_EQ(classifier.Done().size(), paths.size());
    EXPECT_FALSE(classifier.QueueFile(""));
}

// A reader that lists files before it is given the run's table keeps them, facts and all.
TEST(FileClassifier, ReaderMovesItsListIntoTheSharedTable)
{
    Messages messages;
    TestReader reader(messages.reporter, "logs", ".*");
    boost::smatch results;
    reader.Match("/a/one.log", results);
    reader.Match("/a/two.log", results);
    auto shared = std::make_shared<Vellicor::FileTable>();
    const Vellicor::FileTable::Id two = shared->Add("/a/two.log");
    shared->SetFacts(two, {12, 34});
    reader.UseFileTable(shared);
    EXPECT_EQ(reader.Files(), (std::vector<std::string>{"/a/one.log", "/a/two.log"}));
    EXPECT_EQ(shared->Size(), 2u);
    EXPECT_EQ(reader.FileFactsAt(1).size, 12);
    EXPECT_FALSE(reader.FileFactsAt(0).Known());
}
