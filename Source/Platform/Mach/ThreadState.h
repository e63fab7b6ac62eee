// Register state of the own process's threads.
//
// `ThreadState` and `FloatState` carry the x86-64 registers in the order in which crash reports
// print them. A `ThreadContext` is a saved machine context as a signal handler receives it (the
// interrupted thread's ucontext) with its floating-point area copied beside it, so that it stays
// valid after the handler returns and can start a stack walk.
//
// Another thread's registers are read by parking it (ThreadPark.h); the calling thread's own
// registers come from getcontext.
#pragma once

#include <sys/ucontext.h>

#include <cstdint>

namespace Platform::Mach {

struct ThreadState
{
    uint64_t rax, rbx, rcx, rdx, rdi, rsi, rbp, rsp;
    uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    uint64_t rip, rflags, cs, fs, gs;
};

struct FloatState
{
    uint32_t mxcsr;
    uint32_t mxcsrMask;
    uint32_t xmm[16][4]; // the four 32-bit words of each register in memory order
};

struct ThreadContext
{
    ucontext_t context;
    struct _libc_fpstate floatArea;
    bool hasFloatArea;
};

// The general registers of a machine context. The segment selectors come from the packed
// cs/gs/fs word of the context.
void ThreadStateFromContext(const ucontext_t* context, ThreadState* state);

// The SSE state of a machine context; false when the context has no floating-point area.
bool FloatStateFromContext(const ucontext_t* context, FloatState* state);

// Copies a machine context into `record`, the floating-point area included (a deep copy: the
// context's pointer to it is aimed at the record's own copy).
void ThreadContextCapture(const ucontext_t* context, ThreadContext* record);

// The record's context with its floating-point pointer aimed at the record's own copy. Call it on
// a record that was copied by value before handing its context on.
ucontext_t* ThreadContextUcontext(ThreadContext* record);

// The machine context of a thread of the own process. The calling thread is read with getcontext;
// another thread is parked for the copy and resumed; a thread that stands in an exception
// (ExceptionPorts.h) answers the context it faulted with. False when the thread does not answer.
bool GetThreadContext(uint32_t thread, ThreadContext* record);

// The general registers of a thread; false when they cannot be read.
bool GetThreadState(uint32_t thread, ThreadState* state);

// The SSE state of a thread; false when it cannot be read.
bool GetFloatState(uint32_t thread, FloatState* state);

} // namespace Platform::Mach
