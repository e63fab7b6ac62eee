// The archive library's globals: the base and log paths, the lazily made globals after a
// shutdown, the teardown check, and the order in which a program that links the library shuts
// its modules down at exit.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Packages/Tesral/TesralErrors.h"
#include "Packages/Tesral/TesralGlobals.h"
#include "Support/AssertRecorder.h"
#include "Support/ChildProcess.h"
#include "Support/NewestError.h"
#include "Support/TempFolder.h"
#include "System/Hardware/Hardware.h"
#include "System/Process/Process.h"

namespace {

using TestSupport::NewestErrorText;

// The tests change process-wide state through the SFile functions and compare what the getters
// hand back with values worked out by hand. Three small readers copy the application folder, the
// base path and the log path out of fixed buffers into strings. The fixture puts both paths back
// after a test, because the globals outlive it. The shutdown tests tear the globals down and look
// at what the next use rebuilds. The last test runs a child program and takes the order of its
// modules from the lines it prints.
std::string ApplicationFolder()
{
    char folder[1024] = {};
    Kestrave::Process::GetApplicationDirectory(folder, sizeof(folder));
    return folder;
}

std::string BasePath()
{
    // The longest stored base path is 259 given characters plus the added separator, 260 in all,
    // and the terminating zero needs one more.
    char path[System_TSRGlobals::kPathChars + 1];
    SFileGetBasePath(path, sizeof(path));
    return path;
}

std::string LogPath()
{
    char path[System_TSRGlobals::kPathChars + 1];
    SFileGetArchiveLogFile(path, sizeof(path));
    return path;
}

class TesralGlobals : public testing::Test
{
protected:
    // An empty base path selects the application folder again and a null log path clears the log
    // file, so the next test starts from the defaults.
    void TearDown() override
    {
        SFileSetBasePath("");
        SFileSetArchiveLogFile(nullptr);
    }
};

TEST_F(TesralGlobals, BasePathTakesUpTo259CharactersAndKeepsTheSeparatorKind)
{
    ASSERT_FALSE(ApplicationFolder().empty());
    EXPECT_EQ(BasePath(), ApplicationFolder());
    struct Case
    {
        std::string path;
        std::string stored;
    };
    const std::string longPath = "/data/" + std::string(253, 'x'); // 259 characters
    // Three characters of drive prefix and 256 more also make 259.
    const std::string longWindows = "C:\\" + std::string(256, 'y');
    // A separator is added where the path does not end in one. The mixed path gets a backslash
    // although its last separator is a slash, and a path without separators gets a slash.
    const Case cases[] = {
        {longPath, longPath + "/"}, {longWindows, longWindows + "\\"},
        {"relative", "relative/"},  {"games\\archives/more", "games\\archives/more\\"},
        {"/already/", "/already/"}, {"C:\\already\\", "C:\\already\\"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(SFileSetBasePath(c.path.c_str())) << c.path;
        EXPECT_EQ(BasePath(), c.stored) << c.path;
    }
    SFileSetLastError(0);
    // With 260 characters the path is refused as a whole, not shortened, and the stored one stays.
    EXPECT_FALSE(SFileSetBasePath((longPath + "z").c_str()));
    EXPECT_EQ(SFileGetLastError(), Kestrave::Tesral::SFILE_ERROR_BAD_PATHNAME);
    EXPECT_EQ(NewestErrorText(), "SFileSetBasePath - SFILE_ERROR_BAD_PATHNAME");
    EXPECT_EQ(BasePath(), "C:\\already\\"); // unchanged
    ASSERT_TRUE(SFileSetBasePath(""));
    EXPECT_EQ(BasePath(), ApplicationFolder());

    // A short buffer gets a bounded copy.
    char small[5];
    // Five bytes hold four characters and the terminating zero, hence the prefix of four below.
    SFileGetBasePath(small, sizeof(small));
    EXPECT_EQ(std::string(small), ApplicationFolder().substr(0, 4));
}

TEST_F(TesralGlobals, LogPathTurnsBackslashesIntoSlashes)
{
    EXPECT_EQ(LogPath(), "");
    ASSERT_TRUE(SFileSetArchiveLogFile("C:\\Logs\\archive.log"));
    EXPECT_EQ(LogPath(), "C:/Logs/archive.log");
    // No separator is appended to a log path, so 259 characters come back as they were given.
    const std::string longest(259, 'l');
    ASSERT_TRUE(SFileSetArchiveLogFile(longest.c_str()));
    EXPECT_EQ(LogPath(), longest);
    SFileSetLastError(0);
    EXPECT_FALSE(SFileSetArchiveLogFile((longest + "l").c_str()));
    EXPECT_EQ(SFileGetLastError(), Kestrave::Tesral::SFILE_ERROR_BAD_PATHNAME);
    EXPECT_EQ(NewestErrorText(), "SFileSetArchiveLogFile - SFILE_ERROR_BAD_PATHNAME");
    ASSERT_TRUE(SFileSetArchiveLogFile(nullptr));
    EXPECT_EQ(LogPath(), "");
}

TEST_F(TesralGlobals, ShutdownLetsTheNextUseMakeTheGlobalsAnew)
{
    // Three settings are moved off their defaults, so that anything surviving the shutdown shows
    // in the checks at the end.
    ASSERT_TRUE(SFileSetBasePath("/elsewhere"));
    SFileSetSignatureChecks(1);
    SFileSetDistributedTaskLimit(1);
    Kestrave::Tesral::Shutdown();
    // The holder is asked directly, since GetGlobals would make the globals anew.
    EXPECT_FALSE(System_TSRGlobals::s_globals.IsConstructed());
    Kestrave::Tesral::Shutdown(); // nothing left to do

    // Threads racing for the first use all get the one set of globals.
    std::vector<System_TSRGlobals::Globals*> seen(8);
    std::vector<std::thread> threads;
    // The vector has its full size before the threads start and each thread writes its own
    // element, so no lock is needed.
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = System_TSRGlobals::GetGlobals(); });
    for (std::thread& thread : threads)
        thread.join();
    for (System_TSRGlobals::Globals* globals : seen)
        EXPECT_EQ(globals, seen[0]);
    EXPECT_TRUE(System_TSRGlobals::s_globals.IsConstructed());
    EXPECT_EQ(BasePath(), ApplicationFolder());
    EXPECT_EQ(SFileGetSignatureChecks(), 0);
    EXPECT_EQ(SFileGetDistributedTaskPool()->m_capacity,
              Kestrave::Hardware::GetPhysicalProcessorCount());
}

TEST_F(TesralGlobals, TeardownCheckAssertsOnLiveGlobalsAndStillShutsThemDown)
{
    // Makes sure that there are live globals to complain about, whatever ran before.
    System_TSRGlobals::GetGlobals();
    {
        TestSupport::AssertRecorder recorder;
        Kestrave::Tesral::CheckShutdown();
        EXPECT_TRUE(recorder.Saw("!System_TSRGlobals::s_globals.IsConstructed()"));
        EXPECT_FALSE(recorder.Saw("Kestrave::Thread::IsMainThread()"));
        EXPECT_FALSE(System_TSRGlobals::s_globals.IsConstructed());
    }
    {
        TestSupport::AssertRecorder recorder;
        // The block above has already shut the globals down, so the calling thread is the one
        // thing left to assert on. The join comes before the count is read.
        std::thread([] { Kestrave::Tesral::CheckShutdown(); }).join();
        EXPECT_EQ(recorder.Count(), 1u);
        EXPECT_TRUE(recorder.Saw("Kestrave::Thread::IsMainThread()"));
    }
}

// Keeps the text behind "shutdown " (9 characters) of the lines that start with it, in printed
// order, and drops other output.
std::vector<std::string> ShutdownLines(const std::string& out)
{
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("shutdown ", 0) == 0)
            lines.push_back(line.substr(9));
    return lines;
}

// Gives the index of the first equal line, or lines.size() when there is none.
size_t Position(const std::vector<std::string>& lines, const std::string& name)
{
    return size_t(std::find(lines.begin(), lines.end(), name) - lines.begin());
}

TEST_F(TesralGlobals, ProgramThatLinksTheLibraryShutsItDownBeforeFileAndMemory)
{
    TestSupport::TempFolder folder;
    const std::string program = folder.Path("tesral_startup_child");
    std::filesystem::copy_file(TESRAL_STARTUP_CHILD_PATH, program);
    TestSupport::ChildOptions options;
    options.folder = folder.Root();
    const TestSupport::ChildResult result = TestSupport::RunChild(program, {"quiet"}, options);
    ASSERT_TRUE(result.ExitedWith(0)) << result.out << result.err;
    const std::vector<std::string> lines = ShutdownLines(result.out);
    const size_t tesral = Position(lines, "Kestrave::Tesral");
    const size_t file = Position(lines, "Kestrave::File");
    const size_t memory = Position(lines, "Kestrave::Memory");
    // Presence is asserted before order: a missing "Kestrave::Memory" would get the position
    // lines.size(), which lies behind every real one and would pass the comparison with the file
    // module.
    ASSERT_LT(tesral, lines.size()) << result.out;
    ASSERT_LT(file, lines.size()) << result.out;
    ASSERT_LT(memory, lines.size()) << result.out;
    EXPECT_LT(tesral, file) << result.out;
    EXPECT_LT(file, memory) << result.out;
    EXPECT_LT(Position(lines, "System_Tesral::IOStackManager"), lines.size()) << result.out;
    EXPECT_EQ(result.out.find("unknown modules"), std::string::npos) << result.out;
}

} // namespace
