// Internals of the threading module shared by its source files: the module's mutexes, the
// current-thread slot, record making and the registry, the raw slot forms, and the hooks through
// which pool workers take part in Start, Join, Kill, GetCurrentThread and the shutdown.
#pragma once

#include "Kestrave/Lock.h"
#include "System/Thread/Thread.h"

namespace System_Thread {

using Kestrave::Thread::ThreadRecord;
using Kestrave::Thread::TLSDestructor;
using Kestrave::Thread::TLSSlot;

// True once InitializeThreading has finished.
bool ThreadingStarted();
// Both recursive; made by InitializeThreading.
Kestrave::Lock::Mutex* RegistryMutex();
Kestrave::Lock::Mutex* TLSTableMutex();

// Each thread's value is its ThreadRecord (no destructor).
extern TLSSlot g_CurrentThreadSlot;

// One allocation of the fixed part and the name; state 0, two references; registered.
// Null when the allocation fails.
ThreadRecord* MakeRecord(Kestrave::Thread::ThreadFunction function, void* parameter,
                         const char* name);
// Unregisters and frees a record.
void DestroyRecord(ThreadRecord* record);
// The description of a record in the thread leak report.
void DescribeRecord(const ThreadRecord* record, char* buffer, uint32_t size);

// Raw slot forms without the checks.
bool TLSKeyCreate(TLSSlot* slot, TLSDestructor destructor);
bool TLSListSlot(TLSSlot* slot);
void* TLSGetValueRaw(TLSSlot* slot);
void TLSSetValueRaw(TLSSlot* slot, void* value);

// Pool hooks (ThreadPoolHooks.cpp). They are reached only for task records (`pool` set) and
// workers' system-thread records (`worker` set), which only the thread pool makes.
// Start of a pooled task: state 0 becomes 1 and the worker's task-ready event is set.
void StartPooledTask(ThreadRecord* task);
// Join of a pooled task: false at once for the calling task itself; a task still queued is run
// on the calling thread.
bool JoinPooledTask(ThreadRecord* task);
// Kill of a pooled task: cancels the worker's system thread, or takes a queued task off the
// queue; true when the cancel succeeded or the task was taken off.
bool KillPooledTask(ThreadRecord* task);
// GetCurrentThread on a worker's system thread: the record of the task it runs.
ThreadRecord* CurrentPooledTask(ThreadRecord* physical);
// The queued task the calling thread runs because it joined it; null when there is none.
ThreadRecord* JoinedPooledTask();
// ShutdownThreading: destroys the default pool, if one was made (ThreadPool.cpp).
void DestroyDefaultPool();
// ShutdownThreading: stop and join the watchdog and the housekeeper when they were started, so
// that they neither run on while the process exits nor count as leaked threads.
void StopWatchdog();
void StopHousekeeper();

} // namespace System_Thread
