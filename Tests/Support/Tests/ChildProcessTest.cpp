// The shared child runner: what the child is given (arguments, standard input, the environment
// with changes, the working folder), what comes back (both streams, the exit code or the signal),
// the time limit, and a program that cannot be started.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "Support/ChildProcess.h"
#include "Support/ScopedEnv.h"
#include "Support/TempFolder.h"

namespace {

using TestSupport::ChildOptions;
using TestSupport::ChildResult;
using TestSupport::RunChild;

// Runs small shell scripts through RunChild and compares the ChildResult with what each script
// must have printed and how it must have ended. Shell passes the words after the script on as $0
// ("sh") and $1 ("second argument"), so a script can show that an argument with a space arrives
// whole. Two tests go without it: one starts a path that does not exist, the other uses Child
// directly and checks its destructor.
ChildResult Shell(const std::string& script, const ChildOptions& options = {})
{
    return RunChild("/bin/sh", {"-c", script, "sh", "second argument"}, options);
}

TEST(ChildProcess, ArgumentsInputAndBothStreams)
{
    ChildOptions options;
    options.input = std::string("first line\nsecond line\n");
    const ChildResult result =
        Shell("read line; echo \"out:$line:$1\"; cat; echo err >&2; exit 3", options);
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.Finished());
    EXPECT_TRUE(result.ExitedWith(3));
    EXPECT_EQ(result.ExitStatus(), 3);
    // read takes the first line and cat the rest, so the input must arrive complete and be closed,
    // or cat would not end.
    EXPECT_EQ(result.out, "out:first line:second argument\nsecond line\n");
    EXPECT_EQ(result.err, "err\n");
}

TEST(ChildProcess, EnvironmentChangesApplyOnTopOfThisProcesssOwn)
{
    TestSupport::ScopedEnv kept("CHILD_TEST_KEPT", "kept");
    TestSupport::ScopedEnv removed("CHILD_TEST_REMOVED", "still here");
    TestSupport::ScopedEnv replaced("CHILD_TEST_REPLACED", "old");
    ChildOptions options;
    // The value "a=b" holds a "=" itself, so an assignment has to be split at its first one.
    options.environment =
        TestSupport::Assignments({"CHILD_TEST_NEW=new", "CHILD_TEST_REPLACED=a=b"});
    // nullopt removes the variable. The script's ${NAME-unset} prints "unset" for a missing
    // variable but not for an empty one.
    options.environment["CHILD_TEST_REMOVED"] = std::nullopt;
    const ChildResult result = Shell("echo \"$CHILD_TEST_KEPT ${CHILD_TEST_REMOVED-unset} "
                                     "$CHILD_TEST_NEW $CHILD_TEST_REPLACED\"",
                                     options);
    EXPECT_EQ(result.out, "kept unset new a=b\n");
}

TEST(ChildProcess, WorkingFolderAndDefaultSignalActions)
{
    TestSupport::TempFolder folder;
    ChildOptions options;
    options.folder = folder.Root();
    // This process ignores SIGINT; the child starts with the default action.
    struct sigaction ignore = {};
    // An ignored signal stays ignored across exec, so without a reset in the runner the script
    // would reach "echo survived".
    ignore.sa_handler = SIG_IGN;
    struct sigaction before;
    sigaction(SIGINT, &ignore, &before);
    const ChildResult result = Shell("pwd -P; kill -INT $$; echo survived", options);
    sigaction(SIGINT, &before, nullptr);
    // pwd -P prints the path with links resolved, so the expected path is made canonical as well.
    EXPECT_EQ(result.out, std::filesystem::canonical(folder.Root()).string() + "\n");
    EXPECT_TRUE(result.KilledBy(SIGINT)) << result.status;
    EXPECT_EQ(result.ExitStatus(), 128 + SIGINT);
}

TEST(ChildProcess, ChildPastTheLimitIsKilledAndReportedAsTimedOut)
{
    ChildOptions options;
    options.limit = std::chrono::milliseconds(100);
    // exec puts sleep in the shell's own process, so the kill at the limit ends the sleep itself
    // and leaves no grandchild holding the output pipe.
    const ChildResult result = Shell("echo started; exec sleep 30", options);
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.timedOut);
    EXPECT_FALSE(result.Finished());
    // The raw status does show SIGKILL, but KilledBy is false for a timeout, so a test cannot
    // mistake the runner's own kill for the child's end.
    EXPECT_FALSE(result.KilledBy(SIGKILL));
    EXPECT_EQ(result.ExitStatus(), -1);
    EXPECT_TRUE(WIFSIGNALED(result.status) && WTERMSIG(result.status) == SIGKILL);
    EXPECT_EQ(result.out, "started\n");
}

TEST(ChildProcess, ProgramThatCannotStartSaysWhy)
{
    const ChildResult result = RunChild("/nonexistent/program", {});
    EXPECT_FALSE(result.started);
    EXPECT_FALSE(result.Finished());
    EXPECT_EQ(result.error, "cannot start /nonexistent/program: No such file or directory");
}

TEST(ChildProcess, ChildLeftRunningIsStoppedAtTheEndOfItsScope)
{
    pid_t pid = -1;
    {
        TestSupport::Child child("/bin/sleep", {"30"});
        pid = child.Pid();
        ASSERT_GT(pid, 0);
    }
    // Collected: no longer a child of this process.
    const pid_t collected = waitpid(pid, nullptr, WNOHANG);
    // Saved at once, since the checks below may change errno.
    const int error = errno;
    EXPECT_EQ(collected, -1);
    EXPECT_EQ(error, ECHILD);
}

} // namespace
