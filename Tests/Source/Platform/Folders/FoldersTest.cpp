// Tests of the folders layer: environment rules, system-root resolution and private folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/Folders/Folders.h"
#include "Support/NewestError.h"
#include "Support/ScopedEnv.h"
#include "Support/TempFolder.h"

namespace F = Platform::Folders;

namespace {

using TestSupport::ScopedEnv;

// Checks the folder functions against real folders, files and links below a temporary folder made
// for each test. Environment variables choose the paths, and ScopedEnv objects in inner blocks
// keep the settings of one case apart from the next. Refusals are judged by more than the false
// answer: by the emptied buffer, the reason on the error stack or a working directory that has not
// moved.
class Folders : public ::testing::Test
{
protected:
    // Must stay in front of m_Dir, which is initialised from it.
    TestSupport::TempFolder m_Temp;
    std::string m_Dir = m_Temp.Root();
};

} // namespace

TEST_F(Folders, TemporaryFolderFollowsTmpdir)
{
    char out[1024];
    {
        ScopedEnv tmp("TMPDIR", (m_Dir + "/").c_str());
        ASSERT_TRUE(F::GetTemporaryFolder(out, sizeof out));
        EXPECT_EQ(out, m_Dir); // trailing '/' dropped
    }
    {
        // With the variable absent the answer is the fixed "/tmp".
        ScopedEnv tmp("TMPDIR", nullptr);
        ASSERT_TRUE(F::GetTemporaryFolder(out, sizeof out));
        EXPECT_STREQ(out, "/tmp");
    }
    // Even "/tmp" needs five bytes with its terminator. The refused call must leave an empty
    // string, not the part that fits.
    char small[4];
    EXPECT_FALSE(F::GetTemporaryFolder(small, sizeof small));
    EXPECT_STREQ(small, "");
}

TEST_F(Folders, ApplicationSupportFolderIsMadeFromXdgOrHome)
{
    char out[1024];
    {
        ScopedEnv data("XDG_DATA_HOME", (m_Dir + "/data").c_str());
        ASSERT_TRUE(F::GetApplicationSupportFolder(out, sizeof out));
        EXPECT_EQ(out, m_Dir + "/data");
        // Nothing made "data" before the call, so finding a folder here shows that the call
        // created it.
        struct stat st;
        ASSERT_EQ(stat(out, &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
    {
        // A relative XDG_DATA_HOME does not count.
        ScopedEnv data("XDG_DATA_HOME", "relative/data");
        // HOME takes over, with "/.local/share" added below it.
        ScopedEnv home("HOME", m_Dir.c_str());
        ASSERT_TRUE(F::GetApplicationSupportFolder(out, sizeof out));
        EXPECT_EQ(out, m_Dir + "/.local/share");
        ASSERT_TRUE(F::GetHomeFolder(out, sizeof out));
        EXPECT_EQ(out, m_Dir);
    }
    {
        // A file where the folder should be.
        std::ofstream(m_Dir + "/file") << "x";
        // "file" is a regular file, so no folder can be made below it and the call must fail, not
        // fall back to HOME.
        ScopedEnv data("XDG_DATA_HOME", (m_Dir + "/file/data").c_str());
        EXPECT_FALSE(F::GetApplicationSupportFolder(out, sizeof out));
    }
}

TEST_F(Folders, SystemPathsResolveUnderTheSystemRoot)
{
    char out[1024];
    {
        // The root ends in a slash and the path starts with one, and the result must have only one
        // between them.
        ScopedEnv root("VELLICOR_SYSTEM_ROOT", (m_Dir + "/").c_str());
        ASSERT_TRUE(F::ResolveSystemPath("/Applications", out, sizeof out));
        EXPECT_EQ(out, m_Dir + "/Applications");
        ASSERT_TRUE(F::GetSharedDataFolder(out, sizeof out));
        EXPECT_EQ(out, m_Dir + "/Users/Shared");
    }
    {
        // Without a root the system path comes back as it is.
        ScopedEnv root("VELLICOR_SYSTEM_ROOT", nullptr);
        ASSERT_TRUE(F::GetSharedDataFolder(out, sizeof out));
        EXPECT_STREQ(out, "/Users/Shared");
    }
    EXPECT_FALSE(F::ResolveSystemPath("relative", out, sizeof out));
    EXPECT_FALSE(F::ResolveSystemPath(nullptr, out, sizeof out));
}

TEST_F(Folders, PrivateFoldersRefuseLinksAndFiles)
{
    std::string fresh = m_Dir + "/fresh";
    ASSERT_TRUE(F::MakePrivateFolder(fresh.c_str()));
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: all for the owner, none for
    // group and others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(F::MakePrivateFolder(fresh.c_str())); // own existing folder

    std::string link = m_Dir + "/link";
    // The link leads to the folder accepted just above, so the refusal is due to the link itself.
    ASSERT_EQ(symlink(fresh.c_str(), link.c_str()), 0);
    EXPECT_FALSE(F::MakePrivateFolder(link.c_str()));

    std::string file = m_Dir + "/file";
    std::ofstream(file) << "x";
    EXPECT_FALSE(F::MakePrivateFolder(file.c_str()));
    // Only the last folder of a path is made: with "missing" absent the call fails, where
    // MakeFolders would make the parent too.
    EXPECT_FALSE(F::MakePrivateFolder((m_Dir + "/missing/parent").c_str()));

    char out[1024];
    ScopedEnv tmp("TMPDIR", m_Dir.c_str());
    ASSERT_TRUE(F::GetUserTemporaryFolder(out, sizeof out));
    // The effective user id in the name gives users who share a TMPDIR separate folders.
    EXPECT_EQ(out, m_Dir + "/Kestrave-" + std::to_string(geteuid()));
}

// A folder is entered only through what was opened at its name: a link there of another user's
// (a folder swapped for one after it was made), a file or another user's folder is refused and
// the working directory stays where it was. The user's own link to the user's folder is entered.
TEST_F(Folders, EnteringAUserFolderRefusesOthersLinksFilesAndOtherUsersFolders)
{
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    const std::string own = m_Dir + "/own";
    ASSERT_TRUE(F::MakeUserFolder(own.c_str()));
    const std::string link = m_Dir + "/link";
    ASSERT_EQ(symlink(own.c_str(), link.c_str()), 0);
    const std::string file = m_Dir + "/file";
    std::ofstream(file) << "x";
    std::vector<std::string> refused = {file, m_Dir + "/missing"};
    // Giving files to another user takes root's rights, so these cases are added only when the
    // test runs as root.
    if (geteuid() == 0) {
        const std::string other = m_Dir + "/other";
        ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
        ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
        refused.push_back(other);
        // The target is the user's own folder and only the link belongs to another, so the link's
        // owner must be what refuses it. It takes lchown to change the link, since chown would
        // follow it to the target.
        const std::string othersLink = m_Dir + "/others-link";
        ASSERT_EQ(symlink(own.c_str(), othersLink.c_str()), 0);
        ASSERT_EQ(lchown(othersLink.c_str(), 65534, 65534), 0);
        refused.push_back(othersLink);
        EXPECT_FALSE(F::MakeUserFolder(othersLink.c_str()));
        // The reverse case: the user's own link, leading to another user's folder.
        const std::string linkToOthers = m_Dir + "/link-to-other";
        ASSERT_EQ(symlink(other.c_str(), linkToOthers.c_str()), 0);
        refused.push_back(linkToOthers);
        EXPECT_FALSE(F::MakeUserFolder(linkToOthers.c_str()));
    }
    for (const std::string& path : refused) {
        EXPECT_FALSE(F::EnterUserFolder(path.c_str())) << path;
        // The newest reason must contain this path, so a reason left by the previous pass does not
        // count.
        EXPECT_NE(TestSupport::NewestErrorText().find(path), std::string::npos) << path;
        char now[4096];
        ASSERT_NE(getcwd(now, sizeof now), nullptr);
        EXPECT_STREQ(now, before) << path;
    }

    // MakeUserFolder accepts the folder that already exists and the user's own link to it, a link
    // that MakePrivateFolder would refuse.
    for (const std::string& path : {own, link}) {
        EXPECT_TRUE(F::MakeUserFolder(path.c_str())) << path;
        ASSERT_TRUE(F::EnterUserFolder(path.c_str())) << path;
        char now[4096];
        ASSERT_NE(getcwd(now, sizeof now), nullptr);
        // getcwd gives the folder itself, not the name used to enter it, so both passes expect the
        // same path.
        EXPECT_EQ(std::string(now), own);
        // Goes back so that the second pass and the tests after this one start from the original
        // folder.
        ASSERT_EQ(chdir(before), 0);
    }
}

TEST_F(Folders, MakeFoldersMakesParents)
{
    std::string deep = m_Dir + "/a/b/c";
    EXPECT_TRUE(F::MakeFolders(deep.c_str(), 0755));
    // Repeating the call on folders that exist is a success, not an error.
    EXPECT_TRUE(F::MakeFolders(deep.c_str(), 0755));
    // A regular file in the middle of the path cannot be passed through, so the call must fail.
    std::ofstream(m_Dir + "/a/file") << "x";
    EXPECT_FALSE(F::MakeFolders((m_Dir + "/a/file/d").c_str(), 0755));
}

// A false answer leaves its reason on the thread's error stack.
TEST_F(Folders, FailuresLeaveTheirReason)
{
    const std::string file = m_Dir + "/plain";
    std::ofstream(file) << "x";
    EXPECT_FALSE(Platform::Folders::MakeFolders((file + "/sub").c_str(), 0700));
    EXPECT_EQ(TestSupport::NewestErrorText(),
              "cannot make folder " + file + "/sub: Not a directory");

    const std::string link = m_Dir + "/link";
    ASSERT_EQ(symlink(m_Dir.c_str(), link.c_str()), 0);
    EXPECT_FALSE(Platform::Folders::MakePrivateFolder(link.c_str()));
    EXPECT_EQ(TestSupport::NewestErrorText(), "not a private folder of this user: " + link);

    // 1101 characters with the slash, too many for the buffer of 1024. The text must be refused
    // whole, leaving an empty string, and the reason must still give the full path.
    const std::string longFolder = "/" + std::string(1100, 't');
    ScopedEnv tmp("TMPDIR", longFolder.c_str());
    char out[1024];
    EXPECT_FALSE(Platform::Folders::GetTemporaryFolder(out, sizeof out));
    EXPECT_STREQ(out, "");
    EXPECT_EQ(TestSupport::NewestErrorText(),
              "cannot store " + longFolder + ": File name too long");
}
