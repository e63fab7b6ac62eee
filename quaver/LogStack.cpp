// Stack blocks and module listings for crash reports: a thread's header line, one symbol line per
// frame (with a line for every gap in the depths), and the modules its frames lie in.
#include "quaver/DebugHelp.h"
#include "quaver/Internal.h"

#include "Platform/Mach/ThreadList.h"

#include <cstring>

namespace quaver {

using System_quaver::Append;

namespace {

// The stack block notes at most this many distinct modules on the stack.
constexpr uint32_t k_MaxNotedModules = 256;
constexpr uint32_t k_TraceCapacity = 50;
constexpr uint32_t k_MaxThreads = 1024;

// Carries the line callback and its context through the single raw pointer that
// dbghelp_enum_modules hands on. Callers keep it on their own stack, which works because the
// enumeration makes its calls before it returns.
struct LineTarget
{
    dbghelp_line_callback callback;
    void* context;
};

void LogModuleLine(void* raw, const dbghelp_module* module)
{
    const auto* target = static_cast<const LineTarget*>(raw);
    char line[512];
    dbghelp_format_module(line, sizeof(line), module);
    target->callback(target->context, line);
    // The line break is a callback call of its own, so a receiver must join the pieces and not
    // take one call for one line.
    target->callback(target->context, "\n");
}

} // namespace

void dbghelp_log_modules(dbghelp_line_callback callback, void* context)
{
    if (callback == nullptr) {
        return;
    }
    LineTarget target{callback, context};
    // Null indices with a count of 0 select the whole image list instead of a chosen part of it.
    dbghelp_enum_modules(LogModuleLine, &target, nullptr, 0);
}

// Writes the block from frames the caller has already collected and walks no stack itself. Null
// frames count as an empty trace: the header line is still written, and so is the "Modules"
// heading when it is asked for.
void dbghelp_log_thread_stack_frames(uint32_t thread, const dbghelp_stack_frame* frames,
                                     uint32_t count, dbghelp_line_callback callback, void* context,
                                     uint32_t withModules)
{
    if (callback == nullptr) {
        return;
    }
    if (frames == nullptr) {
        count = 0;
    }
    char line[1024];
    uint64_t used = 0;
    line[0] = '\0';
    Append(line, sizeof(line), &used, "Thread 0x%08X", thread);
    char name[64];
    dbghelp_get_thread_name(thread, name, sizeof(name));
    if (name[0] != '\0') {
        Append(line, sizeof(line), &used, " \"%s\"", name);
    }
    uint64_t stackSize = 0;
    uint64_t stackBase = 0;
    uint64_t stackPointer = 0;
    dbghelp_get_thread_stackinfo(thread, &stackSize, &stackBase, &stackPointer);
    // The base is the high end of the stack and the stack pointer lies below it, so the used space
    // is base minus pointer: 0x7000 and 0x6F00 give 256 bytes. A pointer above the base would wrap
    // that unsigned difference to a huge number.
    if (stackSize == 0 || stackPointer == 0 || stackPointer > stackBase) {
        // No stack is known for the thread: nothing about it is stated.
        Append(line, sizeof(line), &used, " [Stack Base: unknown Used Space: unknown]\n");
    } else {
        Append(line, sizeof(line), &used, " [Stack Base: 0x%016llx Used Space: %lu/%lu bytes]\n",
               static_cast<unsigned long long>(stackBase),
               static_cast<unsigned long>(stackBase - stackPointer),
               static_cast<unsigned long>(stackSize));
    }
    callback(context, line);

    uint32_t modules[k_MaxNotedModules];
    uint32_t moduleCount = 0;
    // Starting at -1 makes depth 0 the expected first frame. A trace whose first frame has depth 3
    // gets a line for 3 skipped frames, since 3 - (-1) - 1 is 3.
    int64_t previousDepth = -1;
    for (uint32_t i = 0; i < count; ++i) {
        const dbghelp_stack_frame& frame = frames[i];
        dbghelp_symbol symbol;
        dbghelp_get_frame_symbol(&frame, &symbol);
        // An empty identifier marks a frame without a known module; its moduleIndex is not used.
        if (withModules != 0 && symbol.moduleIdentifier[0] != '\0') {
            bool noted = false;
            for (uint32_t j = 0; j < moduleCount && !noted; ++j) {
                noted = modules[j] == symbol.moduleIndex;
            }
            // Once the list is full, further modules are left out of the listing, but their frames
            // are still printed.
            if (!noted && moduleCount < k_MaxNotedModules) {
                modules[moduleCount++] = symbol.moduleIndex;
            }
        }
        // Signed 64-bit arithmetic keeps the -1 start usable and lets a depth that falls give a
        // negative difference, which reports no gap. Depth 36 followed by 87 reports 50 skipped
        // frames.
        const int64_t depth = frame.depth;
        if (depth - previousDepth > 1) {
            // The header and the gap lines share one buffer, so the position has to go back to 0
            // or the text would be added after the old line.
            used = 0;
            line[0] = '\0';
            Append(line, sizeof(line), &used, "...<skipped %d frames>...\n",
                   static_cast<int>(depth - previousDepth - 1));
            callback(context, line);
        }
        dbghelp_format_symbol(line, sizeof(line), frame.pc, frame.depth, &symbol);
        callback(context, line);
        callback(context, "\n");
        previousDepth = depth;
    }

    if (withModules != 0) {
        callback(context, "\nModules\n");
        // This test is needed because dbghelp_enum_modules takes a count of 0 as a request for
        // every image, which would list modules that are not on this stack.
        if (moduleCount > 0) {
            LineTarget target{callback, context};
            dbghelp_enum_modules(LogModuleLine, &target, modules, moduleCount);
        }
    }
}

__attribute__((noinline)) void dbghelp_log_thread_stack_trace(uint32_t thread,
                                                              dbghelp_line_callback callback,
                                                              void* context, uint32_t skip,
                                                              uint32_t withModules)
{
    if (thread == 0) {
        return;
    }
    // For the calling thread one more frame is dropped: this function's own.
    const uint32_t dropped = thread == Platform::Mach::CurrentThreadId() ? skip + 1 : skip;
    dbghelp_stack_frame frames[k_TraceCapacity];
    const uint32_t count = dbghelp_trace_stack(thread, dropped, frames, k_TraceCapacity);
    dbghelp_log_thread_stack_frames(thread, frames, count, callback, context, withModules);
}

__attribute__((noinline)) void dbghelp_log_all_threads(dbghelp_line_callback callback,
                                                       void* context, uint32_t exceptThread)
{
    if (callback == nullptr) {
        return;
    }
    uint32_t threads[k_MaxThreads];
    const uint32_t threadCount = Platform::Mach::ListThreads(threads, k_MaxThreads);
    const uint32_t self = Platform::Mach::CurrentThreadId();
    for (uint32_t i = 0; i < threadCount; ++i) {
        const uint32_t thread = threads[i];
        if (thread == exceptThread) {
            continue;
        }
        dbghelp_stack_frame frames[k_TraceCapacity];
        const uint32_t count =
            dbghelp_trace_stack(thread, thread == self ? 1 : 0, frames, k_TraceCapacity);
        // The module list is turned off here, as it would otherwise be repeated after every
        // thread. A caller that wants one calls dbghelp_log_modules.
        dbghelp_log_thread_stack_frames(thread, frames, count, callback, context, 0);
        if (i + 1 < threadCount) {
            callback(context, "\n\n");
        }
    }
}

} // namespace quaver
