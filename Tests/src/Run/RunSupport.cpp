// Test helper for whole collection runs; see RunSupport.h.
#include "RunSupport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace TestRun {
namespace {

std::vector<std::string> BuildEnvironment(const Environment& changes)
{
    std::map<std::string, std::string> values;
    for (char** entry = environ; *entry; ++entry) {
        const char* equals = strchr(*entry, '=');
        if (equals)
            values[std::string(*entry, static_cast<size_t>(equals - *entry))] = equals + 1;
    }
    values.erase("DISPLAY");
    values.erase("WAYLAND_DISPLAY");
    for (const auto& [name, value] : changes) {
        if (value)
            values[name] = *value;
        else
            values.erase(name);
    }
    std::vector<std::string> lines;
    for (const auto& [name, value] : values)
        lines.push_back(name + "=" + value);
    return lines;
}

} // namespace

std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

Outcome Run(const std::vector<std::string>& argv, const Environment& changes)
{
    TestCollector::TempTree capture;
    const std::string outPath = capture.Root() + "/out";
    const std::string errPath = capture.Root() + "/err";

    std::vector<std::string> environment = BuildEnvironment(changes);
    std::vector<char*> envp;
    for (std::string& line : environment)
        envp.push_back(line.data());
    envp.push_back(nullptr);
    std::vector<std::string> arguments = argv;
    std::vector<char*> args;
    for (std::string& argument : arguments)
        args.push_back(argument.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        throw std::runtime_error("cannot start " + argv[0] + ": " + strerror(error));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            throw std::runtime_error("waitpid failed");

    Outcome outcome;
    outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.out = ReadFile(outPath);
    outcome.err = ReadFile(errPath);
    return outcome;
}

FixtureRun::FixtureRun()
{
    const Outcome made = Run({VELLICOR_FIXTURE, m_tree.Root()}, {});
    if (made.exitStatus != 0)
        throw std::runtime_error("vellicor-fixture failed: " + made.err);
    std::istringstream lines(made.out);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos)
            m_environment[line.substr(0, equals)] = line.substr(equals + 1);
    }
}

Outcome FixtureRun::RunCollector(const std::vector<std::string>& arguments,
                                 const Environment& changes) const
{
    Environment environment = m_environment;
    for (const auto& [name, value] : changes)
        environment[name] = value;
    std::vector<std::string> argv = {VELLICOR_EXECUTABLE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return Run(argv, environment);
}

FixtureRun::ScopedEnvironment::ScopedEnvironment(const Environment& values)
{
    for (const auto& [name, value] : values) {
        const char* old = getenv(name.c_str());
        m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
}

FixtureRun::ScopedEnvironment::~ScopedEnvironment()
{
    for (const auto& [name, value] : m_saved) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
}

std::vector<std::string> ListFiles(const std::string& folder)
{
    std::vector<std::string> files;
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error))
        return files;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (error)
            break;
        if (!it->is_directory(error))
            files.push_back(std::filesystem::relative(it->path(), folder).string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

void WriteScript(const std::string& path, const std::string& body)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
}

} // namespace TestRun
