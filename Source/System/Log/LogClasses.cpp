// Log classes: the class table with its defaults, class properties, the class-0 fallback queries
// and the default headers.
#include <cstdlib>
#include <cstring>

#include "Platform/SystemInfo/Machine.h"
#include "System/Debug/Assert.h"
#include "System/Log/LogInternal.h"
#include "System/Memory/Memory.h"
#include "System/Process/Process.h"
#include "System/String/String.h"

namespace System_Log {
namespace {

// Keeps a growable table of log classes and answers queries on it, with class 0 standing in for
// what another class leaves unset. EnsureClass builds the table on the first entry and widens it
// on demand; SetClassProperty then changes single fields. The helpers that take a LogState read
// the table directly and need the mutex held, while the public queries go through Query, which
// enters and leaves by itself. The default headers are built as heap text that the receiver frees.
constexpr const char* DASHES = "#-----------------------------------------------------------";

char* CopyDirectory(const char* directory)
{
    char* copy = Kestrave::String::Duplicate(directory, __FILE__, __LINE__);
    for (char* c = copy; c && *c; ++c)
        if (*c == '\\')
            *c = '/';
    return copy;
}

// Expects a zeroed table of at least five entries. Classes 1 to 4 start as copies of class 0, so
// later changes to class 0's open mode, day header or times do not reach them; their start header
// is cleared and so still follows class 0.
void MakeDefaults(LogClass* classes)
{
    LogClass& zero = classes[0];
    zero.openMode = "a";
    zero.header = SystemStartHeader;
    zero.dayHeader = DayHeader;
    zero.maxOpenTime = 30000;
    zero.idleTime = 15000;
    char directory[1024];
    if (Kestrave::Process::GetApplicationDirectory(directory, sizeof directory))
        zero.directory = CopyDirectory(directory);
    for (int32_t i = 1; i <= 4; ++i) {
        classes[i] = zero;
        classes[i].header = nullptr;
        // The struct copy above shares class 0's pointer. Each class needs its own block, because
        // FreeClasses frees the directory of every entry and a shared one would be freed twice.
        classes[i].directory = zero.directory ? CopyDirectory(zero.directory) : nullptr;
    }
    // With a limit of 1, an idle pass of CloseFiles closes these files as soon as they have been
    // open for 2 ms.
    classes[1].maxOpenTime = 1;
    classes[2].maxOpenTime = 1;
    classes[3].disabled = true;
}

void HostName(char* out, size_t size)
{
    if (!Platform::SystemInfo::GetMachineName(out, size))
        Kestrave::String::Copy(out, "<unknown>", size);
}

} // namespace

bool EnsureClass(LogState* state, int32_t logClass)
{
    if (logClass < 0 || logClass >= Kestrave::Log::MAX_CLASS) {
        KESTRAVE_ASSERT_FAILED("logClass < MAX_CLASS", "");
        return false;
    }
    if (logClass < state->classCount)
        return true;
    // A first request below 5 makes six entries: 0 to 4 get defaults and 5 stays zeroed, falling
    // back to class 0. A first request for 40 makes 41.
    int32_t count = logClass < 5 ? 6 : logClass + 1;
    bool wasEmpty = state->classCount == 0;
    auto* grown = static_cast<LogClass*>(Kestrave::Memory::Reallocate(
        state->classes, static_cast<uint32_t>(sizeof(LogClass) * count)));
    // The fallback relies on zeroed entries, since null or 0 reads as unset. The block may have
    // moved, so LogClass pointers taken before a growth must not be used after it.
    memset(grown + state->classCount, 0, sizeof(LogClass) * (count - state->classCount));
    state->classes = grown;
    state->classCount = count;
    // Only the first build gets defaults; a later growth must not overwrite properties already
    // set.
    if (wasEmpty)
        MakeDefaults(state->classes);
    return true;
}

const LogClass* ClassOf(LogState* state, int32_t logClass)
{
    if (logClass < 0 || logClass >= state->classCount)
        return nullptr;
    return &state->classes[logClass];
}

bool ClassEnabled(const LogState* state, int32_t logClass)
{
    // Flags combine instead of falling back: disabling class 0 disables every class, and no class
    // can switch itself back on.
    return !(state->classes[logClass].disabled || state->classes[0].disabled);
}

bool ClassHasTimestamp(const LogState* state, int32_t logClass)
{
    return !(state->classes[logClass].noTimestamp || state->classes[0].noTimestamp);
}

const char* ClassOpenMode(const LogState* state, int32_t logClass)
{
    const char* mode = state->classes[logClass].openMode;
    return mode ? mode : state->classes[0].openMode;
}

void FreeClasses(LogState* state)
{
    // The directory is the one field a class owns; openMode is a borrowed pointer and must not be
    // freed.
    for (int32_t i = 0; i < state->classCount; ++i)
        free(state->classes[i].directory);
    free(state->classes);
    state->classes = nullptr;
    state->classCount = 0;
}

char* SystemStartHeader()
{
    LogState* state = State();
    Kestrave::Time::Calendar c;
    // Takes the module's start time, so files first opened later in the run show the same start;
    // the current time is used only when there is no state.
    Kestrave::Time::ToCalendar(state ? state->startTime : Kestrave::Time::Now(), &c);
    char host[256];
    HostName(host, sizeof host);
    char text[1024];
    // Nanoseconds divided by 100000 give at most four digits: 123456789 becomes 1234 and prints as
    // ".1234".
    Kestrave::String::Format(text,
                             "\n%s\n# System started at %04d-%02d-%02d %02d:%02d:%02d.%04d\n"
                             "# system: %s\n%s\n",
                             DASHES, c.year, c.month, c.day, c.hour, c.minute, c.second,
                             c.nanosecond / 100000, host, DASHES);
    return Kestrave::String::Duplicate(text, __FILE__, __LINE__);
}

char* DayHeader()
{
    Kestrave::Time::Calendar c;
    // Uses the current day, unlike the start header, because this text goes into files made again
    // later in the run.
    Kestrave::Time::ToCalendar(Kestrave::Time::Now(), &c);
    char host[256];
    HostName(host, sizeof host);
    char text[1024];
    Kestrave::String::Format(text, "\n%s\n# %04d-%02d-%02d\n# system: %s\n%s\n", DASHES, c.year,
                             c.month, c.day, host, DASHES);
    return Kestrave::String::Duplicate(text, __FILE__, __LINE__);
}

} // namespace System_Log

namespace Kestrave::Log {

using namespace System_Log;

namespace {

// Runs the query on the class and class 0 with the mutex held; the fallback when the log is off.
template <typename T, typename F> T Query(int32_t logClass, T fallback, F pick)
{
    // EnterClass also creates a class that is in range, so even a query can grow the table.
    if (!EnterClass(logClass))
        return fallback;
    LogState* state = State();
    // Picked by value before LeaveClass, since references into the table hold only while the mutex
    // does.
    T answer = pick(state->classes[logClass], state->classes[0]);
    LeaveClass();
    return answer;
}

} // namespace

void SetClassProperty(int32_t logClass, int32_t property, intptr_t value)
{
    if (!EnterClass(logClass))
        return;
    LogClass& c = State()->classes[logClass];
    switch (property) {
    case PROPERTY_OPEN_MODE:
        c.openMode = reinterpret_cast<const char*>(value);
        break;
    case PROPERTY_HEADER:
        c.header = reinterpret_cast<HeaderCallback>(value);
        break;
    case PROPERTY_DAY_HEADER:
        c.dayHeader = reinterpret_cast<HeaderCallback>(value);
        break;
    case PROPERTY_DISABLED:
        c.disabled = (value & 1) != 0;
        break;
    case PROPERTY_NO_TIMESTAMP:
        c.noTimestamp = (value & 1) != 0;
        break;
    case PROPERTY_MAX_OPEN_TIME:
        // On a class other than 0, a 0 brings back class 0's limit. A negative value becomes a
        // huge unsigned limit in CloseFiles: -1 turns into 4294967295, which no age exceeds.
        c.maxOpenTime = static_cast<int32_t>(value);
        break;
    case PROPERTY_IDLE_TIME:
        c.idleTime = static_cast<int32_t>(value);
        break;
    case PROPERTY_DIRECTORY: {
        const char* directory = reinterpret_cast<const char*>(value);
        if (directory) {
            // len counts the terminator, so the last character sits at len - 2: "logs/" gives len
            // 6 and index 4 holds '/'. An empty text gives len 1 and is refused before the index
            // is used.
            size_t len = String::Length(directory) + 1;
            if (len < 2 || (directory[len - 2] != '\\' && directory[len - 2] != '/')) {
                // A folder name must end in a separator; the old one stays.
                KESTRAVE_ASSERT_FAILED("logdir[len - 2] == '\\\\' || logdir[len - 2] == '/'", "");
                break;
            }
        }
        free(c.directory);
        c.directory = directory ? CopyDirectory(directory) : nullptr;
        break;
    }
    default:
        break;
    }
    LeaveClass();
}

int32_t CreateClass()
{
    if (!EnterClass(0))
        return -1;
    // The next number is the current count: with the six starting entries the first call answers 6
    // and the table grows to 7.
    int32_t number = State()->classCount < 5 ? 5 : State()->classCount;
    bool made = number < MAX_CLASS && EnsureClass(State(), number);
    LeaveClass();
    if (!made) {
        if (number >= MAX_CLASS)
            KESTRAVE_ASSERT_FAILED("logClass < MAX_CLASS", "");
        return -1;
    }
    return number;
}

bool IsClassEnabled(int32_t logClass)
{
    return Query(logClass, false, [](const LogClass& c, const LogClass& zero) {
        return !(c.disabled || zero.disabled);
    });
}

bool HasTimestamp(int32_t logClass)
{
    return Query(logClass, false, [](const LogClass& c, const LogClass& zero) {
        return !(c.noTimestamp || zero.noTimestamp);
    });
}

const char* GetOpenMode(int32_t logClass)
{
    return Query(logClass, static_cast<const char*>(nullptr),
                 [](const LogClass& c, const LogClass& zero) {
                     return c.openMode ? c.openMode : zero.openMode;
                 });
}

int32_t GetMaxOpenTime(int32_t logClass)
{
    return Query(logClass, 0, [](const LogClass& c, const LogClass& zero) {
        return c.maxOpenTime ? c.maxOpenTime : zero.maxOpenTime;
    });
}

int32_t GetIdleTime(int32_t logClass)
{
    return Query(logClass, 0, [](const LogClass& c, const LogClass& zero) {
        return c.idleTime ? c.idleTime : zero.idleTime;
    });
}

const char* GetDirectory(int32_t logClass)
{
    return Query(logClass, static_cast<const char*>(nullptr),
                 [](const LogClass& c, const LogClass& zero) {
                     return static_cast<const char*>(c.directory ? c.directory : zero.directory);
                 });
}

char* CallHeader(int32_t logClass)
{
    HeaderCallback header = Query(
        logClass, static_cast<HeaderCallback>(nullptr),
        [](const LogClass& c, const LogClass& zero) { return c.header ? c.header : zero.header; });
    // Runs outside Query's own entry, but when GetSlotFile is the caller, its entry still holds
    // the mutex during the callback. After shutdown Query answers null and no callback runs.
    return header ? header() : nullptr;
}

char* CallDayHeader(int32_t logClass)
{
    HeaderCallback header = Query(logClass, static_cast<HeaderCallback>(nullptr),
                                  [](const LogClass& c, const LogClass& zero) {
                                      return c.dayHeader ? c.dayHeader : zero.dayHeader;
                                  });
    return header ? header() : nullptr;
}

void FreeHeaderText(char* text)
{
    free(text);
}

} // namespace Kestrave::Log
