// Register dump of a thread: the general registers five to a line, then the SSE control words and
// registers, each block handed to the line callback in one piece.
#include "quaver/DebugHelp.h"
#include "quaver/Internal.h"

#include "Platform/Mach/ThreadState.h"

#include <cstdio>

namespace quaver {

namespace System_quaver {

// Either part may be null and is then left out. The text handed to the callback lies in a local
// buffer that the second block overwrites, so a receiver must copy it.
void LogRegisterState(const Platform::Mach::ThreadState* state,
                      const Platform::Mach::FloatState* floats, dbghelp_line_callback callback,
                      void* context)
{
    if (callback == nullptr) {
        return;
    }
    // Both blocks fit: twenty registers of 31 characters and their line breaks take 626, the SSE
    // block 968. Append would cut a larger one.
    char buffer[1536];
    if (state != nullptr) {
        const struct
        {
            const char* name;
            uint64_t value;
        } registers[] = {
            {"rax", state->rax}, {"rbx", state->rbx},       {"rcx", state->rcx},
            {"rdx", state->rdx}, {"rdi", state->rdi},       {"rbp", state->rbp},
            {"rsp", state->rsp}, {"r8", state->r8},         {"r9", state->r9},
            {"r10", state->r10}, {"r11", state->r11},       {"r12", state->r12},
            {"r13", state->r13}, {"r14", state->r14},       {"r15", state->r15},
            {"rip", state->rip}, {"rflags", state->rflags}, {"cs", state->cs},
            {"fs", state->fs},   {"gs", state->gs},
        };
        constexpr int k_Count = sizeof(registers) / sizeof(registers[0]);
        buffer[0] = '\0';
        uint64_t used = 0;
        for (int i = 0; i < k_Count; ++i) {
            Append(buffer, sizeof(buffer), &used, "%10s : 0x%016llx", registers[i].name,
                   static_cast<unsigned long long>(registers[i].value));
            // A line closes after entries 4, 9, 14 and 19. The blank line after the block depends
            // on the number of registers being a multiple of 5; with 21 entries the last one would
            // get no line break at all.
            if (i % 5 == 4) {
                Append(buffer, sizeof(buffer), &used, i == k_Count - 1 ? "\n\n" : "\n");
            }
        }
        callback(context, buffer);
    }
    if (floats != nullptr) {
        buffer[0] = '\0';
        uint64_t used = 0;
        // The control words are widened to 64 bits because the format prints sixteen digits, which
        // keeps them in line with the general registers.
        Append(buffer, sizeof(buffer), &used, "%10s : 0x%016llx", "mxcsr",
               static_cast<unsigned long long>(floats->mxcsr));
        Append(buffer, sizeof(buffer), &used, "%10s : 0x%016llx\n\n", "mxcsrmask",
               static_cast<unsigned long long>(floats->mxcsrMask));
        for (int i = 0; i < 16; ++i) {
            char name[8];
            snprintf(name, sizeof(name), "xmm%d", i);
            // The four 32-bit words are printed in array order, starting with word 0.
            Append(buffer, sizeof(buffer), &used, "%10s : 0x%08x 0x%08x 0x%08x 0x%08x", name,
                   floats->xmm[i][0], floats->xmm[i][1], floats->xmm[i][2], floats->xmm[i][3]);
            // Odd numbers end a line, which puts two registers on each.
            if (i % 2 == 1) {
                Append(buffer, sizeof(buffer), &used, "\n");
            }
        }
        callback(context, buffer);
    }
}

} // namespace System_quaver

// Takes the thread's context once and derives both register sets from it, so the two blocks
// describe the same moment. Nothing is written when the context cannot be had.
void dbghelp_log_thread_registers(uint32_t thread, dbghelp_line_callback callback, void* context)
{
    Platform::Mach::ThreadContext record;
    if (callback == nullptr || !Platform::Mach::GetThreadContext(thread, &record)) {
        return;
    }
    const ucontext_t* machine = Platform::Mach::ThreadContextUcontext(&record);
    Platform::Mach::ThreadState state;
    Platform::Mach::ThreadStateFromContext(machine, &state);
    Platform::Mach::FloatState floats;
    const bool hasFloats = Platform::Mach::FloatStateFromContext(machine, &floats);
    // A context without SSE state passes null here, which drops the second block and still prints
    // the general registers.
    System_quaver::LogRegisterState(&state, hasFloats ? &floats : nullptr, callback, context);
}

} // namespace quaver
