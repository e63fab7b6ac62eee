// Numbers of the exception-port interface: exception types and their masks, behaviours, thread
// state flavours, result codes and the codes that go with each exception type, as the crash
// catchers use them.
#pragma once

#include <cstdint>

namespace Platform::Mach {

// Result of an exception-port call, and an exception server's answer.
using kern_return_t = int32_t;

constexpr kern_return_t KERN_SUCCESS = 0;
constexpr kern_return_t KERN_INVALID_ARGUMENT = 4;
constexpr kern_return_t KERN_FAILURE = 5;
constexpr kern_return_t KERN_RESOURCE_SHORTAGE = 6;
// A server's answer to a thread in an exception: another exception is being handled; the thread
// waits until the server lets waiting exceptions go again (WakeWaitingExceptions), then raises its
// exception anew.
constexpr kern_return_t KERN_ABORTED = 14;
constexpr kern_return_t KERN_INVALID_NAME = 15;
// The receiver did not answer in time.
constexpr kern_return_t KERN_OPERATION_TIMED_OUT = 49;

// An exception port's name; 0 is no port.
using ExceptionPort = uint32_t;
constexpr ExceptionPort MACH_PORT_NULL = 0;

// Exception types. The layer raises the first three; the others are names only.
constexpr int32_t EXC_BAD_ACCESS = 1;
constexpr int32_t EXC_BAD_INSTRUCTION = 2;
constexpr int32_t EXC_ARITHMETIC = 3;
constexpr int32_t EXC_EMULATION = 4;
constexpr int32_t EXC_SOFTWARE = 5;
constexpr int32_t EXC_BREAKPOINT = 6;

constexpr uint32_t EXC_MASK_BAD_ACCESS = 1u << EXC_BAD_ACCESS;
constexpr uint32_t EXC_MASK_BAD_INSTRUCTION = 1u << EXC_BAD_INSTRUCTION;
constexpr uint32_t EXC_MASK_ARITHMETIC = 1u << EXC_ARITHMETIC;
// Every type the layer raises (14).
constexpr uint32_t EXC_MASK_FAULTS =
    EXC_MASK_BAD_ACCESS | EXC_MASK_BAD_INSTRUCTION | EXC_MASK_ARITHMETIC;

// Behaviours of a registration: what the message carries. Only EXCEPTION_DEFAULT is served;
// MACH_EXCEPTION_CODES asks for the codes in 64 bits (without it they are cut to 32 bits).
constexpr uint32_t EXCEPTION_DEFAULT = 1;
constexpr uint32_t EXCEPTION_STATE = 2;
constexpr uint32_t EXCEPTION_STATE_IDENTITY = 3;
constexpr uint32_t MACH_EXCEPTION_CODES = 0x80000000u;

// Thread state flavours.
constexpr int32_t x86_THREAD_STATE64 = 4;
constexpr int32_t x86_EXCEPTION_STATE64 = 6;
constexpr int32_t x86_THREAD_STATE = 7;

// First codes of EXC_BAD_ACCESS (the second code is the fault address).
constexpr int64_t KERN_INVALID_ADDRESS = 1;
constexpr int64_t KERN_PROTECTION_FAILURE = 2;
constexpr int64_t KERN_MEMORY_ERROR = 10;
// A general protection fault (the kernel reports no address).
constexpr int64_t EXC_I386_GPFLT = 13;

// First code of EXC_BAD_INSTRUCTION.
constexpr int64_t EXC_I386_INVOP = 1;

// First codes of EXC_ARITHMETIC.
constexpr int64_t EXC_I386_DIV = 1;
constexpr int64_t EXC_I386_INTO = 2;
constexpr int64_t EXC_I386_SSEEXTERR = 8;

// The exception state of a thread that stands in an exception: the trap number, the error code
// of the trap and the faulting address, as the kernel saved them.
struct ExceptionState
{
    uint16_t trapno;
    uint16_t cpu;
    uint32_t err;
    uint64_t faultvaddr;
};

} // namespace Platform::Mach
