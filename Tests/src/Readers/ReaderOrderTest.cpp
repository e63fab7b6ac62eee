// Tests of which reader claims a path: the patterns of the nine readers in the reader list's
// order, the first claim winning.
#include <gtest/gtest.h>

#include <string>

#include "ReaderList.h"
#include "src/ScratchFolder.h"

namespace {

TEST(FileReaders, FirstReaderInListOrderClaims)
{
    struct Case
    {
        const char* path;
        const char* label; // null: no reader
    };
    const Case cases[] = {
        {"/Users/Shared/Orvanto/launcher.db", "launcher.db"},
        {"/Users/Shared/Orvanto/launcher.db.bak", "launcher.db"},
        {"/Users/Shared/Orvanto/Downloads/game.torrent", "torrent"},
        {"/Users/Shared/Orvanto/Downloads/game.TFIL", "torrent"},
        {"/Users/Shared/Orvanto/Agent/agent.db", "agent.db"},
        {"/Users/Shared/Orvanto/Agent/product.db", "product.db"},
        {"/Users/Shared/Orvanto/Log/Setup-1-2.log", "setup.log"},
        {"/USERS/SHARED/ORVANTO/LOG/SETUP-10-20.LOG", "setup.log"},
        {"/Users/Shared/Orvanto/Log/Setup.log", "agent.log"},
        {"/Users/Shared/Orvanto/Log/Setup-1-2.log.old", nullptr},
        {"/Users/Shared/Orvanto/Logs/Setup-1-2.log", "Logs"},
        {"/Users/Shared/Orvanto/Logs/Agent-x.log", "agent.log"},
        {"/Users/Shared/Orvanto/Logs/Agent.log", "agent.log"},
        {"/Users/Shared/Orvanto/Logs/Downloader.log", "agent.log"},
        {"/Users/Shared/Orvanto/Logs/Launcher.log", "agent.log"},
        {"/Users/Shared/Orvanto/Logs/connection.log", "agent.log"},
        {"/Users/Shared/Orvanto/Logs/Switcher.log", "agent.log"},
        {"/Applications/Varnhold Realms/Vhr.exe", "Executables"},
        {"/Applications/Varnhold Realms/lib/Engine.DLL", "Executables"},
        {"/Applications/Varnhold Realms/Varnhold Realms.app/Contents/Info.plist", "App Bundles"},
        {"/Applications/Varnhold Realms/config.plist", "App Bundles"},
        {"/Applications/Varnhold Realms/WTF/config", "Logs"},
        {"/Applications/Varnhold Realms/Data/data.mfil", "Logs"},
        {"/Applications/Varnhold Realms/.build.info", "Logs"},
        {"/Applications/Varnhold Realms/Data/cache.db", "Logs"},
        {"/Applications/Varnhold Realms/Logs/crash.dmp", "Logs"},
        {"/Applications/Varnhold Realms/M3Debug.txt", "Logs"},
        {"/Applications/Varnhold Realms/errorlog.txt", "Logs"},
        {"/Applications/Varnhold Realms/RVC/shardlist.rvc", "Logs"},
        {"/Applications/Varnhold Realms/Data/texture.dat", nullptr},
        {"/Applications/Varnhold Realms/Vhr.exe.bak", nullptr},
        {"/Applications/Varnhold Realms/readme.txt", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        TestReaders::Messages messages;
        TestReaders::ReaderList list(messages.reporter);
        Vellicor::FileReaderBase* claimed = list.Claim(c.path);
        if (c.label == nullptr) {
            EXPECT_EQ(claimed, nullptr);
            continue;
        }
        ASSERT_NE(claimed, nullptr);
        EXPECT_STREQ(claimed->Label(), c.label);
        // Only the claiming reader records the path.
        for (auto& reader : list.readers)
            EXPECT_EQ(reader->Files().size(), reader.get() == claimed ? 1u : 0u) << reader->Label();
        EXPECT_EQ(list.executables.size(), std::string(c.label) == "Executables" ? 1u : 0u);
    }
}

TEST(FileReaders, WhichReadersArchiveTheirFiles)
{
    TestReaders::Messages messages;
    TestReaders::ReaderList list(messages.reporter);
    for (auto& reader : list.readers) {
        const std::string label = reader->Label();
        EXPECT_EQ(reader->IncludeInArchive(), label != "Executables" && label != "App Bundles")
            << label;
    }
}

TEST(FileReaders, ExecutableRecordedOnlyWhenClaimed)
{
    TestReaders::Messages messages;
    std::vector<std::string> recorded;
    Vellicor::FileReaderExeFile reader(messages.reporter, "Executables",
                                       [&](const std::string& path) { recorded.push_back(path); });
    boost::smatch results;
    EXPECT_TRUE(reader.Match("/a/Vhr.exe", results));
    EXPECT_FALSE(reader.Match("/a/Vhr.txt", results));
    EXPECT_EQ(recorded, std::vector<std::string>{"/a/Vhr.exe"});

    // Without a record function the claim still counts.
    Vellicor::FileReaderExeFile silent(messages.reporter, "Executables", nullptr);
    EXPECT_TRUE(silent.Match("/a/Vhr.exe", results));
    EXPECT_EQ(silent.Files().size(), 1u);
}

} // namespace
