// The installer: quaver::mac_exception_set_handler, and the static initialiser that blocks the
// asynchronous signals in the main thread before main.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Mach/ExceptionPorts.h"
#include "quaver/ExceptionInternal.h"

namespace Mach = Platform::Mach;

namespace quaver {

namespace {

// How long the installer waits for a handler thread to be ready.
constexpr int k_StartWaitRounds = 2000;
constexpr useconds_t k_StartWaitStepUs = 1000;

// The signals handled, in order (SIGEMT has no counterpart here; SIGKILL is refused by the
// system, which changes nothing).
constexpr int k_Signals[] = {SIGILL, SIGTRAP, SIGFPE,  SIGBUS,  SIGSEGV, SIGSYS,
                             SIGINT, SIGQUIT, SIGABRT, SIGKILL, SIGTERM};

constexpr int k_SignalFlags = static_cast<int>(SA_SIGINFO | SA_NODEFER | SA_RESETHAND | SA_ONSTACK);
constexpr int k_StageFlags = static_cast<int>(SA_NODEFER | SA_RESETHAND);

std::atomic<bool> s_Installed{false};

struct MaskInitialiser
{
    MaskInitialiser() { unix_signal_thread_sigmask_init(); }
};

MaskInitialiser s_MaskInitialiser;

// Waits until the thread id has been recorded (or gives up after about two seconds).
void WaitForThread(uint32_t (*id)())
{
    for (int round = 0; round < k_StartWaitRounds && id() == 0; ++round) {
        usleep(k_StartWaitStepUs);
    }
}

void InstallExceptionPort()
{
    Mach::ExceptionPort port = Mach::MACH_PORT_NULL;
    if (Mach::AllocateExceptionPort(&port) != Mach::KERN_SUCCESS) {
        return;
    }
    System_quaver::SavedPorts* saved = System_quaver::GetSavedPorts();
    saved->count = System_quaver::k_MaxSavedPorts;
    if (Mach::GetTaskExceptionPorts(Mach::EXC_MASK_FAULTS, saved->masks, &saved->count,
                                    saved->ports, saved->behaviors,
                                    saved->flavors) != Mach::KERN_SUCCESS) {
        saved->count = 0;
        return;
    }
    if (Mach::SetTaskExceptionPorts(Mach::EXC_MASK_FAULTS, port,
                                    Mach::EXCEPTION_DEFAULT | Mach::MACH_EXCEPTION_CODES,
                                    Mach::x86_THREAD_STATE) != Mach::KERN_SUCCESS) {
        return;
    }
    if (!System_quaver::StartHandlerThread(&System_quaver::ExceptionHandlerThread,
                                           reinterpret_cast<void*>(uintptr_t{port}))) {
        return;
    }
    WaitForThread(&mac_exception_handler_thread);
    WaitForThread(&mac_fatal_exception_handler_thread);
}

void InstallSignalHandlers()
{
    for (int signal : k_Signals) {
        if (Mach::IsFaultSignal(signal)) {
            // The fault signals belong to the exception ports, which hand what they do not
            // handle to this stage.
            const Mach::SignalStage stage{&System_quaver::SignalHandler, k_StageFlags};
            Mach::SetSignalStage(signal, &stage, nullptr);
            continue;
        }
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_sigaction = &System_quaver::SignalHandler;
        sigemptyset(&action.sa_mask);
        // A second abort() while the first is handled must wait for it, not meet the default
        // action: SIGABRT keeps its handler.
        action.sa_flags =
            signal == SIGABRT ? k_SignalFlags & ~static_cast<int>(SA_RESETHAND) : k_SignalFlags;
        sigaction(signal, &action, nullptr);
    }
}

uint32_t AsyncThreadId()
{
    return System_quaver::AsyncSignalThread();
}

void StartAsyncSignalThread()
{
    sigset_t set;
    System_quaver::AsynchronousSignalSet(&set);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    if (!System_quaver::StartHandlerThread(&System_quaver::AsyncSignalThread, nullptr)) {
        return; // the signals stay unblocked here and reach the handler
    }
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    WaitForThread(&AsyncThreadId);
}

void InstallTerminateHandlers()
{
    std::set_terminate(&System_quaver::TerminateHandler);
#if __cplusplus < 201703L || (__cplusplus <= 202002L && _GLIBCXX_USE_DEPRECATED)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    std::set_unexpected(&System_quaver::UnexpectedHandler);
#pragma GCC diagnostic pop
#endif
}

} // namespace

void mac_exception_set_handler(exception_callback callback)
{
    if (dbghelp_is_debugger_connected()) {
        return;
    }
    if (Platform::Defaults::IsExceptionHandlerDisabled()) {
        return;
    }
    System_quaver::SetCallback(callback);
    if (s_Installed.exchange(true)) {
        return; // armed once: a second call only changes the callback
    }
    System_quaver::MakeReserve();
    Mach::EnsureAlternateStack();
    Mach::GiveNewThreadsAlternateStacks();
    InstallExceptionPort();
    InstallSignalHandlers();
    StartAsyncSignalThread();
    InstallTerminateHandlers();
    atexit(&System_quaver::WaitForEventAtExit);
}

} // namespace quaver

void unix_signal_thread_sigmask_init()
{
    sigset_t set;
    quaver::System_quaver::AsynchronousSignalSet(&set);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    quaver::System_quaver::RecordMainThread();
}
