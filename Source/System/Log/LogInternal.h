// Internals of the core log shared by its source files: the state record and the helpers that run
// with the log mutex held.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "Kestrave/Lock.h"
#include "System/Log/Log.h"
#include "System/Thread/Thread.h"
#include "System/Time/Time.h"

namespace System_Log {

using Kestrave::Log::LogClass;
using Kestrave::Log::LogFileSlot;
using Kestrave::Log::MAX_OPEN;

constexpr int32_t STATE_NOT_STARTED = 0;
constexpr int32_t STATE_RUNNING = 1;
constexpr int32_t STATE_SHUT_DOWN = -1;
constexpr int32_t POOL_FIRST_BLOCK = 4096;

struct LogState
{
    std::atomic<int32_t> state{STATE_NOT_STARTED};
    Kestrave::Time::Timestamp startTime = 0;
    LogFileSlot slots[MAX_OPEN] = {};
    char* pool = nullptr;
    int32_t poolUsed = 0;
    int32_t poolCapacity = 0;
    LogClass* classes = nullptr;
    int32_t classCount = 0;
    Kestrave::Lock::Mutex mutex;
    Kestrave::Thread::ThreadRecord* thread = nullptr;
    bool threadStarted = false;
    std::atomic<bool> threadDone{false};
};

// The running state; null before the first start and after shutdown.
LogState* State();

// Milliseconds of the tick clock, cut to 32 bits as the slots keep them.
uint32_t NowTick();

// With the mutex held:
bool EnsureClass(LogState* state, int32_t logClass);
const LogClass* ClassOf(LogState* state, int32_t logClass);
// The class-0 fallbacks of an existing class.
bool ClassEnabled(const LogState* state, int32_t logClass);
bool ClassHasTimestamp(const LogState* state, int32_t logClass);
const char* ClassOpenMode(const LogState* state, int32_t logClass);
void FreeClasses(LogState* state);
// The open file of the name's slot (opened when needed); now is the caller's tick.
FILE* GetSlotFile(LogState* state, int32_t logClass, const char* name, bool binary, uint32_t now,
                  LogFileSlot** slotOut);
void CloseFiles(LogState* state, bool all);
void FreePool(LogState* state);

// The entry prefix "hh:mm:ss.ffff " of the current time (UTC) and its terminator, into 15 bytes.
void FormatTimePrefix(char* text);
constexpr size_t TIME_PREFIX_LENGTH = 14;
// Hands the prefix and the data to the kernel in one call. True only when all of it was written;
// a part that was written is taken back off the end of the file.
bool WriteEntry(FILE* file, const char* prefix, size_t prefixLength, const void* data,
                size_t length);
// True when the open file's last name is gone (removed while open).
bool FileRemoved(FILE* file);

// The default header callbacks.
char* SystemStartHeader();
char* DayHeader();

} // namespace System_Log
