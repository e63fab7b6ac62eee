// Core start-up and shutdown: a helper program records the order in which the registry shuts the
// core modules down at exit, after a normal end, after a busy run, after a run that leaves a file
// open and after an exit from another thread. Also the registrations as this test program sees
// them (it carries the same start-up object).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Support/ChildProcess.h"
#include "Support/TempFolder.h"
#include "System/Thread/Thread.h"
#include "System/Using/Using.h"

namespace {

using Kestrave::Using;

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, prefix.size(), prefix) == 0)
            lines.push_back(line.substr(prefix.size()));
    return lines;
}

using TestSupport::ChildResult;

// A fresh folder with a copy of the helper, so its "Logs/" and files land there.
class ChildFolder
{
public:
    ChildFolder()
    {
        std::filesystem::copy_file(STARTUP_CHILD_PATH, Program());
        std::filesystem::permissions(Program(), std::filesystem::perms::owner_all);
    }
    std::string Program() const { return m_Temp.Path("startup_child"); }
    const std::string& Root() const { return m_Temp.Root(); }

    // extraEnvironment: "NAME=value" texts added to this program's environment.
    ChildResult Run(const std::string& mode,
                    const std::vector<std::string>& extraEnvironment = {}) const
    {
        TestSupport::ChildOptions options;
        options.environment = TestSupport::Assignments(extraEnvironment);
        // The helper finds its application folder from its own path; it runs in that folder.
        options.folder = Root();
        return TestSupport::RunChild(Program(), {mode}, options);
    }

private:
    TestSupport::TempFolder m_Temp;
};

const std::vector<std::string> kShutdownOrder = {
    "Kestrave::Using::GlobalUse",   "Kestrave::Log",    "Kestrave::Time",   "Kestrave::File",
    "Kestrave::ThreadLocalStorage", "Kestrave::Thread", "Kestrave::Memory",
};

void ExpectCleanExit(const ChildResult& result, int code)
{
    ASSERT_TRUE(result.Finished()) << result.out << result.err;
    ASSERT_TRUE(WIFEXITED(result.status)) << result.status << "\n" << result.err;
    EXPECT_EQ(WEXITSTATUS(result.status), code);
    EXPECT_EQ(Lines(result.out, "shutdown "), kShutdownOrder) << result.out;
    EXPECT_EQ(Lines(result.out, "modules "), std::vector<std::string>{"7"});
    EXPECT_EQ(result.out.find("unknown modules"), std::string::npos);
    EXPECT_EQ(result.err.find("Leaked"), std::string::npos) << result.err;
}

TEST(Startup, NormalExitShutsModulesDownInDependencyOrder)
{
    ChildFolder folder;
    ChildResult result = folder.Run("quiet");
    ExpectCleanExit(result, 0);
    // The start-up ran on the main thread, which holds the threading module's start-up record.
    EXPECT_NE(result.out.find("main thread\n"), std::string::npos);
    // A program that never logs or touches a file: the log's shutdown finds nothing started,
    // the file module's finds no open stream; nothing is written anywhere.
    EXPECT_EQ(result.err, "");
    struct stat info;
    EXPECT_NE(stat((folder.Root() + "/Logs").c_str(), &info), 0);
}

TEST(Startup, BusyRunStopsEveryServiceAtExit)
{
    ChildFolder folder;
    ChildResult result = folder.Run("busy");
    ExpectCleanExit(result, 0);
    EXPECT_EQ(result.out.find("file failed"), std::string::npos);
    EXPECT_EQ(ReadFile(folder.Root() + "/busy.txt"), "hello");
    // The log was flushed and closed by its shutdown.
    EXPECT_NE(ReadFile(folder.Root() + "/Logs/startup.log").find("started"), std::string::npos);
    // The exiting thread's thread-local value went with the thread-local storage shutdown,
    // between it and the thread module's.
    size_t storage = result.out.find("shutdown Kestrave::ThreadLocalStorage");
    size_t value = result.out.find("thread-local value destroyed");
    size_t thread = result.out.find("shutdown Kestrave::Thread\n");
    EXPECT_LT(storage, value);
    EXPECT_LT(value, thread);
    EXPECT_EQ(result.err, "");
}

TEST(Startup, FileLeftOpenIsReportedByTheFileShutdown)
{
    ChildFolder folder;
    // The stream is left open on purpose: the leak checker would make that the exit status.
    ChildResult result = folder.Run("open-file", {"ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_TRUE(result.Finished());
    ASSERT_TRUE(WIFEXITED(result.status));
    EXPECT_EQ(WEXITSTATUS(result.status), 0);
    EXPECT_EQ(Lines(result.out, "shutdown "), kShutdownOrder);
    // The open stream is reported once, by the file module's shutdown.
    std::vector<std::string> leaked = Lines(result.err, "Leaked ");
    ASSERT_EQ(leaked.size(), 1u) << result.err;
    EXPECT_NE(leaked[0].find("open.txt"), std::string::npos) << leaked[0];
}

TEST(Startup, ExitFromAnotherThreadStillShutsDownInOrder)
{
    ChildFolder folder;
    ChildResult result = folder.Run("thread-exit");
    ExpectCleanExit(result, 3);
    EXPECT_EQ(result.err, "");
}

TEST(Startup, ExitFromAPooledTaskDoesNotWaitForItsOwnWorker)
{
    ChildFolder folder;
    // The exiting worker and its task stay registered: their records are reported, and the
    // leak checker is told the same.
    ChildResult result = folder.Run("pool-exit", {"ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_TRUE(result.Finished()) << result.out << result.err;
    ASSERT_TRUE(WIFEXITED(result.status));
    EXPECT_EQ(WEXITSTATUS(result.status), 4);
    EXPECT_EQ(Lines(result.out, "shutdown "), kShutdownOrder) << result.out;
}

TEST(Startup, ThisProgramIsRegisteredToo)
{
    // The same start-up object is part of every executable that links the core.
    for (const std::string& name : kShutdownOrder) {
        SCOPED_TRACE(name);
        int16_t id = -1;
        ASSERT_TRUE(Using::Find(name.c_str(), &id));
        Using::UseEntry* entry = Using::GetUse(name.c_str());
        ASSERT_NE(entry, nullptr);
        EXPECT_NE(entry->shutdown, nullptr);
        EXPECT_GE(entry->uses, 1);
    }
    EXPECT_EQ(Using::GetUse("Kestrave::File")->uses, 4); // two extra, its own, the global use
    EXPECT_EQ(Using::GetUse("Kestrave::Thread")->shutdown, &Kestrave::Thread::ShutdownThreading);
    EXPECT_EQ(Using::GetUse("Kestrave::ThreadLocalStorage")->shutdown,
              &Kestrave::Thread::TLSDestroyThreadValues);
    EXPECT_TRUE(Kestrave::Thread::IsMainThread());
}

} // namespace
