// The core's crash catcher: faults in a copy of crash_child become one crash report with the
// registers, the crashed thread's frames and the loaded modules, the reporter is launched with it
// and the process ends with status 1; the detail texts; holding the other threads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildRun.h"
#include "Platform/Mach/ExceptionPorts.h"
#include "Platform/Mach/ThreadList.h"
#include "Support/TempFolder.h"
#include "System/Debug/Debug/ExceptionCatcher.h"
#include "System/Debug/Debug/ReportDispatch.h"

namespace {

using ReportTest::ChildFolder;
using ReportTest::ChildResult;
using ReportTest::Lines;
using ReportTest::RecordLines;

// The sanitizer must leave the faults to the catcher, and the catcher must be on.
const std::vector<std::string> kCrashEnvironment = {
    "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0",
    "DisableExceptionHandler=",
};

// The ending is 10 characters long, and a name must have something in front of it to count.
// ListFolder answers an empty list when there is no Errors folder, so a child that wrote nothing
// gives no reports rather than an error.
std::vector<std::string> CrashReports(const ChildFolder& folder)
{
    std::vector<std::string> reports;
    for (const std::string& name : ReportTest::ListFolder(folder.Bin() + "/Errors")) {
        if (name.size() > 10 && name.compare(name.size() - 10, 10, " Crash.txt") == 0)
            reports.push_back(folder.Bin() + "/Errors/" + name);
    }
    return reports;
}

// The thread id crash_child printed before it faulted.
unsigned FaultThread(const ChildResult& result)
{
    // Zero stands for "no id printed".
    unsigned thread = 0;
    // The marker is searched for, as the child's standard error can hold other text before it.
    const size_t at = result.err.find("fault-thread ");
    if (at != std::string::npos)
        sscanf(result.err.c_str() + at, "fault-thread %u", &thread);
    return thread;
}

// Writes an id the way the report's "Crashed Thread" line does, padded to eight digits: 4660 gives
// 0x00001234.
std::string Hex8(unsigned value)
{
    char text[16];
    snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// True if the part occurs anywhere in at least one line; used where the position of a frame or
// module is not fixed.
bool Contains(const std::vector<std::string>& lines, const std::string& part)
{
    for (const std::string& line : lines) {
        if (line.find(part) != std::string::npos)
            return true;
    }
    return false;
}

TEST(CoreCatcher, NullWriteBecomesOneCrashReportAndTheReporterGetsIt)
{
    ChildFolder folder(CRASH_CHILD_PATH);
    // Has to be in place before the child runs, since the crashing process looks for the reporter
    // itself. The path answered is that of the file the stub will write.
    const std::string arguments = ReportTest::MakeStubReporter(folder.Bin());
    ChildResult result = folder.Run({"segv"}, kCrashEnvironment);
    ASSERT_TRUE(result.Finished());

    std::vector<std::string> reports = CrashReports(folder);
    // An assertion rather than an expectation, because reports[0] is read next.
    ASSERT_EQ(reports.size(), 1u) << result.err;
    const std::string report = ReportTest::ReadFile(reports[0]);
    const unsigned thread = FaultThread(result);
    // Without the printed id the check of the crashed thread would compare with 0x00000000 and its
    // failure would mislead.
    ASSERT_NE(thread, 0u);

    EXPECT_NE(report.find("Exception:\tEXC_BAD_ACCESS\r\n"), std::string::npos);
    // The line ends on both sides ask for the whole line: the code 1 and the address 0 that was
    // written to, with nothing added.
    EXPECT_NE(report.find("\r\nEXC_BAD_ACCESS KERN_INVALID_ADDRESS 00000001 00000000\r\n"),
              std::string::npos);
    // Both numbers are the same value, 322371585 in decimal and 0x13370001 in hexadecimal.
    EXPECT_NE(report.find("EXC_BAD_ACCESS : error 322371585: ERROR #1 (0x13370001) Fatal "
                          "Exception"),
              std::string::npos);
    EXPECT_NE(report.find("Crashed Thread:\t" + Hex8(thread) + "\r\n"), std::string::npos);
    EXPECT_NE(report.find("    x86 Registers\r\n"), std::string::npos);
    EXPECT_NE(report.find("    Memory Dump\r\n"), std::string::npos);

    // The crashed thread's frames, innermost first: the faulting function, then its callers.
    const std::vector<std::string> frames = RecordLines(report, "Scrutor.Assertion");
    ASSERT_FALSE(frames.empty());
    // The plus sign belongs to the match: the offset follows it, so a function whose name merely
    // begins the same way does not pass.
    EXPECT_NE(frames[0].find("CrashChildWriteNull+"), std::string::npos) << frames[0];
    EXPECT_TRUE(Contains(frames, " main+")) << report;
    const std::vector<std::string> hash = RecordLines(report, "Scrutor.HashBlock");
    // The hash block is the frame list between an opening and a closing options line, so it is two
    // lines longer. This also makes hash[1] below a valid index.
    ASSERT_EQ(hash.size(), frames.size() + 2);
    EXPECT_EQ(hash.front(), "DBG-OPTIONS<FunctionsOnly>");
    EXPECT_EQ(hash[1], frames[0]);
    EXPECT_EQ(hash.back(), "DBG-OPTIONS<>");

    // The faulting instruction is the first frame's address.
    const size_t rip = report.find("rip = ");
    ASSERT_NE(rip, std::string::npos);
    // The value starts behind the six characters of "rip = " and has 16 hexadecimal digits.
    const unsigned long long pc = std::stoull(report.substr(rip + 6, 16), nullptr, 16);
    char address[32];
    // The report's frames carry no leading zeros, so the register is written again without them:
    // 0000000000401136 becomes "0x401136 ". The blank at the end keeps a longer address with the
    // same beginning from matching.
    snprintf(address, sizeof address, "0x%llx ", pc);
    // rfind with position 0 tests only the start of the text, here and for the module lines below.
    EXPECT_EQ(frames[0].rfind(address, 0), 0u) << frames[0];

    const std::vector<std::string> modules = RecordLines(report, "Scrutor.DebugModules");
    EXPECT_TRUE(Contains(modules, "/bin/crash_child\" ")) << report;
    EXPECT_TRUE(Contains(modules, "libc.so")) << report;
    for (const std::string& line : modules)
        EXPECT_EQ(line.rfind("DBG-MODULE<0x", 0), 0u) << line;

    // The reporter is started with the report; then the process ends with status 1.
    ASSERT_TRUE(ReportTest::WaitForFile(arguments));
    // The reporter gets exactly one argument, the full path of the report.
    EXPECT_EQ(Lines(ReportTest::ReadFile(arguments)), std::vector<std::string>{reports[0]});
    EXPECT_TRUE(result.ExitedWith(1)) << result.status;
}

TEST(CoreCatcher, EachKindOfFaultIsNamed)
{
    // For "bus" only the code is fixed, so its text stops before the address; the other rows ask
    // for the whole detail line. The names end in a plus sign so that they match a whole function
    // name.
    const struct
    {
        const char* mode;
        const char* detail;
        const char* function;
    } cases[] = {
        {"ill", "\r\nEXC_BAD_INSTRUCTION EXC_I386_INVOP\r\n", "CrashChildBadInstruction+"},
        {"fpe", "\r\nEXC_ARITHMETIC EXC_I386_DIV\r\n", "CrashChildDivide+"},
        {"bus", "\r\nEXC_BAD_ACCESS 0000000a ", "CrashChildBusError+"},
        {"segv-thread", "\r\nEXC_BAD_ACCESS KERN_INVALID_ADDRESS 00000001 00000000\r\n",
         "CrashChildWriteNull+"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.mode);
        // A new folder for each kind of fault, so that the count of one report holds for every
        // row.
        ChildFolder folder(CRASH_CHILD_PATH);
        ChildResult result = folder.Run({entry.mode}, kCrashEnvironment);
        ASSERT_TRUE(result.Finished());
        std::vector<std::string> reports = CrashReports(folder);
        ASSERT_EQ(reports.size(), 1u) << result.err;
        const std::string report = ReportTest::ReadFile(reports[0]);
        EXPECT_NE(report.find(entry.detail), std::string::npos) << report;
        // The id is the one the faulting thread printed, so for "segv-thread" the report has to
        // name the thread that faulted and not the one that wrote the report.
        EXPECT_NE(report.find("Crashed Thread:\t" + Hex8(FaultThread(result))), std::string::npos);
        const std::vector<std::string> frames = RecordLines(report, "Scrutor.Assertion");
        ASSERT_FALSE(frames.empty());
        EXPECT_NE(frames[0].find(entry.function), std::string::npos) << frames[0];
        EXPECT_TRUE(result.ExitedWith(1)) << result.status;
    }
}

// Passing the exception on must lose nothing: the report has the same detail line as a plain null
// write, the id of the thread that faulted, and the faulting function as its innermost frame.
TEST(CoreCatcher, CrashLibraryArmedLaterPassesTheExceptionOn)
{
    // The crash library keeps the catcher's port as the one before its own: an exception its
    // callback passes on reaches the catcher, which reports it.
    ChildFolder folder(CRASH_CHILD_PATH);
    ChildResult result = folder.Run({"forward"}, kCrashEnvironment);
    ASSERT_TRUE(result.Finished());
    EXPECT_NE(result.err.find("quaver EXC_BAD_ACCESS\n"), std::string::npos) << result.err;
    std::vector<std::string> reports = CrashReports(folder);
    ASSERT_EQ(reports.size(), 1u) << result.err;
    const std::string report = ReportTest::ReadFile(reports[0]);
    EXPECT_NE(report.find("\r\nEXC_BAD_ACCESS KERN_INVALID_ADDRESS 00000001 00000000\r\n"),
              std::string::npos);
    EXPECT_NE(report.find("Crashed Thread:\t" + Hex8(FaultThread(result))), std::string::npos);
    const std::vector<std::string> frames = RecordLines(report, "Scrutor.Assertion");
    ASSERT_FALSE(frames.empty());
    EXPECT_NE(frames[0].find("CrashChildWriteNull+"), std::string::npos) << frames[0];
    EXPECT_TRUE(result.ExitedWith(1)) << result.status;
}

// Whichever fault comes second must add no report of its own, nor change the exit status. The stub
// replaces its file at each launch, so the single line says that a launch got one path; it is the
// folder that shows how many reports were written.
TEST(CoreCatcher, TwoThreadsFaultingAtOnceGiveOneReport)
{
    ChildFolder folder(CRASH_CHILD_PATH);
    const std::string arguments = ReportTest::MakeStubReporter(folder.Bin());
    ChildResult result = folder.Run({"two"}, kCrashEnvironment);
    ASSERT_TRUE(result.Finished());
    EXPECT_EQ(CrashReports(folder).size(), 1u);
    ASSERT_TRUE(ReportTest::WaitForFile(arguments));
    EXPECT_EQ(Lines(ReportTest::ReadFile(arguments)).size(), 1u);
    EXPECT_TRUE(result.ExitedWith(1)) << result.status;
}

TEST(CoreCatcher, StackOverflowOnTheMainThreadIsReported)
{
    ChildFolder folder(CRASH_CHILD_PATH);
    ChildResult result = folder.Run({"overflow"}, kCrashEnvironment);
    ASSERT_TRUE(result.Finished());
    std::vector<std::string> reports = CrashReports(folder);
    ASSERT_EQ(reports.size(), 1u) << result.err;
    const std::string report = ReportTest::ReadFile(reports[0]);
    // The kind of access failure and the address are left open, since they depend on what lies
    // beyond the end of the stack.
    EXPECT_NE(report.find("\r\nEXC_BAD_ACCESS KERN_"), std::string::npos);
    EXPECT_NE(report.find("Crashed Thread:\t" + Hex8(FaultThread(result))), std::string::npos);
    // The window of a deep stack: the innermost frames are the recursion.
    const std::vector<std::string> frames = RecordLines(report, "Scrutor.Assertion");
    ASSERT_FALSE(frames.empty());
    EXPECT_NE(frames[0].find("CrashChildRecurse+"), std::string::npos) << frames[0];
    EXPECT_TRUE(result.ExitedWith(1)) << result.status;
}

// The child run with a watchdog shorter than the time a faulting thread waits for an answer
// (30 s): a report that hangs shows as a timeout, not as a late end.
ChildResult RunWatched(const ChildFolder& folder, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment = kCrashEnvironment)
{
    // Set up by hand, because ChildFolder::Run takes no time limit.
    TestSupport::ChildOptions options;
    options.environment = TestSupport::Assignments(environment);
    options.limit = std::chrono::seconds(20);
    return TestSupport::Child(folder.Program(), arguments, options).Wait();
}

// Assertion reports end in " Error.txt", also 10 characters, and lie in the same folder as the
// crash reports. The ending alone tells the two kinds apart, so neither list contains the other's
// files.
std::vector<std::string> ErrorReports(const ChildFolder& folder)
{
    std::vector<std::string> reports;
    for (const std::string& name : ReportTest::ListFolder(folder.Bin() + "/Errors")) {
        if (name.size() > 10 && name.compare(name.size() - 10, 10, " Error.txt") == 0)
            reports.push_back(folder.Bin() + "/Errors/" + name);
    }
    return reports;
}

TEST(CoreCatcher, FaultWhileTheReportIsWrittenEndsTheProcessAtOnce)
{
    // A report handler faults on the serving thread: the other server sees it and ends the
    // process with status 1, keeping what was written.
    ChildFolder folder(CRASH_CHILD_PATH);
    ChildResult result = RunWatched(folder, {"report-fault"});
    // A child stopped by the watchdog is not Finished, so a hang is told apart from a wrong exit
    // status.
    ASSERT_TRUE(result.Finished()) << "the faulting report hung";
    EXPECT_TRUE(result.ExitedWith(1)) << result.status;
    std::vector<std::string> reports = CrashReports(folder);
    ASSERT_EQ(reports.size(), 1u) << result.err;
    // Only the line naming the exception is asked for, because the report breaks off where the
    // handler faulted and later sections need not be there.
    EXPECT_NE(ReportTest::ReadFile(reports[0]).find("Exception:\tEXC_BAD_ACCESS\r\n"),
              std::string::npos);
}

TEST(CoreCatcher, CrashDuringAnAssertionReportWaitsForIt)
{
    // A worker faults while a slow assertion report runs: the assertion's report is finished,
    // reaches the reporter and ends the process with its own exit code.
    ChildFolder folder(CRASH_CHILD_PATH);
    const std::string arguments = ReportTest::MakeStubReporter(folder.Bin());
    // The watchdog matters here as well: the worker's fault must neither block the report that is
    // running nor end the process before it is done.
    ChildResult result = RunWatched(folder, {"assert-crash"});
    ASSERT_TRUE(result.Finished());
    EXPECT_NE(result.err.find("slow handler done"), std::string::npos) << result.err;
    // The report must be the assertion's, so the " Error.txt" files are counted.
    std::vector<std::string> reports = ErrorReports(folder);
    ASSERT_EQ(reports.size(), 1u) << result.err;
    EXPECT_NE(ReportTest::ReadFile(reports[0]).find("slow report"), std::string::npos);
    ASSERT_TRUE(ReportTest::WaitForFile(arguments));
    EXPECT_EQ(Lines(ReportTest::ReadFile(arguments)), std::vector<std::string>{reports[0]});
    // Exit code 5 is the assertion's own; a status of 1 would mean that the crash had ended the
    // process first.
    EXPECT_TRUE(result.ExitedWith(5)) << result.status;
}

TEST(CoreCatcher, StackOverflowOnAStdThreadIsReported)
{
    // The sanitizer's own alternate stacks are turned off: the thread has only what the catcher
    // gives it.
    ChildFolder folder(CRASH_CHILD_PATH);
    // These variables take the place of kCrashEnvironment and are not added to it, so the settings
    // that leave faults to the catcher and keep it on have to be repeated.
    ChildResult result =
        RunWatched(folder, {"overflow-thread"},
                   {"ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:use_sigaltstack=0",
                    "DisableExceptionHandler="});
    ASSERT_TRUE(result.Finished());
    std::vector<std::string> reports = CrashReports(folder);
    ASSERT_EQ(reports.size(), 1u) << result.err;
    const std::string report = ReportTest::ReadFile(reports[0]);
    EXPECT_NE(report.find("Crashed Thread:\t" + Hex8(FaultThread(result))), std::string::npos);
    const std::vector<std::string> frames = RecordLines(report, "Scrutor.Assertion");
    ASSERT_FALSE(frames.empty());
    EXPECT_NE(frames[0].find("CrashChildRecurse+"), std::string::npos) << frames[0];
    EXPECT_TRUE(result.ExitedWith(1)) << result.status;
}

TEST(CoreCatcher, NoDescriptorLeftStillGivesTheReport)
{
    ChildFolder folder(CRASH_CHILD_PATH);
    const std::string arguments = ReportTest::MakeStubReporter(folder.Bin());
    // Every later step that could need a descriptor is checked in turn: the report file itself,
    // the memory dump in it, and the start of the reporter.
    ChildResult result = RunWatched(folder, {"no-descriptors"});
    ASSERT_TRUE(result.Finished());
    std::vector<std::string> reports = CrashReports(folder);
    ASSERT_EQ(reports.size(), 1u) << result.err;
    const std::string report = ReportTest::ReadFile(reports[0]);
    EXPECT_NE(report.find("\r\nEXC_BAD_ACCESS KERN_INVALID_ADDRESS 00000001 00000000\r\n"),
              std::string::npos);
    EXPECT_NE(report.find("    Memory Dump\r\n"), std::string::npos);
    ASSERT_TRUE(ReportTest::WaitForFile(arguments));
    EXPECT_EQ(Lines(ReportTest::ReadFile(arguments)), std::vector<std::string>{reports[0]});
    EXPECT_TRUE(result.ExitedWith(1)) << result.status;
}

TEST(CoreCatcher, SignalStormIsHeldWhileTheReportIsWritten)
{
    // Two processes flood the child with ordinary signals while it faults: from the fault on, the
    // faulting thread holds them (a flood would otherwise keep it in its signal handlers and the
    // report would wait for seconds), and none reaches a thread of the child until the report is
    // over.
    ChildFolder folder(CRASH_CHILD_PATH);
    ChildResult result = RunWatched(folder, {"storm"});
    ASSERT_TRUE(result.Finished());
    EXPECT_TRUE(result.ExitedWith(1)) << result.status;
    EXPECT_EQ(CrashReports(folder).size(), 1u) << result.err;
    // Both counts are looked for as printed text, so a child that ended without printing them
    // fails as well.
    EXPECT_NE(result.err.find("signals during report 0\n"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("signals in the fault 0\n"), std::string::npos) << result.err;
}

TEST(CoreCatcher, ReportOnAFullDiskSaysItIsIncomplete)
{
    // The errors folder is a 4 KiB file system of the child's own (a mount namespace); the crash
    // report is longer. What the disk held is copied out before the namespace goes.
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a file system needs root";
    ChildFolder folder(CRASH_CHILD_PATH);
    const std::string arguments = ReportTest::MakeStubReporter(folder.Bin());
    const std::string errors = folder.Bin() + "/Errors";
    // Lies beside bin and not below Errors, so what is copied there is outside the mounted file
    // system and outlives it.
    const std::string copied = folder.Root() + "/copied";
    // mount needs an existing folder to mount on, and cp needs one to copy into, so the test makes
    // both.
    std::filesystem::create_directory(errors);
    std::filesystem::create_directory(copied);
    TestSupport::ChildOptions options;
    options.environment = TestSupport::Assignments(kCrashEnvironment);
    options.limit = std::chrono::seconds(20);
    // Under "sh -c" the first argument after the script is $0 and the next ones are $1 and $2: the
    // program, the errors folder and the folder for the copy. The child's status is saved before
    // cp runs, since cp would replace it, and is then handed on as the shell's own.
    ChildResult result =
        TestSupport::Child("/usr/bin/unshare",
                           {"-m", "/bin/sh", "-c",
                            "mount -t tmpfs -o size=4k tmpfs \"$1\" 2>/dev/null || exit 77; "
                            "\"$0\" segv; status=$?; cp \"$1\"/* \"$2\"/; exit $status",
                            folder.Program(), errors, copied},
                           options)
            .Wait();
    ASSERT_TRUE(result.Finished());
    // The script uses 77 only for a failed mount, and a reported crash ends with 1, so a refused
    // mount skips the test without hiding a real failure.
    if (result.ExitedWith(77))
        GTEST_SKIP() << "mounting a file system is not permitted here";
    EXPECT_TRUE(result.ExitedWith(1)) << result.status << result.err;
    std::vector<std::string> names = ReportTest::ListFolder(copied);
    ASSERT_EQ(names.size(), 1u);
    const std::string report = ReportTest::ReadFile(copied + "/" + names[0]);
    // The note has to fit into the same 4096 bytes as the report, so a disk already filled to the
    // end must still end up with the note as its last text.
    EXPECT_LE(report.size(), 4096u);
    const std::string note = "\r\n*** This report could not be written whole. ***\r\n";
    // Keeps the subtraction in the next check from wrapping round on a very short report.
    ASSERT_GE(report.size(), note.size());
    EXPECT_EQ(report.substr(report.size() - note.size()), note);
    EXPECT_NE(result.err.find(" could not be written whole: No space left on device"),
              std::string::npos)
        << result.err;
}

TEST(CoreCatcher, LongApplicationFoldersArmAndReportIntoANamedFolder)
{
    // Arming never fails on a long application folder. The report goes to the application's
    // Errors folder while its path fits, else to the user's folder for reports (with a line on
    // standard error); never to the working folder.
    const struct
    {
        // The lengths are those of the application folder alone; "/Errors" and the name of the
        // report are added to it. Between 983 and 1000 the choice of folder changes.
        size_t length;
        bool intoApplication;
    } cases[] = {{983, true}, {1000, false}, {1022, false}, {1030, false}};
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.length);
        TestSupport::TempFolder root;
        const std::string work = root.Root() + "/work";
        const std::string state = root.Root() + "/state";
        std::filesystem::create_directory(work);
        const std::string application = ReportTest::MakeFolderOfLength(root.Root(), entry.length);
        // The cases depend on exact lengths, so a folder of another length would test the wrong
        // side of the border.
        ASSERT_EQ(application.size(), entry.length);
        const std::string program = application + "/crash_child";
        // Copied by hand, since ChildFolder always puts the program into a short bin folder.
        std::filesystem::copy_file(CRASH_CHILD_PATH, program);
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);

        TestSupport::ChildOptions options;
        std::vector<std::string> environment = kCrashEnvironment;
        // The state folder is only named here and not made, so the child has to create it together
        // with "Crash Reports" below it.
        environment.push_back("XDG_STATE_HOME=" + state);
        options.environment = TestSupport::Assignments(environment);
        // The working folder is kept apart from both places where a report may go, so a report
        // written to a relative path would show up in it.
        options.folder = work;
        options.limit = std::chrono::seconds(20);
        ChildResult result = TestSupport::Child(program, {"segv"}, options).Wait();
        ASSERT_TRUE(result.Finished());
        EXPECT_TRUE(result.ExitedWith(1)) << result.status << result.err;
        EXPECT_TRUE(ReportTest::ListFolder(work).empty());
        const std::string expected =
            entry.intoApplication ? application + "/Errors" : state + "/Crash Reports";
        std::vector<std::string> names = ReportTest::ListFolder(expected);
        ASSERT_EQ(names.size(), 1u) << result.err;
        EXPECT_NE(names[0].find(" Crash.txt"), std::string::npos) << names[0];
        EXPECT_NE(ReportTest::ReadFile(expected + "/" + names[0]).find("EXC_BAD_ACCESS"),
                  std::string::npos);
        // Compares two truth values: the line about the other folder has to be there when the
        // report went there, and must be missing when it did not.
        EXPECT_EQ(result.err.find("it goes to " + state + "/Crash Reports") != std::string::npos,
                  !entry.intoApplication)
            << result.err;
    }
}

TEST(CoreCatcher, DisabledCatcherLeavesTheFaultToTheSystem)
{
    for (const char* value : {"YES", "true", "1"}) {
        SCOPED_TRACE(value);
        ChildFolder folder(CRASH_CHILD_PATH);
        // The sanitizer is still told to leave the signals alone. Otherwise it would take the
        // fault itself, and the process would not die from SIGSEGV as it has to here.
        ChildResult result =
            folder.Run({"segv"}, {"ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0",
                                  std::string("DisableExceptionHandler=") + value});
        EXPECT_TRUE(result.KilledBy(SIGSEGV)) << result.status;
        EXPECT_TRUE(CrashReports(folder).empty());
    }
}

TEST(CoreCatcher, DisabledArmingRegistersTheHandlersButNoPort)
{
    // This style starts the test program afresh for the statement, rather than running on in a
    // fork of a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The variable and the registered handlers exist only in the process of the death test, so
    // later tests are not affected. count goes in as the room in the arrays and comes back as the
    // number of ports found, which must be 0. The result leaves through the exit code, and _exit
    // skips the handlers that a normal exit would run.
    EXPECT_EXIT(
        {
            setenv("DisableExceptionHandler", "YES", 1);
            Kestrave::Debug::SetupReporting("Vellicor", 57, 9);
            uint32_t masks[4];
            Platform::Mach::ExceptionPort ports[4];
            uint32_t behaviors[4];
            int32_t flavors[4];
            uint32_t count = 4;
            Platform::Mach::GetTaskExceptionPorts(Platform::Mach::EXC_MASK_FAULTS, masks, &count,
                                                  ports, behaviors, flavors);
            const bool ok = Kestrave::Debug::GetReportHandlerCount() == 3 &&
                            System_Debug::GetExceptionPort() == 0 && count == 0;
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CoreCatcher, ExceptionNamesAndDetailTexts)
{
    using Kestrave::Debug::BuildExceptionDetailText;
    // Each code is written with at least eight hexadecimal digits and grows when it needs more, so
    // -4096 comes out as the 16 digits of its 64-bit pattern. An access code without a name, such
    // as 13, is still written as a number, while for the other exceptions an unknown code adds
    // nothing. With a single code the access text is the bare name.
    const struct
    {
        int32_t exception;
        std::vector<int64_t> codes;
        const char* text;
    } cases[] = {
        {1, {1, 0}, "EXC_BAD_ACCESS KERN_INVALID_ADDRESS 00000001 00000000"},
        {1, {2, 0x5a001000}, "EXC_BAD_ACCESS KERN_PROTECTION_FAILURE 00000002 5a001000"},
        // An address above 4 GiB is written whole.
        {1, {1, 0x123456789000}, "EXC_BAD_ACCESS KERN_INVALID_ADDRESS 00000001 123456789000"},
        {1, {2, -4096}, "EXC_BAD_ACCESS KERN_PROTECTION_FAILURE 00000002 fffffffffffff000"},
        {1, {13, 0}, "EXC_BAD_ACCESS 0000000d 00000000"},
        {1, {1}, "EXC_BAD_ACCESS"},
        {2, {1, 0}, "EXC_BAD_INSTRUCTION EXC_I386_INVOP"},
        {2, {3, 0}, "EXC_BAD_INSTRUCTION"},
        {3, {1, 0}, "EXC_ARITHMETIC EXC_I386_DIV"},
        {3, {2, 0}, "EXC_ARITHMETIC EXC_I386_INTO"},
        {3, {8, 0}, "EXC_ARITHMETIC EXC_I386_SSEEXTERR"},
        {3, {9, 0}, "EXC_ARITHMETIC"},
        {3, {}, "EXC_ARITHMETIC"},
        {6, {1, 0}, "EXC_BREAKPOINT"},
        {9, {}, "EXC_RPC_ALERT"},
        {10, {1, 0}, "UNKNOWN EXCEPTION"},
        {0, {}, "UNKNOWN EXCEPTION"},
    };
    for (const auto& entry : cases) {
        char text[256];
        // For the rows without codes the count is 0 and data() may be null, so the function must
        // go by the count before it reads a code.
        BuildExceptionDetailText(entry.exception, entry.codes.data(),
                                 static_cast<uint32_t>(entry.codes.size()), text, sizeof text);
        EXPECT_STREQ(text, entry.text);
    }
    char small[12];
    // Twelve bytes hold 11 characters and the terminator, so the text is cut to "EXC_BAD_ACC". The
    // temporary vector lives until the call has returned, so its data stays valid for that long.
    BuildExceptionDetailText(1, std::vector<int64_t>{1, 0}.data(), 2, small, sizeof small);
    EXPECT_STREQ(small, "EXC_BAD_ACC");
}

TEST(CoreCatcher, SuspensionHoldsEveryOtherThreadUntilResumed)
{
    std::atomic<uint64_t> counter{0};
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> workerId{0};
    // The worker publishes its id before it counts, so a counter above zero also means that the id
    // is known.
    std::thread worker([&] {
        workerId = Platform::Mach::CurrentThreadId();
        while (!stop)
            counter.fetch_add(1);
    });
    // Waits until the worker is really running; otherwise a counter that stands still would prove
    // nothing.
    while (workerId == 0 || counter.load() == 0)
        std::this_thread::yield();

    static Kestrave::Debug::ThreadList list;
    // From here until the resume this thread must not wait for the worker, which cannot move.
    Kestrave::Debug::SuspendOtherThreads(&list);
    bool listed = false;
    for (uint32_t i = 0; i < list.count; ++i) {
        // The calling thread may be in the list, but it must not be marked as suspended; a thread
        // that held itself could never resume the others.
        if (list.threads[i] == Platform::Mach::CurrentThreadId()) {
            EXPECT_FALSE(list.suspended[i]);
        }
        if (list.threads[i] == workerId) {
            listed = true;
            EXPECT_TRUE(list.suspended[i]);
        }
    }
    const uint64_t held = counter.load();
    // A running worker would raise the counter many times in 50 ms, so two equal readings show
    // that it is held. Both are taken before the resume and compared after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint64_t stillHeld = counter.load();
    Kestrave::Debug::ResumeOtherThreads(&list);
    EXPECT_TRUE(listed);
    EXPECT_EQ(held, stillHeld);
    // Resuming also empties the list, so it can be filled again by another suspension.
    EXPECT_EQ(list.count, 0u);
    // Ends only when the counter moves past the held value, which shows that the worker runs
    // again. The join below depends on that, since a thread still held would never see stop.
    while (counter.load() == stillHeld)
        std::this_thread::yield();
    stop = true;
    worker.join();
}

} // namespace
