// Launching programs with posix_spawn (never a shell) and watching them on a monitor thread.
//
// A bundle folder starts the executable its Info.plist names; a plain file starts itself. The
// watch ("Process Monitor Thread (PID: %d)") polls waitpid every 100 ms, so the child is always
// reaped; without a result record of the caller's the watch keeps a record of its own.
// Administrator rights: direct when already root, else through pkexec when it is installed, else
// refused.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/Bundle/Bundle.h"
#include "System/Debug/Assert.h"
#include "System/Process/Process.h"
#include "System/String/String.h"

extern char** environ;

namespace Kestrave::Process {
namespace {

constexpr const char* PKEXEC = "/usr/bin/pkexec";

// What the monitor thread needs, copied out of LaunchOptions so that the options may go away while
// it runs. WatchMain deletes this record at its end, and result too when ownsResult is true;
// otherwise result is the caller's and must outlive the thread, which its destructor ensures by
// joining.
struct Watch
{
    LaunchResult* result;
    bool ownsResult;
    int32_t pid;
    int32_t timeout;
    ExitCallback onExit;
    void* param;
    Time::Timestamp start;
};

// Folds the wait status into one number: exit(3) gives 3 and death by SIGKILL gives 9. An exit
// code of 9 also gives 9, so the number alone does not tell the two apart.
int32_t ExitStatusOf(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return WTERMSIG(status);
    return 0;
}

// Each round tests cancel, then the timeout, then the child, and sleeps 100 ms, so a cancel can
// take about that long to be noticed. Only an ended child leads to STATE_ENDED and to onExit,
// which runs on this thread; a cancel or timeout leaves the state alone and sends the child no
// signal.
uint32_t WatchMain(void* parameter)
{
    Watch* watch = static_cast<Watch*>(parameter);
    LaunchResult* result = watch->result;
    bool ended = false;
    for (;;) {
        if (result->cancel.load()) {
            result->error.store(LAUNCH_CANCELED);
            break;
        }
        // The elapsed time is in nanoseconds: 5000 ms becomes 5,000,000,000, too large for 32
        // bits, hence the widening before the multiplication. A timeout of 0 or less sets no
        // limit.
        if (watch->timeout > 0 &&
            Time::Now() - watch->start > static_cast<int64_t>(watch->timeout) * 1000000) {
            result->error.store(LAUNCH_TIMED_OUT);
            break;
        }
        int status = 0;
        pid_t done = waitpid(watch->pid, &status, WNOHANG);
        if (done == watch->pid) {
            result->exitStatus.store(ExitStatusOf(status));
            ended = true;
            break;
        }
        if (done < 0 && errno != EINTR) {
            // Not (or no longer) our child: it has ended as far as anyone can tell.
            ended = true;
            break;
        }
        usleep(100000);
    }
    if (ended) {
        result->state.store(STATE_ENDED);
        if (watch->onExit)
            watch->onExit(watch->param);
    }
    // An owned result has a null monitor, so its destructor does not try to join this very thread.
    if (watch->ownsResult)
        delete result;
    delete watch;
    return ended ? 1 : 0;
}

// The argument lines split at line feeds, empty ones skipped.
std::vector<std::string> CollectArguments(const std::vector<std::string>* lines)
{
    std::vector<std::string> out;
    if (!lines)
        return out;
    for (const std::string& text : *lines) {
        size_t start = 0;
        // With "a\n\nb" the pieces are [0,1), the empty [2,2), which is skipped, and [3,4); start
        // then becomes 5, past the size of 4, and the loop ends.
        while (start <= text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            if (end > start)
                out.push_back(text.substr(start, end - start));
            start = end + 1;
        }
    }
    return out;
}

// Starts the program with a clean signal state; the process id, or 0 when it could not start.
pid_t Spawn(const char* launcher, const char* executable, const std::vector<std::string>& args,
            const char* workingDirectory)
{
    std::string program = executable;
    char resolved[PATH_MAX];
    // A relative path is made absolute first, because the child changes to workingDirectory before
    // it executes the program and would look for it there. When realpath fails, the path is used
    // as given.
    if (program[0] != '/' && realpath(executable, resolved))
        program = resolved;
    std::vector<char*> argv;
    if (launcher)
        argv.push_back(const_cast<char*>(launcher));
    // These pointers lead into program and args, so neither may change before posix_spawn returns.
    // With a launcher, argv[0] is the launcher and the program is its first argument.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    if (workingDirectory && *workingDirectory)
        posix_spawn_file_actions_addchdir_np(&actions, workingDirectory);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Without these attributes the child would keep the calling thread's blocked signals and go on
    // ignoring those this process ignores, since both survive an exec.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int error = posix_spawn(&pid, launcher ? launcher : program.c_str(), &actions, &attributes,
                            argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : 0;
}

// Starts the watch of a running process and, with `wait`, waits for it.
void StartWatch(LaunchResult* result, bool ownsResult, pid_t pid, const LaunchOptions* options)
{
    Watch* watch = new Watch{result,           ownsResult,      static_cast<int32_t>(pid),
                             options->timeout, options->onExit, options->param,
                             Time::Now()};
    char name[64];
    String::Format(name, "Process Monitor Thread (PID: %d)", static_cast<int>(pid));
    Thread::ThreadRecord* monitor = nullptr;
    // Detached only when nobody will join: no caller's record and no wait. Once a thread has
    // started, watch belongs to it, and so does an owned result, so neither may be used here
    // again.
    if (ownsResult && !options->wait) {
        if (Thread::CreateDetached(WatchMain, watch, name))
            return;
    } else if (Thread::Create(WatchMain, watch, &monitor, name, 0, 0)) {
        if (ownsResult) {
            Thread::Join(monitor);
            Thread::Release(monitor);
            return;
        }
        result->monitor = monitor;
        if (options->wait)
            Thread::Join(monitor);
        return;
    }
    // No watch thread: the process runs unwatched.
    delete watch;
    if (ownsResult)
        delete result;
}

// Ends a launch that started no process. The error reaches a caller's record; an owned one is
// deleted, which leaves only the false return.
bool Fail(LaunchResult* result, bool ownsResult, int32_t error)
{
    if (error != LAUNCH_OK)
        result->error.store(error);
    if (ownsResult)
        delete result;
    return false;
}

bool Started(LaunchResult* result, bool ownsResult, pid_t pid, const LaunchOptions* options,
             int32_t* pidOut)
{
    // Stored before the watch exists: a child that ends at once makes the watch store STATE_ENDED,
    // which a later STATE_RUNNING would overwrite. After StartWatch an owned result may already be
    // deleted.
    result->pid.store(static_cast<int32_t>(pid));
    result->state.store(STATE_RUNNING);
    if (pidOut)
        *pidOut = static_cast<int32_t>(pid);
    StartWatch(result, ownsResult, pid, options);
    return true;
}

bool RunTask(const char* executable, const LaunchOptions* options, LaunchResult* result,
             bool ownsResult, int32_t* pidOut)
{
    pid_t pid =
        Spawn(nullptr, executable, CollectArguments(options->arguments), options->workingDirectory);
    if (pid < 1)
        return Fail(result, ownsResult, LAUNCH_FAILED);
    return Started(result, ownsResult, pid, options, pidOut);
}

bool RunBundle(const char* bundle, const LaunchOptions* options, LaunchResult* result,
               bool ownsResult, int32_t* pidOut)
{
    char executable[4096];
    if (!Platform::Bundle::GetBundleExecutable(bundle, executable, sizeof executable)) {
        KESTRAVE_ASSERT_FAILED("process != NULL", "");
        return Fail(result, ownsResult, LAUNCH_FAILED);
    }
    bool elevated = options->elevation == ELEVATION_ALWAYS ||
                    (options->elevation == ELEVATION_WHEN_SUPERUSER && geteuid() == 0);
    if (!elevated)
        return RunTask(executable, options, result, ownsResult, pidOut);

    std::vector<std::string> args = CollectArguments(options->arguments);
    // The limit counts arguments after splitting: one text of 50 non-empty lines is refused, 49
    // pass. A null list is refused too, while an empty one is accepted.
    if (!options->arguments || args.size() > MAX_ELEVATED_ARGUMENTS)
        return Fail(result, ownsResult, LAUNCH_BAD_ARGUMENTS);
    const char* launcher = nullptr;
    if (geteuid() != 0) {
        if (access(PKEXEC, X_OK) != 0)
            return Fail(result, ownsResult, LAUNCH_RIGHTS_REFUSED);
        launcher = PKEXEC;
    }
    pid_t pid = Spawn(launcher, executable, args, options->workingDirectory);
    if (pid < 1)
        return Fail(result, ownsResult, LAUNCH_FAILED);
    return Started(result, ownsResult, pid, options, pidOut);
}

bool LaunchPath(const char* path, LaunchOptions* options, LaunchResult* result, int32_t* pidOut)
{
    LaunchOptions defaults;
    if (!options)
        options = &defaults;
    bool ownsResult = result == nullptr;
    if (ownsResult)
        result = new LaunchResult;
    result->state.store(STATE_LAUNCHING);
    result->error.store(LAUNCH_OK);
    if (!path || !*path)
        return Fail(result, ownsResult, LAUNCH_FAILED);

    char copy[1024];
    String::Copy(copy, path, sizeof copy);
    for (char* c = copy; *c; ++c)
        if (*c == '\\')
            *c = '/';
    struct stat st;
    if (stat(copy, &st) != 0)
        return Fail(result, ownsResult, LAUNCH_FAILED);
    // stat follows links, so a link to a folder launches as a bundle. Elevation is looked at only
    // in RunBundle.
    if (S_ISDIR(st.st_mode))
        return RunBundle(copy, options, result, ownsResult, pidOut);
    if (S_ISREG(st.st_mode))
        return RunTask(copy, options, result, ownsResult, pidOut);
    return Fail(result, ownsResult, LAUNCH_FAILED);
}

bool LaunchWithLines(const char* path, const std::vector<std::string>& lines, int32_t timeout,
                     ExitCallback onExit, void* param, int32_t* pid)
{
    LaunchOptions options;
    // Only borrowed: the arguments are used up before LaunchPath returns, and the watch keeps no
    // pointer to options or lines.
    options.arguments = &lines;
    options.timeout = timeout;
    options.onExit = onExit;
    options.param = param;
    return LaunchPath(path, &options, nullptr, pid);
}

} // namespace

LaunchResult::~LaunchResult()
{
    // Must precede the join, which could otherwise last as long as the child runs. As the join
    // waits for the watch thread, onExit must not destroy the record it was started with.
    cancel.store(true);
    if (monitor) {
        Thread::Join(monitor);
        Thread::Release(monitor);
        monitor = nullptr;
    }
}

bool Launch(const char* path, LaunchOptions* options, LaunchResult* result)
{
    return LaunchPath(path, options, result, nullptr);
}

bool Launch(const char* path, int32_t timeout, ExitCallback onExit, void* param, int32_t* pid)
{
    return LaunchWithLines(path, {}, timeout, onExit, param, pid);
}

bool Launch(const char* path, const char* argumentLines, int32_t timeout, ExitCallback onExit,
            void* param, int32_t* pid)
{
    return LaunchWithLines(path, {argumentLines ? argumentLines : ""}, timeout, onExit, param, pid);
}

bool Launch(const char* path, int32_t argc, const char* const* argv, int32_t timeout,
            ExitCallback onExit, void* param, int32_t* pid)
{
    std::vector<std::string> lines;
    // A null entry becomes "", which CollectArguments drops; an entry holding a line feed can
    // reach the program as several arguments.
    for (int32_t i = 0; argv && i < argc; ++i)
        lines.push_back(argv[i] ? argv[i] : "");
    return LaunchWithLines(path, lines, timeout, onExit, param, pid);
}

bool LaunchTask(const char* executable, LaunchOptions* options, LaunchResult* result)
{
    LaunchOptions defaults;
    if (!options)
        options = &defaults;
    bool ownsResult = result == nullptr;
    if (ownsResult)
        result = new LaunchResult;
    result->state.store(STATE_LAUNCHING);
    result->error.store(LAUNCH_OK);
    if (!executable || !*executable)
        return Fail(result, ownsResult, LAUNCH_FAILED);
    // Unlike LaunchPath, this neither converts backslashes nor checks the kind of file; a path
    // that cannot be started shows up as a failed Spawn.
    return RunTask(executable, options, result, ownsResult, nullptr);
}

} // namespace Kestrave::Process
