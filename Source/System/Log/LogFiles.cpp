// Log files: the 16 slots and their string pool, name expansion into paths with the %Y and %T
// patterns, opening with headers, and closing idle or old files. Everything here runs with the log
// mutex held.
#include <cstdlib>
#include <cstring>

#include "System/Debug/Assert.h"
#include "System/File/File.h"
#include "System/Log/LogInternal.h"
#include "System/Memory/Memory.h"
#include "System/String/String.h"

namespace System_Log {
namespace {

// Appends a text (with its terminator) to the pool, rebuilding the pool when it is full: the
// texts the slots still use are packed into a new block large enough for them and the new text.
const char* PoolAdd(LogState* state, const char* text)
{
    // The text must not lie in the pool itself, because a rebuild frees the old block before the
    // copy below.
    int32_t length = static_cast<int32_t>(strlen(text)) + 1;
    if (!state->pool || state->poolUsed + length > state->poolCapacity) {
        // Texts that slots have since replaced still fill the old block, but no slot points at
        // them, so they are not counted and the rebuild drops them.
        int32_t live = 0;
        for (const LogFileSlot& slot : state->slots) {
            live += slot.name ? static_cast<int32_t>(strlen(slot.name)) + 1 : 0;
            live += slot.path ? static_cast<int32_t>(strlen(slot.path)) + 1 : 0;
        }
        int32_t capacity = POOL_FIRST_BLOCK;
        // Doubles from 4096 until everything fits: 5000 live bytes and a new text of 60 give 8192.
        while (capacity < live + length)
            capacity *= 2;
        char* block = static_cast<char*>(Kestrave::Memory::Allocate(
            static_cast<uint32_t>(capacity), 0, __FILE__, __LINE__, "log string pool"));
        int32_t used = 0;
        for (LogFileSlot& slot : state->slots) {
            // Visiting the fields by address lets each slot be pointed at the new block before the
            // old one is freed. Other pointers to pooled texts go stale here.
            for (const char** field : {&slot.name, &slot.path}) {
                if (!*field)
                    continue;
                size_t n = strlen(*field) + 1;
                memcpy(block + used, *field, n);
                *field = block + used;
                used += static_cast<int32_t>(n);
            }
        }
        free(state->pool);
        state->pool = block;
        state->poolUsed = used;
        state->poolCapacity = capacity;
    }
    char* stored = state->pool + state->poolUsed;
    memcpy(stored, text, static_cast<size_t>(length));
    state->poolUsed += length;
    return stored;
}

void CloseSlot(LogFileSlot& slot)
{
    if (slot.file) {
        fclose(slot.file);
        slot.file = nullptr;
    }
}

// Chooses in this order: the slot with this exact name, a slot without a name, the longest-idle
// slot whose file is closed, the longest-idle open one. Names are compared as the caller wrote
// them, before expansion, so "a%Y.log" keeps finding its slot.
int32_t FindSlot(LogState* state, const char* name, uint32_t now)
{
    for (int32_t i = 0; i < MAX_OPEN; ++i)
        if (state->slots[i].name && strcmp(state->slots[i].name, name) == 0)
            return i;
    for (int32_t i = 0; i < MAX_OPEN; ++i)
        if (!state->slots[i].name)
            return i;
    for (bool open : {false, true}) {
        int32_t best = -1;
        uint32_t bestAge = 0;
        for (int32_t i = 0; i < MAX_OPEN; ++i) {
            const LogFileSlot& slot = state->slots[i];
            if ((slot.file != nullptr) != open)
                continue;
            // Unsigned subtraction stays right when the 32-bit tick wraps: now 5 and a last write
            // at 4294967290 give an age of 11.
            uint32_t age = now - slot.lastWriteTick;
            if (best < 0 || age > bestAge) {
                best = i;
                bestAge = age;
            }
        }
        if (best >= 0) {
            // The slot keeps its old name, and GetSlotFile compares it with the new one to notice
            // the takeover.
            CloseSlot(state->slots[best]);
            return best;
        }
    }
    return -1;
}

// The folder prefix of a class: class 0's directory, the class's own, or both joined when class
// 0's is absolute and the class's is relative.
void ClassPrefix(LogState* state, int32_t logClass, char* prefix, size_t size)
{
    prefix[0] = '\0';
    const char* zero = state->classes[0].directory;
    const char* own = logClass != 0 ? state->classes[logClass].directory : nullptr;
    if (own) {
        // With class 0 at "/srv/app/", a class directory "net/" gives "/srv/app/net/", while
        // "/var/net/" is used alone.
        if (zero && Kestrave::File::IsAbsolutePath(zero) && !Kestrave::File::IsAbsolutePath(own)) {
            Kestrave::String::Copy(prefix, zero, size);
            Kestrave::String::Append(prefix, own, size);
        } else {
            Kestrave::String::Copy(prefix, own, size);
        }
    } else if (zero) {
        Kestrave::String::Copy(prefix, zero, size);
    }
}

// Expands a caller's name into a full path, making its folders; false after an assertion.
bool ExpandName(LogState* state, int32_t logClass, const char* name, char* out, int32_t outSize)
{
    char copy[1024];
    Kestrave::String::Copy(copy, name, sizeof copy);
    for (char* c = copy; *c; ++c)
        if (*c == '\\')
            *c = '/';
    // Only the part after the last slash goes through the pattern loop; a '%' in the folders is
    // copied as it stands.
    char* slash = strrchr(copy, '/');
    const char* logNameFile = slash ? slash + 1 : copy;
    if (slash)
        *slash = '\0';
    const char* folder = slash ? copy : "";
    if (*logNameFile == 0) {
        KESTRAVE_ASSERT_FAILED("*logNameFile != 0", "");
        return false;
    }

    char logPrefix[512] = "";
    // For "/a.log" the cut leaves an empty folder that no longer shows the root, so the position
    // of the slash is tested as well.
    bool absolute = slash && (slash == copy || Kestrave::File::IsAbsolutePath(folder));
    if (!absolute)
        ClassPrefix(state, logClass, logPrefix, sizeof logPrefix);
    if (logPrefix[0] != 0 && logPrefix[Kestrave::String::Length(logPrefix) - 1] != '/') {
        KESTRAVE_ASSERT_FAILED(
            "logPrefix[0] == 0 || logPrefix[String::Length(logPrefix) - 1] == '/'", "");
        return false;
    }

    Kestrave::String::Copy(out, logPrefix, static_cast<size_t>(outSize));
    if (slash) {
        Kestrave::String::Append(out, folder, static_cast<size_t>(outSize));
        Kestrave::String::Append(out, "/", static_cast<size_t>(outSize));
    }
    // fopen does not make folders, so they must exist before the caller opens the file. The result
    // is not checked here; a failure shows up as a failed open.
    if (out[0])
        Kestrave::File::CreateDirectory(out, true, true);

    Kestrave::Time::Calendar start;
    // Patterns use the start time, not the current one, so a name leads to the same file for the
    // whole run, even past midnight.
    Kestrave::Time::ToCalendar(state->startTime, &start);
    char* expand = out;
    int32_t expandMax = outSize;
    char* d = out + strlen(out);
    for (const char* s = logNameFile; *s;) {
        // One step adds at most 13 characters, the "yymmdd-hhmmss" of %T, so 20 free bytes hold it
        // and the terminator.
        if (expand + expandMax - d < 20) {
            KESTRAVE_ASSERT_FAILED("d < expand + expandMax", "");
            *d = '\0';
            return false;
        }
        if (*s != '%') {
            *d++ = *s++;
            continue;
        }
        char pattern = s[1];
        // When a lone '%' ends the name, s[1] is the terminator and s moves by 1 only; moving by 2
        // would step past the end of the text.
        s += pattern ? 2 : 1;
        if (pattern == 'Y')
            d += snprintf(d, 8, "%02d%02d%02d", start.year % 100, start.month, start.day);
        else if (pattern == 'T')
            d += snprintf(d, 16, "%02d%02d%02d-%02d%02d%02d", start.year % 100, start.month,
                          start.day, start.hour, start.minute, start.second);
        else if (pattern == '%')
            *d++ = '%';
    }
    *d = '\0';
    for (char* c = out; *c; ++c)
        if (*c == '\\')
            *c = '/';
    return true;
}

bool FileExists(const char* path)
{
    FILE* probe = fopen(path, "r");
    if (!probe)
        return false;
    fclose(probe);
    return true;
}

// Takes ownership of the text and frees it; null means the class has no header to write.
void WriteHeader(FILE* file, char* text)
{
    if (!text)
        return;
    WriteEntry(file, "", 0, text, strlen(text));
    free(text);
}

} // namespace

// Null means the name was refused or the open failed. An open file that can be reused is returned
// with its ticks untouched; only opening sets them here.
FILE* GetSlotFile(LogState* state, int32_t logClass, const char* name, bool binary, uint32_t now,
                  LogFileSlot** slotOut)
{
    int32_t index = FindSlot(state, name, now);
    if (!(index >= 0 && index < MAX_OPEN)) {
        KESTRAVE_ASSERT_FAILED("index >= 0 && index < MAX_OPEN", "");
        return nullptr;
    }
    LogFileSlot& slot = state->slots[index];
    *slotOut = &slot;
    // The mode is fixed at fopen, so a change between text and binary also closes the file and
    // opens it again.
    if (slot.file) {
        // A file removed while open is started again, so that later entries land in a file.
        if (slot.binary == binary && !FileRemoved(slot.file))
            return slot.file;
        CloseSlot(slot);
    }

    char path[1024];
    // Runs before the slot's fields change, so a refused name leaves the slot's old name and path
    // in place.
    if (!ExpandName(state, logClass, name, path, sizeof path))
        return nullptr;
    // A slot taken over by another name starts that file afresh.
    if (!slot.name || strcmp(slot.name, name) != 0) {
        // Clearing the pointers as well lets a pool rebuild drop the old texts.
        slot.headerWritten = false;
        slot.name = nullptr;
        slot.path = nullptr;
    }
    slot.name = PoolAdd(state, name);
    // Adding the path may rebuild the pool. The name is already stored in the slot by then, so it
    // is carried over and its pointer updated.
    slot.path = PoolAdd(state, path);
    slot.openTick = now;
    slot.lastWriteTick = now;
    slot.logClass = logClass;
    slot.binary = binary;

    const char* mode = binary ? "ab" : ClassOpenMode(state, logClass);
    if (!mode)
        mode = "a";
    bool appending = mode[0] == 'a';
    // Must be tested before fopen, which creates a missing file in append mode. Other modes leave
    // this false, so reopening in "w" writes the day header again.
    bool existed = appending && FileExists(slot.path);
    slot.file = fopen(slot.path, mode);
    if (!slot.file)
        return nullptr;
    // Entries go to the kernel whole, one write each, never through a stdio buffer.
    setvbuf(slot.file, nullptr, _IONBF, 0);
    // headerWritten outlives a close. A slot's first opening writes the start header even onto an
    // existing file; reopening a file that is still there adds nothing, and one that has vanished
    // gets the day header.
    if (!slot.headerWritten) {
        WriteHeader(slot.file, Kestrave::Log::CallHeader(logClass));
        slot.headerWritten = true;
    } else if (!existed) {
        WriteHeader(slot.file, Kestrave::Log::CallDayHeader(logClass));
    }
    return slot.file;
}

void CloseFiles(LogState* state, bool all)
{
    uint32_t now = NowTick();
    for (LogFileSlot& slot : state->slots) {
        if (!slot.file)
            continue;
        if (all) {
            CloseSlot(slot);
            continue;
        }
        // These queries enter the mutex a second time while the caller holds it, which works
        // because it is recursive. Once shutdown is flagged they answer 0, so any file older than
        // 0 ms is closed.
        uint32_t maxOpen = static_cast<uint32_t>(Kestrave::Log::GetMaxOpenTime(slot.logClass));
        uint32_t idle = static_cast<uint32_t>(Kestrave::Log::GetIdleTime(slot.logClass));
        // The limits are exceeded, not reached: with 30000 and 15000 a file closes at 30001 ms
        // open or 15001 ms idle. The slot keeps its name and headerWritten, so reopening does not
        // repeat the start header.
        if (now - slot.openTick > maxOpen || now - slot.lastWriteTick > idle)
            CloseSlot(slot);
    }
}

void FreePool(LogState* state)
{
    // Slot names and paths point into the pool, so they are cleared before the block is freed.
    for (LogFileSlot& slot : state->slots) {
        CloseSlot(slot);
        slot.name = nullptr;
        slot.path = nullptr;
    }
    free(state->pool);
    state->pool = nullptr;
    state->poolUsed = 0;
    state->poolCapacity = 0;
}

} // namespace System_Log

namespace Kestrave::Log {

using namespace System_Log;

void CloseIdleFiles()
{
    // Class 0 exists after any successful entry, so entering it is simply the way to take the
    // mutex; it also starts the module if needed.
    if (!EnterClass(0))
        return;
    CloseFiles(State(), false);
    LeaveClass();
}

void CloseAllFiles(int32_t)
{
    if (!EnterClass(0))
        return;
    // Closing is not final for the callers: the next GetSlotFile for a name opens its file again.
    CloseFiles(State(), true);
    LeaveClass();
}

} // namespace Kestrave::Log
