// Report dispatch: arming, the handler table, the report context, the filters, and whole reports
// raised in a copy of assert_child (the dispatch ends its process).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "ChildRun.h"
#include "System/Debug/Debug/ReportDispatch.h"
#include "System/Debug/Debug/ReportWriter.h"

namespace {

using namespace Kestrave::Debug;
using ReportTest::ChildFolder;
using ReportTest::ChildResult;

// Does nothing when called. Only its address matters, to take up places in the handler table.
void CountingHandler(ReportContext*) {}

// The expected values read as 19, the last two digits of the first number, two digits from the
// second and a closing 11: 57 and 3 give 1957 03 11, while 1234 is reduced to 34 and 56 to 06.
// Zeros still fill their places, which gives 19000011.
TEST(ReportDispatch, BuildStamp)
{
    EXPECT_EQ(MakeBuildStamp(57, 3), 19570311);
    EXPECT_EQ(MakeBuildStamp(1234, 56), 19340611);
    EXPECT_EQ(MakeBuildStamp(0, 0), 19000011);
}

TEST(ReportDispatch, HandlerTableHoldsFifteen)
{
    // The threadsafe style starts the test program afresh for the child, so the handler table is
    // empty there whatever earlier tests of this process registered.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A null handler is refused and must leave the count at 0. The same address may then be added
    // until the table is full, each time taking another place, after which both ways of adding
    // return false and the count stays at the limit. The conditions are gathered in one flag
    // because the child can report back only through its exit code.
    EXPECT_EXIT(
        {
            bool ok = !AddReportHandler(nullptr, nullptr) && GetReportHandlerCount() == 0;
            for (int i = 0; i < kMaxReportHandlers; ++i)
                ok = ok && AddReportHandler(&CountingHandler, nullptr);
            ok = ok && !AddReportHandler(&CountingHandler, nullptr);
            ok = ok && !RegisterReportHandler(&CountingHandler);
            ok = ok && GetReportHandlerCount() == kMaxReportHandlers;
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ReportDispatch, SetupReportingArmsTheRoundedProjectNumber)
{
    // Arming changes settings of the whole process, so it happens in a child and the other tests
    // never see the project name or the added handlers.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The last digit of the project number becomes 1, so 57 is kept as 51 and 1234 as 1231, while
    // the build number 9 is kept as given. The short form of setup also fills in the version
    // "Release", finds the application folder and leaves the reporter path empty.
    EXPECT_EXIT(
        {
            setenv("DisableExceptionHandler", "YES", 1); // arm without the catcher
            SetupReporting("Vellicor", 57, 9);
            const ReportConfig* config = GetReportConfig();
            char info[256];
            GetReportInfoText(info, sizeof info);
            bool ok = config->projectNumber == 51 && config->buildNumber == 9 &&
                      strcmp(config->projectName, "Vellicor") == 0 &&
                      strcmp(config->version, "Release") == 0 && GetReportHandlerCount() == 3 &&
                      strcmp(info, "Project: 51\nBuild: 9\nProject Name: Vellicor\n\n") == 0 &&
                      config->applicationFolder[0] != '\0' && config->reporterPath[0] == '\0';
            // Arming again adds the three handlers once more.
            SetupReporting("Vellicor", 1234, 9);
            ok = ok && GetReportConfig()->projectNumber == 1231 && GetReportHandlerCount() == 6;
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ReportDispatch, ConfigurationTextsAreCut)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each 300-character text must be cut, not refused: project name, version and session id keep
    // 63 characters and the summary keeps 127. A null summary or session id clears the earlier
    // value to an empty text, so callers need no separate call for that.
    EXPECT_EXIT(
        {
            const std::string longText(300, 'x');
            setenv("DisableExceptionHandler", "YES", 1); // arm without the catcher
            SetupReportingWithVersion(longText.c_str(), longText.c_str(), 10, 1);
            bool ok = strlen(GetReportConfig()->projectName) == 63 &&
                      strlen(GetReportConfig()->version) == 63;
            SetSummary(longText.c_str());
            ok = ok && strlen(GetSummary()) == 127;
            SetSummary(nullptr);
            ok = ok && strcmp(GetSummary(), "") == 0;
            SetSessionId(longText.c_str());
            ok = ok && strlen(GetReportConfig()->sessionId) == 63;
            SetSessionId(nullptr);
            ok = ok && strcmp(GetReportConfig()->sessionId, "") == 0;
            SetReporterPath("/opt/reporter");
            ok = ok && strcmp(GetReportConfig()->reporterPath, "/opt/reporter") == 0;
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ReportDispatch, OneReportContextAtATime)
{
    ReportContext* first = GetReportContext(kAssertionFailureCode);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->code, kAssertionFailureCode);
    EXPECT_EQ(first->exitCode, 0);
    EXPECT_EQ(first->line, 0);
    EXPECT_EQ(first->exception, nullptr);
    EXPECT_STREQ(first->texts.errorLine, "");
    // Leaves a mark in the context to prove further down that the next holder gets cleared texts.
    strcpy(first->texts.title, "left over");
    // While the first context is held, a request for another gives null, even with a different
    // code. Callers must be ready for that.
    EXPECT_EQ(GetReportContext(kFatalExceptionCode), nullptr);
    ReleaseReportContext(first);

    ReportContext* second = GetReportContext(kFatalExceptionCode);
    // The same object is handed out again, so a pointer kept after its release would show the next
    // report's data.
    ASSERT_EQ(second, first);
    EXPECT_EQ(second->exitCode, 1);
    EXPECT_EQ(second->line, -1);
    EXPECT_STREQ(second->texts.title, "");
    // Releasing a context that is not the held one changes nothing.
    ReportContext other{};
    ReleaseReportContext(&other);
    EXPECT_EQ(GetReportContext(kAssertionFailureCode), nullptr);
    // Gives the context back at the end; otherwise each later request in this process would get
    // null.
    ReleaseReportContext(second);
}

// The order of the checks matters, because a query also records the assertion it was asked about.
// Name and line both count: a2 differs from a1 only in its line and b2 from a2 only in its name,
// and both pass as new.
TEST(ReportDispatch, RepeatedAssertionFilter)
{
    auto context = [](const char* name, int32_t line) {
        ReportContext c{};
        c.name = name;
        c.line = line;
        return c;
    };
    ReportContext a1 = context("a.cpp", 1), a2 = context("a.cpp", 2), b2 = context("b.cpp", 2);
    // The context stores just the pointer, so this string has to live as long as a1Copy. It puts
    // the same text at a different address.
    std::string copy = "a.cpp";
    ReportContext a1Copy = context(copy.c_str(), 1);
    EXPECT_FALSE(IsRepeatedAssertion(&a1));
    EXPECT_TRUE(IsRepeatedAssertion(&a1Copy)); // compared by text
    EXPECT_FALSE(IsRepeatedAssertion(&a2));
    EXPECT_FALSE(IsRepeatedAssertion(&b2));
    EXPECT_TRUE(IsRepeatedAssertion(&b2));
    // With the switch on, b2 is let through although it was just seen. After switching off it
    // counts as repeated again. The switch is put back to false so that later tests find the
    // filter working.
    SetReportEveryAssertion(true);
    EXPECT_FALSE(IsRepeatedAssertion(&b2));
    SetReportEveryAssertion(false);
    EXPECT_TRUE(IsRepeatedAssertion(&b2));
    // A missing name is a valid key of its own: the first query is new and the second is a repeat.
    // A null context is never a repeat.
    ReportContext unnamed = context(nullptr, 2);
    EXPECT_FALSE(IsRepeatedAssertion(&unnamed));
    EXPECT_TRUE(IsRepeatedAssertion(&unnamed));
    EXPECT_FALSE(IsRepeatedAssertion(nullptr));
}

// --- Reports raised in a child -----------------------------------------------------------------

const std::string kFarZone = "TZ=Etc/GMT-14";

// The report files ("* Error.txt", "* Crash.txt") of a folder.
std::vector<std::string> Reports(const std::string& folder)
{
    std::vector<std::string> reports;
    // Both endings are 10 characters long, and the size test asks for more, so a bare ending
    // without a time before it does not count. A numbered name such as "... Error 2.txt" is not
    // matched either.
    for (const std::string& name : ReportTest::ListFolder(folder))
        if (name.size() > 10 && (name.compare(name.size() - 10, 10, " Error.txt") == 0 ||
                                 name.compare(name.size() - 10, 10, " Crash.txt") == 0))
            reports.push_back(name);
    return reports;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    // Text after the last line feed is dropped: "a\nb" gives only "a". A final line therefore has
    // to be terminated to be seen.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// Every line feed of the text follows a carriage return.
bool EveryLineEndsInCrLf(const std::string& text)
{
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            return false;
    // An empty text fails too, so a report without content does not pass as well formed.
    return !text.empty() && text.compare(text.size() - 2, 2, "\r\n") == 0;
}

TEST(ReportDispatch, RaiseWritesTheErrorReportAndExits)
{
    ChildFolder folder;
    time_t before = time(nullptr);
    // POSIX zone names carry the sign the other way round, so Etc/GMT-14 is 14 hours ahead of UTC.
    // Such a distant zone makes a name built from UTC, or from the parent's usual zone, stand out.
    ChildResult result = folder.Run({"raise", "--exit", "5"}, {kFarZone});
    time_t after = time(nullptr);
    ASSERT_TRUE(result.Finished()) << "time limit exceeded";
    EXPECT_TRUE(result.ExitedWith(5)) << result.status << " " << result.err;
    // The child writes this text only if the raise comes back to it, which must not happen for a
    // first report.
    EXPECT_EQ(result.err.find("Raise returned"), std::string::npos);

    const std::string errors = folder.Bin() + "/Errors";
    std::vector<std::string> reports = Reports(errors);
    ASSERT_EQ(reports.size(), 1u);
    // Named after the local time of the child's zone.
    struct tm parts = {};
    ASSERT_NE(strptime(reports[0].c_str(), "%Y-%m-%d %H.%M.%S Error.txt", &parts), nullptr)
        << reports[0];
    // timegm reads the parsed fields as UTC, so the child's 14 hours are taken off again: a name
    // saying 14.30.00 stands for 00:30 UTC. The result must lie between the two clock readings
    // around the run, with a second of slack on either side.
    time_t local = timegm(&parts) - 14 * 3600;
    EXPECT_GE(local, before - 1);
    EXPECT_LE(local, after + 1);

    std::string report = ReportTest::ReadFile(errors + "/" + reports[0]);
    EXPECT_TRUE(EveryLineEndsInCrLf(report));
    // The rule of 78 equals signs and its line ending make up the first 80 characters.
    EXPECT_EQ(report.compare(0, 80, std::string(78, '=') + "\r\n"), 0);
    // The fragments start with a line ending, which ties each to the beginning of a line. With no
    // summary configured, the error line takes its place; 322371586 is 0x13370002 in decimal. An
    // assertion has no registers, so the stack dump starts from address 0 and stops at once.
    for (const char* expected : {
             // A program outside a bundle is named by its executable.
             "\r\nassert_child: Release (build 7)\r\n\r\nApp:      assert_child\r\n",
             "\r\nThis application has encountered a critical error:\r\n\r\n"
             "ERROR #2 (0x13370002) Assertion Failure\r\n",
             "\r\nFile:\tC:/src/alpha\r\nLine:\t7\r\nExpression:\tx > 0\r\n",
             "\r\n<Scrutor.Summary:>\r\n"
             "C:/src/alpha(7) : error 322371586: ERROR #2 (0x13370002) Assertion Failure\r\n"
             "<:Scrutor.Summary>\r\n",
             "\r\nStack: 1024 bytes starting at (ESP = 00000000)\r\n\r\n"
             "0: <can't read from this address>\r\n",
         })
        EXPECT_NE(report.find(expected), std::string::npos) << expected;
    EXPECT_NE(report.find("\r\nProgram:\t" + folder.Program() + "\r\n"), std::string::npos)
        << report;
    // The register section belongs to reports that carry exception data, which an assertion does
    // not.
    EXPECT_EQ(report.find("x86 Registers"), std::string::npos);
}

TEST(ReportDispatch, ConfiguredSummaryAndErrorsFolder)
{
    ChildFolder folder;
    const std::string reports = folder.Root() + "/reports";
    // Without --exit the child's report ends it with code 3, the value checked here and in the
    // tests below.
    ChildResult result = folder.Run({"raise", "--errors", reports, "--summary", "it broke"});
    ASSERT_TRUE(result.Finished());
    EXPECT_TRUE(result.ExitedWith(3));
    std::vector<std::string> written = Reports(reports);
    ASSERT_EQ(written.size(), 1u);
    // When the configured folder is used, the default one must not even be created.
    EXPECT_FALSE(ReportTest::IsDirectory(folder.Bin() + "/Errors"));
    std::string report = ReportTest::ReadFile(reports + "/" + written[0]);
    EXPECT_NE(report.find("\r\n<Scrutor.Summary:>\r\nit broke\r\n<:Scrutor.Summary>\r\n"),
              std::string::npos);
}

TEST(ReportDispatch, ErrorsFolderFallsBack)
{
    // A configured folder that cannot be made: the application's Errors folder.
    {
        ChildFolder folder;
        // The parent folder "missing" does not exist either, so making the last level alone cannot
        // succeed.
        ChildResult result = folder.Run({"raise", "--errors", folder.Root() + "/missing/deeper"});
        ASSERT_TRUE(result.Finished());
        EXPECT_TRUE(result.ExitedWith(3));
        EXPECT_EQ(Reports(folder.Bin() + "/Errors").size(), 1u);
    }
    // No Errors folder possible (a plain file holds the name): the application folder itself.
    {
        ChildFolder folder;
        ReportTest::WriteFile(folder.Bin() + "/Errors", "in the way\n");
        ChildResult result = folder.Run({"raise"});
        ASSERT_TRUE(result.Finished());
        EXPECT_TRUE(result.ExitedWith(3));
        EXPECT_EQ(Reports(folder.Bin()).size(), 1u);
        // The file that blocks the folder's name must come through unchanged.
        EXPECT_EQ(ReportTest::ReadFile(folder.Bin() + "/Errors"), "in the way\n");
    }
}

TEST(ReportDispatch, ErrorsFolderTooLongForTheReportFallsBack)
{
    // The report's path would not fit beside the configured folder: the report goes to the
    // application's Errors folder, with a line on standard error; nothing lands in the folder
    // under a cut name.
    for (size_t length : {1000, 1023}) {
        SCOPED_TRACE(length);
        ChildFolder folder;
        const std::string errors = ReportTest::MakeFolderOfLength(folder.Root() + "/e", length);
        ChildResult result = folder.Run({"raise", "--errors", errors});
        ASSERT_TRUE(result.Finished());
        EXPECT_TRUE(result.ExitedWith(3)) << result.status << result.err;
        EXPECT_EQ(Reports(folder.Bin() + "/Errors").size(), 1u);
        EXPECT_TRUE(ReportTest::ListFolder(errors).empty());
        EXPECT_NE(result.err.find("The errors folder is too long for a report: " + errors),
                  std::string::npos)
            << result.err;
    }
}

TEST(ReportDispatch, ReporterGetsTheReportAttachmentsAndAuto)
{
    struct Case
    {
        std::vector<std::string> options;
        std::vector<std::string> after; // the reporter's arguments after the report path
    };
    // All attachments follow a single -attachment, and -auto comes last. The path with spaces must
    // arrive as one argument, which shows that the command is not split at blanks on its way.
    const std::vector<Case> cases = {
        {{}, {}},
        {{"--attach", "/x/one", "--attach", "/x/t w o", "--auto"},
         {"-attachment", "/x/one", "/x/t w o", "-auto"}},
        {{"--auto"}, {"-auto"}},
    };
    for (const Case& c : cases) {
        ChildFolder folder;
        // The stub writes the arguments it was started with to this file, one on each line, and
        // the test reads them back from there.
        const std::string arguments = ReportTest::MakeStubReporter(folder.Bin());
        std::vector<std::string> run = {"raise"};
        run.insert(run.end(), c.options.begin(), c.options.end());
        ChildResult result = folder.Run(run);
        ASSERT_TRUE(result.Finished());
        EXPECT_TRUE(result.ExitedWith(3)) << result.err;
        std::vector<std::string> reports = Reports(folder.Bin() + "/Errors");
        ASSERT_EQ(reports.size(), 1u);
        // The reporter is a process of its own and may still be busy when the child has ended, so
        // its output is waited for instead of read at once.
        ASSERT_TRUE(ReportTest::WaitForFile(arguments)) << "the reporter did not run";
        std::vector<std::string> expected = {folder.Bin() + "/Errors/" + reports[0]};
        expected.insert(expected.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(Lines(ReportTest::ReadFile(arguments)), expected);
    }
}

TEST(ReportDispatch, MissingReporterIsNotStarted)
{
    ChildFolder folder;
    // The bundle's information list names an executable that is not there.
    const std::string arguments = ReportTest::MakeStubReporter(folder.Bin());
    // The executable lies in the same folder as the arguments file. Only it is removed, so the
    // bundle and its information list remain and still lead to this path.
    const std::string executable = arguments.substr(0, arguments.rfind('/')) + "/reporter";
    ASSERT_EQ(unlink(executable.c_str()), 0);
    ChildResult result = folder.Run({"raise", "--auto"});
    ASSERT_TRUE(result.Finished());
    EXPECT_TRUE(result.ExitedWith(3));
    EXPECT_EQ(Reports(folder.Bin() + "/Errors").size(), 1u);
    // The missing reporter is passed over without a message, and the report itself is written as
    // usual.
    EXPECT_EQ(result.err, "");
}

// A raise made while a report is under way returns to its caller, unlike the first one, which ends
// the process. A handler that fails and raises again therefore cannot start a report inside the
// report.
TEST(ReportDispatch, SecondRaiseDuringAReportDoesNothing)
{
    ChildFolder folder;
    ChildResult result = folder.Run({"raise", "--twice", "--exit", "4"});
    ASSERT_TRUE(result.Finished());
    // The second report (exit code 99) never ran; the fourth handler saw the first report's file.
    EXPECT_TRUE(result.ExitedWith(4)) << result.status;
    // The whole error output is compared, so the nested raise must have returned exactly once and
    // printed nothing of its own.
    EXPECT_EQ(result.err, "second raise returned; report written\n");
    EXPECT_EQ(Reports(folder.Bin() + "/Errors").size(), 1u);
}

} // namespace
