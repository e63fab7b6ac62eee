// Process and descriptor helpers of the report module.
#include "System/Debug/Debug/ReportFiles.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

extern char** environ;

namespace System_Debug {
namespace {

// A report holds a few descriptors at once (the report file, procfs lists, the reporter's
// launch, a sanitizer's own checks): the reserve keeps room for all of them.
constexpr int kReserveCount = 4;
constinit std::atomic<int> s_Reserve[kReserveCount] = {-1, -1, -1, -1};

} // namespace

void KeepReserveDescriptor()
{
    for (std::atomic<int>& slot : s_Reserve) {
        if (slot.load(std::memory_order_acquire) >= 0)
            continue;
        const int descriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (descriptor < 0)
            return;
        int none = -1;
        if (!slot.compare_exchange_strong(none, descriptor, std::memory_order_acq_rel))
            close(descriptor);
    }
}

void ReleaseReserveDescriptor()
{
    for (std::atomic<int>& slot : s_Reserve) {
        const int descriptor = slot.exchange(-1, std::memory_order_acq_rel);
        if (descriptor >= 0)
            close(descriptor);
    }
}

bool SpawnProgram(const char* path, const char* const* argv)
{
    if (path == nullptr || path[0] == '\0' || argv == nullptr)
        return false;
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0)
        return false;
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    bool ready =
        posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
        posix_spawnattr_setsigdefault(&attributes, &all) == 0 &&
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    // The program gets only the standard streams: a crashing process may hold every descriptor
    // it may have, and a reporter that inherits them cannot open one of its own.
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        posix_spawnattr_destroy(&attributes);
        return false;
    }
    ready = ready && posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
    pid_t child = 0;
    bool started = ready && posix_spawn(&child, path, &actions, &attributes,
                                        const_cast<char* const*>(argv), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return started;
}

} // namespace System_Debug

namespace Kestrave::Debug {

bool LaunchWithArgument(const char* path, const char* argument)
{
    const char* argv[] = {path, argument, nullptr};
    return System_Debug::SpawnProgram(path, argv);
}

int32_t OpenReadWrite(const char* path)
{
    if (path == nullptr)
        return -1;
    return open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
}

void CloseDescriptor(int32_t descriptor)
{
    if (descriptor != -1)
        close(descriptor);
}

} // namespace Kestrave::Debug
