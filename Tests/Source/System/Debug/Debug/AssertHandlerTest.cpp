// The default assertion handler: the assertion line, "Errors/Assert.log" and the end of the
// process. The handler ends its process, so every failure runs in a copy of assert_child.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <string>
#include <vector>

#include "ChildRun.h"
#include "System/Debug/Assert.h"
#include "System/Debug/Debug/AssertHandler.h"

namespace {

using ReportTest::ChildFolder;
using ReportTest::ChildResult;

// A zone 14 hours ahead of UTC: a line written in local time would show it.
const std::string kFarZone = "TZ=Etc/GMT-14";

// The line's "YYYY/MM/DD HH:MM:SS" read as UTC.
time_t LineTime(const std::string& line)
{
    // Cleared first, so that the fields the format does not name hold zero when timegm reads them.
    struct tm parts = {};
    // strptime stops at the end of its format, so the whole line can be passed and the text behind
    // the time is ignored. A line without a date gives -1, which fails the lower bound in
    // ExpectAssertLine.
    if (strptime(line.c_str(), "%Y/%m/%d %H:%M:%S", &parts) == nullptr)
        return -1;
    return timegm(&parts);
}

// Checks that line is a dated assertion line, stamped in UTC between before and after, that ends
// with the expected text after the two blanks behind the time.
void ExpectAssertLine(const std::string& line, const std::string& rest, time_t before, time_t after)
{
    // The time takes 19 characters and the two blanks 2, so the text starts at 21. A shorter line
    // must stop here, because substr(21) would throw on it.
    ASSERT_GE(line.size(), 21u) << line;
    EXPECT_EQ(line.substr(19, 2), "  ") << line;
    EXPECT_EQ(line.substr(21), rest);
    time_t stamp = LineTime(line);
    // One second of slack on either side allows for clocks read at slightly different moments. A
    // line in local time of the far zone would be 14 hours off, well outside it.
    EXPECT_GE(stamp, before - 1) << line;
    EXPECT_LE(stamp, after + 1) << line;
}

TEST(AssertHandler, HookStartsAsTheDefaultHandler)
{
    EXPECT_EQ(Kestrave::Debug::GetAssertHandler(), &Kestrave::Debug::DefaultAssertHandler);
}

TEST(AssertHandler, FormatsTheAssertionLine)
{
    struct Case
    {
        const char* expression;
        const char* message;
        const char* file;
        int line;
        const char* expected;
    };
    // The null row shows that null texts are written as empty ones: the blank after "failed:" and
    // the two before the quotes then stand together as three. Negative line numbers are written as
    // they are.
    const Case cases[] = {
        {"x > 0", "bad", "C:/src/alpha", 7,
         "2026/01/02 03:04:05  C:/src/alpha(7) : Assertion failed: x > 0  \"bad\"\n"},
        {"a == b", "", "/src/beta.cpp", 12,
         "2026/01/02 03:04:05  /src/beta.cpp(12) : Assertion failed: a == b  \"\"\n"},
        {nullptr, nullptr, nullptr, -3, "2026/01/02 03:04:05  (-3) : Assertion failed:   \"\"\n"},
    };
    for (const Case& c : cases) {
        char line[System_Debug::kAssertLineSize];
        System_Debug::FormatAssertLine(line, 2026, 1, 2, 3, 4, 5, c.expression, c.message, c.file,
                                       c.line);
        EXPECT_STREQ(line, c.expected);
    }
}

TEST(AssertHandler, LongLineIsCutAndKeepsItsLineFeed)
{
    std::string message(3000, 'm');
    char line[System_Debug::kAssertLineSize];
    // The 50 characters before the message and the line feed leave room for 1996 of the 3000
    // message characters. The closing quote is lost, but the line feed stays last, so the next
    // line of a log still starts on its own.
    System_Debug::FormatAssertLine(line, 2026, 1, 2, 3, 4, 5, "e", message.c_str(), "f", 1);
    std::string text = line;
    ASSERT_EQ(text.size(), 2047u);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\n'), 2046u);
    EXPECT_EQ(text.substr(0, 51), "2026/01/02 03:04:05  f(1) : Assertion failed: e  \"m");
}

TEST(AssertHandler, ShortensSourcePaths)
{
    struct Case
    {
        const char* path;
        uint32_t outSize;
        std::string expected;
    };
    const std::string longPath = "/" + std::string(599, 'p');
    // outSize counts the terminator: 256 leaves 255 characters and 4 leaves "abc". Backslashes
    // become slashes, and a null path gives an empty text.
    const Case cases[] = {
        {"C:\\src\\alpha", 256, "C:/src/alpha"},
        {"/already/forward", 256, "/already/forward"},
        {nullptr, 256, ""},
        {longPath.c_str(), 256, longPath.substr(0, 255)},
        // The work buffer keeps 511 characters whatever room the output has.
        {longPath.c_str(), 1024, longPath.substr(0, 511)},
        {"abcdef", 4, "abc"},
    };
    for (const Case& c : cases) {
        char out[1024];
        // Compares pointers: the function answers the caller's own buffer, so that it can be used
        // directly as an argument.
        EXPECT_EQ(Kestrave::Debug::ShortenSourcePath(c.path, out, c.outSize), out);
        EXPECT_EQ(std::string(out), c.expected) << (c.path ? c.path : "(null)");
    }
    // Without an output buffer the answer is null and the path is not written anywhere.
    EXPECT_EQ(Kestrave::Debug::ShortenSourcePath("x", nullptr, 10), nullptr);
}

TEST(AssertHandler, FormatAndCallHandsOverTheText)
{
    // Static, so that the lambda needs no capture; only a lambda without one converts to a plain
    // function pointer.
    static std::string seen;
    auto callback = [](const char* text) -> int32_t {
        seen = text;
        return 42;
    };
    EXPECT_EQ(Kestrave::Debug::FormatAndCall(callback, "%s-%d", "a", 5), 42);
    EXPECT_EQ(seen, "a-5");
    std::string big(5000, 'b');
    Kestrave::Debug::FormatAndCall(callback, "%s", big.c_str());
    // The text handed over is cut to 4095 characters, and the callback is still called with what
    // is left of the 5000.
    EXPECT_EQ(seen.size(), 4095u);
}

// Each case runs in a fresh folder: the line on standard error and in Errors/Assert.log, then
// SIGABRT.
TEST(AssertHandler, FailedAssertionWritesTheLineAndAborts)
{
    const std::string longPath = "/" + std::string(599, 'q');
    struct Case
    {
        std::vector<std::string> arguments;
        std::string rest;
    };
    // The "@null" row expects the same line that FormatAssertLine gives for null texts. The
    // 600-character path is cut to 255 characters by the shortening, before the line is put
    // together.
    const std::vector<Case> cases = {
        {{"assert-with", "x > 0", "bad", "C:\\src\\alpha", "7"},
         "C:/src/alpha(7) : Assertion failed: x > 0  \"bad\"\n"},
        {{"assert-with", "a == b", "", "/src/beta.cpp", "12"},
         "/src/beta.cpp(12) : Assertion failed: a == b  \"\"\n"},
        {{"assert-with", "@null", "@null", "@null", "0"}, "(0) : Assertion failed:   \"\"\n"},
        {{"assert-with", "p", "long", longPath, "1"},
         longPath.substr(0, 255) + "(1) : Assertion failed: p  \"long\"\n"},
        // The registered prefix "/r/" is removed once, compared without case.
        {{"assert-with", "q", "prefix", "/R//r/x.cpp", "9", "x.cpp", "/r/x.cpp"},
         "/r/x.cpp(9) : Assertion failed: q  \"prefix\"\n"},
        // A prefix that does not begin the path leaves it whole.
        {{"assert-with", "q", "other", "/s/x.cpp", "9", "x.cpp", "/r/x.cpp"},
         "/s/x.cpp(9) : Assertion failed: q  \"other\"\n"},
    };
    for (const Case& c : cases) {
        ChildFolder folder;
        time_t before = time(nullptr);
        // The child runs in the far zone, while the times around it are plain seconds since 1970
        // and do not depend on a zone.
        ChildResult result = folder.Run(c.arguments, {kFarZone});
        time_t after = time(nullptr);
        ASSERT_TRUE(result.Finished()) << "time limit exceeded";
        EXPECT_TRUE(result.KilledBy(SIGABRT)) << result.status << " " << result.err;
        ExpectAssertLine(result.err, c.rest, before, after);
        std::string log = ReportTest::ReadFile(folder.Bin() + "/Errors/Assert.log");
        // The folder is new for each case, so the log holds this one line and must match standard
        // error byte for byte.
        EXPECT_EQ(log, result.err);
    }
}

TEST(AssertHandler, AssertionSiteReportsItsExpressionAndSource)
{
    ChildFolder folder;
    ChildResult result = folder.Run({"assert"});
    ASSERT_TRUE(result.Finished());
    EXPECT_TRUE(result.KilledBy(SIGABRT));
    const std::string& line = result.err;
    // Only the file's name is looked for, as the folder in front of it depends on where the child
    // was built.
    EXPECT_NE(line.find("assert_child.cpp("), std::string::npos) << line;
    EXPECT_NE(line.find(") : Assertion failed: argc > 99  \"assert_child\"\n"), std::string::npos)
        << line;
    // Control must not come back to the code behind a failed assertion.
    EXPECT_EQ(line.find("the assertion returned"), std::string::npos);
}

// The default handler is in place before the static initialisers of the program's own files run.
TEST(AssertHandler, AssertionFromAStaticInitialiserWritesTheFullLine)
{
    ChildFolder folder;
    time_t before = time(nullptr);
    ChildResult result = folder.Run({"assert"}, {"ASSERT_CHILD_AT_START=1"});
    time_t after = time(nullptr);
    ASSERT_TRUE(result.Finished());
    EXPECT_TRUE(result.KilledBy(SIGABRT)) << result.status << " " << result.err;
    const std::string& line = result.err;
    const std::string ending = ") : Assertion failed: mainStarted  \"before main\"\n";
    // Keeps the subtraction below from wrapping round when the line is shorter than the ending.
    ASSERT_GT(line.size(), ending.size()) << line;
    EXPECT_EQ(line.substr(line.size() - ending.size()), ending) << line;
    EXPECT_NE(line.find("assert_child.cpp("), std::string::npos) << line;
    // The line's own tail is passed as the expected text, so this call checks only the length, the
    // blanks and the time; the ending was compared above. The min keeps substr from throwing on a
    // short line, which the helper then reports.
    ExpectAssertLine(line, line.substr(std::min<size_t>(21, line.size())), before, after);
    EXPECT_EQ(ReportTest::ReadFile(folder.Bin() + "/Errors/Assert.log"), line);
}

TEST(AssertHandler, AppendsToTheLogAndMakesTheFolder)
{
    ChildFolder folder;
    // Makes sure that the folder found after the runs was made by a child and not by the test's
    // set-up.
    ASSERT_FALSE(ReportTest::IsDirectory(folder.Bin() + "/Errors"));
    ChildResult first = folder.Run({"assert-with", "first", "", "a.cpp", "1"});
    ChildResult second = folder.Run({"assert-with", "second", "", "b.cpp", "2"});
    ASSERT_TRUE(first.Finished() && second.Finished());
    EXPECT_TRUE(ReportTest::IsDirectory(folder.Bin() + "/Errors"));
    std::string log = ReportTest::ReadFile(folder.Bin() + "/Errors/Assert.log");
    // The runs follow each other, so the log must hold both lines in that order; a handler that
    // truncated the file would leave only the second.
    EXPECT_EQ(log, first.err + second.err);
}

TEST(AssertHandler, ErrorsAsAPlainFileLosesOnlyTheFileCopy)
{
    ChildFolder folder;
    // A plain file takes the name, so the folder cannot be made. The line on standard error and
    // the abort must come all the same, and the file must keep its text.
    ReportTest::WriteFile(folder.Bin() + "/Errors", "not a folder\n");
    ChildResult result = folder.Run({"assert-with", "x", "m", "f.cpp", "3"});
    ASSERT_TRUE(result.Finished());
    EXPECT_TRUE(result.KilledBy(SIGABRT));
    EXPECT_NE(result.err.find("f.cpp(3) : Assertion failed: x  \"m\"\n"), std::string::npos);
    EXPECT_EQ(ReportTest::ReadFile(folder.Bin() + "/Errors"), "not a folder\n");
}

TEST(AssertHandler, EightChildrenAppendEightIntactLines)
{
    ChildFolder folder;
    // Long lines make interleaved writes visible.
    const std::string message(1500, 'z');
    std::vector<TestSupport::Child> children;
    // All eight are started before the first is waited for, so that their writes can overlap. The
    // index in the expression and the line number make each line different, and 1500 characters of
    // message stay below the length at which a line is cut.
    for (int i = 0; i < 8; ++i)
        children.push_back(folder.Start({"assert-with", "child " + std::to_string(i), message,
                                         "c.cpp", std::to_string(i + 1)}));
    std::vector<std::string> expected;
    for (int i = 0; i < 8; ++i) {
        ChildResult result = children[i].Wait();
        ASSERT_TRUE(result.Finished());
        EXPECT_TRUE(result.KilledBy(SIGABRT));
        expected.push_back(result.err);
    }
    std::string log = ReportTest::ReadFile(folder.Bin() + "/Errors/Assert.log");
    std::vector<std::string> lines;
    // Cuts the log after each line feed and keeps it in the piece, because the expected texts from
    // standard error end with one too. A rest without a line feed means a torn write.
    for (size_t start = 0; start < log.size();) {
        size_t end = log.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "unterminated line";
        lines.push_back(log.substr(start, end + 1 - start));
        start = end + 1;
    }
    // The children finish in no fixed order, so both lists are sorted and compared as sets of
    // whole lines.
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

TEST(AssertHandler, FatalWritesTheTextAndAborts)
{
    ChildFolder folder;
    ChildResult result = folder.Run({"fatal", "boom"});
    ASSERT_TRUE(result.Finished());
    EXPECT_TRUE(result.KilledBy(SIGABRT));
    // A fatal text is written bare, with no time, source or line feed added, and it does not go to
    // the log: no Errors folder appears.
    EXPECT_EQ(result.err, "boom");
    EXPECT_FALSE(ReportTest::IsDirectory(folder.Bin() + "/Errors"));

    // A null text writes nothing but still ends the process by SIGABRT.
    ChildResult silent = folder.Run({"fatal", "@null"});
    EXPECT_TRUE(silent.KilledBy(SIGABRT));
    EXPECT_EQ(silent.err, "");
}

} // namespace
