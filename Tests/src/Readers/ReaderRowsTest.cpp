// Tests of the readers' report rows: executables with and without versions, bundle folders,
// torrent sizes and digests, the launcher database's empty second row and escaped cells.
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "FileTable.h"
#include "Readers/FileReaders.h"
#include "src/ScratchFolder.h"
#include "src/Version/InfoFixtures.h"

namespace {

using TestReaders::Messages;
using TestReaders::ScratchFolder;
using TestVersion::FakeInfo;
using TestVersion::InfoPlist;

std::string Row(Vellicor::FileReaderBase& reader, Messages& messages, unsigned number,
                const std::string& text, bool heading)
{
    messages.entries.clear();
    reader.WriteRow(number, text, heading);
    return messages.ReportText();
}

TEST(ExeReaderRows, VersionsCodeAndSizes)
{
    ScratchFolder scratch;
    const std::string versioned = scratch.File("Game/Vhr.exe", "MZ1234");
    const std::string plain = scratch.File("Game/Tool.dll", "MZ");
    const std::string missing = scratch.Path("Game/Gone.exe");
    FakeInfo fake;
    fake.Set(versioned, {{"CFBundleVersion", "0.0.3.5"}});

    Messages messages;
    Vellicor::FileReaderExeFile reader(messages.reporter, "Executables", nullptr);
    EXPECT_EQ(Row(reader, messages, 4, "Executables", true),
              "<tr><td>Executables</td><td>File Version</td><td>Product Version</td>"
              "<td>Product Code</td><td>Size</td><td>Sparse Size</td></tr>\n");
    EXPECT_EQ(Row(reader, messages, 4, versioned, false),
              "<tr><td>file#4 " + versioned +
                  "</td><td>0.0.3.5</td><td>0.0.3.5</td><td>VHRT</td><td>6</td><td>6</td></tr>\n");
    EXPECT_EQ(Row(reader, messages, 5, plain, false),
              "<tr><td>file#5 " + plain +
                  "</td><td>-</td><td>-</td><td>-</td><td>2</td><td>2</td></tr>\n");
    EXPECT_EQ(Row(reader, messages, 6, missing, false),
              "<tr><td>file#6 " + missing +
                  "</td><td>-</td><td>-</td><td>-</td><td>unknown</td><td>unknown</td></tr>\n");
}

// The report's table takes each file's size from what the walk read and does not ask whether the
// file still exists; a file listed without facts is asked for its size as before.
TEST(ExeReaderRows, TableRowsUseTheWalksFacts)
{
    ScratchFolder scratch;
    const std::string walked = scratch.File("Game/Vhr.exe", "MZ1234");
    const std::string unread = scratch.File("Game/Tool.dll", "MZ");
    FakeInfo fake;
    fake.Set(walked, {{"CFBundleVersion", "0.0.3.5"}});

    Messages messages;
    Vellicor::FileReaderExeFile reader(messages.reporter, "Executables", nullptr);
    auto table = std::make_shared<Vellicor::FileTable>();
    reader.UseFileTable(table);
    boost::smatch results;
    ASSERT_TRUE(reader.Match(walked, results));
    ASSERT_TRUE(reader.Match(unread, results));
    table->SetFacts(table->Find(walked), Vellicor::FileFacts{42, 0});
    // Gone since the walk: its row still shows the walk's size and its code.
    ASSERT_EQ(0, unlink(walked.c_str()));

    messages.entries.clear();
    unsigned counter = 1;
    EXPECT_TRUE(reader.WriteHtml(&counter));
    const std::string text = messages.ReportText();
    EXPECT_NE(text.find("<tr><td>file#1 " + walked +
                        "</td><td>0.0.3.5</td><td>0.0.3.5</td><td>VHRT</td><td>42</td><td>42</td>"
                        "</tr>\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("<tr><td>file#2 " + unread +
                        "</td><td>-</td><td>-</td><td>-</td><td>2</td><td>2</td></tr>\n"),
              std::string::npos)
        << text;
}

TEST(ExeReaderRows, CellsAreEscaped)
{
    ScratchFolder scratch;
    const std::string odd = scratch.File("A<b>&c/x.exe", "MZ");
    FakeInfo fake;
    fake.Set(odd, {{"CFBundleVersion", "1.2"}, {"CFBundleGetInfoString", "Odd (<&>)"}});
    Messages messages;
    Vellicor::FileReaderExeFile reader(messages.reporter, "Executables", nullptr);
    std::string escapedPath = scratch.Root() + "/A&lt;b&gt;&amp;c/x.exe";
    EXPECT_EQ(Row(reader, messages, 1, odd, false),
              "<tr><td>file#1 " + escapedPath +
                  "</td><td>1.2.0.0</td><td>1.2.0.0</td><td>&lt;&amp;&gt;</td><td>2</td>"
                  "<td>2</td></tr>\n");
}

TEST(PlistReaderRows, BundleFolderAndItsVersions)
{
    ScratchFolder scratch;
    const std::string list =
        scratch.File("Varnhold Realms.app/Contents/Info.plist",
                     InfoPlist({{"CFBundleVersion", "3.0.7.15"}, {"KestraveFileVersion", "x"}}));
    const std::string bundle = scratch.Path("Varnhold Realms.app");

    Messages messages;
    Vellicor::FileReaderPlistFile reader(messages.reporter, "App Bundles");
    EXPECT_EQ(Row(reader, messages, 0, "App Bundles", true),
              "<tr><td>App Bundles</td><td>File Version</td><td>Product Version</td>"
              "<td>Product Code</td></tr>\n");
    EXPECT_EQ(Row(reader, messages, 2, list, false),
              "<tr><td>file#2 " + bundle +
                  "</td><td>3.0.7.15</td><td>3.0.7.15</td><td>VHR</td></tr>\n");

    // Damaged information lists give no version and no code, and the row is still written.
    for (const std::string& damaged :
         {std::string("<plist><dict><key>CFBundleVersion</key><string>1.2"),
          std::string("bplist00\xff\x13garbage", 17),
          std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><string>1.2</string></plist>"),
          std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                      "<key>CFBundleVersion</key><integer>3</integer></dict></plist>")}) {
        SCOPED_TRACE(damaged);
        ScratchFolder other;
        const std::string path = other.File("Broken.app/Contents/Info.plist", damaged);
        EXPECT_EQ(Row(reader, messages, 3, path, false),
                  "<tr><td>file#3 " + other.Path("Broken.app") +
                      "</td><td>-</td><td>-</td><td>-</td></tr>\n");
    }

    // Two components are removed; with fewer than two separators the path stays as it is.
    struct Case
    {
        const char* path;
        const char* shown;
    };
    const Case cases[] = {
        {"/Library/Preferences/com.example.plist", "/Library"},
        {"/a/Info.plist", "/"},
        {"a/Info.plist", "a/Info.plist"},
        {"/Info.plist", "/Info.plist"},
        {"Info.plist", "Info.plist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Row(reader, messages, 7, c.path, false),
                  std::string("<tr><td>file#7 ") + c.shown +
                      "</td><td>-</td><td>-</td><td>-</td></tr>\n");
    }
}

TEST(TorrentReaderRows, SizeAndDigest)
{
    ScratchFolder scratch;
    const std::string torrent = scratch.File("Downloads/game.torrent", "abc");
    const std::string missing = scratch.Path("Downloads/gone.tfil");
    Messages messages;
    Vellicor::FileReaderTorrentFile reader(messages.reporter, "torrent");
    EXPECT_EQ(Row(reader, messages, 0, "torrent", true),
              "<tr><td>torrent</td><td>Size</td><td>MD5</td></tr>\n");
    EXPECT_EQ(Row(reader, messages, 1, torrent, false),
              "<tr><td>file#1 " + torrent +
                  "</td><td>3</td><td>900150983CD24FB0D6963F7D28E17F72</td></tr>\n");
    EXPECT_EQ(Row(reader, messages, 2, missing, false),
              "<tr><td>file#2 " + missing + "</td><td>unknown</td><td>?</td></tr>\n");
    // A folder has a size but no digest.
    const std::string folder = scratch.Folder("Downloads/folder.torrent");
    const std::string row = Row(reader, messages, 3, folder, false);
    EXPECT_NE(row.find("<td>?</td></tr>\n"), std::string::npos) << row;
}

TEST(LauncherDbReaderRows, EmptySecondRowPerFile)
{
    Messages messages;
    Vellicor::FileReaderLauncherDbFile reader(messages.reporter, "launcher.db");
    boost::smatch results;
    ASSERT_TRUE(reader.Match("/Users/Shared/Orvanto/launcher.db", results));
    ASSERT_TRUE(reader.Match("/Users/Shared/Orvanto/old/launcher.db", results));
    unsigned counter = 10;
    EXPECT_TRUE(reader.WriteHtml(&counter));
    EXPECT_EQ(counter, 12u);
    EXPECT_EQ(messages.ReportText(), "<table>\n"
                                     "<tr><td>launcher.db</td></tr>\n"
                                     "<tr><td>file#10 /Users/Shared/Orvanto/launcher.db</td></tr>\n"
                                     "<tr><td></td></tr>\n"
                                     "<tr><td>file#11 /Users/Shared/Orvanto/old/launcher.db</td>"
                                     "</tr>\n"
                                     "<tr><td></td></tr>\n"
                                     "</table>\n");
}

} // namespace
