// The archive step inside one process, after a gathering over the fixture layout: a file that
// vanished since gathering is skipped without a word, and the report file given by name becomes
// "System.html".
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "CollectorMessages.h"
#include "Run/LogBundle.h"
#include "Run/RunSupport.h"
#include "ZipContents.h"

using TestRun::FixtureRun;

namespace {

// Makes the folder the working directory for the scope.
class ScopedWorkingDirectory
{
public:
    explicit ScopedWorkingDirectory(const std::string& folder)
    {
        char saved[PATH_MAX];
        EXPECT_NE(nullptr, getcwd(saved, sizeof saved));
        m_saved = saved;
        EXPECT_EQ(0, chdir(folder.c_str()));
    }
    ~ScopedWorkingDirectory() { EXPECT_EQ(0, chdir(m_saved.c_str())); }
    ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
    ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

private:
    std::string m_saved;
};

TestRun::Environment WithoutProxies(TestRun::Environment environment)
{
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy"})
        environment[name] = std::nullopt;
    return environment;
}

} // namespace

TEST(LogArchiver, VanishedFileIsSkippedSilentlyAndTheNamedReportIsStored)
{
    FixtureRun fixture;
    FixtureRun::ScopedEnvironment environment{WithoutProxies(fixture.FixtureEnvironment())};
    ScopedWorkingDirectory cwd(fixture.Desktop());
    TestCollector::Messages messages;
    {
        Vellicor::LogBundle bundle(messages.reporter);
        ASSERT_TRUE(bundle.Initialize());
        ASSERT_TRUE(bundle.AddDefaultFolders());
        ASSERT_TRUE(bundle.GatherData());
        ASSERT_TRUE(bundle.GenerateHtml());
        std::ofstream("report.part.xhtml", std::ios::binary) << messages.ReportText();

        const std::string vanished = fixture.Root() + "/Applications/Varnhold Realms/Logs/game.log";
        ASSERT_TRUE(std::filesystem::remove(vanished));
        const size_t warnings = messages.Count(Vellicor::Warning);

        testing::internal::CaptureStdout();
        EXPECT_TRUE(bundle.ArchiveLogs(5242880, "report.part.xhtml"));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(std::string::npos, out.find("game.log")) << out;
        EXPECT_NE(std::string::npos, out.find("\n  => Varnhold Realms/Interface/interface.log\n"));
        EXPECT_EQ(warnings, messages.Count(Vellicor::Warning));
        EXPECT_TRUE(messages.Contains(Vellicor::Progress, "Preparing data for archiving..."));
    }
    std::vector<std::string> archives;
    for (const std::string& file : TestRun::ListFiles(fixture.Desktop()))
        if (file.rfind("KestraveLogs-", 0) == 0)
            archives.push_back(fixture.Desktop() + "/" + file);
    ASSERT_EQ(1u, archives.size());
    EXPECT_TRUE(TestCollector::UnzipTestsClean(archives[0]));
    std::vector<TestCollector::ZipEntry> entries;
    ASSERT_TRUE(TestCollector::ReadZip(archives[0], &entries));
    EXPECT_EQ(nullptr, TestCollector::FindEntry(entries, "Varnhold Realms/Logs/game.log"));
    const TestCollector::ZipEntry* report = TestCollector::FindEntry(entries, "System.html");
    ASSERT_NE(nullptr, report);
    EXPECT_EQ(TestRun::ReadFile(fixture.Desktop() + "/report.part.xhtml"), report->data);
}
