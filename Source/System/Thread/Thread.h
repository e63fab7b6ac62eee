// Core threads: named system threads with heap records, a process-wide registry of the records,
// suspended start, join, detach, cancel, heartbeats for the watchdog, and the per-thread current
// record.
//
// A record outlives its system thread until both its creator's handle and the running thread have
// released it: the thread drops its own reference when its function returns (or when it is
// cancelled), the creator with Release, normally after Join.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <optional>

#include "System/Thread/TLS.h"
#include "System/Time/Time.h"
#include "System/Using/Using.h"

namespace System_Thread {
struct Worker;
} // namespace System_Thread

namespace Kestrave::Thread {

struct ThreadPool;

using ThreadFunction = uint32_t (*)(void* parameter);

// Create flag: the thread waits for Start before it runs its function.
constexpr uint32_t CREATE_SUSPENDED = 0x1;

// Thread states.
constexpr int32_t STATE_SUSPENDED = 0;
constexpr int32_t STATE_RUNNING = 1;
constexpr int32_t STATE_FINISHED = -1;

// Who owns the system thread's handle: nobody yet, a joiner, or the system after a detach. While
// a join or a cancel is under way the handle is held (JOINING, CANCELLING) and other callers wait.
constexpr int32_t SYSTEM_THREAD_ATTACHED = 0;
constexpr int32_t SYSTEM_THREAD_JOINED = 1;
constexpr int32_t SYSTEM_THREAD_DETACHED = 2;
constexpr int32_t SYSTEM_THREAD_JOINING = 3;
constexpr int32_t SYSTEM_THREAD_CANCELLING = 4;

// One heap block: the fixed part followed by the name's characters.
struct ThreadRecord
{
    pthread_t threadId; // 0 until the system thread exists
    uint64_t options;   // written for pool workers
    void* parameter;    // passed to the function
    ThreadFunction function;
    std::atomic<int32_t> state;    // STATE_*
    std::atomic<int32_t> refCount; // 2 at creation: creator and thread
    int32_t exitCode;              // the function's result
    // The pool worker that runs this record as a task (set when a worker takes it), or that this
    // record runs as its system thread; null for a plain thread.
    System_Thread::Worker* worker;
    ThreadPool* pool; // the pool a task was handed to; null for a plain thread and a worker
    std::atomic<Time::Timestamp> heartbeat;
    std::atomic<int64_t> watchdogTimeout; // nanoseconds, 0 for none
    std::atomic<int32_t> systemThread;    // SYSTEM_THREAD_*: joined or detached at most once
    char name[];                          // inline, "" for an unnamed thread
};

// Starts the threading module if needed, makes and registers a record and starts its system
// thread (suspended with CREATE_SUSPENDED). The handle goes to *out; on failure *out is null and
// nothing is left behind.
bool Create(ThreadFunction function, void* parameter, ThreadRecord** out, const char* name,
            uint32_t flags, int32_t stackSize);
// Create without flags and with the default stack, and releases the handle at once.
bool CreateDetached(ThreadFunction function, void* parameter, const char* name);
// Lets a suspended thread run.
bool Start(ThreadRecord* thread);
bool MarkStarted(ThreadRecord* thread);
// Waits until the thread has ended: for a plain thread until its system thread has ended (its
// thread-local values destroyed, a cancelled thread's unwinding done), for a pool task until its
// function has returned. True when joined or already joined (and for null); a detached thread
// answers whether it has finished. A thread or task that joins itself gets false at once.
bool Join(ThreadRecord* thread);
// pthread_join of the record's system thread; true on success and once it was joined (a second
// joiner waits for the first).
bool JoinPhysical(ThreadRecord* thread);
void Detach(ThreadRecord* thread);
// Drops one reference; the last one detaches a system thread that was neither joined nor
// detached, unregisters and frees the record.
bool Release(ThreadRecord* thread);
// Cancels the thread (state -1 and pthread_cancel); the cancelled thread still drops its own
// reference. True when the cancel succeeded.
bool Kill(ThreadRecord* thread);

// The calling thread's record (on a pool worker, that of the task it runs); null on threads the
// core did not create.
ThreadRecord* GetCurrentThread();
// The current-thread slot's value itself.
ThreadRecord* GetCurrentThreadRecord();
// The record's name (null = current thread); "" without a record.
const char* GetName(ThreadRecord* thread);
// Stores Time::Now as the record's heartbeat (null = current thread).
void Heartbeat(ThreadRecord* thread);
void SetDefaultStackSize(int32_t bytes);
// A function every core thread calls as it starts, before its own function (the crash catcher
// gives each thread an alternate signal stack this way); null for none.
using ThreadStartHook = void (*)();
void SetThreadStartHook(ThreadStartHook hook);
// Sleeps in chunks of at most 4,000,000 ms. True.
bool Sleep(uint32_t milliseconds);
// Calls the callback for each registered record, outside the registry lock, on a snapshot whose
// records are kept alive for the walk.
void ForEachThread(void (*callback)(ThreadRecord* thread, void* argument), void* argument);
// True on the thread that ran InitializeThreading.
bool IsMainThread();

// Once per process: the module's mutexes, the current-thread slot and the start-up record of the
// calling thread.
void InitializeThreading();
// Stops the watchdog and the housekeeper, destroys the default thread pool, frees the start-up
// record, then reports and discards the thread leak registry.
void ShutdownThreading();
// Registers "Kestrave::Thread" (shutdown ShutdownThreading, depending on "Kestrave::Memory")
// into the handle; the core start-up does this once.
void RegisterUsing(std::optional<Kestrave::Using>* handle);

} // namespace Kestrave::Thread

namespace System_Thread {

// The worker's system-thread record; null for null.
Kestrave::Thread::ThreadRecord* WorkerPhysical(Worker* worker);

} // namespace System_Thread
