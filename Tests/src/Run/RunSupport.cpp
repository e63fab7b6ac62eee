// Test helper for whole collection runs; see RunSupport.h.
#include "RunSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "Support/ChildProcess.h"

namespace TestRun {

// Starts child processes for the tests and reads back what they leave behind. Constructing a
// FixtureRun runs the generator and keeps its printed NAME=value lines as the environment for
// later collector runs. These go through RunCollectorUnder to Run, which captures exit status and
// output. The remaining helpers find the resulting archive or prepare scripts and a wrapper that
// substitutes the ps program.
const Environment kNoProxies = {
    {"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
    {"HTTPS_PROXY", std::nullopt}, {"all_proxy", std::nullopt},  {"ALL_PROXY", std::nullopt},
    {"no_proxy", std::nullopt},
};

std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

Outcome Run(const std::vector<std::string>& argv, const Environment& changes)
{
    TestSupport::ChildOptions options;
    // Set before the loop, so a caller's changes can still give either variable a value.
    options.environment = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
    for (const auto& [name, value] : changes)
        options.environment[name] = value;
    // Whole runs under the sanitizers on a busy machine take their time.
    options.limit = std::chrono::minutes(10);
    // argv must hold at least the program, or this range is invalid.
    const std::vector<std::string> arguments(argv.begin() + 1, argv.end());
    const TestSupport::ChildResult result = TestSupport::RunChild(argv[0], arguments, options);
    // Only a failed start or a timeout throws; a nonzero exit is returned for the caller to judge.
    if (!result.started)
        throw std::runtime_error(result.error);
    if (result.timedOut)
        throw std::runtime_error(argv[0] + " did not end in time");
    Outcome outcome;
    outcome.exitStatus = result.ExitStatus();
    outcome.out = result.out;
    outcome.err = result.err;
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
        // Splits at the first '=', so A=b=c gives A the value b=c; lines without one are skipped.
        const size_t equals = line.find('=');
        if (equals != std::string::npos)
            m_environment[line.substr(0, equals)] = line.substr(equals + 1);
    }
}

Outcome FixtureRun::RunCollector(const std::vector<std::string>& arguments,
                                 const Environment& changes) const
{
    return RunCollectorUnder({}, arguments, changes);
}

Outcome FixtureRun::RunCollectorUnder(const std::vector<std::string>& prefix,
                                      const std::vector<std::string>& arguments,
                                      const Environment& changes) const
{
    Environment environment = m_environment;
    for (const auto& [name, value] : changes)
        environment[name] = value;
    // The prefix's program becomes argv[0]: {timeout, 60} with {-v} runs timeout 60, then the
    // collector with -v.
    std::vector<std::string> argv = prefix;
    argv.push_back(VELLICOR_EXECUTABLE);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return Run(argv, environment);
}

std::vector<std::string> ListFiles(const std::string& folder)
{
    std::vector<std::string> files;
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error))
        return files;
    // Links to folders are neither entered nor listed. An error ends the walk and keeps the names
    // found so far.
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

std::string DesktopArchive(const FixtureRun& fixture)
{
    std::string found;
    for (const std::string& name : ListFiles(fixture.Desktop())) {
        if (name.rfind("KestraveLogs-", 0) == 0 && name.size() > 4 &&
            name.compare(name.size() - 4, 4, ".zip") == 0) {
            // A second match makes the choice ambiguous, so it counts as none.
            if (!found.empty())
                return "";
            found = fixture.Desktop() + "/" + name;
        }
    }
    return found;
}

void WriteScript(const std::string& path, const std::string& body)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it becomes executable.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
}

bool MayReplaceProcessList()
{
    return geteuid() == 0 && access("/usr/bin/unshare", X_OK) == 0;
}

std::string ProcessListMount(const std::string& program)
{
    // The path sits in single quotes, so it may hold spaces but no single quote.
    return "mount --bind '" + program + "' /usr/bin/ps || exit 99; ";
}

std::vector<std::string> ProcessListReplaced(const std::string& program)
{
    // Private propagation keeps the bind mount inside the new namespace. The shell takes the first
    // word appended after its text as $0 and the rest as $@, so exec replaces it with the
    // collector.
    return {"/usr/bin/unshare",
            "-m",
            "--propagation",
            "private",
            "/bin/sh",
            "-c",
            ProcessListMount(program) + "exec \"$0\" \"$@\""};
}

std::string PrintedArchive(const std::string& out)
{
    const std::string lead = "\n  File: ";
    const size_t at = out.rfind(lead);
    if (at == std::string::npos)
        return "";
    const size_t start = at + lead.size();
    // Without a closing newline, the count exceeds the remaining length and substr stops at the
    // end of the text.
    return out.substr(start, out.find('\n', start) - start);
}

} // namespace TestRun
