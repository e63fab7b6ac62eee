// Tests of the core log. The log's state is process-wide and its shutdown permanent, so every test
// runs its log calls in a fresh child process (a "threadsafe" death test). Class 0's folder is a
// temporary folder made by the parent and handed to the children through the environment. Every
// entry is in its file when the call returns, so files may be read at any time.
#include <dirent.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/SystemInfo/Machine.h"
#include "Support/AssertRecorder.h"
#include "Support/TempFolder.h"
#include "System/Log/Log.h"
#include "System/Using/Using.h"

namespace L = Kestrave::Log;

namespace {

const char* const DASHES = "#-----------------------------------------------------------";

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// True while this process holds the file open (one of its descriptors names it).
bool OpenHere(const std::string& path)
{
    char wanted[PATH_MAX];
    if (!realpath(path.c_str(), wanted))
        return false;
    DIR* descriptors = opendir("/proc/self/fd");
    bool open = false;
    while (struct dirent* e = readdir(descriptors)) {
        char target[PATH_MAX];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length > 0 && std::string(target, static_cast<size_t>(length)) == wanted)
            open = true;
    }
    closedir(descriptors);
    return open;
}

int Count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::string HostName()
{
    char host[256];
    return Platform::SystemInfo::GetMachineName(host, sizeof host) ? host : "<unknown>";
}

// The system-start header and one entry, as regular expressions.
std::string HeaderPattern()
{
    return "\n" + std::string(DASHES) +
           "\n# System started at \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{4}\n# system: " +
           HostName() + "\n" + DASHES + "\n";
}
const char* const PREFIX = "\\d\\d:\\d\\d:\\d\\d\\.\\d{4} ";

class Log : public ::testing::Test
{
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // A child runs the test again from the start and takes the parent's folder.
        if (const char* inherited = getenv("LOG_TEST_DIR")) {
            m_Dir = inherited;
        } else {
            m_Temp.emplace();
            m_Dir = m_Temp->Root();
            setenv("LOG_TEST_DIR", m_Dir.c_str(), 1);
        }
    }
    void TearDown() override
    {
        if (m_Temp) {
            unsetenv("LOG_TEST_DIR");
            m_Temp.reset();
        }
    }

    // Points class 0 at the test folder.
    void UseTestFolder() { L::SetClassProperty(0, L::PROPERTY_DIRECTORY, Text(m_Dir + "/")); }

    static intptr_t Text(const std::string& s)
    {
        static std::vector<std::string> kept;
        kept.push_back(s);
        return reinterpret_cast<intptr_t>(kept.back().c_str());
    }

    std::string m_Dir;
    std::optional<TestSupport::TempFolder> m_Temp; // in the process that owns the folder
};

// Runs the body in a fresh process. The child collects its failures itself and prints them to
// standard error, which the parent shows when the child's exit code reports them.
void InFreshProcess(const std::function<void()>& body)
{
    EXPECT_EXIT(
        {
            ::testing::TestPartResultArray failures;
            {
                ::testing::ScopedFakeTestPartResultReporter reporter(
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
                body();
            }
            for (int i = 0; i < failures.size(); ++i) {
                const ::testing::TestPartResult& r = failures.GetTestPartResult(i);
                fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?", r.line_number(),
                        r.message());
            }
            fflush(nullptr);
            _exit(failures.size() > 0 ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace

TEST_F(Log, FirstEntryMakesTheFolderTheHeaderAndThePrefixedEntry)
{
    InFreshProcess([&] {
        UseTestFolder();
        EXPECT_TRUE(L::Printf(0, "Logs/repair-on-demand.log", "repaired %d blocks\n", 3));
        EXPECT_TRUE(Exists(m_Dir + "/Logs"));
        L::CloseAllFiles(0);
        std::string text = ReadFile(m_Dir + "/Logs/repair-on-demand.log");
        EXPECT_TRUE(
            std::regex_match(text, std::regex(HeaderPattern() + PREFIX + "repaired 3 blocks\n")))
            << text;
    });
}

TEST_F(Log, ASecondStartAppendsAHeader)
{
    for (int run = 0; run < 2; ++run) {
        InFreshProcess([&] {
            UseTestFolder();
            EXPECT_TRUE(L::Printf(0, "Logs/run.log", "run\n"));
            // The process ends without closing: the exit-time shutdown is not run here.
            L::Shutdown();
        });
    }
    std::string text = ReadFile(m_Dir + "/Logs/run.log");
    std::string one = HeaderPattern() + PREFIX + "run\n";
    EXPECT_TRUE(std::regex_match(text, std::regex(one + one))) << text;
}

TEST_F(Log, NamePatternsUseTheStartTime)
{
    InFreshProcess([&] {
        UseTestFolder();
        EXPECT_TRUE(L::Printf(0, "Logs/day-%Y.log", "a\n"));
        EXPECT_TRUE(L::Printf(0, "Logs/run-%T.log", "b\n"));
        EXPECT_TRUE(L::Printf(0, "Logs/a%%b%Qc.lo%.g", "c\n"));
        L::CloseAllFiles(0);
        std::string day, run;
        DIR* dir = opendir((m_Dir + "/Logs").c_str());
        while (struct dirent* e = readdir(dir)) {
            std::string name = e->d_name;
            if (name.rfind("day-", 0) == 0)
                day = name;
            if (name.rfind("run-", 0) == 0)
                run = name;
        }
        closedir(dir);
        // The header of the first file carries the same start time.
        std::smatch m;
        std::string text = ReadFile(m_Dir + "/Logs/" + day);
        ASSERT_TRUE(
            std::regex_search(text, m,
                              std::regex("System started at \\d\\d(\\d\\d)-(\\d\\d)-(\\d\\d) "
                                         "(\\d\\d):(\\d\\d):(\\d\\d)")))
            << text;
        std::string date = m[1].str() + m[2].str() + m[3].str();
        EXPECT_EQ(day, "day-" + date + ".log");
        EXPECT_EQ(run, "run-" + date + "-" + m[4].str() + m[5].str() + m[6].str() + ".log");
        EXPECT_TRUE(Exists(m_Dir + "/Logs/a%bc.log"));
    });
}

TEST_F(Log, TheSeventeenthNameTakesTheSlotWrittenLongestAgo)
{
    InFreshProcess([&] {
        UseTestFolder();
        auto name = [](int i) { return "Logs/n" + std::to_string(i) + ".log"; };
        auto onDisk = [&](int i) { return ReadFile(m_Dir + "/" + name(i)); };
        for (int i = 0; i < 16; ++i) {
            EXPECT_TRUE(L::Printf(0, name(i).c_str(), "entry %d\n", i));
            usleep(3000); // distinct write ticks
        }
        EXPECT_TRUE(L::Printf(0, name(0).c_str(), "again\n"));
        usleep(3000);
        // Every slot is open and n1 was written longest ago: its file is closed and its slot
        // goes to the seventeenth name. Every entry is in its file already.
        auto path = [&](int i) { return m_Dir + "/" + name(i); };
        EXPECT_TRUE(L::Printf(0, name(16).c_str(), "seventeenth\n"));
        EXPECT_NE(onDisk(1).find("entry 1\n"), std::string::npos);
        EXPECT_FALSE(OpenHere(path(1)));
        for (int i = 2; i < 16; ++i) {
            EXPECT_TRUE(OpenHere(path(i))) << i;
            EXPECT_NE(onDisk(i).find("entry " + std::to_string(i) + "\n"), std::string::npos);
        }
        usleep(3000);
        // The first name again: the slot written longest ago now is n2's.
        EXPECT_TRUE(L::Printf(0, name(1).c_str(), "back\n"));
        EXPECT_FALSE(OpenHere(path(2)));
        EXPECT_TRUE(OpenHere(path(3)));
        L::CloseAllFiles(0);
        // A name that takes over a slot still begins its file with the system-start header.
        EXPECT_TRUE(
            std::regex_match(onDisk(16), std::regex(HeaderPattern() + PREFIX + "seventeenth\n")))
            << onDisk(16);
        std::string n1 = onDisk(1);
        EXPECT_EQ(Count(n1, "System started at"), 2) << n1;
        EXPECT_NE(n1.find("back\n"), std::string::npos);
    });
}

TEST_F(Log, TextAndBinaryEntriesAlternateWithoutANewHeader)
{
    InFreshProcess([&] {
        UseTestFolder();
        EXPECT_TRUE(L::Printf(0, "Logs/mixed.log", "text\n"));
        EXPECT_TRUE(L::Write(0, "Logs/mixed.log", "BIN\0ARY", 7));
        EXPECT_TRUE(L::Printf(0, "Logs/mixed.log", "more text\n"));
        EXPECT_FALSE(L::Write(0, "Logs/mixed.log", nullptr, 4));
        EXPECT_FALSE(L::Write(0, "Logs/mixed.log", "x", -1));
        L::CloseAllFiles(0);
        std::string text = ReadFile(m_Dir + "/Logs/mixed.log");
        EXPECT_TRUE(
            std::regex_match(text, std::regex(HeaderPattern() + PREFIX + "text\n" + PREFIX +
                                              std::string("BIN\0ARY", 7) + PREFIX + "more text\n")))
            << text;
    });
}

namespace {
std::vector<std::string> g_Sunk;
void Sink(const char* fileName, const char* text)
{
    g_Sunk.push_back(std::string(fileName) + "|" + text);
}
} // namespace

TEST_F(Log, DisabledClassesAndTheSinkWriteNoFiles)
{
    InFreshProcess([&] {
        UseTestFolder();
        EXPECT_FALSE(L::Printf(3, "Logs/three.log", "class 3 is disabled\n"));
        EXPECT_FALSE(L::Printf(4, "Logs/four.log", "no sink\n"));
        L::SetClassProperty(2, L::PROPERTY_DISABLED, 1);
        EXPECT_FALSE(L::IsClassEnabled(2));
        EXPECT_FALSE(L::Printf(2, "Logs/two.log", "disabled\n"));
        EXPECT_FALSE(L::Write(2, "Logs/two.log", "x", 1));

        L::SetCallback(Sink);
        EXPECT_TRUE(L::Printf(4, "Logs/four.log", "to the sink %s\n", "only"));
        EXPECT_FALSE(L::Write(4, "Logs/four.log", "raw", 3));
        ASSERT_EQ(g_Sunk.size(), 1u);
        EXPECT_EQ(g_Sunk[0], "Logs/four.log|to the sink only\n");

        // Disabling class 0 disables every class.
        L::SetClassProperty(0, L::PROPERTY_DISABLED, 1);
        EXPECT_FALSE(L::Printf(5, "Logs/five.log", "x\n"));
        L::CloseAllFiles(0);
        EXPECT_FALSE(Exists(m_Dir + "/Logs"));
    });
}

TEST_F(Log, ClassesFallBackToClassZero)
{
    InFreshProcess([&] {
        UseTestFolder();
        EXPECT_EQ(L::GetMaxOpenTime(0), 30000);
        EXPECT_EQ(L::GetMaxOpenTime(1), 1);
        EXPECT_EQ(L::GetMaxOpenTime(2), 1);
        EXPECT_EQ(L::GetIdleTime(1), 15000);
        EXPECT_STREQ(L::GetOpenMode(5), "a");
        EXPECT_TRUE(L::HasTimestamp(5));
        EXPECT_FALSE(L::IsClassEnabled(3));
        // The default classes 1-4 carry copies of class 0's first folder, the application
        // directory, not the test folder set later.
        EXPECT_STRNE(L::GetDirectory(1), (m_Dir + "/").c_str());
        EXPECT_STREQ(L::GetDirectory(5), (m_Dir + "/").c_str());

        int32_t first = L::CreateClass();
        int32_t second = L::CreateClass();
        // The table already holds classes 0-5.
        EXPECT_EQ(first, 6);
        EXPECT_EQ(second, 7);
        // A relative folder goes below class 0's absolute one; an absolute one stands alone.
        L::SetClassProperty(second, L::PROPERTY_DIRECTORY, Text("sub\\dir\\"));
        EXPECT_STREQ(L::GetDirectory(second), "sub/dir/");
        L::SetClassProperty(second, L::PROPERTY_NO_TIMESTAMP, 1);
        EXPECT_TRUE(L::Printf(second, "plain.log", "no prefix\n"));
        L::SetClassProperty(first, L::PROPERTY_DIRECTORY, Text(m_Dir + "/elsewhere/"));
        EXPECT_TRUE(L::Printf(first, "x/abs.log", "here\n"));
        // An absolute name ignores every folder.
        EXPECT_TRUE(L::Printf(first, (m_Dir + "/direct.log").c_str(), "direct\n"));
        L::CloseAllFiles(0);
        EXPECT_TRUE(std::regex_match(ReadFile(m_Dir + "/sub/dir/plain.log"),
                                     std::regex(HeaderPattern() + "no prefix\n")));
        EXPECT_TRUE(Exists(m_Dir + "/elsewhere/x/abs.log"));
        EXPECT_TRUE(Exists(m_Dir + "/direct.log"));
    });
}

namespace {
char* NoHeader()
{
    return nullptr;
}
} // namespace

TEST_F(Log, ReopeningWithAWriteModeWritesTheDayHeader)
{
    InFreshProcess([&] {
        UseTestFolder();
        int32_t c = L::CreateClass();
        L::SetClassProperty(c, L::PROPERTY_OPEN_MODE, reinterpret_cast<intptr_t>("w"));
        EXPECT_TRUE(L::Printf(c, "Logs/w.log", "first\n"));
        L::CloseAllFiles(0);
        EXPECT_TRUE(L::Printf(c, "Logs/w.log", "second\n"));
        L::CloseAllFiles(0);
        std::string day = "\n" + std::string(DASHES) +
                          "\n# \\d{4}-\\d\\d-\\d\\d\n# system: " + HostName() + "\n" + DASHES +
                          "\n";
        std::string text = ReadFile(m_Dir + "/Logs/w.log");
        EXPECT_TRUE(std::regex_match(text, std::regex(day + PREFIX + "second\n"))) << text;

        // A class whose header callback answers nothing writes entries only.
        L::SetClassProperty(c, L::PROPERTY_HEADER, reinterpret_cast<intptr_t>(&NoHeader));
        EXPECT_TRUE(L::Printf(c, "Logs/bare.log", "bare\n"));
        L::CloseAllFiles(0);
        EXPECT_TRUE(std::regex_match(ReadFile(m_Dir + "/Logs/bare.log"),
                                     std::regex(std::string(PREFIX) + "bare\n")));
    });
}

TEST_F(Log, IdleAndOldFilesAreClosed)
{
    InFreshProcess([&] {
        UseTestFolder();
        // Class 1 keeps its own copy of the first folder of class 0: let it fall back instead.
        L::SetClassProperty(1, L::PROPERTY_DIRECTORY, 0);
        EXPECT_TRUE(L::Printf(1, "Logs/short.log", "short\n"));
        EXPECT_TRUE(L::Printf(0, "Logs/long.log", "long\n"));
        usleep(5000);
        // Class 1 may stay open 1 ms; class 0 for 30 s.
        L::CloseIdleFiles();
        EXPECT_FALSE(OpenHere(m_Dir + "/Logs/short.log"));
        EXPECT_TRUE(OpenHere(m_Dir + "/Logs/long.log"));
        EXPECT_NE(ReadFile(m_Dir + "/Logs/short.log").find("short\n"), std::string::npos);
        EXPECT_NE(ReadFile(m_Dir + "/Logs/long.log").find("long\n"), std::string::npos);

        // The housekeeping thread is running under its name (it names itself once it runs, so
        // give it time to get there on a loaded machine).
        bool found = false;
        for (int attempt = 0; attempt < 500 && !found; ++attempt) {
            DIR* tasks = opendir("/proc/self/task");
            while (struct dirent* e = readdir(tasks))
                if (e->d_name[0] != '.')
                    found = found || ReadFile(std::string("/proc/self/task/") + e->d_name +
                                              "/comm") == "Kestrave Log Th\n";
            closedir(tasks);
            if (!found)
                usleep(10000);
        }
        EXPECT_TRUE(found);
    });
}

TEST_F(Log, NothingIsWrittenAfterShutdown)
{
    InFreshProcess([&] {
        UseTestFolder();
        EXPECT_TRUE(L::Printf(0, "Logs/last.log", "before\n"));
        L::Shutdown();
        std::string closed = ReadFile(m_Dir + "/Logs/last.log");
        EXPECT_NE(closed.find("before\n"), std::string::npos); // closed at shutdown
        EXPECT_FALSE(L::Printf(0, "Logs/last.log", "after\n"));
        EXPECT_FALSE(L::Write(0, "Logs/last.log", "x", 1));
        EXPECT_FALSE(L::EnterClass(0));
        EXPECT_EQ(L::CreateClass(), -1);
        EXPECT_FALSE(L::IsClassEnabled(0));
        L::SetClassProperty(0, L::PROPERTY_DISABLED, 0);
        L::CloseAllFiles(0);
        L::Shutdown();
        EXPECT_EQ(ReadFile(m_Dir + "/Logs/last.log"), closed);
    });
}

TEST_F(Log, RegistryReleaseShutsTheLogDown)
{
    InFreshProcess([&] {
        std::optional<Kestrave::Using> handle;
        L::RegisterUsing(&handle);
        int16_t log = -1, time = -1;
        EXPECT_TRUE(Kestrave::Using::Find("Kestrave::Log", &log));
        EXPECT_TRUE(Kestrave::Using::Find("Kestrave::Time", &time));
        UseTestFolder();
        EXPECT_TRUE(L::Printf(0, "Logs/registered.log", "entry\n"));
        // The core start-up holds a use of its own: releasing this handle leaves the log running.
        Kestrave::Using::UseEntry* entry = Kestrave::Using::GetUse("Kestrave::Log");
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->uses, 2);
        handle.reset();
        EXPECT_TRUE(L::Printf(0, "Logs/registered.log", "still\n"));
        // The start-up's use goes too: the registry shuts the log down.
        --entry->uses;
        Kestrave::Using::RunShutdowns();
        std::string text = ReadFile(m_Dir + "/Logs/registered.log");
        EXPECT_NE(text.find("entry\n"), std::string::npos);
        EXPECT_NE(text.find("still\n"), std::string::npos);
        EXPECT_FALSE(L::Printf(0, "Logs/registered.log", "late\n"));
    });
}

TEST_F(Log, FirstStartFromManyThreadsHappensOnce)
{
    InFreshProcess([&] {
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back(
                [this, i] { L::Printf(0, (m_Dir + "/race.log").c_str(), "thread %d\n", i); });
        for (std::thread& t : threads)
            t.join();
        L::CloseAllFiles(0);
        std::string text = ReadFile(m_Dir + "/race.log");
        EXPECT_EQ(Count(text, "System started at"), 1) << text;
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(Count(text, " thread " + std::to_string(i) + "\n"), 1) << text;
    });
}

TEST_F(Log, ManyNamesKeepTheirFilesThroughPoolRebuilds)
{
    InFreshProcess([&] {
        UseTestFolder();
        std::string longPart(200, 'p');
        for (int round = 0; round < 3; ++round)
            for (int i = 0; i < 40; ++i)
                EXPECT_TRUE(L::Printf(0, ("Logs/" + longPart + std::to_string(i) + ".log").c_str(),
                                      "round %d\n", round));
        L::CloseAllFiles(0);
        for (int i = 0; i < 40; ++i) {
            std::string text = ReadFile(m_Dir + "/Logs/" + longPart + std::to_string(i) + ".log");
            for (int round = 0; round < 3; ++round)
                EXPECT_EQ(Count(text, "round " + std::to_string(round) + "\n"), 1) << i;
        }
    });
}

TEST_F(Log, BadInputIsAnAssertionAndWritesNothing)
{
    InFreshProcess([&] {
        TestSupport::AssertRecorder recorder;
        UseTestFolder();
        EXPECT_FALSE(L::Printf(64, "Logs/x.log", "x\n"));
        EXPECT_TRUE(recorder.Saw("logClass < MAX_CLASS"));
        EXPECT_FALSE(L::Printf(-1, "Logs/x.log", "x\n"));
        EXPECT_FALSE(L::Printf(0, "Logs/", "x\n"));
        EXPECT_TRUE(recorder.Saw("*logNameFile != 0"));
        EXPECT_FALSE(L::Printf(0, ("Logs/" + std::string(1100, 'n')).c_str(), "x\n"));
        EXPECT_TRUE(recorder.Saw("d < expand + expandMax"));
        L::SetClassProperty(0, L::PROPERTY_DIRECTORY, Text(m_Dir + "/no-separator"));
        EXPECT_TRUE(recorder.Saw("logdir[len - 2] == '\\\\' || logdir[len - 2] == '/'"));
        EXPECT_STREQ(L::GetDirectory(0), (m_Dir + "/").c_str()); // the old folder stays
        EXPECT_FALSE(L::Printf(0, nullptr, "x\n"));
        L::CloseAllFiles(0);
        EXPECT_FALSE(Exists(m_Dir + "/Logs/x.log"));
        // A file that cannot be opened (a folder of that name) loses that entry only.
        mkdir((m_Dir + "/Logs/taken.log").c_str(), 0700);
        EXPECT_FALSE(L::Printf(0, "Logs/taken.log", "lost\n"));
        rmdir((m_Dir + "/Logs/taken.log").c_str());
        EXPECT_TRUE(L::Printf(0, "Logs/taken.log", "kept\n"));
        L::CloseAllFiles(0);
        EXPECT_NE(ReadFile(m_Dir + "/Logs/taken.log").find("kept\n"), std::string::npos);
    });
}

namespace {

// Waits for the child with a generous watchdog; its exit code, or -1 when it had to be killed or
// did not exit by itself.
int WaitForChild(pid_t pid)
{
    int status = 0;
    for (int waited = 0; waited < 60000; waited += 10) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

} // namespace

TEST_F(Log, EntriesSurviveAKillAndAnExit)
{
    // A process writes 20 entries and then dies without any cleanup: by SIGKILL while it sleeps,
    // or by _exit as the crash handlers end a process.
    for (bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "SIGKILL" : "_exit");
        const std::string name = killed ? "killed.log" : "exited.log";
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            UseTestFolder();
            for (int i = 0; i < 20; ++i)
                L::Printf(0, ("Logs/" + name).c_str(), "entry %d\n", i);
            if (!killed)
                _exit(0);
            char byte = 1;
            (void)!write(ready[1], &byte, 1);
            pause();
            _exit(1);
        }
        close(ready[1]);
        if (killed) {
            char byte = 0;
            EXPECT_EQ(read(ready[0], &byte, 1), 1);
            kill(pid, SIGKILL);
        }
        close(ready[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        const std::string text = ReadFile(m_Dir + "/Logs/" + name);
        std::string entries;
        for (int i = 0; i < 20; ++i)
            entries += PREFIX + std::string("entry ") + std::to_string(i) + "\n";
        EXPECT_TRUE(std::regex_match(text, std::regex(HeaderPattern() + entries))) << text;
    }
}

TEST_F(Log, AFullDiskGivesFalseAndLeavesNoCutEntry)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    // A probe: mounting may be refused even to root (a container without the capability).
    const std::string full = m_Dir + "/full";
    mkdir(full.c_str(), 0700);
    pid_t probe = fork();
    if (probe == 0)
        _exit(unshare(CLONE_NEWNS) == 0 &&
                      mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                      mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k") == 0
                  ? 0
                  : 1);
    if (WaitForChild(probe) != 0)
        GTEST_SKIP() << "mounting a file system is not permitted here";

    InFreshProcess([&] {
        // The 64 KiB file system exists in this process's own mount namespace only.
        ASSERT_EQ(unshare(CLONE_NEWNS), 0);
        ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        ASSERT_EQ(mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k"), 0);
        L::SetClassProperty(0, L::PROPERTY_DIRECTORY, Text(full + "/"));
        const std::string filler(100, 'x');
        std::vector<int> written;
        for (int i = 0; i < 1000; ++i)
            if (L::Printf(0, "disk.log", "entry %04d %s\n", i, filler.c_str()))
                written.push_back(i);
        EXPECT_GT(written.size(), 0u);
        EXPECT_LT(written.size(), 1000u);
        // The file holds the header and exactly the entries answered true, each whole.
        const std::string text = ReadFile(full + "/disk.log");
        std::smatch header;
        ASSERT_TRUE(std::regex_search(text, header, std::regex(HeaderPattern()),
                                      std::regex_constants::match_continuous));
        std::vector<std::string> lines;
        std::istringstream rest(text.substr(static_cast<size_t>(header.length())));
        for (std::string line; std::getline(rest, line);)
            lines.push_back(line);
        EXPECT_EQ(text.back(), '\n');
        ASSERT_EQ(lines.size(), written.size());
        const std::regex prefix(PREFIX);
        char expected[128];
        for (size_t n = 0; n < lines.size(); ++n) {
            snprintf(expected, sizeof expected, "entry %04d %s", written[n], filler.c_str());
            EXPECT_TRUE(std::regex_match(lines[n].substr(0, 14), prefix)) << lines[n];
            EXPECT_EQ(lines[n].substr(14), expected);
        }
    });
}

TEST_F(Log, AFileRemovedWhileOpenIsMadeAgainWithItsHeader)
{
    InFreshProcess([&] {
        UseTestFolder();
        const std::string path = m_Dir + "/Logs/removed.log";
        EXPECT_TRUE(L::Printf(0, "Logs/removed.log", "before\n"));
        ASSERT_EQ(unlink(path.c_str()), 0);
        EXPECT_TRUE(L::Printf(0, "Logs/removed.log", "after\n"));
        std::string day = "\n" + std::string(DASHES) +
                          "\n# \\d{4}-\\d\\d-\\d\\d\n# system: " + HostName() + "\n" + DASHES +
                          "\n";
        const std::string text = ReadFile(path);
        EXPECT_TRUE(std::regex_match(text, std::regex(day + PREFIX + "after\n"))) << text;
    });
}

TEST_F(Log, AForkWhileAnotherThreadHoldsTheLogStillLogsInTheChild)
{
    InFreshProcess([&] {
        UseTestFolder();
        EXPECT_TRUE(L::Printf(0, "Logs/fork.log", "parent\n"));
        // Another thread is inside the log (holding its mutex) when this thread forks.
        std::atomic<int> step{0};
        std::thread holder([&] {
            ASSERT_TRUE(L::EnterClass(0));
            step = 1;
            while (step.load() != 2)
                usleep(1000);
            L::LeaveClass();
        });
        while (step.load() != 1)
            usleep(1000);
        pid_t pid = fork();
        if (pid == 0)
            _exit(L::Printf(0, "Logs/fork.log", "child\n") ? 0 : 1);
        step = 2;
        holder.join();
        ASSERT_GT(pid, 0);
        EXPECT_EQ(WaitForChild(pid), 0) << "-1: the child hung in the log";
        EXPECT_TRUE(L::Printf(0, "Logs/fork.log", "parent again\n"));
        const std::string text = ReadFile(m_Dir + "/Logs/fork.log");
        EXPECT_TRUE(
            std::regex_match(text, std::regex(HeaderPattern() + PREFIX + "parent\n" + PREFIX +
                                              "child\n" + PREFIX + "parent again\n")))
            << text;
    });
}
