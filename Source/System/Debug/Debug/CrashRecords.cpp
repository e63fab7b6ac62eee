// Frame and module records of crash reports. The records live in static storage: a report is
// written while the rest of the process is held, and takes nothing from the heap for them.
#include "System/Debug/Debug/CrashRecords.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "System/String/String.h"
#include "quaver/DebugHelp.h"

namespace System_Debug {
namespace {

// Gathers the stack and module parts of a crash report into arrays that the caller provides.
// CollectCrashFrames walks a thread into s_Frames, resolves each usable frame into s_Symbols and
// fills the caller's records from both. CollectModules has the enumeration hand each module to
// AddModule, then sorts the result by address. The frame records take their name pointers from
// s_Symbols, and the next call reuses both static arrays, so one result must be used up before
// another stack is collected.
constinit quaver::dbghelp_stack_frame s_Frames[kMaxCrashFrames]{};
constinit quaver::dbghelp_symbol s_Symbols[kMaxCrashFrames]{};

struct ModuleList
{
    Kestrave::Debug::ModuleRecord* modules;
    uint32_t capacity;
    uint32_t count;
};

void AddModule(void* context, const quaver::dbghelp_module* module)
{
    ModuleList* list = static_cast<ModuleList*>(context);
    Kestrave::Debug::ModuleRecord record{};
    record.base = module->loadAddress;
    record.size = static_cast<uint32_t>(module->textSize);
    Kestrave::String::Copy(record.name, module->identifier, sizeof record.name);
    Kestrave::String::Copy(record.path, module->path, sizeof record.path);
    // Taken before the record is added, so it numbers modules in enumeration order; after the sort
    // it can differ from the array index.
    record.number = list->count;
    memcpy(record.identifier, module->uuid, sizeof record.identifier);
    static_assert(sizeof record.buildId == sizeof module->buildId);
    memcpy(record.buildId, module->buildId, sizeof record.buildId);
    record.buildIdSize = module->buildIdSize;
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;
    // "1.2.3" gives first 0x00010002 and second 0x00030000. A version without three numbers leaves
    // both zero.
    if (sscanf(module->version, "%u.%u.%u", &major, &minor, &patch) == 3) {
        record.first = (major << 16) | (minor & 0xffff);
        record.second = patch << 16;
    }
    Kestrave::Debug::AddModuleRecord(list->modules, &list->count, list->capacity, &record);
}

} // namespace

uint32_t CollectCrashFrames(uint64_t thread, Kestrave::Debug::StackFrame* frames, uint32_t capacity)
{
    // The walker takes a 32-bit thread id; a larger value would be cut to the id of some other
    // thread.
    if (frames == nullptr || capacity == 0 || thread == 0 || thread > UINT32_MAX)
        return 0;
    if (capacity > kMaxCrashFrames)
        capacity = kMaxCrashFrames;
    const uint32_t walked =
        quaver::dbghelp_trace_stack(static_cast<uint32_t>(thread), 0, s_Frames, capacity);
    uint32_t kept = 0;
    int64_t previousDepth = -1;
    for (uint32_t i = 0; i < walked; ++i) {
        if (s_Frames[i].pc == 0)
            continue;
        // Indexed by kept, not i, so that dropped frames leave no gaps and each record has a
        // symbol of its own.
        quaver::dbghelp_symbol& symbol = s_Symbols[kept];
        quaver::dbghelp_get_frame_symbol(&s_Frames[i], &symbol);
        Kestrave::Debug::StackFrame& frame = frames[kept];
        frame = Kestrave::Debug::StackFrame{};
        frame.address = s_Frames[i].pc;
        frame.module = symbol.moduleIdentifier;
        frame.function = symbol.name[0] != '\0' ? symbol.name : nullptr;
        frame.offset = static_cast<uint32_t>(symbol.offset);
        // The walk keeps the innermost and the outermost frames of a long stack; the depths say
        // how many lie between.
        const int64_t depth = s_Frames[i].depth;
        // Depths 0, 1, 2, 50 give 47 on the last frame. A frame dropped for its zero pc counts as
        // skipped too, since previousDepth stays behind.
        frame.skippedBefore = depth - previousDepth > 1 && kept > 0
                                  ? static_cast<uint32_t>(depth - previousDepth - 1)
                                  : 0;
        previousDepth = depth;
        ++kept;
    }
    return kept;
}

uint32_t CollectModules(Kestrave::Debug::ModuleRecord* modules, uint32_t capacity)
{
    if (modules == nullptr || capacity == 0)
        return 0;
    ModuleList list{modules, capacity, 0};
    quaver::dbghelp_enum_modules(&AddModule, &list, nullptr, 0);
    qsort(modules, list.count, sizeof *modules, &Kestrave::Debug::CompareModuleAddress);
    return list.count;
}

} // namespace System_Debug
