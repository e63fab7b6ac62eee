// Test helpers of the report and crash tests; see ChildRun.h.
#include "ChildRun.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace ReportTest {
namespace {

constexpr auto kTimeLimit = std::chrono::seconds(60);

std::string TempRoot()
{
    const char* tmp = getenv("TMPDIR");
    return tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
}

// Core dumps stay off for every child (the limit is inherited).
void NoCoreDumps()
{
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& additions)
{
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        std::string name = text.substr(0, text.find('='));
        bool replaced = std::any_of(additions.begin(), additions.end(), [&](const std::string& a) {
            return a.compare(0, name.size() + 1, name + "=") == 0;
        });
        if (!replaced)
            result.push_back(text);
    }
    result.insert(result.end(), additions.begin(), additions.end());
    return result;
}

std::vector<char*> Pointers(std::vector<std::string>& texts)
{
    std::vector<char*> result;
    for (std::string& text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

} // namespace

bool ChildResult::ExitedWith(int code) const
{
    return finished && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

bool ChildResult::KilledBy(int signal) const
{
    return finished && WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

ChildFolder::ChildFolder(const std::string& program)
    : m_Name(std::filesystem::path(program).filename().string())
{
    std::string pattern = TempRoot() + "/report.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_Root = buffer.data();
    std::filesystem::create_directory(Bin());
    std::filesystem::copy_file(program, Program());
    std::filesystem::permissions(Program(), std::filesystem::perms::owner_all);
}

ChildFolder::~ChildFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all(m_Root, ignored);
}

int ChildFolder::Start(const std::vector<std::string>& arguments, int index,
                       const std::vector<std::string>& environment) const
{
    NoCoreDumps();
    std::vector<std::string> argv = {Program()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env = ChildEnvironment(environment);
    std::vector<char*> argvPointers = Pointers(argv);
    std::vector<char*> envPointers = Pointers(env);

    std::string out = m_Root + "/stdout." + std::to_string(index);
    std::string err = m_Root + "/stderr." + std::to_string(index);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child starts as from a shell: nothing blocked, every signal at its default action
    // (a test process may block signals of its own).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, Program().c_str(), &actions, &attributes, argvPointers.data(),
                         envPointers.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

ChildResult ChildFolder::Wait(int pid, int index) const
{
    ChildResult result;
    if (pid <= 0)
        return result;
    auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            result.finished = true;
            result.status = status;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.standardOutput = ReadFile(m_Root + "/stdout." + std::to_string(index));
    result.standardError = ReadFile(m_Root + "/stderr." + std::to_string(index));
    return result;
}

ChildResult ChildFolder::Run(const std::vector<std::string>& arguments,
                             const std::vector<std::string>& environment) const
{
    return Wait(Start(arguments, 0, environment), 0);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text, bool executable)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    if (executable)
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

std::vector<std::string> ListFolder(const std::string& path)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(path, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool IsDirectory(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsRegularFile(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool WaitForFile(const std::string& path)
{
    auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
    while (!IsRegularFile(path)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string MakeStubReporter(const std::string& folder)
{
    const std::string bundle =
        folder + "/Varnhold Realms.app/Contents/Resources/Error Reporter.app/Contents";
    WriteFile(bundle + "/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n<dict>\n"
              "  <key>CFBundleExecutable</key>\n  <string>reporter</string>\n"
              "</dict>\n</plist>\n");
    // Written under a temporary name and renamed, so that the file appears complete.
    WriteFile(
        bundle + "/MacOS/reporter",
        "#!/bin/sh\n"
        "here=$(dirname \"$0\")\n"
        "for argument in \"$@\"; do printf '%s\\n' \"$argument\"; done > \"$here/arguments.tmp\"\n"
        "mv \"$here/arguments.tmp\" \"$here/arguments.txt\"\n",
        true);
    return bundle + "/MacOS/arguments.txt";
}

} // namespace ReportTest
