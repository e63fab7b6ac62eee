// Thread queries: the calling thread's id, a thread's stack (the readable mapping of
// /proc/self/maps that holds its stack pointer, or for a stack that has overflowed the one just
// above the pointer) and thread names (the kernel's, at most 15 bytes).
#include "quaver/DebugHelp.h"
#include "quaver/Internal.h"

#include "Platform/Mach/Memory.h"
#include "Platform/Mach/ThreadList.h"
#include "Platform/Mach/ThreadState.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>

namespace quaver {

namespace {

constexpr size_t k_KernelNameLength = 15;
constexpr uint64_t k_PageSize = 4096;

// The stack that the pointer stands on: the readable mapping holding it; for a pointer in a
// thread's guard page, the mapping that begins where the guard ends; for a pointer just below the
// main thread's stack (which the kernel could not grow), the mapping that begins within a page
// above it. False when none fits.
bool FindStack(uint64_t stackPointer, uint64_t* start, uint64_t* end)
{
    bool readable = false;
    uint64_t probe = 0;
    if (Platform::Mach::FindRegion(stackPointer, start, end, &readable)) {
        if (readable) {
            return true;
        }
        probe = *end;
    } else {
        probe = (stackPointer & ~(k_PageSize - 1)) + k_PageSize;
    }
    return Platform::Mach::FindRegion(probe, start, end, &readable) && readable && *start == probe;
}

} // namespace

uint32_t GetCurrentThreadId()
{
    return Platform::Mach::CurrentThreadId();
}

void dbghelp_get_thread_stackinfo(uint32_t thread, uint64_t* size, uint64_t* base, uint64_t* sp)
{
    uint64_t stackPointer = 0;
    if (thread != 0 && thread == Platform::Mach::CurrentThreadId()) {
        stackPointer = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
    } else if (thread != 0) {
        Platform::Mach::ThreadState state;
        if (Platform::Mach::GetThreadState(thread, &state)) {
            stackPointer = state.rsp;
        }
    }
    uint64_t start = 0;
    uint64_t end = 0;
    if (stackPointer == 0 || !FindStack(stackPointer, &start, &end)) {
        start = 0;
        end = 0;
    }
    if (size != nullptr) {
        *size = end - start;
    }
    if (base != nullptr) {
        *base = end;
    }
    if (sp != nullptr) {
        *sp = stackPointer;
    }
}

void dbghelp_set_thread_name(const char* name)
{
    char cut[k_KernelNameLength + 1];
    System_quaver::CopyText(cut, sizeof(cut), name);
    pthread_setname_np(pthread_self(), cut);
}

void dbghelp_get_thread_name(uint32_t thread, char* buffer, uint32_t size)
{
    if (buffer == nullptr || size == 0) {
        return;
    }
    buffer[0] = '\0';
    if (thread == 0) {
        return;
    }
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/task/%u/comm", thread);
    char name[64];
    if (System_quaver::ReadSmallFile(path, name, sizeof(name))) {
        name[strcspn(name, "\n")] = '\0';
        System_quaver::CopyText(buffer, size, name);
    }
}

} // namespace quaver
