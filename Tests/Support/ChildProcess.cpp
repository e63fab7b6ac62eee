// Test helper: child processes; see ChildProcess.h.
#include "Support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

// Runs a program with its output going into anonymous memory files and reports how it ended. The
// constructor either spawns the process or leaves a reason in m_error with m_pid at -1. Wait then
// polls until the end or the deadline, while Release hands the process over to the caller, and
// both finish in Collect, which reads and closes the capture files. A positive m_pid means that
// this object still has a process to collect, and the destructor kills and collects it in that
// case.
extern char** environ;

namespace TestSupport {
namespace {

// An anonymous file: the child writes into it, and it is read back after the child ended, so
// that no pipe can fill up and no grandchild that keeps it open can hold the wait.
int MemoryFile(const char* name)
{
    // The close-on-exec flag drops this descriptor when the program starts. The copies that dup2
    // puts at 0, 1 and 2 do not carry the flag, so the child keeps those.
    return memfd_create(name, MFD_CLOEXEC);
}

std::string ReadAll(int fd)
{
    std::string text;
    // The child writes through a duplicate that shares this file offset, so the offset stands
    // after its last byte. Without the rewind the first read would find nothing.
    if (fd < 0 || lseek(fd, 0, SEEK_SET) < 0)
        return text;
    char block[65536];
    for (;;) {
        const ssize_t got = read(fd, block, sizeof block);
        if (got > 0)
            text.append(block, static_cast<size_t>(got));
        else if (got == 0 || errno != EINTR)
            return text;
    }
}

bool WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        // A write that accepts 0 bytes counts as a failure, or the loop could spin forever.
        if (put <= 0)
            return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

std::vector<std::string> ChildEnvironment(const Environment& changes)
{
    // Keyed by name, so that a change replaces the inherited value instead of adding a second line
    // for the same variable.
    std::map<std::string, std::string> values;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const char* equals = strchr(*entry, '=');
        if (equals != nullptr)
            values[std::string(*entry, static_cast<size_t>(equals - *entry))] = equals + 1;
    }
    for (const auto& [name, value] : changes) {
        // A setting without a value removes the inherited variable, whereas an empty text keeps it
        // with an empty value.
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

std::vector<char*> Pointers(std::vector<std::string>& texts)
{
    // The pointers borrow the strings' own storage, so `texts` must stay alive and unchanged while
    // they are in use. The closing null marks the end of the list for posix_spawn.
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

void CloseIfOpen(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Sleeps until the child may have ended: on its pidfd when the kernel has them, else a short
// poll.
void AwaitEnd(int pidfd, std::chrono::steady_clock::duration left)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    // The wait is held between 1 and 1000 ms: 0.4 ms left rounds down to 0 and would make the
    // caller spin, and 60000 ms becomes 1000, after which Wait looks again.
    const int wait = static_cast<int>(std::max<long long>(1, std::min<long long>(ms, 1000)));
    if (pidfd >= 0) {
        pollfd entry = {pidfd, POLLIN, 0};
        poll(&entry, 1, wait);
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait, 5)));
    }
}

} // namespace

Environment Assignments(const std::vector<std::string>& texts)
{
    Environment environment;
    for (const std::string& text : texts) {
        // Only the first '=' splits, so "A=b=c" sets A to "b=c". A later text with the same name
        // replaces an earlier one.
        const size_t equals = text.find('=');
        if (equals == std::string::npos)
            environment[text] = "";
        else
            environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    return environment;
}

bool ChildResult::ExitedWith(int code) const
{
    return Finished() && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

bool ChildResult::KilledBy(int signal) const
{
    return Finished() && WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

int ChildResult::ExitStatus() const
{
    if (!Finished())
        return -1;
    // Wait accepts only an exit or a death by signal, so what is not an exit has a signal number:
    // SIGKILL (9) gives 137, as in a shell.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Child::Child(const std::string& program, const std::vector<std::string>& arguments,
             const ChildOptions& options)
    : m_deadline(std::chrono::steady_clock::now() + options.limit)
{
    // Core dumps stay off for every child (the limit is inherited).
    struct rlimit none = {0, 0};
    // This lowers the limit of the calling process itself, and it stays lowered after the child
    // has ended.
    setrlimit(RLIMIT_CORE, &none);

    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment = ChildEnvironment(options.environment);
    std::vector<char*> argvPointers = Pointers(argv);
    std::vector<char*> envPointers = Pointers(environment);

    m_out = MemoryFile("child-stdout");
    m_err = MemoryFile("child-stderr");
    int in = -1;
    if (options.input) {
        in = MemoryFile("child-stdin");
        // The child shares the offset of this file, so it must be back at 0 or the child would
        // read end of file at once.
        if (in < 0 || !WriteAll(in, *options.input) || lseek(in, 0, SEEK_SET) < 0)
            CloseIfOpen(in);
    }
    if (m_out < 0 || m_err < 0 || (options.input && in < 0)) {
        m_error = std::string("cannot make the capture files: ") + strerror(errno);
        CloseIfOpen(in);
        return;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Without input text no action is added for descriptor 0, and the child inherits this
    // process's own.
    if (in >= 0)
        posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, m_out, 1);
    posix_spawn_file_actions_adddup2(&actions, m_err, 2);
    if (!options.folder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.folder.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &empty);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // The mask and the default set prepared above take effect only when these flags name them.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int error = posix_spawn(&m_pid, program.c_str(), &actions, &attributes,
                                  argvPointers.data(), envPointers.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    CloseIfOpen(in);
    if (error != 0) {
        // posix_spawn returns its error number directly, and the pid it leaves behind on failure
        // is unspecified, so it is reset before Wait or the destructor can use it.
        m_pid = -1;
        m_error = "cannot start " + program + ": " + strerror(error);
    }
}

Child::Child(Child&& other) noexcept
    : m_pid(other.m_pid), m_out(other.m_out), m_err(other.m_err), m_error(std::move(other.m_error)),
      m_deadline(other.m_deadline)
{
    // The source gives up the process and the files, or its destructor would kill the child that
    // now belongs to this object.
    other.m_pid = -1;
    other.m_out = other.m_err = -1;
}

Child::~Child()
{
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    CloseIfOpen(m_out);
    CloseIfOpen(m_err);
}

ChildResult Child::Collect(ChildResult result)
{
    result.out = ReadAll(m_out);
    result.err = ReadAll(m_err);
    result.error = m_error;
    CloseIfOpen(m_out);
    CloseIfOpen(m_err);
    return result;
}

ChildResult Child::Wait()
{
    ChildResult result;
    // This covers a failed start and also a second call after Wait or Release, which answers with
    // `started` false.
    if (m_pid <= 0)
        return Collect(result);
    result.started = true;
    // On a kernel without this call the result is -1, and AwaitEnd falls back to short sleeps.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0));
    for (;;) {
        int status = 0;
        struct rusage usage = {};
        // The child is checked before the deadline, so one that has already ended is reported as
        // such even when the limit has passed too.
        const pid_t done = wait4(m_pid, &status, WNOHANG, &usage);
        if (done == m_pid && (WIFEXITED(status) || WIFSIGNALED(status))) {
            result.status = status;
            result.maxResidentKiB = usage.ru_maxrss;
            break;
        }
        if (done < 0 && errno != EINTR) {
            // Collected elsewhere: nothing more is known of how it ended.
            result.timedOut = true;
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= m_deadline) {
            kill(m_pid, SIGKILL);
            while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
            result.status = status;
            result.timedOut = true;
            break;
        }
        AwaitEnd(pidfd, m_deadline - now);
    }
    if (pidfd >= 0)
        close(pidfd);
    // Once collected, the number may be given to another process, and the destructor must not kill
    // that one.
    m_pid = -1;
    return Collect(result);
}

ChildResult Child::Release()
{
    ChildResult result;
    // `started` has to be read before m_pid is cleared on the next line, which keeps the
    // destructor from killing the child.
    result.started = m_pid > 0;
    m_pid = -1;
    return Collect(result);
}

ChildResult RunChild(const std::string& program, const std::vector<std::string>& arguments,
                     const ChildOptions& options)
{
    return Child(program, arguments, options).Wait();
}

} // namespace TestSupport
