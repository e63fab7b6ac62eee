// Exception ports of the own process: the stand-in for the kernel's exception ports.
//
// A port is a queue of exception requests that server threads take one at a time. Ports are
// registered for exception types on the whole process (task ports) or on one thread (thread
// ports, which take precedence). The layer owns the signal actions of SIGSEGV, SIGBUS, SIGILL and
// SIGFPE: a fault that the kernel raises on a thread becomes an exception request to the port
// registered for its type. The faulting thread saves its signal information and machine context,
// hands the request to the port and waits, at most 30 seconds, for a server's answer:
//   KERN_SUCCESS        the thread returns from the fault and runs the instruction again;
//   KERN_ABORTED        the server is busy with another exception: the thread waits, parked,
//                       until WakeWaitingExceptions, and then hands its request over again;
//   any other answer    the event goes to the signal stage registered for the signal, as the
//                       kernel turns an exception nobody handled into a signal; without a stage
//                       the process dies by the signal's default action;
//   no answer in time   the process dies by the signal's default action (or _Exit(1)).
// A signal that another process or thread sends goes straight to the stage. While a thread
// stands in an exception, its thread state reads as the state it faulted with.
//
// Everything a faulting thread does is safe in a signal handler: no heap, no locks.
#pragma once

#include <signal.h>

#include <cstdint>

#include "Platform/Mach/ExceptionTypes.h"
#include "Platform/Mach/ThreadState.h"

namespace Platform::Mach {

// One exception request as a server receives it.
struct ExceptionRequest
{
    ExceptionPort port; // the port it was sent to
    uint32_t behavior;  // of the registration that sent it
    int32_t flavor;
    uint32_t thread; // kernel thread id of the thread in the exception
    uint32_t task;   // process id
    int32_t exception;
    int64_t codes[2]; // sign-extended from 32 bits when the behaviour has no MACH_EXCEPTION_CODES
    uint32_t codeCount;
};

// A server routine: answers one request.
using ExceptionServer = kern_return_t (*)(const ExceptionRequest* request, void* context);

// How long a thread waits for the answer to its request, unless a program sets another limit.
constexpr int64_t kExceptionAnswerLimitNs = 30ll * 1000 * 1000 * 1000;

// The answer limit in effect (kExceptionAnswerLimitNs until it is set), and setting it: a program
// that must see the end of an unanswered request soon (a test program) shortens it before it
// registers a port. Reading it is safe in a signal handler.
int64_t ExceptionAnswerLimit();
void SetExceptionAnswerLimit(int64_t nanoseconds);

// A routine that a faulting thread runs, in its signal handler, when its request has had no
// answer within the limit, just before the fault ends the process (null for none). It must be
// safe in a signal handler.
void SetUnansweredExceptionHook(void (*hook)());
// Runs the hook, if one is set.
void RunUnansweredExceptionHook();

// Makes a new port that can be both served and sent to. KERN_RESOURCE_SHORTAGE when the port
// table is full or the queue cannot be made.
kern_return_t AllocateExceptionPort(ExceptionPort* port);

// Registers the port for every exception type in the mask (MACH_PORT_NULL removes the
// registrations). The mask may hold only EXC_MASK_FAULTS bits and the behaviour must be
// EXCEPTION_DEFAULT, with or without MACH_EXCEPTION_CODES: else KERN_INVALID_ARGUMENT. An unknown
// port is KERN_INVALID_NAME. Installs the layer's signal actions on first use.
kern_return_t SetTaskExceptionPorts(uint32_t mask, ExceptionPort port, uint32_t behavior,
                                    int32_t flavor);

// The same for one thread of the process (a kernel thread id). KERN_RESOURCE_SHORTAGE when the
// table of threads with ports is full.
kern_return_t SetThreadExceptionPorts(uint32_t thread, uint32_t mask, ExceptionPort port,
                                      uint32_t behavior, int32_t flavor);

// The task's registrations for the types in the mask: entries of {mask, port, behaviour,
// flavour}, types with the same registration joined into one mask, types without a port left out.
// *count holds the room on entry and the number of entries on return.
kern_return_t GetTaskExceptionPorts(uint32_t mask, uint32_t* masks, uint32_t* count,
                                    ExceptionPort* ports, uint32_t* behaviors, int32_t* flavors);

// Serves the port on the calling thread: takes each request, runs the server routine on it and
// hands its answer back to the sender. Returns only when the port cannot be read
// (KERN_INVALID_NAME for an unknown port).
kern_return_t ServeExceptionPort(ExceptionPort port, ExceptionServer server, void* context);

// Sends a request to a port and waits (at most the answer limit) for its answer, which is the
// result. The codes are cut to 32 bits when the behaviour has no MACH_EXCEPTION_CODES.
// KERN_OPERATION_TIMED_OUT when no answer came, KERN_INVALID_NAME for an unknown port.
kern_return_t RaiseException(ExceptionPort port, uint32_t behavior, uint32_t thread, uint32_t task,
                             int32_t exception, const int64_t* codes, uint32_t codeCount);

// Blocks in the calling thread every signal but those its own instructions raise (the faults,
// SIGTRAP, SIGSYS and SIGABRT) and the park signal: for a server thread, so that other signals (a
// storm of them, say) go to the other threads and do not slow a report down.
void BlockSignalsButFaults();

// Lets the threads go that wait after a KERN_ABORTED answer: each hands its request over again.
// Safe in a signal handler.
void WakeWaitingExceptions();

// The machine context a thread faulted with, while it stands in an exception; false otherwise.
bool GetExceptionContext(uint32_t thread, ThreadContext* record);

// The exception state of a thread: its trap while it stands in an exception, zeros for another
// live thread of the process; KERN_INVALID_ARGUMENT for a thread that is not one.
kern_return_t GetExceptionState(uint32_t thread, ExceptionState* state);

// The exception a fault signal stands for: the type and its two codes, from the signal, the
// signal code the kernel filled in and the fault address.
void ExceptionFromSignal(int signal, int code, uint64_t address, int32_t* exception,
                         int64_t codes[2]);

// True for the four signals whose actions the layer owns.
bool IsFaultSignal(int signal);

// The handler that runs when a fault or a sent signal reaches the signal stage, in signal context
// on the thread the signal belongs to, with the signal information and the machine context.
using SignalStageHandler = void (*)(int signal, siginfo_t* info, void* context);

// A stage registration: the handler and the flags SA_RESETHAND (the stage is removed when it is
// entered) and SA_NODEFER (the signal is not held off while it runs). A null handler is no stage.
struct SignalStage
{
    SignalStageHandler handler;
    int flags;
};

// Registers the stage of one of the four fault signals; `previous` (may be null) gets the old
// one. False for another signal. Installs the layer's signal actions on first use.
bool SetSignalStage(int signal, const SignalStage* stage, SignalStage* previous);

// Gives the calling thread an alternate signal stack, so that a fault on an exhausted stack can
// still be handled; a thread that has one (the sanitizer's, say) keeps it. The stack is given back
// when the thread ends. False when none could be made.
bool EnsureAlternateStack();

// From now on every thread the process starts (through pthread_create, whoever calls it) gets an
// alternate signal stack before it runs its own code. A crash catcher turns this on when it is
// armed; until then thread creation is left as it is.
void GiveNewThreadsAlternateStacks();

} // namespace Platform::Mach
