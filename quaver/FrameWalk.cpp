// Frame-pointer chain walking: the start frame of a thread and the step from one frame to the
// next. Every stack word is read through the safe memory read, so a broken chain ends the walk
// instead of faulting.
//
// A frame whose pc lies in the C library's signal return trampoline belongs to a signal handler's
// return: the kernel put the interrupted thread's ucontext right after the trampoline's return
// slot, and the next frame is the interrupted one, taken from that context.
#include "quaver/DebugHelp.h"

#include "Platform/Mach/Memory.h"
#include "Platform/Mach/ThreadList.h"
#include "Platform/Mach/ThreadPark.h"
#include "Platform/Mach/ThreadState.h"

#include <sys/ucontext.h>

#include <cstddef>

namespace quaver {

namespace {

constexpr uint64_t k_TrampolineSpan = 256;

uint64_t SavedRegisterOffset(int index)
{
    return offsetof(ucontext_t, uc_mcontext) + offsetof(mcontext_t, gregs) +
           static_cast<uint64_t>(index) * sizeof(greg_t);
}

} // namespace

__attribute__((noinline)) bool dbghelp_get_current_stack_frame(uint32_t thread,
                                                               dbghelp_stack_frame* frame)
{
    if (frame == nullptr || thread == 0) {
        return false;
    }
    if (thread == Platform::Mach::CurrentThreadId()) {
        // The caller's frame: the return address saved above this function's frame pointer and
        // the caller's frame pointer saved at it.
        const uint64_t framePointer = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
        uint64_t words[2];
        if (!Platform::Mach::ReadMemory(framePointer, words, sizeof(words))) {
            return false;
        }
        frame->pc = words[1];
        frame->framePointer = words[0];
        frame->returnSlot = framePointer + 8;
        frame->depth = 0;
        frame->returnAddress = 1;
        return true;
    }
    Platform::Mach::ThreadState state;
    if (Platform::Mach::GetThreadState(thread, &state)) {
        frame->pc = state.rip;
        frame->framePointer = state.rbp;
        frame->returnSlot = state.rsp;
    } else {
        frame->pc = 0;
        frame->framePointer = 0;
        frame->returnSlot = 0;
    }
    frame->depth = 0;
    frame->returnAddress = 0;
    return true;
}

bool dbhhelp_get_next_stack_frame(const dbghelp_stack_frame* frame, dbghelp_stack_frame* next)
{
    if (frame == nullptr || next == nullptr) {
        return false;
    }
    const uint64_t restorer = Platform::Mach::SignalRestorerAddress();
    if (restorer != 0 && frame->pc >= restorer && frame->pc - restorer < k_TrampolineSpan) {
        // The interrupted frame, from the ucontext that follows the trampoline's return slot.
        const uint64_t context = frame->returnSlot + 8;
        uint64_t pc = 0;
        uint64_t framePointer = 0;
        uint64_t stackPointer = 0;
        if (!Platform::Mach::ReadWord(context + SavedRegisterOffset(REG_RIP), &pc) ||
            !Platform::Mach::ReadWord(context + SavedRegisterOffset(REG_RBP), &framePointer) ||
            !Platform::Mach::ReadWord(context + SavedRegisterOffset(REG_RSP), &stackPointer)) {
            return false;
        }
        next->pc = pc;
        next->framePointer = framePointer;
        next->returnSlot = stackPointer;
        next->depth = frame->depth + 1;
        next->returnAddress = 0;
        return true;
    }
    uint64_t words[2]; // the saved frame pointer and the return address above it
    if (!Platform::Mach::ReadMemory(frame->framePointer, words, sizeof(words))) {
        return false;
    }
    if (words[0] <= frame->framePointer || words[0] % 8 != 0) {
        return false;
    }
    next->pc = words[1];
    next->framePointer = words[0];
    next->returnSlot = frame->framePointer + 8;
    next->depth = frame->depth + 1;
    next->returnAddress = 1;
    return true;
}

} // namespace quaver
