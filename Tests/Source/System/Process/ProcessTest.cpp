// Tests of the process services: folders, identity, arguments, temporary folders and files,
// launches.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Bundle/Bundle.h"
#include "Platform/PropertyList/PropertyList.h"
#include "Platform/SystemInfo/User.h"
#include "Support/AssertRecorder.h"
#include "Support/NewestError.h"
#include "Support/ScopedEnv.h"
#include "Support/TempFolder.h"
#include "System/Process/Process.h"

namespace P = Kestrave::Process;
namespace PL = Platform::PropertyList;

namespace {

using TestSupport::ScopedEnv;

// Gives each test a folder of its own in m_Dir, shared with the death-test children. Only the
// process that created the folder holds m_Temp, so an empty m_Temp means "borrowed" and TearDown
// then leaves both the folder and the variable alone.
class Process : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A death-test child runs the test again from the start: it takes the parent's folder,
        // which it inherits through the environment, and leaves it to the parent.
        if (const char* inherited = getenv("PROCESS_TEST_DIR")) {
            m_Dir = inherited;
            return;
        }
        // The folder must exist before the variable is exported, because children started later
        // read the path from the environment and create nothing themselves.
        m_Temp.emplace();
        m_Dir = m_Temp->Root();
        setenv("PROCESS_TEST_DIR", m_Dir.c_str(), 1);
    }
    void TearDown() override
    {
        if (!m_Temp)
            return;
        // Cleared along with the folder: if the variable stayed set, the next test in this process
        // would take it as inherited and work in a folder that is already gone.
        unsetenv("PROCESS_TEST_DIR");
        m_Temp.reset();
    }

    // "<dir>/<name>.app" whose executable is a shell script with the given body.
    std::string MakeBundle(const char* name, const std::string& script)
    {
        // A bundle needs two things here: an Info.plist naming the executable "run" under
        // CFBundleExecutable, and that file in Contents/MacOS. A call with "Runner" gives
        // "<m_Dir>/Runner.app/Contents/MacOS/run".
        std::string bundle = m_Dir + "/" + name + ".app";
        std::system(("mkdir -p '" + bundle + "/Contents/MacOS'").c_str());
        PL::Value info = PL::Value::MakeDictionary();
        info.Set("CFBundleExecutable", PL::Value::MakeString("run"));
        EXPECT_TRUE(
            PL::WriteFile((bundle + "/Contents/Info.plist").c_str(), info, PL::Format::Xml));
        std::string exe = bundle + "/Contents/MacOS/run";
        // The stream is a temporary, so it is flushed and closed at the end of this statement. The
        // script is therefore complete before the mode changes and anything launches it.
        std::ofstream(exe) << "#!/bin/sh\n" << script << "\n";
        chmod(exe.c_str(), 0755);
        return bundle;
    }

    // Returns the whole file as text, line ends included. A missing file gives an empty string,
    // which then shows up as a failed comparison in the test.
    std::string Read(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Ends a child that outlived its watch. The kill alone would leave a zombie, so waitpid
    // collects it. Call it only once the watch has stopped, since both would otherwise wait for
    // the same child, and only with a positive pid: kill with 0 signals the test's whole process
    // group.
    static void Reap(int32_t pid)
    {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    std::string m_Dir;
    std::optional<TestSupport::TempFolder> m_Temp; // in the process that owns the folder
};

// Exit callback that counts its calls in the std::atomic<int> behind param. The counter is atomic
// because a watch may run on another thread than the test.
void CountExit(void* param)
{
    static_cast<std::atomic<int>*>(param)->fetch_add(1);
}

// Exit callback that completes the std::promise<void> behind param, so a test can wait for the
// exit with a time limit. A promise can be set once only, so each launch needs a new one.
void SignalExit(void* param)
{
    static_cast<std::promise<void>*>(param)->set_value();
}

} // namespace

TEST_F(Process, ApplicationDirectoryOfABundle)
{
    char out[1024];
    // A path ending in ".app" yields the folder around it, while other paths are themselves the
    // folder. Both answers end in a slash.
    ASSERT_TRUE(System_Process::ApplicationDirectoryFor("/Applications/X.app", out, sizeof out));
    EXPECT_STREQ(out, "/Applications/");
    ASSERT_TRUE(System_Process::ApplicationDirectoryFor("/opt/tools", out, sizeof out));
    EXPECT_STREQ(out, "/opt/tools/");
    EXPECT_FALSE(System_Process::ApplicationDirectoryFor("", out, sizeof out));
    char small[8];
    // "/Applications/" takes 14 characters and the terminator, so 8 bytes can't hold it. The call
    // must fail rather than return a shortened path.
    EXPECT_FALSE(System_Process::ApplicationDirectoryFor("/Applications/X.app", small, 8));

    // The running test is a plain executable: its own folder holds everything.
    char bundle[1024], directory[1024], exe[1024];
    ASSERT_TRUE(P::GetBundlePath(bundle, sizeof bundle));
    ASSERT_TRUE(P::GetApplicationDirectory(directory, sizeof directory));
    ASSERT_TRUE(Platform::Bundle::GetExecutablePath(exe, sizeof exe));
    EXPECT_EQ(std::string(directory), std::string(bundle) + "/");
    // rfind with start position 0 can match only at the beginning, so this checks that the
    // executable's path starts with the application directory.
    EXPECT_EQ(std::string(exe).rfind(directory, 0), 0u);
    EXPECT_FALSE(P::GetBundlePath(nullptr, 10));
    EXPECT_FALSE(P::GetApplicationDirectory(bundle, 0));
}

TEST_F(Process, UserFoldersNeedFullSizeBuffers)
{
    // TMPDIR and XDG_DATA_HOME steer the folder lookups into the test's folder. ScopedEnv confines
    // the change to this test.
    ScopedEnv tmp("TMPDIR", m_Dir.c_str());
    ScopedEnv data("XDG_DATA_HOME", (m_Dir + "/data").c_str());
    char out[1024];
    ASSERT_TRUE(P::GetTemporaryItemsFolder(out, sizeof out));
    EXPECT_EQ(out, m_Dir);
    // The size itself is checked, not whether this path would fit: the same short path that
    // succeeded with 1024 bytes is refused with 1023.
    EXPECT_FALSE(P::GetTemporaryItemsFolder(out, 1023));
    EXPECT_FALSE(P::GetSharedUserDataFolder(out, 512));
    ASSERT_TRUE(P::GetUserLibraryFolder(out));
    EXPECT_EQ(out, m_Dir + "/data");
}

TEST_F(Process, UserFullNameMatchesThePasswordEntry)
{
    struct passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    char expected[256], actual[256];
    // The expected name is worked out before GetUserFullName runs, because getpwuid returns static
    // storage that a later lookup may overwrite.
    bool has = Platform::SystemInfo::FullNameFromGecos(pw->pw_gecos, pw->pw_name, expected,
                                                       sizeof expected);
    EXPECT_EQ(Kestrave::Debug::GetUserFullName(actual, sizeof actual), has);
    // An account may have no usable full name. Then only the two return values have to agree, and
    // the buffers aren't compared.
    if (has) {
        EXPECT_STREQ(actual, expected);
    }
    EXPECT_FALSE(Kestrave::Debug::GetUserFullName(nullptr, 10));
    EXPECT_FALSE(Kestrave::Debug::GetUserFullName(actual, 0));
}

TEST_F(Process, UniqueTempFoldersAreFreshAndPrivate)
{
    ScopedEnv tmp("TMPDIR", m_Dir.c_str());
    char first[1024], second[1024];
    // A null prefix falls back to "Temp", giving names such as Temp_0012ABCD, while "Job" gives
    // Job_ and eight upper-case hex digits.
    ASSERT_TRUE(P::MakeUniqueTempFolder(nullptr, first, sizeof first));
    ASSERT_TRUE(P::MakeUniqueTempFolder("Job", second, sizeof second));
    std::regex temp(m_Dir + "/Kestrave/Temp_[0-9A-F]{8}");
    std::regex job(m_Dir + "/Kestrave/Job_[0-9A-F]{8}");
    EXPECT_TRUE(std::regex_match(first, temp)) << first;
    EXPECT_TRUE(std::regex_match(second, job)) << second;
    struct stat st;
    ASSERT_EQ(stat(first, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Only the owner may enter, read or write the folder. The mask strips the file type bits from
    // st_mode before the comparison.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(P::MakeUniqueTempFolder(nullptr, nullptr, 0)); // no output wanted
}

TEST_F(Process, UniqueTempFolderFailsWhenKestraveIsNotTheUsersFolder)
{
    ScopedEnv tmp("TMPDIR", m_Dir.c_str());
    char out[1024] = "untouched";
    // A plain file takes the name that the service needs for its base folder. The call must fail
    // and leave the caller's buffer as it was.
    std::ofstream(m_Dir + "/Kestrave") << "a file, not a folder";
    EXPECT_FALSE(P::MakeUniqueTempFolder(nullptr, out, sizeof out));
    EXPECT_STREQ(out, "untouched");

    // A link to a folder is refused as well.
    unlink((m_Dir + "/Kestrave").c_str());
    mkdir((m_Dir + "/elsewhere").c_str(), 0700);
    // The link leads to a folder that this user owns with mode 0700, so the refusal can only come
    // from it being a link, not from its target.
    ASSERT_EQ(symlink((m_Dir + "/elsewhere").c_str(), (m_Dir + "/Kestrave").c_str()), 0);
    EXPECT_FALSE(P::MakeUniqueTempFolder(nullptr, out, sizeof out));

    // A folder of another user (only root can make one here).
    if (geteuid() == 0) {
        // Removes the link itself and not the folder behind it, which frees the name for a real
        // folder. Changing the owner needs root, hence the check above.
        unlink((m_Dir + "/Kestrave").c_str());
        mkdir((m_Dir + "/Kestrave").c_str(), 0777);
        ASSERT_EQ(chown((m_Dir + "/Kestrave").c_str(), 65534, 65534), 0);
        EXPECT_FALSE(P::MakeUniqueTempFolder(nullptr, out, sizeof out));
    }
}

// A folder whose path is exactly `length` bytes, made with its parents under the root.
std::string FolderOfLength(const std::string& root, size_t length)
{
    std::string folder = root;
    size_t remaining = length - root.size();
    while (remaining > 1) {
        // Components stay at 200 bytes or fewer, below the usual 255-byte limit for one name. The
        // one subtracted is for the slash.
        size_t part = std::min<size_t>(200, remaining - 1);
        // With 202 bytes remaining, a part of 200 and its slash would leave 1, too little for
        // another component. The part shrinks to 199, which leaves 2: a slash and one 'd'.
        if (remaining - 1 - part == 1) // never leave a single byte for the last part
            --part;
        folder += "/" + std::string(part, 'd');
        // The parents may already exist from a call with another length. mkdir then fails without
        // harm and the path goes on growing.
        mkdir(folder.c_str(), 0700);
        remaining -= part + 1;
    }
    return folder;
}

// Entries in the folder; 0 when it is missing.
size_t EntryCount(const std::string& folder)
{
    std::error_code error;
    size_t count = 0;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error))
        ++count;
    return count;
}

TEST_F(Process, UniqueTempFolderRefusesAPathThatDoesNotFit)
{
    // The base "<TMPDIR>/Kestrave" fits but a folder in it does not (1013), and the base does not
    // fit either (1016): both fail with the reason, and no folder is made whose path the caller
    // could not be told.
    for (size_t length : {size_t{1013}, size_t{1016}}) {
        SCOPED_TRACE(length);
        std::string folder = FolderOfLength(m_Dir, length);
        ASSERT_EQ(folder.size(), length);
        ScopedEnv tmp("TMPDIR", folder.c_str());
        TestSupport::AssertRecorder recorder;
        char out[1024] = "untouched";
        EXPECT_FALSE(P::MakeUniqueTempFolder("x", out, sizeof out));
        // A path that is too long is an ordinary failure: it is reported through the error text
        // and must not raise an assertion.
        EXPECT_EQ(recorder.Count(), 0u);
        const std::string reason = TestSupport::NewestErrorText();
        EXPECT_NE(reason.find("path too long"), std::string::npos) << reason;
        // Looks for just the first 100 bytes of the folder, so the message need not contain the
        // full path.
        EXPECT_NE(reason.find(folder.substr(0, 100)), std::string::npos) << reason;
        // For 1013 the base folder may have been made but must be empty; for 1016 it may be
        // missing. EntryCount gives 0 for both.
        EXPECT_EQ(EntryCount(folder + "/Kestrave"), 0u);
    }

    // A short temporary folder, but an output too small for the new folder's path.
    ScopedEnv tmp("TMPDIR", m_Dir.c_str());
    // "/Kestrave/x_" and eight digits already take 20 bytes before the temporary folder is added,
    // so 16 can never be enough. The count below shows that no folder is left behind.
    char small[16];
    EXPECT_FALSE(P::MakeUniqueTempFolder("x", small, sizeof small));
    EXPECT_EQ(EntryCount(m_Dir + "/Kestrave"), 0u);
}

TEST_F(Process, TempFiles)
{
    char path[1024];
    ASSERT_TRUE(P::MakeTempFile(m_Dir.c_str(), "log", path));
    // Two literal X characters stay in the name, followed by six generated ones, as in
    // "logXXa1B2c3".
    EXPECT_TRUE(std::regex_match(path, std::regex(m_Dir + "/logXX[A-Za-z0-9]{6}"))) << path;
    struct stat st;
    ASSERT_EQ(stat(path, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A folder given with a trailing slash must not lead to a double slash, and a null prefix is
    // accepted.
    ASSERT_TRUE(P::MakeTempFile((m_Dir + "/").c_str(), nullptr, path));
    EXPECT_EQ(std::string(path).find("//"), std::string::npos);
    EXPECT_FALSE(P::MakeTempFile((m_Dir + "/missing").c_str(), "x", path));
    // 1030 characters exceed the 1024-byte output, so the name must be refused before it is built
    // there.
    EXPECT_FALSE(P::MakeTempFile(std::string(1030, 'a').c_str(), "x", path));
}

TEST_F(Process, ArgumentsDropPsnEntries)
{
    // Entries starting with "-psn_" are dropped, even when nothing follows the prefix. "-ps" is
    // shorter than the prefix and stays, so four of the six remain, in their order.
    const char* argv[] = {"/apps/tool", "-psn_0_12345", "--verbose", "-psn_", "last", "-ps"};
    P::ArgumentList list;
    System_Process::BuildArgumentList(6, argv, &list);
    ASSERT_EQ(list.arguments.size(), 4u);
    EXPECT_STREQ(list.arguments[0], "/apps/tool");
    EXPECT_STREQ(list.arguments[1], "--verbose");
    EXPECT_STREQ(list.arguments[2], "last");
    EXPECT_STREQ(list.arguments[3], "-ps");

    // Stored arguments are what GetArguments answers.
    char* stored[] = {const_cast<char*>("prog"), const_cast<char*>("-psn_1_2"),
                      const_cast<char*>("x")};
    P::SetArguments(nullptr, 3, stored);
    P::ArgumentList got;
    P::GetArguments(&got);
    // Clears the stored arguments before the first ASSERT, which would leave the test on failure
    // and let them leak into later tests.
    P::SetArguments(nullptr, 0, nullptr);
    ASSERT_EQ(got.arguments.size(), 2u);
    EXPECT_STREQ(got.arguments[0], "prog");
    EXPECT_STREQ(got.arguments[1], "x");

    // Without stored arguments the kernel's command line serves.
    P::ArgumentList own;
    P::GetArguments(&own);
    ASSERT_FALSE(own.arguments.empty());
}

TEST_F(Process, HandedOverArgumentsAreReadFromTheParentsOwnFile)
{
    // The threadsafe style starts the test program anew for each death test and runs this test
    // again up to that statement. The child therefore repeats the setup above and writes a file
    // under its own process id, yet must read the one its parent wrote.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScopedEnv tmp("TMPDIR", m_Dir.c_str());
    char bundle[1024];
    ASSERT_TRUE(P::GetBundlePath(bundle, sizeof bundle));
    PL::Value dictionary = PL::Value::MakeDictionary();
    // The key is the bundle path of the program that is to receive the text, and the arguments are
    // separated by newlines. Parent and child run the same executable, so one key suits both.
    dictionary.Set(bundle, PL::Value::MakeString("--from-parent\nsecond"));
    ASSERT_TRUE(P::WriteHandedOverArguments(dictionary));
    char path[1024];
    ASSERT_TRUE(System_Process::HandedOverArgumentsPath(P::GetCurrentProcessId(), path, 1024));
    PL::Value back;
    ASSERT_TRUE(PL::ReadFile(path, &back));
    EXPECT_STREQ(back.FindString(bundle), "--from-parent\nsecond");

    // The death-test child is this process's child: it finds the text for its bundle.
    EXPECT_EXIT(
        {
            const char* text = P::ReadHandedOverArguments();
            _exit(std::string(text) == "--from-parent\nsecond" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");

    // With the file owned by someone else, the child must get an empty text although the content
    // is unchanged. Only root can set this up.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(path, 65534, 65534), 0);
        EXPECT_EXIT(_exit(*P::ReadHandedOverArguments() == '\0' ? 0 : 1),
                    ::testing::ExitedWithCode(0), "");
    }
    // This process's own parent left nothing.
    EXPECT_STREQ(P::ReadHandedOverArguments(), "");
}

TEST_F(Process, LaunchWithWaitReportsTheExit)
{
    std::atomic<int> exits{0};
    // One string carries two arguments split at the newline, so the shell runs as sh -c "exit 3"
    // and the status 3 can be traced to it.
    std::vector<std::string> args = {"-c\nexit 3"};
    P::LaunchOptions options;
    options.arguments = &args;
    options.wait = true;
    options.onExit = CountExit;
    options.param = &exits;
    P::LaunchResult result;
    ASSERT_TRUE(P::Launch("/bin/sh", &options, &result));
    EXPECT_EQ(result.state.load(), P::STATE_ENDED);
    EXPECT_EQ(result.error.load(), P::LAUNCH_OK);
    EXPECT_EQ(result.exitStatus.load(), 3);
    EXPECT_GT(result.pid.load(), 0);
    EXPECT_EQ(exits.load(), 1);
    EXPECT_FALSE(P::ProcessExists(result.pid.load())); // reaped
}

TEST_F(Process, LaunchOfABundleRunsItsExecutableInTheWorkingDirectory)
{
    std::string bundle = MakeBundle("Runner", "pwd > where.txt; echo \"$1 $2\" >> where.txt");
    // The empty piece between the two newlines is dropped. Were it kept, $2 would be empty and the
    // file would end in "one " instead of "one two".
    std::vector<std::string> args = {"one\n\ntwo"};
    P::LaunchOptions options;
    options.arguments = &args;
    options.workingDirectory = m_Dir.c_str();
    options.wait = true;
    P::LaunchResult result;
    ASSERT_TRUE(P::Launch(bundle.c_str(), &options, &result));
    EXPECT_EQ(result.state.load(), P::STATE_ENDED);
    EXPECT_EQ(result.exitStatus.load(), 0);
    // The script writes to a relative name, so finding the file in m_Dir already shows the working
    // directory was set. Its first line confirms it through pwd.
    EXPECT_EQ(Read(m_Dir + "/where.txt"), m_Dir + "\none two\n");

    // A folder that is no bundle.
    TestSupport::AssertRecorder recorder;
    P::LaunchResult none;
    EXPECT_FALSE(P::Launch(m_Dir.c_str(), &options, &none));
    EXPECT_TRUE(recorder.Saw("process != NULL"));
    EXPECT_EQ(none.error.load(), P::LAUNCH_FAILED);
}

TEST_F(Process, ElevatedLaunchRefusesFiftyArgumentsBeforeRunning)
{
    std::string bundle = MakeBundle("Admin", "touch '" + m_Dir + "/ran'");
    // Fifty is the first count refused; 49 is accepted further down. A null list is refused with
    // the same error when elevation is asked for.
    std::vector<std::string> args(50, "x");
    P::LaunchOptions options;
    options.arguments = &args;
    options.elevation = P::ELEVATION_ALWAYS;
    options.wait = true;
    P::LaunchResult result;
    EXPECT_FALSE(P::Launch(bundle.c_str(), &options, &result));
    EXPECT_EQ(result.error.load(), P::LAUNCH_BAD_ARGUMENTS);
    options.arguments = nullptr;
    P::LaunchResult noList;
    EXPECT_FALSE(P::Launch(bundle.c_str(), &options, &noList));
    EXPECT_EQ(noList.error.load(), P::LAUNCH_BAD_ARGUMENTS);
    struct stat st;
    // The script would create this file, so its absence shows that neither refused launch ran the
    // program.
    EXPECT_NE(stat((m_Dir + "/ran").c_str(), &st), 0);

    if (geteuid() == 0) {
        // Already root: the rights are there and the program runs directly.
        args.resize(49);
        options.arguments = &args;
        P::LaunchResult ok;
        ASSERT_TRUE(P::Launch(bundle.c_str(), &options, &ok));
        EXPECT_EQ(ok.state.load(), P::STATE_ENDED);
        EXPECT_EQ(stat((m_Dir + "/ran").c_str(), &st), 0);
    }
}

TEST_F(Process, WatchTimesOutAndCancels)
{
    std::vector<std::string> args = {"30"};
    std::atomic<int> exits{0};
    P::LaunchOptions options;
    options.arguments = &args;
    options.onExit = CountExit;
    options.param = &exits;
    {
        options.wait = true;
        // The limit runs out long before the 30-second sleep does. Launch still returns true
        // because the program did start; the timeout appears only in the error, and the state
        // stays RUNNING.
        options.timeout = 200;
        P::LaunchResult result;
        ASSERT_TRUE(P::Launch("/bin/sleep", &options, &result));
        EXPECT_EQ(result.error.load(), P::LAUNCH_TIMED_OUT);
        EXPECT_EQ(result.state.load(), P::STATE_RUNNING);
        // A timeout ends the watch but not the child, so the test has to end it.
        Reap(result.pid.load());
    }
    {
        options.wait = false;
        options.timeout = 0;
        P::LaunchResult result;
        ASSERT_TRUE(P::Launch("/bin/sleep", &options, &result));
        EXPECT_EQ(result.state.load(), P::STATE_RUNNING);
        ASSERT_NE(result.monitor, nullptr);
        // Cancel is only a request to the monitor thread. The join makes sure the thread has
        // finished with result before the error is read, the child is collected and result goes
        // out of scope.
        result.cancel.store(true);
        Kestrave::Thread::Join(result.monitor);
        EXPECT_EQ(result.error.load(), P::LAUNCH_CANCELED);
        Reap(result.pid.load());
    }
    EXPECT_EQ(exits.load(), 0); // a stopped watch calls nobody
}

TEST_F(Process, LaunchWithoutAResultStillReapsItsChild)
{
    std::promise<void> ended;
    int32_t pid = 0;
    ASSERT_TRUE(P::Launch("/bin/sh", "-c\nexit 0", 0, SignalExit, &ended, &pid));
    ASSERT_GT(pid, 0);
    // The callback may run on another thread after Launch has returned. The time limit turns a
    // lost callback into a test failure instead of a hang.
    ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The watch has collected the exit status: no zombie is left.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    // ECHILD means that this pid is no longer a child to wait for. An uncollected child would have
    // made waitpid return its pid, and a running one 0.
    EXPECT_EQ(errno, ECHILD);

    // In this overload each array entry is one argument, so "exit 0" reaches the shell whole, with
    // its space.
    const char* argv[] = {"-c", "exit 0"};
    std::promise<void> again;
    ASSERT_TRUE(P::Launch("/bin/sh", 2, argv, 0, SignalExit, &again, &pid));
    ASSERT_EQ(again.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST_F(Process, FailedLaunches)
{
    P::LaunchOptions options;
    P::LaunchResult missing;
    EXPECT_FALSE(P::Launch((m_Dir + "/nothing").c_str(), &options, &missing));
    EXPECT_EQ(missing.error.load(), P::LAUNCH_FAILED);
    // A file created through a stream gets no execute permission, so it exists but can't be
    // started.
    std::ofstream(m_Dir + "/plain") << "not a program";
    P::LaunchResult notExecutable;
    EXPECT_FALSE(P::Launch((m_Dir + "/plain").c_str(), &options, &notExecutable));
    EXPECT_EQ(notExecutable.error.load(), P::LAUNCH_FAILED);
    P::LaunchResult task;
    EXPECT_FALSE(P::LaunchTask("", &options, &task));
    EXPECT_EQ(task.error.load(), P::LAUNCH_FAILED);
    // A null path must be refused even when there is no result object to receive the error.
    EXPECT_FALSE(P::Launch(nullptr, &options, nullptr));
}

TEST_F(Process, ProcessFactsAndRunningApplications)
{
    int32_t self = P::GetCurrentProcessId();
    EXPECT_EQ(self, static_cast<int32_t>(getpid()));
    EXPECT_TRUE(P::ProcessExists(self));
    char name[64];
    EXPECT_TRUE(P::GetProcessName(self, name, sizeof name));
    Kestrave::Time::Timestamp start = P::GetProcessStartTime(self);
    EXPECT_GT(start, 0);
    // The upper bound has a margin, so a start time slightly ahead of Now() still passes.
    EXPECT_LE(start, Kestrave::Time::Now() + 1000000000LL);
    EXPECT_EQ(P::GetProcessStartTime(-1), 0);

    char exe[1024];
    ASSERT_TRUE(Platform::Bundle::GetExecutablePath(exe, sizeof exe));
    std::string file = std::string(exe).substr(std::string(exe).rfind('/') + 1);
    EXPECT_TRUE(P::IsApplicationRunning(exe, false));
    // A path below the executable also counts as that application running.
    EXPECT_TRUE(P::IsApplicationRunning((std::string(exe) + "/inner").c_str(), false));
    // With true, the text is matched as a name, and the first six characters of the file name are
    // enough. An empty name matches nothing.
    EXPECT_TRUE(P::IsApplicationRunning(file.substr(0, 6).c_str(), true));
    EXPECT_FALSE(P::IsApplicationRunning("/no/such/application", false));
    EXPECT_FALSE(P::IsApplicationRunning("", true));

    struct Seen
    {
        int32_t self;
        bool found;
    } seen{self, false};
    // Here the name asked for is longer than the program's own, and the running test must still be
    // reported.
    ASSERT_TRUE(P::ForEachApplication((file + " and more").c_str(),
                                      [](const char*, int32_t pid, void* param) {
                                          auto* s = static_cast<Seen*>(param);
                                          // Other processes may match too, so a later one must not
                                          // reset a hit. The lambda captures nothing in order to
                                          // convert to a plain function pointer, and its state
                                          // travels through param.
                                          s->found = s->found || pid == s->self;
                                      },
                                      &seen));
    EXPECT_TRUE(seen.found);

    // Only the first two characters count, and "Ab" equals "aB" without case. With three, 'c'
    // sorts before 'd'. A null name sorts before a non-null one, and two nulls are equal.
    EXPECT_EQ(P::CompareNamesNoCase("Abc", "aBd", 2), 0);
    EXPECT_LT(P::CompareNamesNoCase("abc", "abd", 3), 0);
    EXPECT_EQ(P::CompareNamesNoCase(nullptr, nullptr, 3), 0);
    EXPECT_EQ(P::CompareNamesNoCase(nullptr, "a", 3), -1);
    EXPECT_EQ(P::CompareNamesNoCase("a", nullptr, 3), 1);
}

TEST_F(Process, ExecutablesAreNeverSigned)
{
    char exe[1024];
    ASSERT_TRUE(Platform::Bundle::GetExecutablePath(exe, sizeof exe));
    EXPECT_EQ(P::CheckCodeSignature(exe), 1);
    // Any existing path gives 1 here, a folder as well as a program, while empty, null and missing
    // paths give 4.
    EXPECT_EQ(P::CheckCodeSignature(m_Dir.c_str()), 1);
    EXPECT_EQ(P::CheckCodeSignature(""), 4);
    EXPECT_EQ(P::CheckCodeSignature(nullptr), 4);
    EXPECT_EQ(P::CheckCodeSignature((m_Dir + "/missing").c_str()), 4);
    EXPECT_FALSE(P::IsSignedByMaker(exe));
    // Starts non-empty so that the check below proves the failed call cleared the buffer.
    char org[64] = "x";
    EXPECT_FALSE(P::GetSignerOrganization(exe, org, sizeof org));
    EXPECT_STREQ(org, "");

    // Starts as its own address, a value that isn't null, so the check shows that Create really
    // wrote null. Release must then accept that null pool.
    void* pool = &pool;
    P::AutoreleasePoolCreate(&pool);
    EXPECT_EQ(pool, nullptr);
    P::AutoreleasePoolRelease(&pool);
    EXPECT_TRUE(P::Initialize());
    EXPECT_TRUE(P::Shutdown());
}
