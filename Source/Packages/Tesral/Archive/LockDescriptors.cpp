// The lock descriptors of archive files, closed in a forked child.
#include "Packages/Tesral/Archive/LockDescriptors.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace System_SFile {

namespace {

// Held from before an open until its descriptor is listed, and across a fork: a child never
// has a descriptor that the list misses. Never destroyed (a fork may come at any time).
struct Registry
{
    std::mutex mutex;
    std::vector<int> descriptors;
};

Registry& TheRegistry()
{
    static Registry* registry = [] {
        auto* made = new Registry();
        pthread_atfork([] { TheRegistry().mutex.lock(); }, [] { TheRegistry().mutex.unlock(); },
                       [] {
                           Registry& child = TheRegistry();
                           for (const int descriptor : child.descriptors)
                               close(descriptor);
                           child.descriptors.clear();
                           child.mutex.unlock();
                       });
        return made;
    }();
    return *registry;
}

} // namespace

int OpenLockDescriptor(const char* path, int flags, mode_t mode)
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    const int descriptor = open(path, flags | O_CLOEXEC, mode);
    if (descriptor >= 0)
        registry.descriptors.push_back(descriptor);
    return descriptor;
}

void CloseLockDescriptor(int descriptor)
{
    if (descriptor < 0)
        return;
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    const auto found =
        std::find(registry.descriptors.begin(), registry.descriptors.end(), descriptor);
    // A descriptor that the list no longer has was closed by the fork that made this process.
    if (found == registry.descriptors.end())
        return;
    registry.descriptors.erase(found);
    close(descriptor);
}

} // namespace System_SFile
