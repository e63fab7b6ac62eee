// The command-line flow's intermediate report file and its message sink.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "Run/CommonMain.h"
#include "RunSupport.h"
#include "Support/AssertRecorder.h"
#include "Support/TempFolder.h"

namespace {

// Runs the test body inside a fresh temporary working directory.
class InTemporaryFolder
{
public:
    // The old working directory is read before the body changes it. From then on, the relative
    // names used in the tests land in the temporary folder.
    InTemporaryFolder() : m_previous(std::filesystem::current_path())
    {
        std::filesystem::current_path(m_tree.Root());
    }
    // The body runs before the members are destroyed, so the process has left the folder by the
    // time m_tree goes.
    ~InTemporaryFolder() { std::filesystem::current_path(m_previous); }
    const std::string& Root() const { return m_tree.Root(); }

private:
    TestSupport::TempFolder m_tree;
    std::filesystem::path m_previous;
};

bool Exists(const std::string& path)
{
    return std::filesystem::exists(path);
}

} // namespace

TEST(SetOutputFilename, ReplacingRemovesTheOldFileUnlessItIsTheSameFile)
{
    InTemporaryFolder folder;
    {
        OutputFile record;
        ASSERT_TRUE(SetOutputFilename(&record, "System.TEMP"));
        EXPECT_TRUE(Exists("System.TEMP"));
        // Another spelling of the same file keeps it.
        ASSERT_TRUE(SetOutputFilename(&record, "./System.TEMP"));
        // A comparison of the names alone would take the two spellings for different files and
        // remove the one just opened.
        EXPECT_TRUE(Exists("System.TEMP"));
        EXPECT_STREQ(record.Filename, "./System.TEMP");
        // Leaves text in the stream, so the replacement below is tried on a record in use.
        fputs("report", record.Output);
        // A different file replaces it.
        ASSERT_TRUE(SetOutputFilename(&record, "other.html"));
        EXPECT_FALSE(Exists("System.TEMP"));
        EXPECT_TRUE(Exists("other.html"));
    }
    // The destructor closes and removes the file it owns.
    EXPECT_FALSE(Exists("other.html"));
}

TEST(SetOutputFilename, FailureWarnsAndKeepsTheRecord)
{
    InTemporaryFolder folder;
    OutputFile record;
    ASSERT_TRUE(SetOutputFilename(&record, "System.TEMP"));
    FILE* before = record.Output;

    testing::internal::CaptureStderr();
    EXPECT_FALSE(SetOutputFilename(&record, "missing/x.html"));
    // Longer than the 255 bytes Linux file systems commonly allow for one name, so opening it
    // fails by length rather than by a missing folder.
    const std::string longName(1100, 'n');
    EXPECT_FALSE(SetOutputFilename(&record, longName.c_str()));
    const std::string err = testing::internal::GetCapturedStderr();

    // On Linux, errno 2 is ENOENT, for the missing folder, and 36 is ENAMETOOLONG. The long name
    // has to appear uncut in the warning.
    EXPECT_EQ(err, "WARNING: fopen(missing/x.html, wb) failed, errno=2\n"
                   "WARNING: fopen(" +
                       longName + ", wb) failed, errno=36\n");
    // The same stream as before: a new file must be open before the old one is given up, or a
    // failure would leave the record without an output.
    EXPECT_EQ(record.Output, before);
    EXPECT_STREQ(record.Filename, "System.TEMP");
    EXPECT_TRUE(Exists("System.TEMP"));
}

TEST(MessageCallback, EachKindGoesToItsStream)
{
    InTemporaryFolder folder;
    OutputFile record;
    ASSERT_TRUE(SetOutputFilename(&record, "report"));
    // g_verbose is shared by the whole process, so its value is kept and put back after the calls.
    const int verbose = g_verbose;

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    g_verbose = 0;
    MessageCallback(Vellicor::Info, const_cast<char*>("hidden"), &record);
    g_verbose = 1;
    MessageCallback(Vellicor::Info, const_cast<char*>("shown"), &record);
    MessageCallback(Vellicor::Progress, const_cast<char*>("step"), &record);
    MessageCallback(Vellicor::Warning, const_cast<char*>("careful"), &record);
    // Report text is written as it is, without a line end: "<p>a" and "b</p>" join to "<p>ab</p>".
    // Console messages get one each.
    MessageCallback(Vellicor::Report, const_cast<char*>("<p>a"), &record);
    MessageCallback(Vellicor::Report, const_cast<char*>("b</p>"), &record);
    g_verbose = verbose;
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(out, "shown\nstep\n");
    EXPECT_EQ(err, "WARNING: careful\n");
    // The text may still sit in the stream's buffer, and ReadFile looks at the file itself.
    fflush(record.Output);
    EXPECT_EQ(TestRun::ReadFile("report"), "<p>ab</p>");
}

TEST(MessageCallback, BrokenCallsAreAssertionsAndDropped)
{
    InTemporaryFolder folder;
    OutputFile record;
    record.Output = nullptr;
    // Records failed assertions so that the test can go on to the next broken call.
    TestSupport::AssertRecorder recorder;
    testing::internal::CaptureStdout();
    MessageCallback(Vellicor::Progress, const_cast<char*>("x"), nullptr);
    MessageCallback(Vellicor::Progress, nullptr, &record);
    MessageCallback(Vellicor::Warning, nullptr, &record);
    MessageCallback(Vellicor::Info, nullptr, &record);
    MessageCallback(Vellicor::Report, const_cast<char*>("x"), &record);
    // 7 is not a message kind the callback handles, so it ends in the assertion on false.
    MessageCallback(static_cast<Vellicor::LogMessage>(7), const_cast<char*>("x"), &record);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(recorder.Saw("nullptr != p"));
    EXPECT_TRUE(recorder.Saw("nullptr != msg"));
    EXPECT_TRUE(recorder.Saw("nullptr != err"));
    EXPECT_TRUE(recorder.Saw("nullptr != info"));
    EXPECT_TRUE(recorder.Saw("nullptr != p->Output"));
    EXPECT_TRUE(recorder.Saw("false"));
    // Six calls, six assertions: each call stops at its first one instead of running on into
    // another.
    EXPECT_EQ(recorder.Count(), 6u);
}
