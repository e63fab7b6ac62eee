// Test fixture generator: what the home folder, the system root and the install folder hold.
#include <string>

#include "FixtureTree.h"
#include "proto_database.pb.h"

namespace Fixture {
namespace {

// A log larger than the archive step keeps of one file (5,000,000 bytes).
std::string LargeLog()
{
    std::string text;
    text.reserve(6'100'000);
    for (int line = 0; text.size() < 6'000'000; ++line)
        text += "12:00:00.000 frame " + std::to_string(line) + " rendered without errors\n";
    return text;
}

std::string AgentDatabase(const Layout& layout)
{
    return "{\n"
           "  \"installs\": {\n"
           "    \"varnhold\": {\n"
           "      \"install_dir\": \"" +
           layout.root + "/Applications/Varnhold Realms\",\n" + "      \"uninstall_path\": \"" +
           layout.install + "/Uninstaller\"\n" +
           "    },\n"
           "    \"astravex_beta\": {\n"
           "      \"install_dir\" : \"" +
           layout.install + "\"\n" +
           "    }\n"
           "  }\n"
           "}\n";
}

std::string ProductDatabase(const Layout& layout)
{
    proto_database::Database database;
    proto_database::ProductInstall* morthane = database.add_productinstall();
    morthane->set_uid("morthane3");
    morthane->set_productcode("m3");
    morthane->mutable_settings()->set_installpath(layout.root + "/Applications/Morthane III");
    proto_database::ProductInstall* beta = database.add_productinstall();
    beta->set_uid("astravex2_beta");
    beta->set_productcode("ax2b");
    beta->mutable_settings()->set_installpath(layout.install);
    std::string bytes;
    database.SerializeToString(&bytes);
    return bytes;
}

} // namespace

void WriteHome(const Layout& layout)
{
    const std::string& home = layout.home;
    MakeFolder(home + "/Desktop");
    WriteFile(home + "/.config/user-dirs.dirs", "# Desktop folder of the user\n"
                                                "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n");
    MakeFolder(home + "/.cache");
    // Application support: the launcher's and the maker's folders.
    const std::string support = home + "/.local/share";
    WriteFile(support + "/Orvanto/Logs/Launcher.log", "Launcher started\n");
    WriteFile(support + "/Orvanto/Orvanto.config", "region=eu\n");
    WriteFile(support + "/Kestrave/Logs/Agent-20261218.log", "Agent started on port 1120\n");
    WriteFile(support + "/Kestrave/System Survey/survey.log", "survey done\n");
    // The user's log folder.
    WriteFile(home + "/.local/state/Unity/Player.log", "Player log\n");
}

void WriteSystemRoot(const Layout& layout)
{
    const std::string shared = layout.root + "/Users/Shared/Orvanto";
    WriteFile(shared + "/launcher.db", "launcher database");
    WriteFile(shared + "/Agent/agent.db", AgentDatabase(layout));
    WriteFile(shared + "/Agent/product.db", ProductDatabase(layout));
    WriteFile(shared + "/Log/Setup-1-2.log", "2026/12/18 12:00:00.000 setup started\n");
    WriteFile(shared + "/Log/Setup.log", "setup\n");
    WriteFile(shared + "/Logs/Agent-20261218.log", "Agent started on port 1120\n");
    WriteFile(shared + "/Logs/Downloader.log", "download\n");
    // Never collected: the classifier's exclusions.
    WriteFile(shared + "/Cache/ADB/cached.log", "excluded\n");
    WriteFile(shared + "/BrowserCache/page.log", "excluded\n");
    WriteFile(shared + "/Thumbs.db", "excluded");
    WriteFile(shared + "/chat.db", "excluded");

    const std::string apps = layout.root + "/Applications";
    const std::string astravex = apps + "/Astravex II";
    WriteFile(astravex + "/Astravex II.exe", "MZ");
    WriteFile(astravex + "/Logs/client.log", "client\n");
    WriteFile(astravex + "/Logs/large.log", LargeLog());
    WriteFile(astravex + "/Updates/patch.torrent", "d8:announce0:e");
    WriteFile(astravex + "/Data/config/options.log", "excluded\n");

    const std::string varnhold = apps + "/Varnhold Realms";
    WriteFile(varnhold + "/Varnhold.exe", "MZ");
    WriteFile(varnhold + "/Logs/game.log", "game\n");
    // The Interface folder is listed, the folders inside it are refused.
    WriteFile(varnhold + "/Interface/interface.log", "interface\n");
    WriteFile(varnhold + "/Interface/AddOns/addon.log", "refused\n");
    // Two levels below RVC are ignored.
    WriteFile(varnhold + "/RVC/config.rvc", "rvc\n");
    WriteFile(varnhold + "/RVC/Client/runonce.rvc", "rvc\n");
    WriteFile(varnhold + "/RVC/Client/Deep/shardlist.rvc", "ignored\n");
    // A link loop: the folder links back to its parent.
    MakeLink(varnhold + "/Loop/up", "..");

    const std::string morthane = apps + "/Morthane III";
    WriteFile(morthane + "/Morthane III.app/Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<plist version=\"1.0\"><dict>"
              "<key>CFBundleVersion</key><string>3.0.1.7</string>"
              "</dict></plist>\n");
    WriteFile(morthane + "/Morthane III.app/Contents/MacOS/Morthane III", "binary");
    WriteFile(morthane + "/M3Debug.txt", "debug\n");
    WriteFile(morthane + "/shardlist.dtf", "shards\n");

    // The application firewall's settings: a number, a boolean and a value that is no number.
    WriteFile(layout.root + "/Library/Preferences/com.apple.alf.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<plist version=\"1.0\"><dict>"
              "<key>globalstate</key><integer>1</integer>"
              "<key>allowsignedenabled</key><true/>"
              "<key>stealthenabled</key><string>off</string>"
              "</dict></plist>\n");
}

void WriteHostList(const Layout& layout)
{
    // One host that resolves on every machine and one that never does.
    WriteFile(layout.hostList, "1 localhost\n3 nothing.invalid\n");
}

void WriteInstallFolder(const Layout& layout)
{
    const std::string& install = layout.install;
    WriteFile(install + "/Bin/Vhr.exe", "MZ");
    WriteFile(install + "/Logs/beta.log", "beta\n");
    WriteFile(install + "/beta.mfil", "manifest\n");
    WriteFile(install + "/build.info", "build 7\n");
    WriteFile(install + "/readme.txt", "not collected\n");
}

} // namespace Fixture
