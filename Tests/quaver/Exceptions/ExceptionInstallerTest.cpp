// The crash library's installer: faults, signals, the terminate handler and raised exceptions
// reach the callback of a quaver_child, one event at a time, with their names, reasons, threads
// and outcomes; the hang test; nothing is installed when the user or a debugger says so.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Mach/ExceptionPorts.h"
#include "QuaverChild.h"
#include "Support/WaitFor.h"
#include "quaver/ExceptionHandler.h"
#include "quaver/ExceptionInternal.h"

namespace {

using QuaverTest::ChildLog;
using QuaverTest::Event;
using QuaverTest::QuaverChild;
using ReportTest::ChildResult;

// Four children run, one for each pair of answer and faulting thread. Whatever the answer, the log
// must hold the same two events from the same thread: the Mach-style exception first, then the
// Unix signal that follows because nothing handled the exception.
TEST(ExceptionInstaller, NullWriteIsAnExceptionThenASignal)
{
    // -1 fails the exception (the signal follows) and kills with the signal; 1 passes the
    // exception on (there is no earlier port: failure) and raises the signal again.
    for (const char* answer : {"-1", "1"}) {
        for (bool worker : {false, true}) {
            SCOPED_TRACE(std::string(answer) + (worker ? " on a worker" : " on the main thread"));
            QuaverChild child;
            std::vector<std::string> arguments = {"fault", "null", answer};
            if (worker)
                arguments.push_back("worker");
            ChildResult result = child.Run(arguments);
            ChildLog log = child.Log();
            const unsigned thread = log.Thread(worker ? "worker" : "main");
            // Checked before it serves as an expected value: with 0 here, an event that also
            // carried thread 0 would pass the comparisons below.
            ASSERT_NE(thread, 0u);
            std::vector<Event> events = log.Events();
            // The count is a fatal check because both elements are indexed right after it. On a
            // mismatch the raw log is printed, which shows what the child managed to write before
            // it died.
            ASSERT_EQ(events.size(), 2u) << ReportTest::ReadFile(child.LogPath());
            EXPECT_EQ(events[0].exception, "EXC_BAD_ACCESS");
            EXPECT_EQ(events[0].reason, "KERN_INVALID_ADDRESS at 0x0000000000000000");
            EXPECT_EQ(events[0].thread, thread);
            EXPECT_EQ(events[0].skip, 0u);
            // A fault brings no return addresses of its own. The raised exception further down is
            // the case where this count is not 0.
            EXPECT_EQ(events[0].frameCount, 0u);
            EXPECT_EQ(events[1].exception, "SIGSEGV");
            EXPECT_EQ(events[1].reason, "Segmentation fault at 0x0000000000000000");
            EXPECT_EQ(events[1].thread, thread);
            EXPECT_EQ(events[1].skip, 0u);
            // Neither answer may let the program go on past the null write, so the log must not
            // contain the line that marks the resumed path.
            EXPECT_FALSE(log.Has("continued"));
            EXPECT_TRUE(result.KilledBy(SIGSEGV)) << result.status;
        }
    }
}

TEST(ExceptionInstaller, EachKindOfFaultIsNamed)
{
    // One row per fault. The exception must match in full, while the signal's reason is compared
    // as a prefix: texts that end in "0x" leave the address open because it is not known
    // beforehand. In the "gp" and "bus" rows the exception's reason is a bare 16-digit code
    // without an address.
    const struct
    {
        const char* kind;
        const char* exception;
        const char* reason; // "" when the reason holds the fault address
        const char* signal;
        const char* signalReason;
        // The same signal as in the name column, as the number to compare with the child's wait
        // status.
        int number;
    } cases[] = {
        {"readonly", "EXC_BAD_ACCESS", "", "SIGSEGV", "Segmentation fault at 0x", SIGSEGV},
        {"gp", "EXC_BAD_ACCESS", "0x000000000000000D", "SIGSEGV",
         "Segmentation fault at 0x0000000000000000", SIGSEGV},
        {"bus", "EXC_BAD_ACCESS", "0x000000000000000A", "SIGBUS", "Bus error at 0x", SIGBUS},
        {"ill", "EXC_BAD_INSTRUCTION", "EXC_I386_INVOP", "SIGILL", "Illegal instruction at 0x",
         SIGILL},
        {"fpe", "EXC_ARITHMETIC", "EXC_I386_DIV", "SIGFPE", "Floating point exception at 0x",
         SIGFPE},
        {"fltdiv", "EXC_ARITHMETIC", "EXC_I386_SSEEXTERR", "SIGFPE",
         "Floating point exception at 0x", SIGFPE},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.kind);
        QuaverChild child;
        // Answer -1 refuses both the exception and the signal, so each kind of fault runs through
        // both stages and ends the child.
        ChildResult result = child.Run({"fault", entry.kind, "-1"});
        ChildLog log = child.Log();
        std::vector<Event> events = log.Events();
        ASSERT_EQ(events.size(), 2u) << ReportTest::ReadFile(child.LogPath());
        EXPECT_EQ(events[0].exception, entry.exception);
        // An empty reason selects the prefix check, which the "readonly" row needs as its page
        // lies at a different address from run to run. The four zeros after "0x" still hold: a
        // user-space address such as 0x00007F12A0001000 has its top 16 bits clear.
        if (entry.reason[0] != '\0')
            EXPECT_EQ(events[0].reason, entry.reason);
        else
            EXPECT_EQ(events[0].reason.rfind("KERN_PROTECTION_FAILURE at 0x0000", 0), 0u)
                << events[0].reason;
        EXPECT_EQ(events[0].thread, log.Thread("main"));
        EXPECT_EQ(events[1].exception, entry.signal);
        // Calling rfind with position 0 can match at the start of the string and nowhere else, so
        // a result of 0 means "begins with". The same idiom is used for prefixes throughout these
        // tests.
        EXPECT_EQ(events[1].reason.rfind(entry.signalReason, 0), 0u) << events[1].reason;
        EXPECT_TRUE(result.KilledBy(entry.number)) << result.status;
    }
}

// The counterpart of the null write: here the callback's answer counts as handled, so the faulting
// instruction is started once more and this time gets through.
TEST(ExceptionInstaller, HandledExceptionRunsTheInstructionAgain)
{
    QuaverChild child;
    ChildResult result = child.Run({"protect"});
    ChildLog log = child.Log();
    std::vector<Event> events = log.Events();
    // One event shows two things: no signal follows a handled exception, and the repeated write
    // did not fault again. A write that kept failing would add further events.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].reason.rfind("KERN_PROTECTION_FAILURE at 0x", 0), 0u);
    EXPECT_TRUE(log.Has("continued"));
    EXPECT_TRUE(result.ExitedWith(0)) << result.status << result.err;
}

// SIGABRT is not one of the fault signals, so no exception comes before it and the log holds a
// single event. The event must carry the number of the thread that called abort, not that of the
// main thread.
TEST(ExceptionInstaller, AbortOnAWorkerNamesThatWorker)
{
    QuaverChild child;
    ChildResult result = child.Run({"abort-worker", "1"});
    ChildLog log = child.Log();
    std::vector<Event> events = log.Events();
    ASSERT_EQ(events.size(), 1u) << ReportTest::ReadFile(child.LogPath());
    EXPECT_EQ(events[0].exception, "SIGABRT");
    EXPECT_EQ(events[0].reason, "Aborted");
    EXPECT_EQ(events[0].thread, log.Thread("worker"));
    // Together with the line above, this rules out a log in which both threads were recorded under
    // one number, where the first comparison alone would prove nothing.
    EXPECT_NE(events[0].thread, log.Thread("main"));
    EXPECT_TRUE(result.KilledBy(SIGABRT)) << result.status;
}

// Two children throw the same exception and differ in the callback's answer, which decides whether
// the process leaves through an exit status or through abort.
TEST(ExceptionInstaller, UncaughtExceptionReachesTheTerminateHandler)
{
    {
        // Answer 0 ends the process with status 1.
        QuaverChild child;
        ChildResult result = child.Run({"throw", "0"});
        ChildLog log = child.Log();
        std::vector<Event> events = log.Events();
        ASSERT_EQ(events.size(), 1u) << ReportTest::ReadFile(child.LogPath());
        EXPECT_EQ(events[0].exception, "std::runtime_error");
        // The event is named after the type of the thrown object; the reason is the fixed word
        // UNKNOWN, so the text inside the exception object is not to be expected here.
        EXPECT_EQ(events[0].reason, "UNKNOWN");
        EXPECT_EQ(events[0].thread, log.Thread("main"));
        // One frame on top of the stack belongs to the handling itself and has to be left out when
        // the stack is shown. Fault events have 0 here.
        EXPECT_EQ(events[0].skip, 1u);
        EXPECT_TRUE(result.ExitedWith(1)) << result.status;
    }
    {
        // Any other answer lets the runtime abort, which is a signal of its own.
        QuaverChild child;
        ChildResult result = child.Run({"throw", "1"});
        std::vector<Event> events = child.Log().Events();
        // The terminate event comes first and the abort that follows is reported on its own, so
        // the callback is reached twice for one uncaught exception.
        ASSERT_EQ(events.size(), 2u) << ReportTest::ReadFile(child.LogPath());
        EXPECT_EQ(events[0].exception, "std::runtime_error");
        EXPECT_EQ(events[1].exception, "SIGABRT");
        EXPECT_TRUE(result.KilledBy(SIGABRT)) << result.status;
    }
}

// Two children raise an exception from different call depths: one deep enough to overflow the
// frame records, one shallow enough to keep all its addresses. Unlike a fault, such an event
// brings its own frames and needs no skipping.
TEST(ExceptionInstaller, RaisedExceptionCarriesItsReturnAddresses)
{
    {
        QuaverChild child;
        ChildResult result = child.Run({"raise", "70", "0"});
        std::vector<Event> events = child.Log().Events();
        ASSERT_EQ(events.size(), 1u) << ReportTest::ReadFile(child.LogPath());
        const Event& event = events[0];
        EXPECT_EQ(event.exception, "ChildException");
        EXPECT_EQ(event.reason, "raised by the child");
        EXPECT_EQ(event.skip, 0u);
        ASSERT_EQ(event.frameCount, 50u);
        // The number of logged depths has to agree with the frame count before the loops below
        // index up to 49.
        ASSERT_EQ(event.depths.size(), 50u);
        // The first 37 and the last 13 of more than 70 addresses.
        for (unsigned i = 0; i < 37; ++i)
            EXPECT_EQ(event.depths[i], i);
        // The child was asked for 70 nested calls and has frames of its own around them, so the
        // deepest index is at least 70 but not known exactly. The tail is therefore checked
        // relative to it: if the last depth were 75, records 37 to 49 would hold depths 63 to 75.
        EXPECT_GE(event.depths[49], 70u);
        for (unsigned i = 37; i < 50; ++i)
            EXPECT_EQ(event.depths[i], event.depths[49] - (49 - i));
        EXPECT_TRUE(result.ExitedWith(1)) << result.status;
    }
    {
        QuaverChild child;
        child.Run({"raise", "2", "0"});
        std::vector<Event> events = child.Log().Events();
        ASSERT_EQ(events.size(), 1u);
        // Fewer than 50 means that nothing had to be cut, so the depths must run from 0 upwards
        // without a gap.
        ASSERT_LT(events[0].frameCount, 50u);
        ASSERT_EQ(events[0].depths.size(), events[0].frameCount);
        for (unsigned i = 0; i < events[0].frameCount; ++i)
            EXPECT_EQ(events[0].depths[i], i);
    }
}

// Calls the selection directly with a known input. Of 60 addresses the first 37 and the last 13
// fit into the 50 records, and the ten with depths 37 to 46 are dropped.
TEST(ExceptionInstaller, SixtyReturnAddressesKeepDepthsZeroTo36And47To59)
{
    // Distinct, evenly spaced values let a record's address be checked against its depth: depth
    // 47, for example, must come with 0x12F0.
    std::vector<uint64_t> addresses;
    for (uint64_t i = 0; i < 60; ++i)
        addresses.push_back(0x1000 + i * 16);
    quaver::dbghelp_stack_frame frames[quaver::System_quaver::k_MaxExceptionFrames];
    ASSERT_EQ(quaver::System_quaver::SelectExceptionFrames(addresses.data(), 60, frames), 50u);
    std::vector<unsigned> depths;
    // The loop walks the whole array, not just the returned count, so the comparison with the 50
    // expected depths also fails if the array's size constant changes.
    for (const auto& frame : frames) {
        depths.push_back(frame.depth);
        EXPECT_EQ(frame.pc, addresses[frame.depth]);
        // Nothing but bare addresses went in, so the fields that a real stack walk would fill must
        // be set to 0, although the array was not initialized before the call.
        EXPECT_EQ(frame.framePointer, 0u);
        EXPECT_EQ(frame.returnSlot, 0u);
    }
    std::vector<unsigned> expected;
    for (unsigned i = 0; i <= 36; ++i)
        expected.push_back(i);
    for (unsigned i = 47; i <= 59; ++i)
        expected.push_back(i);
    EXPECT_EQ(depths, expected);

    // Fifty or fewer: every one, in order; the rest of the records stay zero.
    ASSERT_EQ(quaver::System_quaver::SelectExceptionFrames(addresses.data(), 3, frames), 3u);
    EXPECT_EQ(frames[2].pc, addresses[2]);
    EXPECT_EQ(frames[2].depth, 2u);
    // The array is reused on purpose. After the first call this record held 0x1030, so a zero
    // proves that the second call cleared the records behind its three results.
    EXPECT_EQ(frames[3].pc, 0u);
    // A null address list with a nonzero count must give no frames and must not be read.
    EXPECT_EQ(quaver::System_quaver::SelectExceptionFrames(nullptr, 5, frames), 0u);
}

// Polled by the hang test to learn when the child's main thread has really gone to sleep. Both
// files are read from /proc, and the number 0 for read is that of x86-64 Linux.
bool MainThreadBlocksInRead(int pid)
{
    // The system call the main thread waits in ("0" is read), else its scheduler state.
    const std::string call = ReportTest::ReadFile("/proc/" + std::to_string(pid) + "/syscall");
    // The space after the 0 makes sure the whole number was matched. A thread that is on the
    // processor shows a word here and not a number, so it does not count as blocked.
    if (!call.empty())
        return call.rfind("0 ", 0) == 0;
    // Used when the system call could not be read, which the kernel may forbid. This is a weaker
    // test: state S is any interruptible sleep, not just one in read.
    const std::string stat = ReportTest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses before the state and may itself contain spaces or a
    // closing parenthesis, so the last one in the line marks its end.
    const size_t end = stat.rfind(')');
    return end != std::string::npos && stat.compare(end, 4, ") S ") == 0;
}

// SIGTERM is reported as a crash when the main thread is stuck, and the report then points at the
// main thread. The child is started without waiting for its end, because the test has to signal it
// while it runs.
TEST(ExceptionInstaller, TerminationWhileTheMainThreadHangsIsReported)
{
    QuaverChild child;
    TestSupport::Child running = child.Start({"term-read", "0"});
    const int pid = running.Pid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(child.WaitForLine("armed"));
    // The child must already be blocked when the signal arrives. If the main thread were still
    // computing, the signal would be ignored, as the next test shows, and no event would come.
    ASSERT_TRUE(TestSupport::WaitFor([pid] { return MainThreadBlocksInRead(pid); },
                                     std::chrono::minutes(1)));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_TRUE(child.WaitForLine("event"));
    ChildLog log = child.Log();
    std::vector<Event> events = log.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].exception, "SIGTERM [HANG]");
    EXPECT_EQ(events[0].thread, log.Thread("main"));
    // The reason names the sender of the signal by program and process number. The signal comes
    // from this test, so both are its own.
    EXPECT_EQ(events[0].reason, "Terminated from " + QuaverTest::OwnExecutableName() + "[" +
                                    std::to_string(getpid()) + "]");
    EXPECT_EQ(events[0].skip, 0u);
    // Answered 0, the program goes on; the next SIGTERM takes the default action.
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ChildResult result = running.Wait();
    EXPECT_TRUE(result.KilledBy(SIGTERM)) << result.status;
    // Still one event after the second SIGTERM: it ended the process without passing through the
    // callback again.
    EXPECT_EQ(child.Log().Events().size(), 1u);
}

// The opposite of the hang: a main thread that is busy makes SIGTERM produce no event and leaves
// the process alive. The later SIGINT gives the test an end it can wait for.
TEST(ExceptionInstaller, TerminationWhileTheMainThreadComputesIsIgnored)
{
    QuaverChild child;
    TestSupport::Child running = child.Start({"term-compute", "1"});
    const int pid = running.Pid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(child.WaitForLine("armed"));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    // The child sends itself SIGINT once the handler thread waits again: handling has ended and
    // the SIGINT is handled (answered 1: raised again).
    ChildResult result = running.Wait();
    ChildLog log = child.Log();
    EXPECT_TRUE(log.Has("after-term"));
    std::vector<Event> events = log.Events();
    // Two SIGNALS went in and one event came out. That it is the SIGINT shows that the SIGTERM was
    // dropped and that the handler still worked afterwards.
    ASSERT_EQ(events.size(), 1u) << ReportTest::ReadFile(child.LogPath());
    EXPECT_EQ(events[0].exception, "SIGINT");
    EXPECT_EQ(events[0].reason, "Interrupt");
    // Taken by the handler thread itself: its own handling frames are skipped.
    EXPECT_NE(events[0].thread, log.Thread("main"));
    EXPECT_EQ(events[0].skip, 3u);
    EXPECT_TRUE(result.KilledBy(SIGINT)) << result.status;
}

// When a thread has used up its stack, a signal handler can run only on an alternate one. Two
// complete events therefore show that the main thread had such a stack both for the exception and
// for the signal.
TEST(ExceptionInstaller, StackOverflowOnTheMainThreadIsReported)
{
    QuaverChild child;
    ChildResult result = child.Run({"fault", "overflow", "-1"});
    ChildLog log = child.Log();
    std::vector<Event> events = log.Events();
    ASSERT_EQ(events.size(), 2u) << ReportTest::ReadFile(child.LogPath());
    EXPECT_EQ(events[0].exception, "EXC_BAD_ACCESS");
    // Only the prefix is checked, so an access to unmapped memory and one to a protected guard
    // page both pass.
    EXPECT_EQ(events[0].reason.rfind("KERN_", 0), 0u) << events[0].reason;
    EXPECT_EQ(events[0].thread, log.Thread("main"));
    EXPECT_EQ(events[1].exception, "SIGSEGV");
    EXPECT_TRUE(result.KilledBy(SIGSEGV)) << result.status;
}

// Covers what happens when the callback itself causes trouble: once with a signal it raises and
// survives, once with a fault it cannot survive.
TEST(ExceptionInstaller, EventsWhileOneIsHandledAreDropped)
{
    {
        // A signal raised by the callback itself does not reach the callback.
        QuaverChild child;
        ChildResult result = child.Run({"busy-trap"});
        ChildLog log = child.Log();
        // The order of the log lines is the proof. "trap-returned" directly after the first
        // "event" means the signal raised in the callback came back without a nested event; the
        // second "event" is the crash's own signal.
        EXPECT_EQ(log.Keys(),
                  (std::vector<std::string>{"main", "worker", "event", "trap-returned", "event"}));
        std::vector<Event> events = log.Events();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].exception, "EXC_BAD_ACCESS");
        EXPECT_EQ(events[1].exception, "SIGSEGV");
        EXPECT_TRUE(result.KilledBy(SIGSEGV)) << result.status;
    }
    {
        // A fault of the callback goes to the second server thread, which does not handle it
        // either: the process ends by the signal.
        QuaverChild child;
        ChildResult result = child.Run({"callback-fault"});
        ChildLog log = child.Log();
        // The log ends at "faulting". A further "event" would mean that the callback was entered
        // again for its own fault.
        EXPECT_EQ(log.Keys(), (std::vector<std::string>{"main", "event", "faulting"}));
        EXPECT_TRUE(result.KilledBy(SIGSEGV)) << result.status;
    }
}

// Several threads fail at about the same time, and the crash that gets in first must own the
// report from its beginning to the end of the process.
TEST(ExceptionInstaller, ThreadsFailingTogetherWaitForTheFirstEvent)
{
    // Every run reaches the callback with the first event; the others wait for it, and the
    // process ends as that event ends it (answered 1: by its signal).
    const struct
    {
        const char* kind;
        const char* count;
    } cases[] = {{"null", "2"}, {"null", "8"}, {"abort", "2"}, {"mixed", "2"}};
    // Which thread wins depends on scheduling, so every case is repeated: four cases of five runs
    // make twenty children.
    constexpr int kRuns = 5;
    for (const auto& entry : cases) {
        for (int run = 0; run < kRuns; ++run) {
            SCOPED_TRACE(std::string(entry.kind) + " x" + entry.count + " run " +
                         std::to_string(run));
            QuaverChild child;
            ChildResult result = child.Run({"together", entry.kind, entry.count, "1"});
            // Threads that wait for one another could also wait forever. Such a run has to fail
            // here before its log is judged.
            ASSERT_TRUE(result.Finished());
            ChildLog log = child.Log();
            std::vector<Event> events = log.Events();
            ASSERT_FALSE(events.empty()) << result.status;
            std::vector<unsigned> workers;
            for (const auto& line : log.With("worker"))
                workers.push_back(static_cast<unsigned>(std::stoul(line[1])));
            EXPECT_NE(std::find(workers.begin(), workers.end(), events[0].thread), workers.end());
            // Only the first event's thread reaches the callback.
            for (const Event& event : events)
                EXPECT_EQ(event.thread, events[0].thread) << event.exception;
            // In the "mixed" case either kind of failure may win, so the expected ending is
            // derived from the first event and not from the table.
            const bool fault = events[0].exception == "EXC_BAD_ACCESS";
            EXPECT_TRUE(fault || events[0].exception == "SIGABRT") << events[0].exception;
            // A fault leaves an exception and then its signal. An abort has no exception before
            // it, so its last event may be the first one itself.
            EXPECT_EQ(events.back().exception, fault ? "SIGSEGV" : "SIGABRT");
            EXPECT_TRUE(result.KilledBy(fault ? SIGSEGV : SIGABRT)) << result.status;
        }
    }
}

// The main thread is blocked just as in the hang test, but a worker faults. The signal must keep
// its plain name, without the hang mark, and stay with the worker.
TEST(ExceptionInstaller, FaultOfAWorkerIsItsOwnWhileTheMainThreadBlocks)
{
    // A blocked main thread does not make a fault a hang of the main thread.
    QuaverChild child;
    ChildResult result = child.Run({"blocked-fault", "1"});
    ChildLog log = child.Log();
    std::vector<Event> events = log.Events();
    ASSERT_EQ(events.size(), 2u) << ReportTest::ReadFile(child.LogPath());
    EXPECT_EQ(events[1].exception, "SIGSEGV");
    EXPECT_EQ(events[1].thread, log.Thread("worker"));
    EXPECT_TRUE(result.KilledBy(SIGSEGV)) << result.status;
}

TEST(ExceptionInstaller, FaultWhileTheProcessExitsEndsItByTheSignal)
{
    // Exit goes on while a worker's fault is handled; between the exception and its signal the
    // other threads run again, and exit must not end the process with status 0 meanwhile.
    QuaverChild child;
    // The two answers belong to the two events in turn: -1 fails the exception, 1 raises the
    // signal again. The gap between them is the moment in which exit could win.
    ChildResult result = child.Run({"exit-during", "-1,1"});
    ChildLog log = child.Log();
    std::vector<Event> events = log.Events();
    ASSERT_EQ(events.size(), 2u) << ReportTest::ReadFile(child.LogPath());
    EXPECT_EQ(events[0].exception, "EXC_BAD_ACCESS");
    EXPECT_EQ(events[1].exception, "SIGSEGV");
    EXPECT_EQ(events[1].thread, log.Thread("worker"));
    EXPECT_TRUE(result.KilledBy(SIGSEGV)) << result.status;
}

// An interrupt arrives while the first event is being handled. The log must show the crash's two
// events and nothing of the interrupt, and the process must die of SIGSEGV, not of SIGINT.
TEST(ExceptionInstaller, InterruptDuringTheCallbackIsHeldUntilTheCrashEnds)
{
    QuaverChild child;
    ChildResult result = child.Run({"interrupted", "1"});
    ChildLog log = child.Log();
    std::vector<Event> events = log.Events();
    ASSERT_EQ(events.size(), 2u) << ReportTest::ReadFile(child.LogPath());
    EXPECT_EQ(events[0].exception, "EXC_BAD_ACCESS");
    EXPECT_EQ(events[1].exception, "SIGSEGV");
    EXPECT_EQ(events[1].thread, log.Thread("main"));
    EXPECT_TRUE(result.KilledBy(SIGSEGV)) << result.status;
}

TEST(ExceptionInstaller, StackOverflowOnAWorkerIsReported)
{
    // The sanitizer's own alternate stacks are turned off: the worker has only what the library
    // gives it.
    QuaverChild child;
    // The second list holds environment entries for the child. The handle_ settings keep the
    // sanitizer from taking the fault signals itself; in a build without it the variable has no
    // effect.
    ChildResult result =
        child.Run({"fault", "overflow", "-1", "worker"},
                  {"ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:use_sigaltstack=0"});
    ChildLog log = child.Log();
    std::vector<Event> events = log.Events();
    ASSERT_EQ(events.size(), 2u) << ReportTest::ReadFile(child.LogPath());
    EXPECT_EQ(events[0].exception, "EXC_BAD_ACCESS");
    EXPECT_EQ(events[0].thread, log.Thread("worker"));
    EXPECT_EQ(events[1].exception, "SIGSEGV");
    EXPECT_TRUE(result.KilledBy(SIGSEGV)) << result.status;
}

// Linux keeps 15 characters of a thread name, which is why the names compared below break off:
// "Exception Handl" is exactly 15 long.
TEST(ExceptionInstaller, HandlerThreadsAreNamedAndKnown)
{
    QuaverChild child;
    ChildResult result = child.Run({"threads"});
    ASSERT_TRUE(result.ExitedWith(0)) << result.status << result.err;
    ChildLog log = child.Log();
    std::vector<std::string> names;
    // Zero stands for "not found", as no thread has that number.
    unsigned exceptionHandler = 0;
    unsigned fatalHandler = 0;
    for (const auto& line : log.With("thread")) {
        names.push_back(line[2]);
        if (line[2] == "Exception Handl")
            exceptionHandler = static_cast<unsigned>(std::stoul(line[1]));
        if (line[2] == "Fatal Exception")
            fatalHandler = static_cast<unsigned>(std::stoul(line[1]));
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "Async Signal Ha"), names.end());
    auto handlers = log.With("handlers");
    ASSERT_EQ(handlers.size(), 1u);
    EXPECT_NE(exceptionHandler, 0u);
    // The numbers the child reports for its handler threads must be the ones found by name in its
    // thread list, so two independent sources are compared.
    EXPECT_EQ(handlers[0][1], std::to_string(exceptionHandler));
    EXPECT_EQ(handlers[0][2], std::to_string(fatalHandler));
}

// Each of these values of the variable switches the installer off. The child then makes the same
// null write as in the first test and dies by the default action, with no event in its log.
TEST(ExceptionInstaller, DisabledByTheUserInstallsNothing)
{
    for (const char* value : {"YES", "true", "7"}) {
        SCOPED_TRACE(value);
        QuaverChild child;
        ChildResult result =
            child.Run({"fault", "null", "-1"}, {std::string("DisableExceptionHandler=") + value});
        EXPECT_TRUE(child.Log().Events().empty());
        EXPECT_TRUE(result.KilledBy(SIGSEGV)) << result.status;
    }
}

// With a tracer attached the library must stay out of the way. The test acts as that tracer, so it
// has to wait for the child and forward its signals by hand.
TEST(ExceptionInstaller, TracedChildInstallsNothing)
{
    QuaverChild child;
    TestSupport::Child running = child.Start({"traceme"});
    const int pid = running.Pid();
    ASSERT_GT(pid, 0);
    // This thread collects the child itself.
    running.Release();
    // As its tracer, this thread passes every signal on until the child ends.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        // WNOHANG makes the call return at once when nothing has changed, so that the deadline
        // below is reached even if the child hangs.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid && WIFSTOPPED(status)) {
            // Continuing with the signal that stopped the child delivers it. With 0 in its place
            // the signal would be swallowed, the faulting instruction would run again and the
            // child would stop at the same spot over and over.
            ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(intptr_t{WSTOPSIG(status)}));
            continue;
        }
        if (done == pid)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // After SIGKILL a blocking wait collects the child, so that no zombie is left behind
            // when the test fails.
            waitpid(pid, &status, 0);
            FAIL() << "the traced child did not end";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ChildLog log = child.Log();
    // Some environments forbid tracing. Without this log line the child was not under a tracer, so
    // an empty event list would say nothing about the library.
    if (!log.Has("traced"))
        GTEST_SKIP() << "tracing is not permitted here";
    EXPECT_TRUE(log.Events().empty());
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
}

// Supplies a valid address for the installer. Its return value has no meaning, because with the
// library disabled nothing calls it.
int32_t NeverCalled(quaver::exception_data*)
{
    return 0;
}

// Runs in the test process and not in a child, so it compares the state before and after the call:
// handler threads, the SIGTERM action and the task's exception ports.
TEST(ExceptionInstaller, DisabledInstallerLeavesThisProcessAsItWas)
{
    struct sigaction before;
    sigaction(SIGTERM, nullptr, &before);
    // The variable is set just around the call, because it is consulted while the handler is being
    // installed. It is removed at once so that it does not outlast this test.
    setenv("DisableExceptionHandler", "YES", 1);
    quaver::mac_exception_set_handler(&NeverCalled);
    unsetenv("DisableExceptionHandler");
    EXPECT_EQ(quaver::mac_exception_handler_thread(), 0u);
    EXPECT_EQ(quaver::mac_fatal_exception_handler_thread(), 0u);
    struct sigaction after;
    sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    uint32_t masks[4];
    Platform::Mach::ExceptionPort ports[4];
    uint32_t behaviors[4];
    int32_t flavors[4];
    // On the way in this is the room in the four arrays, on the way out the number of entries
    // found. Zero below holds only as long as no test in this process registers a task port.
    uint32_t count = 4;
    EXPECT_EQ(Platform::Mach::GetTaskExceptionPorts(Platform::Mach::EXC_MASK_FAULTS, masks, &count,
                                                    ports, behaviors, flavors),
              Platform::Mach::KERN_SUCCESS);
    EXPECT_EQ(count, 0u);
}

} // namespace
