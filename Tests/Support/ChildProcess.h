// Test helper: runs a program as a child process. The child gets this process's environment with
// the given changes, the working folder asked for, optional standard input text, an empty signal
// mask with every signal at its default action (as from a shell; a test process may block
// signals of its own) and no core dumps; its standard output and standard error are captured.
// A child that outlives the time limit is killed and reported as timed out. Only the standard
// library and POSIX: the crash library's tests use it without the core.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Support/ScopedEnv.h"

namespace TestSupport {

// "NAME=value" texts as settings of an Environment (a text without '=' sets an empty value).
Environment Assignments(const std::vector<std::string>& texts);

struct ChildOptions
{
    Environment environment;
    // Standard input: the text, or this process's standard input when there is none.
    std::optional<std::string> input;
    // The child's working folder; this process's when empty.
    std::string folder;
    std::chrono::milliseconds limit = std::chrono::seconds(60);
};

struct ChildResult
{
    bool started = false;  // false: the program could not be started (see `error`)
    bool timedOut = false; // true: killed at the time limit
    int status = 0;        // the waitpid status
    std::string out;
    std::string err;
    std::string error; // why the program could not be started
    // The largest resident size of the child (and of the descendants it waited for) in KiB, once
    // it ended by itself. The child shares this process's memory until it starts its program,
    // so this process's own largest size at that moment counts too.
    long maxResidentKiB = 0;

    // True once the child ended by itself (started and not killed at the limit).
    bool Finished() const { return started && !timedOut; }
    bool ExitedWith(int code) const;
    bool KilledBy(int signal) const;
    // The exit code, or 128 + the signal number; -1 when the child did not finish.
    int ExitStatus() const;
};

// A running child; the destructor kills and collects one that Wait did not collect.
class Child
{
public:
    // argv[0] is the program path; `arguments` follow it.
    Child(const std::string& program, const std::vector<std::string>& arguments,
          const ChildOptions& options = {});
    ~Child();
    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The process id, -1 when the program could not be started.
    pid_t Pid() const { return m_pid; }
    // Waits until the child ends or the time limit (counted from the start) passes.
    ChildResult Wait();
    // For a caller that collects the child itself (a tracer, say): nothing is waited for or
    // killed any more, and only the captured output is answered.
    ChildResult Release();

private:
    ChildResult Collect(ChildResult result);

    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    std::string m_error;
    std::chrono::steady_clock::time_point m_deadline;
};

// Starts the program and waits for it.
ChildResult RunChild(const std::string& program, const std::vector<std::string>& arguments,
                     const ChildOptions& options = {});

} // namespace TestSupport
