// Command runner over posix_spawnp and waitpid.
#include "Platform/ProcessRunner/ProcessRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/Posix/OwnFile.h"

// Both entry points reset the caller's outputs, reject an empty command and then share
// SpawnAndWait, which starts the child and blocks until it ends. RunToFile opens the output first
// and hands over the descriptor, which SpawnAndWait closes whether or not the start succeeded.
// True means only that the child ran and was reaped; its exit code or ending signal is in the raw
// status.
extern char** environ;

namespace Platform::ProcessRunner {
namespace {

void SetFailure(std::string* failure, const std::string& what, const char* name, int error)
{
    if (failure)
        *failure = what + " " + (name ? name : "") + ": " + strerror(error);
}

// Starts the program with an empty signal mask and default dispositions (standard output on
// outputFd unless it is -1) and waits for it.
bool SpawnAndWait(const char* const* argv, int outputFd, int* waitStatus, std::string* failure)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    if (outputFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // The mask and default set take effect only with these flags; without them the child would
    // inherit the caller's blocked and ignored signals.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int error =
        posix_spawnp(&pid, argv[0], &actions, &attributes, const_cast<char* const*>(argv), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The child writes through its own duplicate, so the parent's descriptor is not needed during
    // the wait.
    if (outputFd >= 0)
        close(outputFd);
    // posix_spawnp returns its error number, so the cleanup calls above cannot disturb it.
    if (error != 0) {
        SetFailure(failure, "cannot start", argv[0], error);
        return false;
    }

    int status = 0;
    // EINTR only means a signal handler ran here; giving up then would leave the child unreaped.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            SetFailure(failure, "cannot wait for", argv[0], errno);
            return false;
        }
    }
    if (waitStatus)
        *waitStatus = status;
    return true;
}

} // namespace

bool RunToFile(const char* const* argv, const char* outputPath, unsigned mode, int* waitStatus,
               std::string* failure)
{
    // Zero also reads as a normal exit with code 0, so the status counts only when the answer is
    // true.
    if (waitStatus)
        *waitStatus = 0;
    if (failure)
        failure->clear();
    if (!argv || !argv[0] || !outputPath || !*outputPath) {
        SetFailure(failure, "cannot run", argv ? argv[0] : nullptr, EINVAL);
        return false;
    }

    const int fd = Posix::CreateOwnFile(outputPath, mode);
    if (fd < 0) {
        SetFailure(failure, "cannot open", outputPath, errno);
        return false;
    }
    return SpawnAndWait(argv, fd, waitStatus, failure);
}

bool Run(const char* const* argv, int* waitStatus, std::string* failure)
{
    if (waitStatus)
        *waitStatus = 0;
    if (failure)
        failure->clear();
    if (!argv || !argv[0]) {
        SetFailure(failure, "cannot run", nullptr, EINVAL);
        return false;
    }
    return SpawnAndWait(argv, -1, waitStatus, failure);
}

} // namespace Platform::ProcessRunner
