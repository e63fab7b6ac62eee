// Tests of the collector's user folders: the Desktop from the user-dirs file, the log folder,
// the work folder and the applications folder of the system root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Folders/Folders.h"
#include "Support/ScopedEnv.h"
#include "Support/TempFolder.h"

namespace F = Platform::Folders;

namespace {

using ScopedVariables = TestSupport::ScopedEnvironment;

// Runs the folder lookups against a temporary tree, so the results don't depend on the machine's
// own folders. DesktopFromUserDirs is tried first as a pure function on text and a given home; the
// Get...Folder lookups are then run with the environment variables that steer them set for one
// scope at a time. Write puts files where a lookup will look, and Get folds a lookup's bool and
// its buffer into one string, so a failure and a wrong path are compared alike. Inner scopes
// override variables of the outer ones, which makes the order of blocks matter.
class UserFolders : public ::testing::Test
{
protected:
    void Write(const std::string& relative, const std::string& text)
    {
        // The parent folders come first because an ofstream does not create them. The stream is a
        // temporary, so the text is flushed and the file closed before a lookup reads it.
        std::filesystem::path path = std::filesystem::path(m_Dir) / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    std::string Get(bool (*lookup)(char*, size_t))
    {
        char out[1024];
        return lookup(out, sizeof out) ? std::string(out) : std::string("<none>");
    }
    TestSupport::TempFolder m_Temp;
    // Must stay below m_Temp: members are initialised in declaration order, and this one calls
    // into it.
    std::string m_Dir = m_Temp.Root();
};

} // namespace

TEST_F(UserFolders, DesktopLinesOfTheUserDirsFile)
{
    struct Case
    {
        const char* text;
        const char* expected; // null: no Desktop entry
    };
    // With two good entries the later one wins, but a broken later entry leaves the earlier good
    // one standing. A value counts when it is quoted, closed and absolute once $HOME is replaced.
    const Case cases[] = {
        {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", "/home/u/Desktop"},
        {"# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Down\"\n  XDG_DESKTOP_DIR = \"/data/desk\"\n",
         "/data/desk"},
        {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\n",
         "/home/u/Bureau"},
        {"XDG_DESKTOP_DIR=\"$HOME/With \\\"Quote\\\"\"\n", "/home/u/With \"Quote\""},
        {"XDG_DESKTOP_DIR=\"$HOME\"\n", "/home/u"},
        {"XDG_DESKTOP_DIR=\"/trailing/\"\n", "/trailing"},
        {"XDG_DESKTOP_DIR=\"Desktop\"\n", nullptr},        // relative
        {"XDG_DESKTOP_DIR=\"$HOMEX/Desktop\"\n", nullptr}, // not the home variable
        {"XDG_DESKTOP_DIR=\"/unterminated\n", nullptr},
        {"XDG_DESKTOP_DIR=/unquoted\n", nullptr},
        {"#XDG_DESKTOP_DIR=\"/commented\"\n", nullptr},
        {"XDG_DESKTOP_DIR=\"/valid\"\nXDG_DESKTOP_DIR=\"broken\n", "/valid"},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The junk shows that a failed lookup empties the buffer instead of leaving old text in
        // it.
        char out[1024] = "junk";
        const bool found = F::DesktopFromUserDirs(c.text, "/home/u", out, sizeof out);
        EXPECT_EQ(found, c.expected != nullptr);
        EXPECT_STREQ(out, c.expected ? c.expected : "");
    }
    char out[1024];
    // A home of "/" gives no doubled separator.
    EXPECT_TRUE(F::DesktopFromUserDirs("XDG_DESKTOP_DIR=\"$HOME/D\"\n", "/", out, sizeof out));
    EXPECT_STREQ(out, "/D");
    EXPECT_TRUE(F::DesktopFromUserDirs("XDG_DESKTOP_DIR=\"$HOME\"\n", "/", out, sizeof out));
    // The trailing slash that "/trailing/" loses must stay here, or the root would become an empty
    // path.
    EXPECT_STREQ(out, "/");
    // With an empty home, $HOME/D would come out as "/D", a folder of the root, so the lookup has
    // to fail instead.
    EXPECT_FALSE(F::DesktopFromUserDirs("XDG_DESKTOP_DIR=\"$HOME/D\"\n", "", out, sizeof out));
    EXPECT_FALSE(F::DesktopFromUserDirs(nullptr, "/home/u", out, sizeof out));
}

TEST_F(UserFolders, DesktopComesFromTheConfigFolderOrTheHome)
{
    const std::string home = m_Dir + "/home";
    // Both variables point into the temporary tree, so the real user's own user-dirs file is not
    // read.
    ScopedVariables variables({{"HOME", home}, {"XDG_CONFIG_HOME", m_Dir + "/config"}});
    // No user-dirs file: the home's Desktop, which is not made by the lookup.
    EXPECT_EQ(Get(F::GetDesktopFolder), home + "/Desktop");
    EXPECT_FALSE(std::filesystem::exists(home + "/Desktop"));

    Write("config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/My Desk\"\n");
    EXPECT_EQ(Get(F::GetDesktopFolder), home + "/My Desk");

    // A relative XDG_CONFIG_HOME is ignored: the home's .config is read.
    Write("home/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"/elsewhere\"\n");
    {
        // config/user-dirs.dirs still says "My Desk", so "/elsewhere" can come from the home's
        // .config file alone.
        ScopedVariables relative({{"XDG_CONFIG_HOME", "config"}});
        EXPECT_EQ(Get(F::GetDesktopFolder), "/elsewhere");
    }

    // A home of "/" (with no user-dirs file there) gives "/Desktop", not "//Desktop".
    ScopedVariables root({{"HOME", "/"}, {"XDG_CONFIG_HOME", m_Dir + "/none"}});
    EXPECT_EQ(Get(F::GetDesktopFolder), "/Desktop");
}

TEST_F(UserFolders, LogWorkAndApplicationsFolders)
{
    const std::string home = m_Dir + "/home";
    // nullopt stands for a variable that is not set. The system root ends in a slash to show that
    // "/root/" plus "Applications" gets no doubled separator.
    ScopedVariables variables({{"HOME", home},
                               {"XDG_STATE_HOME", std::nullopt},
                               {"XDG_DATA_HOME", m_Dir + "/data"},
                               {"VELLICOR_SYSTEM_ROOT", m_Dir + "/root/"}});
    EXPECT_EQ(Get(F::GetLogFolder), home + "/.local/state");
    {
        ScopedVariables state({{"XDG_STATE_HOME", m_Dir + "/state"}});
        EXPECT_EQ(Get(F::GetLogFolder), m_Dir + "/state");
    }
    {
        ScopedVariables state({{"XDG_STATE_HOME", "relative/state"}});
        EXPECT_EQ(Get(F::GetLogFolder), home + "/.local/state");
    }
    // Two of the lookups above returned this path, and neither may have made it.
    EXPECT_FALSE(std::filesystem::exists(home + "/.local/state"));

    // The work folder's parent (application support) is made; the work folder is left to the
    // caller.
    EXPECT_EQ(Get(F::GetWorkFolder), m_Dir + "/data/Vellicor");
    EXPECT_TRUE(std::filesystem::is_directory(m_Dir + "/data"));
    EXPECT_FALSE(std::filesystem::exists(m_Dir + "/data/Vellicor"));
    // A regular file in the data folder's place keeps that folder from being made, so the work
    // folder lookup must fail and not return a path that cannot be used.
    Write("blocked", "a file");
    {
        ScopedVariables data({{"XDG_DATA_HOME", m_Dir + "/blocked"}});
        EXPECT_EQ(Get(F::GetWorkFolder), "<none>");
    }

    EXPECT_EQ(Get(F::GetApplicationsFolder), m_Dir + "/root/Applications");
    ScopedVariables machine({{"VELLICOR_SYSTEM_ROOT", std::nullopt}});
    EXPECT_EQ(Get(F::GetApplicationsFolder), "/Applications");
}
