// Shared memory between processes. The second process is this test executable started again
// with KESTRAVE_SHM_HELPER set: it then reads commands from its standard input before any test
// runs and answers each with one line. Every wait for an answer has a time-out, so a hang (a
// lock that is never taken over) fails the test instead of blocking the suite.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "Packages/Util/MD5.h"
#include "Support/NewestError.h"
#include "Support/TempFolder.h"
#include "Support/WaitFor.h"
#include "System/Memory/SharedMemory.h"

extern char** environ;

namespace {

using Handle = Kestrave::Memory::SharedMemory;
using Kestrave::Memory::SharedMemoryClose;
using Kestrave::Memory::SharedMemoryGetData;
using Kestrave::Memory::SharedMemoryName;
using Kestrave::Memory::SharedMemoryOpen;

constexpr const char* kHelperVariable = "KESTRAVE_SHM_HELPER";
constexpr int kReplyTimeoutMs = 30000;

// ---- The helper process ----

// Commands: "open <size> <path>" -> result; "close <n>"; "peek <n> <offset>" -> byte;
// "poke <n> <offset> <byte>"; "pid" -> own pid; "exit" ends without closing anything.
[[noreturn]] void RunHelper()
{
    std::vector<Handle*> handles;
    std::string line;
    while (std::getline(std::cin, line)) {
        char command[16] = {};
        std::sscanf(line.c_str(), "%15s", command);
        std::string reply = "ok";
        if (std::strcmp(command, "open") == 0) {
            unsigned long long size = 0;
            int skip = 0;
            std::sscanf(line.c_str(), "open %llu %n", &size, &skip);
            Handle* handle = nullptr;
            int32_t result = SharedMemoryOpen(line.c_str() + skip, size, &handle);
            handles.push_back(handle);
            reply = std::to_string(result);
        } else if (std::strcmp(command, "close") == 0) {
            size_t n = 0;
            std::sscanf(line.c_str(), "close %zu", &n);
            SharedMemoryClose(handles.at(n));
            handles.at(n) = nullptr;
        } else if (std::strcmp(command, "peek") == 0) {
            size_t n = 0, offset = 0;
            std::sscanf(line.c_str(), "peek %zu %zu", &n, &offset);
            auto* data = static_cast<uint8_t*>(SharedMemoryGetData(&handles.at(n)));
            reply = std::to_string(data[offset]);
        } else if (std::strcmp(command, "poke") == 0) {
            size_t n = 0, offset = 0;
            unsigned value = 0;
            std::sscanf(line.c_str(), "poke %zu %zu %u", &n, &offset, &value);
            auto* data = static_cast<uint8_t*>(SharedMemoryGetData(&handles.at(n)));
            data[offset] = static_cast<uint8_t>(value);
        } else if (std::strcmp(command, "pid") == 0) {
            reply = std::to_string(getpid());
        } else if (std::strcmp(command, "exit") == 0) {
            std::cout << "ok" << std::endl;
            _exit(0);
        }
        std::cout << reply << std::endl;
    }
    _exit(0);
}

// Runs before the test framework: in a helper process nothing else happens.
const bool g_HelperMode = [] {
    if (std::getenv(kHelperVariable))
        RunHelper();
    return false;
}();

// A helper process driven through two pipes.
class Helper
{
public:
    Helper()
    {
        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);

        std::vector<std::string> variables;
        for (char** e = environ; *e; ++e)
            variables.emplace_back(*e);
        variables.push_back(std::string(kHelperVariable) + "=1");
        std::vector<char*> envp;
        for (auto& v : variables)
            envp.push_back(v.data());
        envp.push_back(nullptr);
        char program[] = "/proc/self/exe";
        char* argv[] = {program, nullptr};
        if (posix_spawn(&m_pid, program, &actions, nullptr, argv, envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(toChild[0]);
        close(fromChild[1]);
        m_in = toChild[1];
        m_out = fromChild[0];
    }

    ~Helper()
    {
        if (m_in >= 0)
            close(m_in);
        if (m_out >= 0)
            close(m_out);
        if (m_pid > 0) {
            if (!m_reaped) {
                kill(m_pid, SIGKILL);
                Reap();
            }
        }
    }

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }

    // Sends one command and returns the answer line, or "timeout" / "eof".
    std::string Ask(const std::string& command)
    {
        std::string line = command + "\n";
        if (write(m_in, line.data(), line.size()) != ssize_t(line.size()))
            return "eof";
        std::string reply;
        for (;;) {
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, kReplyTimeoutMs) <= 0) {
                kill(m_pid, SIGKILL);
                return "timeout";
            }
            char c;
            if (read(m_out, &c, 1) != 1)
                return "eof";
            if (c == '\n')
                return reply;
            reply += c;
        }
    }

    // Ends the helper without closing its handles and waits until it is gone for good.
    void Exit()
    {
        Ask("exit");
        Reap();
    }

private:
    void Reap()
    {
        int status;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_reaped = true;
    }

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    bool m_reaped = false;
};

// ---- Fixture: unique paths and their objects, removed afterwards ----

constexpr size_t kHeaderBytes = 264;
constexpr size_t kPidOffset = 8;

class SharedMemory : public ::testing::Test
{
protected:
    void TearDown() override
    {
        for (const auto& name : m_names)
            shm_unlink(name.c_str());
    }

    // A path unique to this process and test, and the size the test uses with it.
    std::string Path(const char* suffix = "")
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string path = TestSupport::TempBase() + "/Kestrave Shared/" +
                           std::to_string(getpid()) + "/" + info->name() + suffix + ".dat";
        Track(path, kSize);
        return path;
    }

    void Track(const std::string& path, uint64_t size)
    {
        m_names.push_back(ObjectName(path, size));
    }

    static std::string ObjectName(const std::string& path, uint64_t size)
    {
        char name[33];
        EXPECT_TRUE(SharedMemoryName(path.c_str(), size, name));
        return std::string(name, 30);
    }

    static bool Exists(const std::string& path, uint64_t size = kSize)
    {
        int fd = shm_open(ObjectName(path, size).c_str(), O_RDONLY, 0);
        if (fd < 0)
            return false;
        close(fd);
        return true;
    }

    // The object's header mapped on its own, for looking at and damaging the table.
    struct RawHeader
    {
        int fd = -1;
        int32_t* words = nullptr; // [0] lock, [1] open count, [2 + n] pid slot n
        RawHeader(const std::string& name)
        {
            fd = shm_open(name.c_str(), O_RDWR, 0);
            if (fd < 0)
                return;
            void* p = mmap(nullptr, kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (p != MAP_FAILED)
                words = static_cast<int32_t*>(p);
        }
        ~RawHeader()
        {
            if (words)
                munmap(words, kHeaderBytes);
            if (fd >= 0)
                close(fd);
        }
        int32_t& Lock() { return words[0]; }
        int32_t& Pid(int n) { return words[kPidOffset / 4 + n]; }
    };

    static constexpr uint64_t kSize = 5000;

private:
    std::vector<std::string> m_names;
};

std::string OpenCommand(const std::string& path, uint64_t size = 5000)
{
    return "open " + std::to_string(size) + " " + path;
}

TEST_F(SharedMemory, NameIsTheDigestOfPathAndFullSize)
{
    char name[33];
    ASSERT_TRUE(SharedMemoryName("C:\\Games\\Data.BIN", 8589934597ull, name));

    uint8_t digest[16];
    Kestrave::Util::MD5::Compute(digest, "c:/games/data.bin8589934597");
    char expected[33];
    Kestrave::Util::MD5ToString(digest, expected, sizeof expected);
    EXPECT_STREQ(name, expected);

    char variant[33];
    ASSERT_TRUE(SharedMemoryName("c:/games\\DATA.bin", 8589934597ull, variant));
    EXPECT_STREQ(name, variant);
    ASSERT_TRUE(SharedMemoryName("c:/games/data.bin", 5, variant));
    EXPECT_STRNE(name, variant);

    EXPECT_FALSE(SharedMemoryName(nullptr, 5, variant));
    EXPECT_FALSE(SharedMemoryName("x", 5, nullptr));
}

TEST_F(SharedMemory, TwoProcessesGetNewThenShared)
{
    const std::string path = Path();
    Handle* handle = nullptr;
    ASSERT_EQ(SharedMemoryOpen(path.c_str(), kSize, &handle), 1);
    ASSERT_NE(handle, nullptr);
    auto* data = static_cast<uint8_t*>(SharedMemoryGetData(&handle));
    ASSERT_NE(data, nullptr);
    data[0] = 17;
    data[kSize - 1] = 42;

    Helper helper;
    ASSERT_TRUE(helper.Started());
    EXPECT_EQ(helper.Ask(OpenCommand(path)), "2");
    EXPECT_EQ(helper.Ask("peek 0 0"), "17");
    EXPECT_EQ(helper.Ask("peek 0 4999"), "42");
    EXPECT_EQ(helper.Ask("poke 0 1 99"), "ok");
    EXPECT_EQ(data[1], 99);

    // The same path with another size is another object.
    Track(path, kSize + 1);
    EXPECT_EQ(helper.Ask(OpenCommand(path, kSize + 1)), "1");
    EXPECT_EQ(helper.Ask("close 1"), "ok");
    EXPECT_FALSE(Exists(path, kSize + 1));

    EXPECT_EQ(helper.Ask("close 0"), "ok");
    EXPECT_TRUE(Exists(path));
    SharedMemoryClose(handle);
    EXPECT_FALSE(Exists(path));
}

TEST_F(SharedMemory, ClosingInEitherOrderRemovesTheObject)
{
    for (bool helperFirst : {true, false}) {
        const std::string path = Path(helperFirst ? "-helper" : "-test");
        Helper helper;
        ASSERT_TRUE(helper.Started());
        ASSERT_EQ(helper.Ask(OpenCommand(path)), "1");
        Handle* handle = nullptr;
        ASSERT_EQ(SharedMemoryOpen(path.c_str(), kSize, &handle), 2);

        if (helperFirst) {
            EXPECT_EQ(helper.Ask("close 0"), "ok");
            EXPECT_TRUE(Exists(path));
            SharedMemoryClose(handle);
        } else {
            SharedMemoryClose(handle);
            EXPECT_TRUE(Exists(path));
            EXPECT_EQ(helper.Ask("close 0"), "ok");
        }
        EXPECT_FALSE(Exists(path)) << (helperFirst ? "helper closed first" : "test closed first");
    }
}

TEST_F(SharedMemory, CaseAndSeparatorVariantsShareAnObject)
{
    const std::string path = Path();
    std::string variant = path;
    for (char& c : variant)
        c = c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    Handle* handle = nullptr;
    ASSERT_EQ(SharedMemoryOpen(path.c_str(), kSize, &handle), 1);
    Helper helper;
    ASSERT_TRUE(helper.Started());
    EXPECT_EQ(helper.Ask(OpenCommand(variant)), "2");
    EXPECT_EQ(helper.Ask("close 0"), "ok");
    SharedMemoryClose(handle);
    EXPECT_FALSE(Exists(path));
}

TEST_F(SharedMemory, OpensWithinOneProcessAndReopening)
{
    const std::string path = Path();
    Handle* first = nullptr;
    Handle* second = nullptr;
    ASSERT_EQ(SharedMemoryOpen(path.c_str(), kSize, &first), 1);
    ASSERT_EQ(SharedMemoryOpen(path.c_str(), kSize, &second), 2);
    static_cast<uint8_t*>(SharedMemoryGetData(&first))[10] = 5;
    EXPECT_EQ(static_cast<uint8_t*>(SharedMemoryGetData(&second))[10], 5);

    SharedMemoryClose(first);
    EXPECT_TRUE(Exists(path));
    SharedMemoryClose(second);
    EXPECT_FALSE(Exists(path));

    // After the last close the next open starts afresh.
    ASSERT_EQ(SharedMemoryOpen(path.c_str(), kSize, &first), 1);
    EXPECT_EQ(static_cast<uint8_t*>(SharedMemoryGetData(&first))[10], 0);
    SharedMemoryClose(first);
    EXPECT_FALSE(Exists(path));
}

TEST_F(SharedMemory, ObjectIsPrivateToItsUser)
{
    const std::string path = Path();
    Handle* handle = nullptr;
    ASSERT_EQ(SharedMemoryOpen(path.c_str(), kSize, &handle), 1);
    struct stat info;
    ASSERT_EQ(stat(("/dev/shm/" + ObjectName(path, kSize)).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    SharedMemoryClose(handle);
}

TEST_F(SharedMemory, DeadUserIsClearedByTheNextOpen)
{
    const std::string path = Path();
    {
        Helper helper;
        ASSERT_TRUE(helper.Started());
        ASSERT_EQ(helper.Ask(OpenCommand(path)), "1");
        helper.Exit(); // still listed, but gone
    }
    Handle* handle = nullptr;
    EXPECT_EQ(SharedMemoryOpen(path.c_str(), kSize, &handle), 1);
    SharedMemoryClose(handle);
    EXPECT_FALSE(Exists(path));
}

TEST_F(SharedMemory, DeadHoldersLockIsTakenOver)
{
    const std::string path = Path();
    Handle* handle = nullptr;
    ASSERT_EQ(SharedMemoryOpen(path.c_str(), kSize, &handle), 1);

    pid_t deadPid;
    {
        Helper gone;
        ASSERT_TRUE(gone.Started());
        deadPid = gone.Pid();
        gone.Exit();
    }
    RawHeader raw(ObjectName(path, kSize));
    ASSERT_NE(raw.words, nullptr);
    raw.Lock() = deadPid;

    Helper helper;
    ASSERT_TRUE(helper.Started());
    EXPECT_EQ(helper.Ask(OpenCommand(path)), "2"); // "timeout" when the lock is never taken
    EXPECT_EQ(raw.Lock(), 0);
    EXPECT_EQ(helper.Ask("close 0"), "ok");
    SharedMemoryClose(handle);
    EXPECT_FALSE(Exists(path));
}

// Runs the body in a forked child and answers its exit code; -1 when it did not end within the
// watchdog's minute (it is then killed), so that a wait that never ends fails the test.
int RunInChild(const std::function<int()>& body)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    if (pid < 0)
        return -1;
    int status = 0;
    bool ended = TestSupport::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                      std::chrono::seconds(60), std::chrono::milliseconds(10));
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits until the child has ended, leaving it unreaped (a zombie).
bool WaitUntilZombie(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0;
}

TEST_F(SharedMemory, ZombieHoldersLockIsTakenOver)
{
    const std::string path = Path();
    Handle* handle = nullptr;
    ASSERT_EQ(SharedMemoryOpen(path.c_str(), kSize, &handle), 1);
    RawHeader raw(ObjectName(path, kSize));
    ASSERT_NE(raw.words, nullptr);

    // The holder was killed and its parent (this process) has not reaped it yet: another process
    // takes the lock over.
    {
        Helper zombie;
        ASSERT_TRUE(zombie.Started());
        kill(zombie.Pid(), SIGKILL);
        ASSERT_TRUE(WaitUntilZombie(zombie.Pid()));
        raw.Lock() = zombie.Pid();
        Helper helper;
        ASSERT_TRUE(helper.Started());
        EXPECT_EQ(helper.Ask(OpenCommand(path)), "2"); // "timeout" when the lock is never taken
        EXPECT_EQ(raw.Lock(), 0);
        EXPECT_EQ(helper.Ask("close 0"), "ok");
    }

    // The dead holder's own parent, which cannot reap it while it waits for the lock, takes it
    // over too.
    int code = RunInChild([&] {
        pid_t holder = fork();
        if (holder == 0)
            _exit(0);
        if (holder < 0 || !WaitUntilZombie(holder))
            return 10;
        raw.Lock() = holder;
        Handle* own = nullptr;
        int32_t result = SharedMemoryOpen(path.c_str(), kSize, &own);
        return result == 2 && raw.Lock() == 0 ? 0 : 11;
    });
    EXPECT_EQ(code, 0) << "-1: the open never returned";

    SharedMemoryClose(handle);
    EXPECT_FALSE(Exists(path));
}

TEST_F(SharedMemory, LiveHoldersLockFailsAfterABoundedWait)
{
    const std::string path = Path();
    Handle* handle = nullptr;
    ASSERT_EQ(SharedMemoryOpen(path.c_str(), kSize, &handle), 1);
    RawHeader raw(ObjectName(path, kSize));
    ASSERT_NE(raw.words, nullptr);

    // A holder that stays alive and never lets go (pid 1 always runs): the open gives up with the
    // reason and leaves the table as it was.
    raw.Lock() = 1;
    int code = RunInChild([&] {
        Handle* own = reinterpret_cast<Handle*>(&own);
        if (SharedMemoryOpen(path.c_str(), kSize, &own) != 0 || own != nullptr)
            return 10;
        const std::string reason = TestSupport::NewestErrorText();
        if (reason.find("held by process 1,") == std::string::npos)
            return 11;
        for (int n = 0; n < 64; ++n)
            if (raw.Pid(n) == getpid())
                return 12;
        return raw.Lock() == 1 ? 0 : 13;
    });
    EXPECT_EQ(code, 0) << "-1: the open never returned";

    raw.Lock() = 0;
    SharedMemoryClose(handle);
    EXPECT_FALSE(Exists(path));
}

TEST_F(SharedMemory, DamagedHeaderIsRemade)
{
    const std::string path = Path();
    Handle* handle = nullptr;
    ASSERT_EQ(SharedMemoryOpen(path.c_str(), kSize, &handle), 1);
    static_cast<uint8_t*>(SharedMemoryGetData(&handle))[0] = 77;
    {
        RawHeader raw(ObjectName(path, kSize));
        ASSERT_NE(raw.words, nullptr);
        raw.Lock() = -1;
    }

    // The helper removes the damaged object and makes a new one of its own.
    Helper helper;
    ASSERT_TRUE(helper.Started());
    EXPECT_EQ(helper.Ask(OpenCommand(path)), "1");
    EXPECT_EQ(helper.Ask("peek 0 0"), "0");
    EXPECT_EQ(helper.Ask("close 0"), "ok");
    EXPECT_FALSE(Exists(path));

    SharedMemoryClose(handle); // the old, already removed object
    EXPECT_FALSE(Exists(path));
}

TEST_F(SharedMemory, FullTableRefusesWithoutOverwritingAUser)
{
    const std::string path = Path();
    Handle* handle = nullptr;
    ASSERT_EQ(SharedMemoryOpen(path.c_str(), kSize, &handle), 1);

    // Fill the other 63 slots with a process that always exists (pid 1).
    RawHeader raw(ObjectName(path, kSize));
    ASSERT_NE(raw.words, nullptr);
    int own = -1;
    for (int n = 0; n < 64; ++n) {
        if (raw.Pid(n) == getpid())
            own = n;
        else
            raw.Pid(n) = 1;
    }
    ASSERT_GE(own, 0);

    Helper helper;
    ASSERT_TRUE(helper.Started());
    EXPECT_EQ(helper.Ask(OpenCommand(path)), "0");
    for (int n = 0; n < 64; ++n)
        ASSERT_EQ(raw.Pid(n), n == own ? getpid() : 1) << n;
    EXPECT_EQ(raw.Lock(), 0);

    for (int n = 0; n < 64; ++n)
        if (n != own)
            raw.Pid(n) = 0;
    SharedMemoryClose(handle);
    EXPECT_FALSE(Exists(path));
}

TEST_F(SharedMemory, FailedOpensLeaveNothing)
{
    Handle* handle = reinterpret_cast<Handle*>(&handle);
    EXPECT_EQ(SharedMemoryOpen(nullptr, kSize, &handle), 0);
    EXPECT_EQ(handle, nullptr);

    const std::string path = Path();
    EXPECT_EQ(SharedMemoryOpen(path.c_str(), kSize, nullptr), 0);
    EXPECT_FALSE(Exists(path));

    // Sizes that cannot be mapped: nothing open, nothing left behind.
    for (uint64_t size : {uint64_t(0), uint64_t(1) << 60, ~uint64_t(0)}) {
        Track(path, size);
        handle = reinterpret_cast<Handle*>(&handle);
        EXPECT_EQ(SharedMemoryOpen(path.c_str(), size, &handle), 0) << size;
        EXPECT_EQ(handle, nullptr);
        EXPECT_FALSE(Exists(path, size)) << size;
    }

    SharedMemoryClose(nullptr);
    EXPECT_EQ(SharedMemoryGetData(nullptr), nullptr);
    Handle* none = nullptr;
    EXPECT_EQ(SharedMemoryGetData(&none), nullptr);
}

} // namespace
