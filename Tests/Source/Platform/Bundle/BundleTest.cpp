// Tests of the bundle layer: bundle and application folders, Info.plist and the bundle executable.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "Platform/Bundle/Bundle.h"
#include "Support/NewestError.h"
#include "Support/TempFolder.h"

namespace B = Platform::Bundle;
namespace PL = Platform::PropertyList;

namespace {

// Checks the bundle functions both on plain path strings and on bundles built on disk. MakeBundle
// writes a bundle into the test's own temporary folder, and Answer turns a function that fills a
// buffer into a string that can be compared. A refusal reads as "<false>" there, so accepted and
// refused paths can share one table of expected values. The last test compares the error texts
// instead.
class Bundle : public ::testing::Test
{
protected:
    // Makes "<dir>/<name>.app" with an Info.plist naming the executable.
    std::string MakeBundle(const char* name, const char* executable, bool makeExecutable = true)
    {
        std::string bundle = m_Dir + "/" + name + ".app";
        // Makes "Contents" and "MacOS" in one go, before the list is written into the first. The
        // quotes keep a path with spaces one argument.
        std::system(("mkdir -p '" + bundle + "/Contents/MacOS'").c_str());
        PL::Value info = PL::Value::MakeDictionary();
        info.Set("CFBundleExecutable", PL::Value::MakeString(executable));
        EXPECT_TRUE(
            PL::WriteFile((bundle + "/Contents/Info.plist").c_str(), info, PL::Format::Xml));
        // Without this file the list still names an executable, which gives the tests a bundle
        // whose executable is missing. The stream sets no execute permission, and the lookup is
        // expected to succeed all the same.
        if (makeExecutable)
            std::ofstream(bundle + "/Contents/MacOS/" + executable) << "#!/bin/sh\n";
        return bundle;
    }

    // Declared before m_Dir, whose initialiser calls Root(): members are constructed in the order
    // of their declaration.
    TestSupport::TempFolder m_Temp;
    std::string m_Dir = m_Temp.Root();
};

// The buffer is read only after a true answer, so the tests using this say nothing about its
// contents after a failure.
std::string Answer(bool (*f)(const char*, char*, size_t), const char* in)
{
    char out[1024];
    return f(in, out, sizeof out) ? std::string(out) : std::string("<false>");
}

} // namespace

TEST_F(Bundle, ExecutablesMapToTheirBundle)
{
    // Only "Contents/MacOS" directly below a folder ending in ".app", in either case of letters,
    // leads up to the bundle. Other absolute paths give the executable's own folder, which for
    // "/tests" is "/".
    struct Case
    {
        const char* executable;
        const char* bundle;
    } cases[] = {
        {"/Applications/X.app/Contents/MacOS/X", "/Applications/X.app"},
        {"/opt/Tool.APP/Contents/MacOS/run", "/opt/Tool.APP"},
        {"/work/build/tests", "/work/build"},
        {"/usr/bin/Contents/MacOS/x", "/usr/bin/Contents/MacOS"}, // no ".app" above it
        {"/x.app/Contents/Resources/x", "/x.app/Contents/Resources"},
        {"/tests", "/"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Answer(B::BundlePathForExecutable, c.executable), c.bundle) << c.executable;
    // No fallback here: the path that gave "/work/build" above is refused because no ".app"
    // encloses it.
    EXPECT_EQ(Answer(B::FindEnclosingBundle, "/work/build/tests"), "<false>");
    EXPECT_EQ(Answer(B::BundlePathForExecutable, "relative"), "<false>");
}

TEST_F(Bundle, ApplicationDirectoryHoldsTheBundle)
{
    // A ".app" gives the folder around it, with or without a trailing slash, while another folder
    // gives itself. The answer ends in exactly one slash, also for "/". Empty and relative paths
    // are refused.
    struct Case
    {
        const char* bundle;
        const char* directory;
    } cases[] = {
        {"/Applications/X.app", "/Applications/"},
        {"/Applications/X.app/", "/Applications/"},
        {"/work/build", "/work/build/"},
        {"/", "/"},
        {"", "<false>"},
        {"X.app", "<false>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Answer(B::ApplicationDirectoryForBundle, c.bundle), c.directory) << c.bundle;
}

TEST_F(Bundle, RunningProgramIsItsOwnBundle)
{
    char exe[1024], bundle[1024], directory[1024];
    // The comparisons below read all three buffers, so the test stops if one was not filled.
    ASSERT_TRUE(B::GetExecutablePath(exe, sizeof exe));
    ASSERT_TRUE(B::GetMainBundlePath(bundle, sizeof bundle));
    ASSERT_TRUE(B::GetApplicationDirectory(directory, sizeof directory));
    std::string e = exe;
    // Holds for a test program outside any ".app": "/a/b/tests" gives the bundle "/a/b" and the
    // directory "/a/b/".
    EXPECT_EQ(std::string(bundle), e.substr(0, e.rfind('/')));
    EXPECT_EQ(std::string(directory), e.substr(0, e.rfind('/') + 1));
    // Two bytes hold one character and the terminator, so any directory but "/" must be refused,
    // not cut short.
    char tiny[2];
    EXPECT_FALSE(B::GetApplicationDirectory(tiny, sizeof tiny));
}

TEST_F(Bundle, BundleExecutableComesFromInfoPlist)
{
    std::string bundle = MakeBundle("Runner", "RunnerBin");
    EXPECT_EQ(Answer(B::GetBundleExecutable, bundle.c_str()), bundle + "/Contents/MacOS/RunnerBin");
    EXPECT_EQ(Answer(B::GetInfoPlistPath, bundle.c_str()), bundle + "/Contents/Info.plist");

    // A name that leaves the MacOS folder, a missing executable, a folder without a list.
    EXPECT_EQ(Answer(B::GetBundleExecutable, MakeBundle("Escape", "../../x").c_str()), "<false>");
    EXPECT_EQ(Answer(B::GetBundleExecutable, MakeBundle("Empty", "Gone", false).c_str()),
              "<false>");
    EXPECT_EQ(Answer(B::GetBundleExecutable, m_Dir.c_str()), "<false>");
}

TEST_F(Bundle, InfoPlistFallsBackToTheBundleRoot)
{
    // No "Contents" folder is made, so the list can only be found at the root.
    std::string flat = m_Dir + "/Flat";
    mkdir(flat.c_str(), 0755);
    PL::Value info = PL::Value::MakeDictionary();
    info.Set("CFBundleVersion", PL::Value::MakeString("1.2.3"));
    // Binary form here, where MakeBundle writes XML, so reading is checked on both.
    ASSERT_TRUE(PL::WriteFile((flat + "/Info.plist").c_str(), info, PL::Format::Binary));
    PL::Value read;
    ASSERT_TRUE(B::ReadInfoPlist(flat.c_str(), &read));
    EXPECT_STREQ(read.FindString("CFBundleVersion"), "1.2.3");
    EXPECT_FALSE(B::ReadInfoPlist(m_Dir.c_str(), &read));
}

// A false answer leaves its reason on the thread's error stack.
TEST_F(Bundle, FailuresLeaveTheirReason)
{
    char out[1024];
    EXPECT_FALSE(Platform::Bundle::GetInfoPlistPath(m_Dir.c_str(), out, sizeof out));
    EXPECT_EQ(TestSupport::NewestErrorText(),
              "no information list in " + m_Dir + ": No such file or directory");

    // The same folder fails with another text than above, so this also shows that the newest
    // reason is the one read.
    EXPECT_FALSE(Platform::Bundle::GetBundleExecutable(m_Dir.c_str(), out, sizeof out));
    EXPECT_EQ(TestSupport::NewestErrorText(),
              "cannot read " + m_Dir + "/Contents/Info.plist: No such file or directory");

    // The list is readable this time and only the file it names is missing, so the reason must
    // give the executable's path.
    const std::string bundle = MakeBundle("Lost", "lost", false);
    EXPECT_FALSE(Platform::Bundle::GetBundleExecutable(bundle.c_str(), out, sizeof out));
    EXPECT_EQ(TestSupport::NewestErrorText(),
              "no executable " + bundle + "/Contents/MacOS/lost: No such file or directory");
}
