// Shared memory over POSIX shared-memory objects: mapping, the process table, open and close.
//
// Every process counts its own open handles per object. Its pid stays in the object's table
// while it has at least one handle, and its last close takes it out; the close that leaves the
// table empty removes the object.
#include "System/Memory/SharedMemory.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <new>

#include "Kestrave/Lock.h"
#include "System/Debug/Assert.h"
#include "System/Memory/SharedMemoryInternal.h"

namespace Kestrave::Memory {
namespace {

using System_SharedMemory::Header;
using System_SharedMemory::kProcessSlots;

// This process's open handles per object name, and the mutex that serialises this process's
// opens and closes. Never destroyed, so that closes at exit still find them.
struct LocalOpens
{
    Lock::Mutex mutex;
    std::map<std::string, int32_t> counts;
};

LocalOpens& Local()
{
    static LocalOpens* local = new LocalOpens;
    return *local;
}

struct Mapping
{
    int descriptor = -1;
    void* data = nullptr;
    size_t dataLength = 0;
    Header* header = nullptr;
    size_t headerSize = 0;
};

void Unmap(Mapping* m)
{
    if (m->data)
        munmap(m->data, m->dataLength);
    if (m->header)
        munmap(m->header, m->headerSize);
    if (m->descriptor >= 0)
        close(m->descriptor);
    *m = Mapping();
}

// Opens (creating when needed) and maps the object: the header at offset 0, the data (rounded up
// to whole pages) behind it. On failure nothing stays open, and an object this call created is
// removed again.
bool Map(const std::string& name, uint64_t size, Mapping* m)
{
    const size_t headerSize = System_SharedMemory::HeaderSize();
    const uint64_t page = static_cast<uint64_t>(getpagesize());
    if (size == 0 || size > uint64_t(INT64_MAX) - headerSize - page)
        return false;
    const uint64_t total = headerSize + size;
    const uint64_t dataLength = (size + page - 1) / page * page;

    bool created = true;
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    }
    if (fd < 0)
        return false;
    m->descriptor = fd;

    // A failed resize is not an error in itself; an object too small for header and data is.
    if (ftruncate(fd, static_cast<off_t>(total)) != 0) {
        // the size check below decides
    }
    struct stat info;
    bool ok = fstat(fd, &info) == 0 && uint64_t(info.st_size) >= total;

    if (ok && dataLength <= SIZE_MAX) {
        void* data = mmap(nullptr, static_cast<size_t>(dataLength), PROT_READ | PROT_WRITE,
                          MAP_SHARED, fd, static_cast<off_t>(headerSize));
        if (data != MAP_FAILED) {
            m->data = data;
            m->dataLength = static_cast<size_t>(dataLength);
        }
    }
    if (m->data) {
        void* header = mmap(nullptr, headerSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (header != MAP_FAILED) {
            m->header = static_cast<Header*>(header);
            m->headerSize = headerSize;
            return true;
        }
    }
    Unmap(m);
    if (created)
        shm_unlink(name.c_str());
    return false;
}

int32_t LockWord(const Mapping& m)
{
    return std::atomic_ref<int32_t>(m.header->ownerLock).load(std::memory_order_acquire);
}

// True while the object's name still leads to the mapped object (a last close elsewhere may
// have removed it between our mapping and our taking the lock).
bool StillNamed(const Mapping& m)
{
    struct stat info;
    return fstat(m.descriptor, &info) == 0 && info.st_nlink > 0;
}

// Maps the object and takes its header lock: a damaged header is removed and made again once, and
// an object removed while we waited for its lock is opened again.
bool MapLocked(const std::string& name, uint64_t size, int32_t self, Mapping* m)
{
    bool remade = false;
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!Map(name, size, m))
            return false;
        if (LockWord(*m) < 0) {
            Unmap(m);
            if (remade)
                return false;
            shm_unlink(name.c_str());
            remade = true;
            continue;
        }
        if (!System_SharedMemory::LockHeader(m->header, self)) {
            Unmap(m);
            return false;
        }
        if (StillNamed(*m))
            return true;
        System_SharedMemory::UnlockHeader(m->header, self);
        Unmap(m);
    }
    return false;
}

} // namespace

int32_t SharedMemoryOpen(const char* path, uint64_t size, SharedMemory** out)
{
    if (out)
        *out = nullptr;
    if (!path || !out)
        return 0;
    char fullName[33];
    if (!SharedMemoryName(path, size, fullName))
        return 0;
    const std::string name(fullName, System_SharedMemory::kNameLength);
    const int32_t self = static_cast<int32_t>(getpid());

    LocalOpens& local = Local();
    Lock::AutoLock guard(local.mutex);
    auto known = local.counts.find(name);
    const bool listed = known != local.counts.end() && known->second > 0;

    Mapping m;
    if (!MapLocked(name, size, self, &m))
        return 0;
    Header* header = m.header;

    // Clear the slots of processes that are gone (and a stale copy of our own pid when this
    // process holds no handle), count the live users.
    int32_t runningCount = 0;
    int32_t freeSlot = -1;
    bool selfSeen = false;
    for (int32_t n = 0; n < kProcessSlots; ++n) {
        int32_t pid = header->pids[n];
        if (pid == self && listed && !selfSeen) {
            selfSeen = true;
            ++runningCount;
            continue;
        }
        if (pid != 0 && (pid == self || System_SharedMemory::ProcessGone(pid)))
            header->pids[n] = 0;
        if (header->pids[n] == 0)
            freeSlot = n;
        else
            ++runningCount;
    }

    bool added = false;
    if (!selfSeen) {
        if (freeSlot < 0) {
            // Every slot belongs to a live process: refuse rather than overwrite one.
            System_SharedMemory::UnlockHeader(header, self);
            Unmap(&m);
            return 0;
        }
        header->pids[freeSlot] = self;
        ++runningCount;
        added = true;
    }

    int32_t result;
    if (runningCount == 1 && added) {
        header->openCount = 0;
        result = 1;
    } else if (runningCount == 1) {
        result = header->openCount == 0 ? 1 : 2;
    } else {
        if (!(runningCount > 0))
            KESTRAVE_ASSERT_FAILED("runningCount>0", "");
        result = 2;
    }
    ++header->openCount;
    System_SharedMemory::UnlockHeader(header, self);

    SharedMemory* handle = new (std::nothrow) SharedMemory;
    if (!handle) {
        Unmap(&m);
        return 0;
    }
    handle->name = name;
    handle->descriptor = m.descriptor;
    handle->data = m.data;
    handle->dataLength = m.dataLength;
    handle->header = m.header;
    handle->headerSize = m.headerSize;
    handle->size = size;
    ++local.counts[name];
    *out = handle;
    return result;
}

void* SharedMemoryGetData(SharedMemory** handle)
{
    return (handle && *handle) ? (*handle)->data : nullptr;
}

void SharedMemoryClose(SharedMemory* handle)
{
    if (!handle)
        return;
    const int32_t self = static_cast<int32_t>(getpid());
    LocalOpens& local = Local();
    Lock::AutoLock guard(local.mutex);

    Header* header = handle->header;
    // Without the lock the table is left alone: this process stays listed until an open after
    // its exit clears it, and the object is not removed meanwhile.
    const bool locked = System_SharedMemory::LockHeader(header, self);
    if (locked)
        --header->openCount;

    auto known = local.counts.find(handle->name);
    int32_t left = known != local.counts.end() ? --known->second : 0;
    if (left <= 0 && known != local.counts.end())
        local.counts.erase(known);
    if (left <= 0 && locked) {
        // Our last handle: leave the table, clearing the slots of processes that are gone too.
        int32_t users = 0;
        for (int32_t n = 0; n < kProcessSlots; ++n) {
            int32_t pid = header->pids[n];
            if (pid == self || (pid != 0 && System_SharedMemory::ProcessGone(pid)))
                header->pids[n] = 0;
            if (header->pids[n] != 0)
                ++users;
        }
        if (users == 0)
            shm_unlink(handle->name.c_str());
    }
    if (locked)
        System_SharedMemory::UnlockHeader(header, self);

    munmap(handle->data, handle->dataLength);
    munmap(handle->header, handle->headerSize);
    close(handle->descriptor);
    delete handle;
}

} // namespace Kestrave::Memory
