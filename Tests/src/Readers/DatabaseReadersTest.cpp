// Tests of the two database readers: the install folders of the agent database's lines and of the
// product database (wire format, text format, damaged, empty, too large), their normalized form,
// what is queued, what becomes a root and what is reported.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/text_format.h>

#include "Readers/FileReaders.h"
#include "Readers/InstallPaths.h"
#include "proto_database.pb.h"
#include "src/ScratchFolder.h"

namespace {

using TestReaders::Messages;
using TestReaders::ScratchFolder;
using Strings = std::vector<std::string>;

struct Recorded
{
    Messages messages;
    Strings queued;
    Vellicor::QueuePathFunction Queue()
    {
        return [this](const std::string& path) {
            queued.push_back(path);
            return true;
        };
    }
};

TEST(AgentDbReader, InstallFoldersQueuedAndMadeRoots)
{
    ScratchFolder scratch;
    const std::string db = scratch.File(
        "Agent/agent.db", "{\n"
                          "  \"install_dir\": \"/Applications/Varnhold Realms\",\n"
                          "  \"uninstall_path\" : \"/Applications/Orvanto Remover\",\n"
                          "  \"games\": {\"install_dir\":\"/opt/Astravex II\",\"n\":1},\n"
                          "  \"INSTALL_DIR\" :: \"/Case/Insensitive\"\n"
                          "  \"install_dir\": \"\",\n"
                          "  \"install_dir\": \"Games/Relative\",\n"
                          "  \"install_dir\": \"/\",\n"
                          "  \"install_dir\": \"//\",\n"
                          "  \"uninstall_path\": \"C:\\\\Program Files\\\\Orvanto\",\n"
                          "  \"install_dir\" = \"/Not/A/Match\",\n"
                          "  install_dir: \"/Not/Quoted\"\n"
                          "}\n");
    Recorded recorded;
    Vellicor::FileReaderAgentDbFile reader(recorded.messages.reporter, "agent.db",
                                           recorded.Queue());
    EXPECT_TRUE(reader.ProcessFile(db));

    EXPECT_EQ(recorded.queued,
              (Strings{"/Applications/Varnhold Realms", "/Applications/Orvanto Remover",
                       "/opt/Astravex II", "/Case/Insensitive"}));
    EXPECT_EQ(reader.Roots(),
              (Strings{"/Applications/Varnhold Realms", "/opt/Astravex II", "/Case/Insensitive"}));
    EXPECT_EQ(
        recorded.messages.Texts(Vellicor::Info),
        (Strings{"agent.db dependency: /Applications/Varnhold Realms",
                 "agent.db dependency: /Applications/Orvanto Remover",
                 "agent.db dependency: /opt/Astravex II", "agent.db dependency: /Case/Insensitive",
                 "agent.db dependency: ", "agent.db dependency skipped, not an absolute folder: ",
                 "agent.db dependency: Games/Relative",
                 "agent.db dependency skipped, not an absolute folder: Games/Relative",
                 "agent.db dependency: /", "agent.db dependency skipped, not an absolute folder: /",
                 "agent.db dependency: //",
                 "agent.db dependency skipped, not an absolute folder: //",
                 "agent.db dependency: C:\\\\Program Files\\\\Orvanto",
                 "agent.db dependency skipped, not an absolute folder: "
                 "C:\\\\Program Files\\\\Orvanto"}));
    EXPECT_TRUE(recorded.messages.Texts(Vellicor::Warning).empty());
}

TEST(AgentDbReader, UnreadableBinaryAndGiantInput)
{
    ScratchFolder scratch;
    Recorded recorded;
    Vellicor::FileReaderAgentDbFile reader(recorded.messages.reporter, "agent.db",
                                           recorded.Queue());
    // A missing file and a folder give no lines.
    EXPECT_TRUE(reader.ProcessFile(scratch.Path("missing/agent.db")));
    EXPECT_TRUE(reader.ProcessFile(scratch.Folder("folder/agent.db")));

    // Binary garbage without a single line end.
    std::string garbage;
    for (int i = 0; i < 300000; ++i)
        garbage += static_cast<char>((static_cast<unsigned>(i) * 7919u) % 251u);
    EXPECT_TRUE(reader.ProcessFile(scratch.File("garbage/agent.db", garbage)));

    // A line of nearly 64 KiB with the value in the middle of other text is read; lines of
    // several megabytes are skipped, all of them counted in one warning.
    const std::string padding(30 * 1024, 'x');
    const std::string giant(3 * 1024 * 1024, 'x');
    const std::string giantDb = scratch.File(
        "giant/agent.db", padding + ",\"install_dir\": \"/Applications/Morthane III\"," + padding +
                              "\"q\"\n" + giant + "\"install_dir\": \"/Giant/One\"\n" + giant +
                              "\"install_dir\": \"/Giant/Two\"");
    EXPECT_TRUE(reader.ProcessFile(giantDb));

    // A database above 16 MiB (sparse) is skipped before it is read.
    const std::string huge = scratch.File("huge/agent.db", "");
    ASSERT_EQ(truncate(huge.c_str(), 2LL << 30), 0);
    EXPECT_TRUE(reader.ProcessFile(huge));

    EXPECT_EQ(recorded.queued, Strings{"/Applications/Morthane III"});
    EXPECT_EQ(reader.Roots(), Strings{"/Applications/Morthane III"});
    EXPECT_EQ(recorded.messages.Texts(Vellicor::Warning),
              (Strings{"agent.db: 2 lines longer than 65536 bytes skipped: " + giantDb,
                       "agent.db too large to read (2147483648 bytes): " + huge}));
}

std::string Serialized(const proto_database::Database& database, bool text)
{
    std::string bytes;
    if (text)
        google::protobuf::TextFormat::PrintToString(database, &bytes);
    else
        database.SerializeToString(&bytes);
    return bytes;
}

proto_database::Database SampleDatabase()
{
    proto_database::Database database;
    database.add_productinstall()->mutable_settings()->set_installpath(
        "/Applications/Varnhold Realms");
    database.add_productinstall()->set_uid("no settings");
    database.add_productinstall()->mutable_settings()->set_playregion("eu");
    database.add_productinstall()->mutable_settings()->set_installpath("Games/Relative");
    database.add_productinstall()->mutable_settings()->set_installpath("");
    database.add_productinstall()->mutable_settings()->set_installpath("/");
    proto_database::ProductInstall* last = database.add_productinstall();
    last->set_productcode("mor");
    last->mutable_settings()->set_installpath("/Applications/Morthane III");
    last->mutable_productoperations()->set_activeoperation(proto_database::OP_UPDATE);
    database.add_activeinstalls()->mutable_settings()->set_installpath("/Not/A/Product/Install");
    return database;
}

// Each folder is queued once and made a root once, whichever key named it first; past the
// limit of folders one database adds, the rest are dropped with one warning.
TEST(DatabaseReaders, FoldersTakenOnceAndBounded)
{
    ScratchFolder scratch;
    std::string lines = "\"uninstall_path\": \"/Games/Same\"\n";
    for (int i = 0; i < 3; ++i)
        lines += "\"install_dir\": \"/Games/Same/\"\n\"install_dir\": \"/Games//Same\"\n";
    proto_database::Database database;
    for (size_t i = 0; i < 2 * (Vellicor::System_Readers::k_mostInstallFolders + 10); ++i) {
        const std::string folder = "/Games/" + std::to_string(i / 2); // each one twice
        lines += "\"install_dir\": \"" + folder + "\"\n";
        database.add_productinstall()->mutable_settings()->set_installpath(folder);
    }
    const size_t taken = Vellicor::System_Readers::k_mostInstallFolders;
    for (bool agent : {true, false}) {
        SCOPED_TRACE(agent ? "agent.db" : "product.db");
        Recorded recorded;
        std::unique_ptr<Vellicor::FileReaderBase> reader;
        std::string db;
        if (agent) {
            db = scratch.File("A/agent.db", lines);
            reader = std::make_unique<Vellicor::FileReaderAgentDbFile>(
                recorded.messages.reporter, "agent.db", recorded.Queue());
        } else {
            database.add_productinstall()->mutable_settings()->set_installpath("/Games/0");
            db = scratch.File("B/agent/product.db", Serialized(database, false));
            reader = std::make_unique<Vellicor::FileReaderAgentProductDbFile>(
                recorded.messages.reporter, "product.db", recorded.Queue());
        }
        EXPECT_TRUE(reader->ProcessFile(db));
        const size_t same = agent ? 1 : 0;
        ASSERT_EQ(recorded.queued.size(), taken);
        EXPECT_EQ(reader->Roots(), recorded.queued);
        if (agent) {
            EXPECT_EQ(recorded.queued[0], "/Games/Same");
        }
        EXPECT_EQ(recorded.queued[same], "/Games/0");
        EXPECT_EQ(recorded.queued[same + 1], "/Games/1");
        const std::string name = agent ? "agent.db" : "product.db";
        // Both paths of each of the folders past the limit: ten, and one more for the room
        // "/Games/Same" took in agent.db.
        const size_t dropped = 2 * (10 + same);
        EXPECT_EQ(recorded.messages.Texts(Vellicor::Warning),
                  Strings{name + " names more than " + std::to_string(taken) + " folders, " +
                          std::to_string(dropped) + " skipped: " + db});
    }
}

TEST(ProductDbReader, WireAndTextFormats)
{
    for (bool text : {false, true}) {
        SCOPED_TRACE(text ? "text format" : "wire format");
        ScratchFolder scratch;
        const std::string db = scratch.File("Agent/product.db", Serialized(SampleDatabase(), text));
        Recorded recorded;
        Vellicor::FileReaderAgentProductDbFile reader(recorded.messages.reporter, "product.db",
                                                      recorded.Queue());
        testing::internal::CaptureStderr();
        EXPECT_TRUE(reader.ProcessFile(db));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        const Strings expected = {"/Applications/Varnhold Realms", "/Applications/Morthane III"};
        EXPECT_EQ(recorded.queued, expected);
        EXPECT_EQ(reader.Roots(), expected);
        EXPECT_EQ(
            recorded.messages.Texts(Vellicor::Info),
            (Strings{"product.db install path skipped, not an absolute folder: Games/Relative",
                     "product.db install path skipped, not an absolute folder: ",
                     "product.db install path skipped, not an absolute folder: /"}));
    }
}

TEST(ProductDbReader, GarbageKeepsWhatTheTextParserReadAndPrintsNothing)
{
    ScratchFolder scratch;
    const std::string db =
        scratch.File("Agent/product.db",
                     "productInstall { settings { installPath: \"/A/First\" } }\n"
                     "productInstall { uid: \"x\" settings { installPath: \"/B/Second\" } }\n"
                     "productInstall { settings { installPath: @@@ garbage {{{\n"
                     "productInstall { settings { installPath: \"/C/Never\" } }\n");
    Recorded recorded;
    Vellicor::FileReaderAgentProductDbFile reader(recorded.messages.reporter, "product.db",
                                                  recorded.Queue());
    testing::internal::CaptureStderr();
    EXPECT_TRUE(reader.ProcessFile(db));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(recorded.queued, (Strings{"/A/First", "/B/Second"}));
    EXPECT_EQ(reader.Roots(), (Strings{"/A/First", "/B/Second"}));

    // Bytes that are neither format at all give nothing.
    Recorded other;
    Vellicor::FileReaderAgentProductDbFile second(other.messages.reporter, "product.db",
                                                  other.Queue());
    testing::internal::CaptureStderr();
    EXPECT_TRUE(
        second.ProcessFile(scratch.File("B/agent/product.db", std::string("\xff\xfe\x07", 3))));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(other.queued.empty());
    EXPECT_TRUE(second.Roots().empty());
}

TEST(ProductDbReader, EmptyMissingAndTooLargeFiles)
{
    ScratchFolder scratch;
    Recorded recorded;
    Vellicor::FileReaderAgentProductDbFile reader(recorded.messages.reporter, "product.db",
                                                  recorded.Queue());
    EXPECT_TRUE(reader.ProcessFile(scratch.File("empty/product.db", "")));
    EXPECT_TRUE(reader.ProcessFile(scratch.Path("missing/product.db")));
    EXPECT_TRUE(reader.ProcessFile(scratch.Folder("folder/product.db")));
    EXPECT_TRUE(recorded.messages.entries.empty());

    // A sparse file one byte above the parsers' limit is refused before it is read.
    const std::string huge = scratch.File("huge/product.db", "");
    const int fd = open(huge.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(INT_MAX) + 1), 0);
    close(fd);
    EXPECT_TRUE(reader.ProcessFile(huge));
    EXPECT_EQ(recorded.messages.Texts(Vellicor::Warning),
              Strings{"product.db too large to parse (2147483648 bytes): " + huge});
    EXPECT_TRUE(recorded.queued.empty());
    EXPECT_TRUE(reader.Roots().empty());
}

// Every spelling of the root is refused after normalization, whatever the text looks like; the
// other folders are used in their normalized form.
TEST(InstallPaths, NormalizedBeforeTheRootCheck)
{
    const struct
    {
        const char* path;
        const char* normalized; // null: not usable
    } cases[] = {
        {"/Applications/Game", "/Applications/Game"},
        {"/Applications//Game/", "/Applications/Game"},
        {"/Applications/./Game/.", "/Applications/Game"},
        {"/Applications/Other/../Game", "/Applications/Game"},
        {"/Applications\\Game\\Logs\\", "/Applications/Game/Logs"},
        {"/../../opt/Game", "/opt/Game"},
        {"/..game/.hidden/...", "/..game/.hidden/..."},
        {"/", nullptr},
        {"//", nullptr},
        {"/\\", nullptr},
        {"/.", nullptr},
        {"//./", nullptr},
        {"/Applications/Game/../../../../../../..", nullptr},
        {"/a/b/../..", nullptr},
        {"", nullptr},
        {"Games/Relative", nullptr},
        {"./Game", nullptr},
        {"\\opt\\Game", nullptr},
        {"C:\\Program Files", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string normalized = "untouched";
        EXPECT_EQ(Vellicor::System_Readers::UsableInstallPath(c.path, &normalized),
                  c.normalized != nullptr);
        EXPECT_EQ(normalized, c.normalized ? c.normalized : "untouched");
    }
}

// Both databases queue the normalized folder and skip every spelling of the root with their
// information message.
TEST(InstallPaths, DatabasesQueueTheNormalizedFolder)
{
    const Strings paths = {"/.", "//./", "/Applications/Game/../../../../..",
                           "/Applications//Varnhold Realms/./Logs/../"};
    const Strings usable = {"/Applications/Varnhold Realms"};
    ScratchFolder scratch;

    std::string lines;
    for (const std::string& path : paths)
        lines += "\"install_dir\": \"" + path + "\"\n";
    Recorded agent;
    Vellicor::FileReaderAgentDbFile agentReader(agent.messages.reporter, "agent.db", agent.Queue());
    EXPECT_TRUE(agentReader.ProcessFile(scratch.File("a/agent.db", lines)));
    EXPECT_EQ(agent.queued, usable);
    EXPECT_EQ(agentReader.Roots(), usable);

    proto_database::Database database;
    for (const std::string& path : paths)
        database.add_productinstall()->mutable_settings()->set_installpath(path);
    Recorded product;
    Vellicor::FileReaderAgentProductDbFile productReader(product.messages.reporter, "product.db",
                                                         product.Queue());
    EXPECT_TRUE(
        productReader.ProcessFile(scratch.File("p/product.db", Serialized(database, false))));
    EXPECT_EQ(product.queued, usable);
    EXPECT_EQ(productReader.Roots(), usable);

    Strings agentSkipped;
    Strings productSkipped;
    for (size_t i = 0; i + 1 < paths.size(); ++i) {
        agentSkipped.push_back("agent.db dependency skipped, not an absolute folder: " + paths[i]);
        productSkipped.push_back("product.db install path skipped, not an absolute folder: " +
                                 paths[i]);
    }
    Strings agentInfo;
    for (const std::string& text : agent.messages.Texts(Vellicor::Info))
        if (text.find("skipped") != std::string::npos)
            agentInfo.push_back(text);
    EXPECT_EQ(agentInfo, agentSkipped);
    EXPECT_EQ(product.messages.Texts(Vellicor::Info), productSkipped);
}

} // namespace
