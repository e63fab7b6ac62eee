// The archive library's globals, options and lifetime.
#include "Packages/Tesral/TesralGlobals.h"

#include <unistd.h>

#include <new>

#include "Packages/Tesral/TesralErrors.h"
#include "Packages/Tesral/ThreadValues.h"
#include "System/Debug/Assert.h"
#include "System/Process/Process.h"
#include "System/String/String.h"
#include "System/Thread/Thread.h"

namespace System_TSRGlobals {

// Holds the library's single set of globals, builds it on first use and takes it down again. Get
// lets one caller build the set while others wait, and the option functions reach the fields
// through GetGlobals. The setters here and the path getters work under the globals mutex; the
// plain value getters read without it. Shutdown, registered by RegisterUsing, ends the pool and
// the mutex, and a later Get resets the fields and makes both anew.
constinit GlobalsHolder s_globals;

namespace {

void ResetBasePath(Globals* globals)
{
    if (!Kestrave::Process::GetApplicationDirectory(globals->basePath, kPathChars + 1))
        globals->basePath[0] = '\0';
}

} // namespace

Globals* GlobalsHolder::Get()
{
    if (m_constructed.load() == 0) {
        // The counter picks the builder: the caller that raises it from 0 to 1 fills the globals,
        // and one that gets 2 or more sleeps in 1 ms steps until the constructed byte is set.
        if (m_callers.fetch_add(1) + 1 == 1) {
            Globals* globals = &m_globals;
            // Fields that have initialisers are set again because after Destroy the storage still
            // holds the values of the last use.
            for (System_Tesral::ArchiveSlot& slot : globals->archiveTable.m_table) {
                slot.m_handle.store(INVALID_ARCHIVE_HANDLE);
                slot.archive.store(nullptr);
                slot.m_refCount.store(0);
                slot.m_closeWord.store(0);
            }
            globals->archiveTable.m_rotation.store(0);
            globals->localFileLookup = 0;
            ResetBasePath(globals);
            globals->logPath[0] = '\0';
            globals->signatureChecks = 0;
            globals->signatureFailureCallback = nullptr;
            globals->attributesOff = globals->readRetryOff = globals->repairOff = 0;
            globals->mutex = new (m_mutexStorage) Kestrave::Lock::Mutex();
            globals->taskPool = new (m_poolStorage) DistributedTaskPool();
            DistributedTaskPool::Initialize(globals->taskPool);
            // Must stay the last step: callers that see this byte set use the mutex and the pool
            // without further checks.
            m_constructed.store(1);
        } else {
            while (m_constructed.load() == 0)
                usleep(1000);
        }
    }
    return &m_globals;
}

// Nothing here waits for other threads, so none may still be using the globals. The mutex and the
// pool live in the holder's own storage, so their destructors are called by hand and neither is
// deleted. The slots and paths keep their values until the next Get.
void GlobalsHolder::Destroy()
{
    if (!IsConstructed())
        return;
    DistributedTaskPool::Destroy(m_globals.taskPool);
    m_globals.taskPool->~DistributedTaskPool();
    m_globals.taskPool = nullptr;
    m_globals.mutex->~Mutex();
    m_globals.mutex = nullptr;
    m_constructed.store(0);
    // With the counter back at 0 the next Get finds a builder again; left raised, that call would
    // wait without end.
    m_callers.store(0);
}

Globals* GetGlobals()
{
    return s_globals.Get();
}

} // namespace System_TSRGlobals

namespace Kestrave::Tesral {

void RegisterUsing(std::optional<Kestrave::Using>* handle)
{
    handle->emplace("Kestrave::Tesral", &Shutdown);
    Kestrave::Using::AddDependency("Kestrave::Tesral", "Kestrave::Memory");
    Kestrave::Using::AddDependency("Kestrave::Tesral", "Kestrave::File");
    Kestrave::Using::AddDependency("Kestrave::Tesral", "Kestrave::ThreadLocalStorage");
    Kestrave::Using::AddDependency("Kestrave::Tesral", "System_Tesral::IOStackManager");
    Kestrave::Using::AddDependency("Kestrave::ThreadLocalStorage", "Kestrave::Memory");
}

void Shutdown()
{
    System_TSRGlobals::s_globals.Destroy();
}

// Shutdown is expected to have run by now; the slot loop is then skipped and Destroy returns at
// once. Otherwise the slots are checked before Destroy takes the globals down.
void CheckShutdown()
{
    using System_TSRGlobals::s_globals;
    if (s_globals.IsConstructed())
        KESTRAVE_ASSERT_FAILED("!System_TSRGlobals::s_globals.IsConstructed()", "");
    // The slots are read in place: the check must not construct the globals.
    if (s_globals.IsConstructed()) {
        for (const System_Tesral::ArchiveSlot& slot :
             System_TSRGlobals::GetGlobals()->archiveTable.m_table)
            if (slot.m_handle.load() != INVALID_ARCHIVE_HANDLE)
                KESTRAVE_ASSERT_FAILED(
                    "archiveTable.m_table[index].m_handle == INVALID_ARCHIVE_HANDLE", "");
    }
    if (!Kestrave::Thread::IsMainThread())
        KESTRAVE_ASSERT_FAILED("Kestrave::Thread::IsMainThread()", "");
    s_globals.Destroy();
    System_Tesral::ReleaseThreadValues();
}

} // namespace Kestrave::Tesral

using System_TSRGlobals::GetGlobals;

namespace {

// Runs the change under the globals mutex.
template <typename Change> void WithGlobals(Change change)
{
    // Fetched before locking, since the first GetGlobals call is what makes the mutex.
    System_TSRGlobals::Globals* globals = GetGlobals();
    Kestrave::Lock::AutoLock lock(globals->mutex);
    change(globals);
}

} // namespace

void SFileEnableAttributes(bool enable)
{
    // Stored inverted, so the 0 set at construction means enabled.
    WithGlobals([&](auto* g) { g->attributesOff = !enable; });
}

void SFileEnableReadRetry(bool enable)
{
    WithGlobals([&](auto* g) { g->readRetryOff = !enable; });
}

void SFileDisableRepair(bool disable)
{
    WithGlobals([&](auto* g) { g->repairOff = disable; });
}

void SFileSetLocalFileLookup(uint32_t mode)
{
    WithGlobals([&](auto* g) { g->localFileLookup = mode; });
}

uint32_t* SFileGetLocalFileLookup()
{
    // This is the address of the live field: a later SFileSetLocalFileLookup shows through it.
    return &GetGlobals()->localFileLookup;
}

bool SFileSetBasePath(const char* path)
{
    if (!path) {
        KESTRAVE_ASSERT_FAILED("path != NULL", "");
        return false;
    }
    const size_t length = Kestrave::String::Length(path);
    // A path of 259 characters still fits the 261 bytes: an added separator goes to index 259 and
    // the terminator to 260.
    if (length > System_TSRGlobals::kPathChars - 1) {
        System_Tesral::ReportError(Kestrave::Tesral::SFILE_ERROR_BAD_PATHNAME,
                                   "SFileSetBasePath - SFILE_ERROR_BAD_PATHNAME");
        return false;
    }
    WithGlobals([&](auto* g) {
        // An empty path brings back the default, the application directory.
        if (length == 0) {
            System_TSRGlobals::ResetBasePath(g);
            return;
        }
        Kestrave::String::Copy(g->basePath, path, sizeof(g->basePath));
        const char last = path[length - 1];
        if (last != '/' && last != '\\') {
            // The added separator copies the first one in the path: "data\mods" gets a backslash,
            // while "data" has none and becomes "data/".
            const char* first = Kestrave::String::FindFirstOf(path, "/\\", int32_t(length));
            g->basePath[length] = first ? *first : '/';
            g->basePath[length + 1] = '\0';
        }
    });
    return true;
}

void SFileGetBasePath(char* buffer, int32_t size)
{
    if (!buffer || size <= 0)
        return;
    WithGlobals([&](auto* g) { Kestrave::String::Copy(buffer, g->basePath, size_t(size)); });
}

bool SFileSetArchiveLogFile(const char* path)
{
    if (path && Kestrave::String::Length(path) >= size_t(System_TSRGlobals::kPathChars)) {
        System_Tesral::ReportError(Kestrave::Tesral::SFILE_ERROR_BAD_PATHNAME,
                                   "SFileSetArchiveLogFile - SFILE_ERROR_BAD_PATHNAME");
        return false;
    }
    WithGlobals([&](auto* g) {
        Kestrave::String::Copy(g->logPath, path ? path : "", sizeof(g->logPath));
        for (char* c = g->logPath; *c; ++c)
            if (*c == '\\')
                *c = '/';
    });
    return true;
}

void SFileGetArchiveLogFile(char* buffer, int32_t size)
{
    if (!buffer || size <= 0)
        return;
    WithGlobals([&](auto* g) { Kestrave::String::Copy(buffer, g->logPath, size_t(size)); });
}

void SFileSetSignatureChecks(int32_t value)
{
    WithGlobals([&](auto* g) { g->signatureChecks = value; });
}

int32_t SFileGetSignatureChecks()
{
    return GetGlobals()->signatureChecks;
}

void SFileSetSignatureFailureCallback(System_TSRGlobals::SignatureFailureCallback callback)
{
    WithGlobals([&](auto* g) { g->signatureFailureCallback = callback; });
}

Kestrave::Lock::Mutex* SFileGetGlobalsMutex()
{
    return GetGlobals()->mutex;
}
