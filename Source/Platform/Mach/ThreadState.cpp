// Register state: conversion of machine contexts into the printed register layout, and the
// register queries of a thread.
#include "Platform/Mach/ThreadState.h"

#include "Platform/Mach/ExceptionPorts.h"
#include "Platform/Mach/Memory.h"
#include "Platform/Mach/ThreadList.h"
#include "Platform/Mach/ThreadPark.h"

#include <ucontext.h>

#include <cstring>

namespace Platform::Mach {

namespace {

uint64_t CurrentFlags()
{
    uint64_t flags = 0;
    asm volatile("pushfq\n\tpopq %0" : "=r"(flags));
    return flags;
}

// The selectors packed as the kernel packs them into a machine context: cs, gs, fs, ss.
uint64_t CurrentSelectors()
{
    uint16_t cs = 0;
    uint16_t gs = 0;
    uint16_t fs = 0;
    uint16_t ss = 0;
    asm volatile("movw %%cs, %0\n\tmovw %%gs, %1\n\tmovw %%fs, %2\n\tmovw %%ss, %3"
                 : "=r"(cs), "=r"(gs), "=r"(fs), "=r"(ss));
    return uint64_t{cs} | uint64_t{gs} << 16 | uint64_t{fs} << 32 | uint64_t{ss} << 48;
}

} // namespace

void ThreadStateFromContext(const ucontext_t* context, ThreadState* state)
{
    const greg_t* r = context->uc_mcontext.gregs;
    auto u = [](greg_t value) { return static_cast<uint64_t>(value); };
    state->rax = u(r[REG_RAX]);
    state->rbx = u(r[REG_RBX]);
    state->rcx = u(r[REG_RCX]);
    state->rdx = u(r[REG_RDX]);
    state->rdi = u(r[REG_RDI]);
    state->rsi = u(r[REG_RSI]);
    state->rbp = u(r[REG_RBP]);
    state->rsp = u(r[REG_RSP]);
    state->r8 = u(r[REG_R8]);
    state->r9 = u(r[REG_R9]);
    state->r10 = u(r[REG_R10]);
    state->r11 = u(r[REG_R11]);
    state->r12 = u(r[REG_R12]);
    state->r13 = u(r[REG_R13]);
    state->r14 = u(r[REG_R14]);
    state->r15 = u(r[REG_R15]);
    state->rip = u(r[REG_RIP]);
    state->rflags = u(r[REG_EFL]);
    // The kernel packs the selectors into one word: cs in bits 0-15, gs in 16-31, fs in 32-47.
    const uint64_t selectors = u(r[REG_CSGSFS]);
    state->cs = selectors & 0xFFFF;
    state->gs = (selectors >> 16) & 0xFFFF;
    state->fs = (selectors >> 32) & 0xFFFF;
}

bool FloatStateFromContext(const ucontext_t* context, FloatState* state)
{
    const struct _libc_fpstate* area = context->uc_mcontext.fpregs;
    if (area == nullptr) {
        return false;
    }
    state->mxcsr = area->mxcsr;
    state->mxcsrMask = area->mxcr_mask;
    for (int i = 0; i < 16; ++i) {
        for (int j = 0; j < 4; ++j) {
            state->xmm[i][j] = area->_xmm[i].element[j];
        }
    }
    return true;
}

void ThreadContextCapture(const ucontext_t* context, ThreadContext* record)
{
    // The context usually lies in a signal frame that the kernel wrote below the thread's stack
    // pointer; it is copied through the safe read, so that the copy never depends on what the
    // address sanitizer remembers of that stack area.
    if (!ReadMemory(reinterpret_cast<uint64_t>(context), &record->context,
                    sizeof(record->context))) {
        memset(&record->context, 0, sizeof(record->context));
    }
    const struct _libc_fpstate* area = record->context.uc_mcontext.fpregs;
    record->hasFloatArea =
        area != nullptr &&
        ReadMemory(reinterpret_cast<uint64_t>(area), &record->floatArea, sizeof(record->floatArea));
    if (!record->hasFloatArea) {
        memset(&record->floatArea, 0, sizeof(record->floatArea));
    }
    ThreadContextUcontext(record);
}

ucontext_t* ThreadContextUcontext(ThreadContext* record)
{
    record->context.uc_mcontext.fpregs = record->hasFloatArea ? &record->floatArea : nullptr;
    return &record->context;
}

bool GetThreadContext(uint32_t thread, ThreadContext* record)
{
    if (thread == 0 || record == nullptr) {
        return false;
    }
    if (thread == CurrentThreadId()) {
        // getcontext saves neither the flags nor the selectors (nor rax, r10 and r11, which a
        // call does not keep), and of the floating-point state only the control words: the
        // flags, the selectors and the whole floating-point area are taken here, and the rest
        // starts as zero, so that no old stack contents read as registers.
        ucontext_t own;
        memset(&own, 0, sizeof(own));
        if (getcontext(&own) != 0) {
            return false;
        }
        own.uc_mcontext.gregs[REG_EFL] = static_cast<greg_t>(CurrentFlags());
        own.uc_mcontext.gregs[REG_CSGSFS] = static_cast<greg_t>(CurrentSelectors());
        alignas(16) struct _libc_fpstate area;
        asm volatile("fxsave64 %0" : "=m"(area));
        memcpy(&own.__fpregs_mem, &area, sizeof(area));
        own.uc_mcontext.fpregs = &own.__fpregs_mem;
        ThreadContextCapture(&own, record);
        return true;
    }
    // A thread that stands in an exception reads as it was when it faulted.
    if (GetExceptionContext(thread, record)) {
        return true;
    }
    return CopyParkedContext(thread, record);
}

bool GetThreadState(uint32_t thread, ThreadState* state)
{
    ThreadContext record;
    if (state == nullptr || !GetThreadContext(thread, &record)) {
        return false;
    }
    ThreadStateFromContext(ThreadContextUcontext(&record), state);
    return true;
}

bool GetFloatState(uint32_t thread, FloatState* state)
{
    ThreadContext record;
    if (state == nullptr || !GetThreadContext(thread, &record)) {
        return false;
    }
    return FloatStateFromContext(ThreadContextUcontext(&record), state);
}

} // namespace Platform::Mach
