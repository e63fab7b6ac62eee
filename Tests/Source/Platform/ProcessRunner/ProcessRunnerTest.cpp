// Tests of the command runner: output into the file, raw wait statuses, no shell, failures to
// start, and a clean signal state in the child.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Platform/ProcessRunner/ProcessRunner.h"
#include "Support/TempFolder.h"

namespace R = Platform::ProcessRunner;

namespace {

// Starts real programs through RunToFile and checks the three things it hands back: the file's
// contents, the raw wait status and the failure text. A true result means that the program ran,
// whatever its exit status or the signal that ended it; a false one means that it did not start,
// and the failure text says why. The fixture gives each test its own output path in a temporary
// folder, and Output reads that file back after the run.
class ProcessRunner : public ::testing::Test
{
protected:
    std::string Output() const
    {
        std::ifstream file(m_Out, std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }
    TestSupport::TempFolder m_Temp;
    std::string m_Dir = m_Temp.Root();
    std::string m_Out = m_Temp.Path("out.log");
};

} // namespace

TEST_F(ProcessRunner, OutputGoesIntoTheFileAndArgumentsAreTakenLiterally)
{
    std::ofstream(m_Out) << "older and longer content that must go\n";
    // Opening with a mode applies it to new files alone, so an existing 0644 file shows whether
    // 0600 is set explicitly. The longer old text likewise shows that the file is emptied.
    chmod(m_Out.c_str(), 0644);
    // printf repeats its format for each argument, so each one lands on a line of its own. A shell
    // would expand $HOME and the star and run "echo no" as a command.
    const char* argv[] = {"printf", "%s|\n", "a b", "$HOME", "\"q\"; echo no", "*", nullptr};
    int status = -1;
    std::string failure = "x";
    ASSERT_TRUE(R::RunToFile(argv, m_Out.c_str(), 0600, &status, &failure));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(Output(), "a b|\n$HOME|\n\"q\"; echo no|\n*|\n");
    struct stat info;
    ASSERT_EQ(stat(m_Out.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ProcessRunner, RawWaitStatuses)
{
    int status = 0;
    const char* exits[] = {"sh", "-c", "exit 3", nullptr};
    ASSERT_TRUE(R::RunToFile(exits, m_Out.c_str(), 0600, &status, nullptr));
    // A raw status keeps the exit code in its second byte, so exit 3 arrives as 768; callers need
    // WEXITSTATUS to get the 3.
    EXPECT_EQ(status, 3 << 8);

    // The caller's blocked signals and ignored dispositions do not reach the child.
    sigset_t block;
    sigset_t previous;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    // Blocked signals and ignored dispositions both pass through fork and exec. Unless the runner
    // resets them in the child, the shell would outlive both kills and print "survived".
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    struct sigaction ignore = {};
    struct sigaction old = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &old);
    const char* killsItself[] = {"sh", "-c", "kill -INT $$; kill -TERM $$; echo survived", nullptr};
    const bool ran = R::RunToFile(killsItself, m_Out.c_str(), 0600, &status, nullptr);
    // Both are restored before the assertions, because a failing ASSERT returns at once and would
    // leave the signals altered for later tests.
    sigaction(SIGINT, &old, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_TRUE(ran);
    ASSERT_TRUE(WIFSIGNALED(status));
    // SIGINT is sent first, so it must be the one that ends the shell; SIGTERM here would mean
    // that the ignored disposition got through.
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_EQ(Output(), "");
}

TEST_F(ProcessRunner, FailuresToStart)
{
    int status = 7;
    std::string failure;
    const char* missing[] = {"no-such-program-here", nullptr};
    EXPECT_FALSE(R::RunToFile(missing, m_Out.c_str(), 0600, &status, &failure));
    // The child's exec error comes back as text, not as an exit status that could be confused with
    // a program's own.
    EXPECT_EQ(failure, "cannot start no-such-program-here: No such file or directory");
    // The 7 is overwritten on failure too, so a caller does not see the status of an earlier run.
    EXPECT_EQ(status, 0);

    const char* echo[] = {"echo", "x", nullptr};
    const std::string nowhere = m_Dir + "/missing/out.log";
    EXPECT_FALSE(R::RunToFile(echo, nowhere.c_str(), 0600, &status, &failure));
    EXPECT_EQ(failure, "cannot open " + nowhere + ": No such file or directory");

    // An argument list with nothing before its terminator names no program to start.
    const char* empty[] = {nullptr};
    EXPECT_FALSE(R::RunToFile(empty, m_Out.c_str(), 0600, &status, &failure));
    EXPECT_FALSE(R::RunToFile(echo, "", 0600, &status, &failure));
}
