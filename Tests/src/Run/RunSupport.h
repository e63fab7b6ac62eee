// Test helper for whole collection runs: a fixture layout made by vellicor-fixture in a temporary
// folder, an environment that points at it (never with DISPLAY or WAYLAND_DISPLAY), and running
// a program with its standard output and standard error captured.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Support/ChildProcess.h"
#include "Support/TempFolder.h"

namespace TestRun {

// A name to value map; a value of std::nullopt removes the variable.
using Environment = TestSupport::Environment;

// The changes that keep the proxy settings of the machine running the tests out of a run.
extern const Environment kNoProxies;

struct Outcome
{
    int exitStatus = -1; // the exit code, or 128 + the signal number
    std::string out;
    std::string err;
};

// Runs the program with the arguments (argv[0] is the program) in this process's environment
// without DISPLAY and WAYLAND_DISPLAY, changed by `changes`.
Outcome Run(const std::vector<std::string>& argv, const Environment& changes);

// A fixture layout made by vellicor-fixture in a temporary folder.
class FixtureRun
{
public:
    FixtureRun();

    const std::string& Dir() const { return m_tree.Root(); }
    std::string Home() const { return Dir() + "/home"; }
    std::string Root() const { return Dir() + "/root"; }
    std::string Install() const { return Dir() + "/install"; }
    std::string Desktop() const { return Home() + "/Desktop"; }
    std::string WorkFolder() const { return Home() + "/.local/share/Vellicor"; }
    // The environment lines the generator printed.
    const Environment& FixtureEnvironment() const { return m_environment; }
    TestSupport::TempFolder& Tree() { return m_tree; }

    // Runs vellicor with the arguments in the fixture's environment, changed by `changes`.
    Outcome RunCollector(const std::vector<std::string>& arguments,
                         const Environment& changes = {}) const;
    // The same, the collector started by the program and arguments of `prefix` (a wrapper that
    // ends by running the collector with the arguments after its own).
    Outcome RunCollectorUnder(const std::vector<std::string>& prefix,
                              const std::vector<std::string>& arguments,
                              const Environment& changes = {}) const;
    // Sets the fixture's environment in this process (for in-process runs); undone by the
    // destructor of the returned object.
    using ScopedEnvironment = TestSupport::ScopedEnvironment;

private:
    TestSupport::TempFolder m_tree;
    Environment m_environment;
};

// The one archive (a "KestraveLogs-*.zip") on the fixture's Desktop, "" when there is not exactly
// one.
std::string DesktopArchive(const FixtureRun& fixture);

// The archive named in a run's closing block ("" when there is none).
std::string PrintedArchive(const std::string& out);

// The files below a folder, relative to it, sorted; none when the folder does not exist.
std::vector<std::string> ListFiles(const std::string& folder);

// A file's whole content ("" when it cannot be read).
std::string ReadFile(const std::string& path);

// Writes an executable shell script.
void WriteScript(const std::string& path, const std::string& body);

// The collector runs the system's ps by its absolute path. A test that needs another process list
// runs the collector in a mount namespace of its own with a program bound over /usr/bin/ps:
// MayReplaceProcessList() says whether that is possible here (root, unshare), the shell text
// ProcessListMount(program) binds it (ending the shell with status 99 when it cannot), and
// ProcessListReplaced(program) is the RunCollectorUnder prefix that does both.
bool MayReplaceProcessList();
std::string ProcessListMount(const std::string& program);
std::vector<std::string> ProcessListReplaced(const std::string& program);

} // namespace TestRun
