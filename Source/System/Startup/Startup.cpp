// The core library's start-up and shutdown: one static object whose constructor registers the
// core modules with the named-module registry before main runs, and whose destructor releases
// their handles at normal exit, so that the registry shuts each module down after every module
// that uses it.
//
// The core has no start-up call of its own. Every other process-wide variable of the core is
// constant-initialised, so this one object is the only start-up work. It is constructed before
// every initialiser of default priority, in whichever file, and its first step installs the
// default assertion handler: an assertion from any other static initialiser already writes the
// full line to "Errors/Assert.log". The file is not archived with the rest of the core: the build
// adds it to every executable that links the core, since a static library's member that nothing
// references would be dropped by the linker together with this object.
//
// With the registrations below the shutdown order at exit is "Kestrave::Using::GlobalUse",
// "Kestrave::Log" (then "Kestrave::Time"), "Kestrave::File", "Kestrave::ThreadLocalStorage",
// "Kestrave::Thread" and "Kestrave::Memory" last. Nothing of this runs when the process ends
// through abort (a failed assertion) or _exit (the crash-report dispatcher). Being constructed
// first, the object is destroyed after every static object of default priority.
#include <optional>

#include "System/Debug/Assert.h"
#include "System/Debug/Debug/AssertHandler.h"
#include "System/File/StackedFile.h"
#include "System/Log/Log.h"
#include "System/Thread/TLS.h"
#include "System/Thread/Thread.h"
#include "System/Using/Using.h"

namespace {

using Kestrave::Using;

// The memory module has nothing to release at exit; its entry orders the others before it.
void MemoryShutdown() {}

class CoreStartup
{
public:
    CoreStartup()
    {
        // 0. The assertion hook: the default handler replaces the minimal one of the dispatch,
        //    before anything that could assert.
        Kestrave::Debug::SetAssertHandler(&Kestrave::Debug::DefaultAssertHandler);

        // 1-2. The archive library's per-thread value and its "Kestrave::Tesral" registration
        //      are made by the archive library's own start-up object
        //      (Source/Packages/Tesral/Startup), which every executable that links that library
        //      carries; it runs right after this object, and its dependencies shut the library
        //      down before the file module.

        // 3. (Streaming package: its installed queue's pointer is constant-initialised to null.)

        // 4. Two uses of the file module, held on behalf of the streaming storage; the
        //    storage's empty map is made between them when the streaming package is part of the
        //    core. A handle sets the module's shutdown as well: step 8 gives the real one.
        m_FileUseBefore.emplace("Kestrave::File", nullptr);
        m_FileUseAfter.emplace("Kestrave::File", nullptr);

        // 5-6. (Streaming statistics and the HTTP user agent "Kestrave Web Client": both
        //      constant-initialised by the streaming package, whose own start-up object,
        //      carried by every executable that links it, sets the statistics' start tick.)

        // 7. The report dispatcher's record and the external reporter's file list start empty:
        //    both are constant-initialised by their modules, so nothing runs here.

        // 8. The file module: its Shutdown request runs on the file stack, and the POSIX layer
        //    reports the streams still open.
        m_File.emplace("Kestrave::File", &Kestrave::File::Shutdown);
        Using::AddDependency("Kestrave::File", "Kestrave::Memory");
        Using::AddDependency("Kestrave::File", "Kestrave::ThreadLocalStorage");

        // 9. (Two hook pointers answering 0, which nothing in this program calls.)

        // 10. The log, depending on "Kestrave::Time".
        Kestrave::Log::RegisterUsing(&m_Log);

        // 11. The memory module.
        m_Memory.emplace("Kestrave::Memory", &MemoryShutdown);

        // 12. (The process module's launch-service lookup: launches go through posix_spawn.)

        // 13. The thread module; the threading module starts here, on the main thread, so that
        //     the main thread holds the start-up record and IsMainThread answers for it.
        Kestrave::Thread::InitializeThreading();
        Kestrave::Thread::RegisterUsing(&m_Thread);

        // 14. Thread-local storage: at exit each slot's destructor runs on the exiting thread's
        //     values.
        m_ThreadLocalStorage.emplace("Kestrave::ThreadLocalStorage",
                                     &Kestrave::Thread::TLSDestroyThreadValues);
        Using::AddDependency("Kestrave::ThreadLocalStorage", "Kestrave::Thread");
        Using::AddDependency("Kestrave::ThreadLocalStorage", "Kestrave::Memory");

        // 15. The global use, released first at exit.
        Using::RegisterGlobalUse(&m_GlobalUse);
    }

    // The handles go in the reverse order of construction; each release runs the shutdowns that
    // have become due.
    ~CoreStartup()
    {
        m_GlobalUse.reset();
        m_ThreadLocalStorage.reset();
        m_Thread.reset();
        m_Memory.reset();
        m_Log.reset();
        m_File.reset();
        m_FileUseAfter.reset();
        m_FileUseBefore.reset();
    }

    CoreStartup(const CoreStartup&) = delete;
    CoreStartup& operator=(const CoreStartup&) = delete;

private:
    std::optional<Using> m_FileUseBefore;
    std::optional<Using> m_FileUseAfter;
    std::optional<Using> m_File;
    std::optional<Using> m_Log;
    std::optional<Using> m_Memory;
    std::optional<Using> m_Thread;
    std::optional<Using> m_ThreadLocalStorage;
    std::optional<Using> m_GlobalUse;
};

// The lowest priority number open to programs (those below 101 are the C++ runtime's): the object
// is made before the static objects of every other file of the program.
__attribute__((init_priority(101))) CoreStartup s_CoreStartup;

} // namespace
