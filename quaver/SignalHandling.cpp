// Signals: the handler of the twelve signals, the "Async Signal Handler" thread that handles them
// off the signal handler, and the test whether the main thread hangs.
//
// A signal handler only hands its signal over: it claims the event for its thread (sleeping while
// another thread's event is under way), posts the signal information in a slot, wakes the handler
// thread with a real-time signal and waits, at most 30 seconds, until that thread is done
// (whatever dies, dies there). The handler thread takes the asynchronous signals (SIGINT,
// SIGQUIT, SIGABRT, SIGTERM, blocked in every thread) itself with sigwaitinfo; each of them is
// then reset to its default action, as a handler installed with SA_RESETHAND is. One that comes
// while another event is under way is held, and handled when that event is over.
#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Platform/Mach/ExceptionInternal.h"
#include "Platform/Mach/ThreadList.h"
#include "Platform/Posix/Futex.h"
#include "Platform/Posix/Mailbox.h"
#include "quaver/ExceptionInternal.h"
#include "quaver/Internal.h"

namespace Mach = Platform::Mach;

namespace quaver {

namespace {

constexpr uint32_t k_EventCount = 16;
constexpr int k_SignalCount = 32;
constexpr uint32_t k_HangFrames = 50;
constexpr uint32_t k_HangRounds = 1000;
constexpr int64_t k_HangTimeNs = 500 * 1000 * 1000;
constexpr int64_t k_HangRoundNs = 1000 * 1000;
constexpr int k_KillWaitRounds = 100;
constexpr useconds_t k_KillWaitStepUs = 10 * 1000;

// One signal handed from its handler to the handler thread (Platform/Posix/Mailbox.h).
struct SignalEvent
{
    Platform::Posix::MailSlot mail;
    int signal;
    siginfo_t info;
    uint32_t thread;
};

SignalEvent s_Events[k_EventCount];

int WakeSignal()
{
    return SIGRTMIN + 5;
}

void SetDefaultAction(int signal)
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

void UnblockSignal(int signal)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// The signal again, with its default action: the process ends by it.
void RaiseAgain(int signal)
{
    SetDefaultAction(signal);
    UnblockSignal(signal);
    raise(signal);
}

// The process killed with the signal; _Exit(1) should the signal not end it. The kernel may hand
// the signal to another thread, which ends the process a moment later: this thread gives it that
// moment before it exits itself.
[[noreturn]] void KillWith(int signal)
{
    SetDefaultAction(signal);
    UnblockSignal(signal);
    kill(getpid(), signal);
    for (int round = 0; round < k_KillWaitRounds; ++round) {
        usleep(k_KillWaitStepUs);
    }
    _Exit(1);
}

bool SameStack(const dbghelp_stack_frame* a, const dbghelp_stack_frame* b, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        if (a[i].pc != b[i].pc) {
            return false;
        }
    }
    return true;
}

// True when the main thread's stack stays the same for 1000 samples about a millisecond apart or
// for half a second, whichever ends first.
bool MainThreadHangs()
{
    const uint32_t main = System_quaver::MainThread();
    if (main == 0) {
        return false;
    }
    dbghelp_stack_frame first[k_HangFrames];
    dbghelp_stack_frame again[k_HangFrames];
    const uint32_t count = dbghelp_trace_stack(main, 0, first, k_HangFrames);
    const int64_t start = Platform::Posix::MonotonicNs();
    for (uint32_t round = 0; round < k_HangRounds; ++round) {
        const int64_t roundStart = Platform::Posix::MonotonicNs();
        if (roundStart - start >= k_HangTimeNs) {
            break;
        }
        const uint32_t now = dbghelp_trace_stack(main, 0, again, k_HangFrames);
        if (now != count || !SameStack(first, again, count)) {
            return false;
        }
        const int64_t rest = k_HangRoundNs - (Platform::Posix::MonotonicNs() - roundStart);
        if (rest > 0) {
            usleep(static_cast<useconds_t>(rest / 1000));
        }
    }
    return true;
}

bool SentByAnotherProcess(const siginfo_t* info)
{
    // Only these codes carry a sender; for a fault the same storage holds the address.
    const bool sent =
        info->si_code == SI_USER || info->si_code == SI_TKILL || info->si_code == SI_QUEUE;
    return sent && info->si_pid != 0 && info->si_pid != getpid();
}

bool IsAsynchronous(int signal)
{
    return signal == SIGINT || signal == SIGQUIT || signal == SIGTERM;
}

// Handles one signal on the handler thread. `thread` is the thread the signal belongs to. False
// when another thread's event is under way: the signal is then held until that one is over.
bool HandleSignal(int signal, const siginfo_t* info, uint32_t thread)
{
    switch (System_quaver::ClaimEvent(thread)) {
    case System_quaver::kEventDropped:
        return true;
    case System_quaver::kEventBusy:
        return false;
    case System_quaver::kEventTaken:
        break;
    }
    System_quaver::BeginHandling();
    if (thread == System_quaver::AsyncSignalThread()) {
        // Taken by the handler thread itself: from now on this signal takes its default action.
        SetDefaultAction(signal);
        UnblockSignal(signal);
    }
    // Only a signal that stands for the whole process asks whether the main thread hangs; a fault
    // or an abort belongs to its own thread. The main thread's own signal leaves its stack
    // standing while it waits for this handling: that is no hang.
    const bool hangs =
        IsAsynchronous(signal) && thread != System_quaver::MainThread() && MainThreadHangs();
    if (signal == SIGTERM && !hangs) {
        System_quaver::EndHandling();
        return true;
    }
    System_quaver::SuspendOtherThreads();

    char name[32];
    unix_signal_name(name, sizeof(name), signal);
    char reason[256];
    unix_signal_reason(reason, sizeof(reason), info);
    uint32_t reported = thread;
    if (signal == SIGABRT) {
        // An abort raised on a thread is that thread's; one sent from outside is the thread that
        // is in abort, if any.
        if (thread == System_quaver::AsyncSignalThread()) {
            reported = dbghelp_find_thread_with_symbol("abort");
        }
    } else if (hangs) {
        uint64_t used = strlen(name);
        System_quaver::Append(name, sizeof(name), &used, "%s", " [HANG]");
        reported = System_quaver::MainThread();
    }
    if (SentByAnotherProcess(info)) {
        char sender[128];
        dbghelp_get_pid_name(info->si_pid, sender, sizeof(sender));
        uint64_t used = strlen(reason);
        System_quaver::Append(reason, sizeof(reason), &used, " from %s[%u]", sender,
                              static_cast<unsigned>(info->si_pid));
    }

    exception_callback callback = System_quaver::GetCallback();
    if (callback == nullptr) {
        RaiseAgain(signal);
    } else {
        const uint32_t skip = reported == Mach::CurrentThreadId() ? 3 : 0;
        exception_data data{name, reason, reported, nullptr, 0, skip};
        const int32_t answer = callback(&data);
        if (answer > 0) {
            RaiseAgain(signal);
        } else if (answer < 0) {
            KillWith(signal);
        }
    }
    System_quaver::EndHandling();
    return true;
}

void TakePostedEvents()
{
    for (SignalEvent& event : s_Events) {
        if (!event.mail.Take()) {
            continue;
        }
        // A posted signal's event was claimed by its thread before it was posted.
        HandleSignal(event.signal, &event.info, event.thread);
        event.mail.Finish();
    }
}

// Asynchronous signals that came while another event was under way, one of each kind (as the
// system keeps a pending signal), handled once that event is over.
struct HeldSignal
{
    bool held;
    siginfo_t info;
};

HeldSignal s_Held[k_SignalCount];

void TakeHeldSignals()
{
    for (int signal = 1; signal < k_SignalCount; ++signal) {
        HeldSignal& entry = s_Held[signal];
        if (entry.held && HandleSignal(signal, &entry.info, Mach::CurrentThreadId())) {
            entry.held = false;
        }
    }
}

} // namespace

namespace System_quaver {

void SignalHandler(int signal, siginfo_t* info, void* raw)
{
    const int savedErrno = errno;
    const uint32_t self = Mach::CurrentThreadId();
    // The event is claimed here, on its own thread: while another thread's event is under way
    // this thread sleeps until that one is over.
    for (;;) {
        const uint32_t generation = EventGeneration();
        const EventClaim claim = ClaimEvent(self);
        if (claim == kEventDropped) {
            errno = savedErrno;
            return;
        }
        if (claim == kEventTaken) {
            break;
        }
        WaitForEvents(generation);
    }
    const uint32_t handler = AsyncSignalThread();
    SignalEvent* event = nullptr;
    uint32_t index = 0;
    if (handler != 0 && handler != self) {
        event = Platform::Posix::ClaimFreeSlot(s_Events, &index);
    }
    if (event == nullptr) {
        // No thread can take the signal: it is not handled.
        RaiseAgain(signal);
        errno = savedErrno;
        return;
    }
    event->signal = signal;
    if (info != nullptr) {
        event->info = *info;
    } else {
        memset(&event->info, 0, sizeof(event->info));
        event->info.si_signo = signal;
    }
    event->thread = self;
    // While the event is handled, the thread reads as the signal found it (its registers, and its
    // stack from where the signal came), not as it waits in this handler.
    const int32_t record =
        raw != nullptr ? Mach::System_Mach::OpenFaultRecord(self, static_cast<ucontext_t*>(raw))
                       : -1;
    event->mail.Post();
    // Waits until the handler thread is done with the event.
    if (syscall(SYS_tgkill, getpid(), static_cast<pid_t>(handler), WakeSignal()) != 0 ||
        !event->mail.Await(Mach::ExceptionAnswerLimit())) {
        RaiseAgain(signal);
        _Exit(1);
    }
    event->mail.Release();
    Mach::System_Mach::CloseFaultRecord(record);
    errno = savedErrno;
}

void WakeAsyncSignalThread()
{
    const uint32_t handler = AsyncSignalThread();
    if (handler != 0) {
        syscall(SYS_tgkill, getpid(), static_cast<pid_t>(handler), WakeSignal());
    }
}

void* AsyncSignalThread(void*)
{
    dbghelp_set_thread_name("Async Signal Handler");
    Mach::EnsureAlternateStack();
    sigset_t waited;
    AsynchronousSignalSet(&waited);
    sigdelset(&waited, SIGKILL);
    sigaddset(&waited, WakeSignal());
    pthread_sigmask(SIG_BLOCK, &waited, nullptr);
    SetAsyncSignalThread(Mach::CurrentThreadId());
    for (;;) {
        TakeHeldSignals();
        siginfo_t info;
        const int signal = sigwaitinfo(&waited, &info);
        if (signal < 0) {
            continue;
        }
        if (signal == WakeSignal()) {
            TakePostedEvents();
            continue;
        }
        if (signal <= 0 || signal >= k_SignalCount) {
            continue;
        }
        if (HandleSignal(signal, &info, Mach::CurrentThreadId())) {
            // Handled once: from now on this signal takes its default action.
            sigdelset(&waited, signal);
        } else {
            s_Held[signal].info = info;
            s_Held[signal].held = true;
        }
    }
    return nullptr;
}

} // namespace System_quaver

} // namespace quaver
