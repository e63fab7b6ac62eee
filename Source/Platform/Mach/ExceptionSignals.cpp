// The fault signals: the layer's signal action, the exception each fault stands for, and the
// signal stages that take what no port handled.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "Platform/Mach/ExceptionInternal.h"
#include "Platform/Mach/ThreadList.h"
#include "Platform/Mach/ThreadPark.h"
#include "Platform/Posix/Futex.h"

namespace Platform::Mach {

namespace {

constexpr int k_FaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr int k_SignalSlots = 32;

struct StageSlot
{
    std::atomic<SignalStageHandler> handler;
    std::atomic<int> flags;
};

StageSlot s_Stages[k_SignalSlots];
std::atomic<int> s_ActionsInstalled{0};
// Counts the wakes of threads that wait after a KERN_ABORTED answer.
std::atomic<uint32_t> s_WaitGeneration{0};

void UnblockSignal(int signal)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// The signal's default action ends the process (the four fault signals all do).
void DieByDefaultAction(int signal)
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    UnblockSignal(signal);
    raise(signal);
}

// What the kernel does with a signal whose handler was installed with the stage's flags.
void DeliverToStage(int signal, siginfo_t* info, void* context)
{
    StageSlot& slot = s_Stages[signal];
    SignalStageHandler handler = slot.handler.load(std::memory_order_acquire);
    const int flags = slot.flags.load(std::memory_order_acquire);
    if (handler == nullptr) {
        DieByDefaultAction(signal);
        return;
    }
    if ((flags & SA_RESETHAND) != 0 &&
        !slot.handler.compare_exchange_strong(handler, nullptr, std::memory_order_acq_rel)) {
        DieByDefaultAction(signal); // another delivery took the stage first
        return;
    }
    if ((flags & SA_NODEFER) != 0) {
        UnblockSignal(signal);
    }
    handler(signal, info, context);
}

void FaultHandler(int signal, siginfo_t* info, void* raw)
{
    const int savedErrno = errno;
    // A code above 0 is the kernel's own: a fault of the instruction the thread ran. Signals that
    // a process or thread sent (SI_USER, SI_TKILL, SI_QUEUE, ...) are not exceptions.
    if (info != nullptr && info->si_code > 0) {
        int32_t exception = 0;
        int64_t codes[2] = {0, 0};
        ExceptionFromSignal(signal, info->si_code, reinterpret_cast<uint64_t>(info->si_addr),
                            &exception, codes);
        const uint32_t thread = CurrentThreadId();
        System_Mach::Registration registration;
        if (System_Mach::FindRegistration(thread, exception, &registration)) {
            const int32_t record =
                System_Mach::OpenFaultRecord(thread, static_cast<const ucontext_t*>(raw));
            ExceptionRequest request{};
            request.port = registration.port;
            request.behavior = registration.behavior;
            request.flavor = registration.flavor;
            request.thread = thread;
            request.task = static_cast<uint32_t>(getpid());
            request.exception = exception;
            request.codeCount = 2;
            const bool wide = (registration.behavior & MACH_EXCEPTION_CODES) != 0;
            for (int i = 0; i < 2; ++i) {
                request.codes[i] =
                    wide ? codes[i] : static_cast<int64_t>(static_cast<int32_t>(codes[i]));
            }
            kern_return_t answer = KERN_ABORTED;
            // A thread told to wait (another report runs) waits no longer in all than for an
            // answer: a report that never ends must not keep the process.
            const int64_t deadline = Posix::MonotonicNs() + ExceptionAnswerLimit();
            while (answer == KERN_ABORTED) {
                // Read before the request goes out: a wake after the answer is never missed.
                const uint32_t generation = s_WaitGeneration.load(std::memory_order_acquire);
                answer = System_Mach::SendRequest(request);
                while (answer == KERN_ABORTED &&
                       s_WaitGeneration.load(std::memory_order_acquire) == generation) {
                    const int64_t remaining = deadline - Posix::MonotonicNs();
                    if (remaining <= 0) {
                        answer = KERN_OPERATION_TIMED_OUT;
                        break;
                    }
                    Posix::FutexWait(&s_WaitGeneration, generation, remaining);
                }
            }
            if (answer == KERN_SUCCESS) {
                System_Mach::CloseFaultRecord(record);
                errno = savedErrno;
                return; // the instruction runs again
            }
            if (answer == KERN_OPERATION_TIMED_OUT) {
                // Nobody answered: a server that is stuck would keep the process forever.
                RunUnansweredExceptionHook();
                DieByDefaultAction(signal);
                _Exit(1);
            }
            // The thread keeps its exception state while the stage runs.
            DeliverToStage(signal, info, raw);
            System_Mach::CloseFaultRecord(record);
            errno = savedErrno;
            return;
        }
    }
    DeliverToStage(signal, info, raw);
    errno = savedErrno;
}

} // namespace

namespace System_Mach {

void InstallFaultActions()
{
    int expected = 0;
    if (!s_ActionsInstalled.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        return;
    }
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_sigaction = FaultHandler;
    // The faulting thread holds every signal but the faults, the abort and the park signal until
    // its exception has been handled: a flood of ordinary signals would keep it in their handlers
    // and its request would wait for it.
    sigfillset(&action.sa_mask);
    for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT}) {
        sigdelset(&action.sa_mask, signal);
    }
    sigdelset(&action.sa_mask, ParkSignal());
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    for (int signal : k_FaultSignals) {
        sigaction(signal, &action, nullptr);
    }
}

} // namespace System_Mach

void BlockSignalsButFaults()
{
    sigset_t set;
    sigfillset(&set);
    for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT}) {
        sigdelset(&set, signal);
    }
    // A crash catcher may still hold the thread while it reports.
    sigdelset(&set, ParkSignal());
    pthread_sigmask(SIG_SETMASK, &set, nullptr);
}

void WakeWaitingExceptions()
{
    s_WaitGeneration.fetch_add(1, std::memory_order_acq_rel);
    Posix::FutexWake(&s_WaitGeneration);
}

bool IsFaultSignal(int signal)
{
    for (int fault : k_FaultSignals) {
        if (fault == signal) {
            return true;
        }
    }
    return false;
}

void ExceptionFromSignal(int signal, int code, uint64_t address, int32_t* exception,
                         int64_t codes[2])
{
    *exception = 0;
    codes[0] = 0;
    codes[1] = 0;
    switch (signal) {
    case SIGSEGV:
        *exception = EXC_BAD_ACCESS;
        if (code == SI_KERNEL) {
            codes[0] = EXC_I386_GPFLT; // a general protection fault has no address
        } else {
            codes[0] = code == SEGV_MAPERR ? KERN_INVALID_ADDRESS : KERN_PROTECTION_FAILURE;
            codes[1] = static_cast<int64_t>(address);
        }
        break;
    case SIGBUS:
        *exception = EXC_BAD_ACCESS;
        codes[0] = KERN_MEMORY_ERROR;
        codes[1] = static_cast<int64_t>(address);
        break;
    case SIGILL:
        *exception = EXC_BAD_INSTRUCTION;
        codes[0] = EXC_I386_INVOP;
        break;
    case SIGFPE:
        *exception = EXC_ARITHMETIC;
        codes[0] = code == FPE_INTDIV   ? EXC_I386_DIV
                   : code == FPE_INTOVF ? EXC_I386_INTO
                                        : EXC_I386_SSEEXTERR;
        break;
    default:
        break;
    }
}

bool SetSignalStage(int signal, const SignalStage* stage, SignalStage* previous)
{
    if (!IsFaultSignal(signal)) {
        return false;
    }
    StageSlot& slot = s_Stages[signal];
    if (previous != nullptr) {
        previous->handler = slot.handler.load(std::memory_order_acquire);
        previous->flags = slot.flags.load(std::memory_order_acquire);
    }
    System_Mach::InstallFaultActions();
    const SignalStage none{nullptr, 0};
    const SignalStage& wanted = stage != nullptr ? *stage : none;
    // The flags first: a delivery that sees the new handler sees its flags.
    slot.flags.store(wanted.flags & static_cast<int>(SA_RESETHAND | SA_NODEFER),
                     std::memory_order_release);
    slot.handler.store(wanted.handler, std::memory_order_release);
    return true;
}

} // namespace Platform::Mach
