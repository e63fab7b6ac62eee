// The core log: dated text lines in log files named by their callers.
//
// Each call names a log class and a file name. The class decides the folder, the open mode, whether
// lines get a time prefix, which header is written at the top of a file and how long a file may
// stay open. At most 16 files are open at once; the housekeeping thread "Kestrave Log Thread"
// closes files that have been idle or open too long. Every entry, its prefix included, is handed to
// the kernel in one write before the call returns (there is no stdio buffer), so an entry that was
// reported written survives a crash, a kill or an _exit; an entry that could not be written whole
// (a full disk) is taken back off the file and reported as not written. A file removed while open
// is made again, with the day header, at its next entry. All state is process-wide and serialised
// by one recursive mutex; the child of a fork gets that mutex afresh (no other thread of the
// parent can hold it there) and has no housekeeping thread. After Shutdown every log call answers
// false and writes nothing.
//
// File format: a file opened by a slot for the first time gets the system-start header
//   "\n#---...\n# System started at YYYY-MM-DD hh:mm:ss.ffff\n# system: <host>\n#---...\n"
// (59 dashes, the first log call's time in UTC); each entry starts with "hh:mm:ss.ffff " (UTC)
// unless the class turns time stamps off. Names may hold %Y (the start date "yymmdd") and %T
// ("yymmdd-hhmmss") in their last component; %% gives '%', other '%' pairs are dropped.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "System/Using/Using.h"

namespace Kestrave::Log {

constexpr int32_t MAX_CLASS = 64;
constexpr int32_t MAX_OPEN = 16;

// Returns a new heap text (released with free) for the top of a file; may return null.
using HeaderCallback = char* (*)();
// The sink of class 4: receives each formatted entry of that class instead of a file.
using Sink = void (*)(const char* fileName, const char* text);

// SetClassProperty properties.
constexpr int32_t PROPERTY_OPEN_MODE = 0;     // const char*, stored as given (not copied)
constexpr int32_t PROPERTY_HEADER = 1;        // HeaderCallback
constexpr int32_t PROPERTY_DAY_HEADER = 2;    // HeaderCallback
constexpr int32_t PROPERTY_DISABLED = 3;      // lowest bit
constexpr int32_t PROPERTY_NO_TIMESTAMP = 4;  // lowest bit
constexpr int32_t PROPERTY_MAX_OPEN_TIME = 5; // ms
constexpr int32_t PROPERTY_IDLE_TIME = 6;     // ms
constexpr int32_t PROPERTY_DIRECTORY = 7; // const char* ending in '/' or '\\', copied; null clears

// One class; a zero or null field falls back to class 0's (a flag is set when either sets it).
struct LogClass
{
    const char* openMode;
    HeaderCallback header;
    HeaderCallback dayHeader;
    bool disabled;
    bool noTimestamp;
    int32_t maxOpenTime;
    int32_t idleTime;
    char* directory;
};

// One of the 16 file slots; a slot keeps its name and path after its file is closed.
struct LogFileSlot
{
    const char* name;
    const char* path;
    FILE* file;
    int32_t logClass;
    uint32_t openTick;
    uint32_t lastWriteTick;
    bool headerWritten;
    bool binary;
};

// Writes one formatted entry; true when it was written whole (or handed to the class 4 sink).
bool Printf(int32_t logClass, const char* fileName, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
bool VPrintf(int32_t logClass, const char* fileName, const char* format, va_list args);
// Writes raw bytes as one entry through the binary file of that name; nothing for class 4.
bool Write(int32_t logClass, const char* fileName, const void* data, int32_t length);

void SetCallback(Sink sink);
void SetClassProperty(int32_t logClass, int32_t property, intptr_t value);
// A new class number (the class count, at least 5), made from the defaults; -1 after shutdown.
int32_t CreateClass();

void CloseIdleFiles();
void CloseAllFiles(int32_t logClass);

// Starts the module on first use, takes the log mutex and makes sure the class exists; false (and
// the mutex not taken) after shutdown or for a class number out of range.
bool EnterClass(int32_t logClass);
void LeaveClass();
// The entry writer for a caller inside EnterClass.
bool PrintfLocked(int32_t logClass, const char* fileName, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
bool VPrintfLocked(int32_t logClass, const char* fileName, const char* format, va_list args);

// Class queries with the class-0 fallback.
bool IsClassEnabled(int32_t logClass);
bool HasTimestamp(int32_t logClass);
const char* GetOpenMode(int32_t logClass);
int32_t GetMaxOpenTime(int32_t logClass);
int32_t GetIdleTime(int32_t logClass);
const char* GetDirectory(int32_t logClass);
// Call the class's (or class 0's) header callback; the heap text or null.
char* CallHeader(int32_t logClass);
char* CallDayHeader(int32_t logClass);
// Releases a header text.
void FreeHeaderText(char* text);

// Registers "Kestrave::Log" (shutdown Shutdown, depending on "Kestrave::Time") into the handle.
void RegisterUsing(std::optional<Kestrave::Using>* handle);

// Stops the housekeeping thread, closes every file and releases the state, for good.
void Shutdown();

} // namespace Kestrave::Log
