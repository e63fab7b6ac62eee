// Child program of the core crash-catcher tests. It arms reporting and then faults the way the
// mode asks; the catcher writes the crash report, launches the reporter and ends it with status 1.
//   segv          writes through a null pointer on the main thread
//   segv-thread   the same on a core thread
//   two           two threads write through null pointers at the same moment
//   ill           runs an undefined instruction
//   fpe           divides an integer by zero
//   bus           touches a mapped file beyond its end
//   overflow      recurses until the main thread's stack is used up
//   forward       arms the crash library over the catcher with a callback that prints
//                 "quaver <exception>" and passes the exception on; then writes through a null
//                 pointer on the main thread
//   report-fault  a fourth report handler writes through a null pointer; then a null write on
//                 the main thread (the serving thread faults while it writes the report)
//   assert-crash  raises an assertion report (exit code 5) whose fourth handler starts a worker
//                 that writes through a null pointer and then takes 300 ms to finish
//   overflow-thread  recurses until the stack of a std::thread is used up
//   no-descriptors   opens /dev/null (inherited by programs it starts) until no descriptor is
//                    left; then a null write
//   storm            two forked senders flood the process with SIGUSR1 and SIGPIPE; once they
//                    have been seen, a null write. A fourth report handler prints
//                    "signals during report <count>" (the deliveries of a 200 ms wait in it) and
//                    "signals in the fault <count>" (those that interrupted the fault's handling)
// Before it faults it prints "fault-thread <id>" (the kernel thread id) to standard error.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "FaultSites.h"
#include "Platform/Mach/ThreadList.h"
#include "System/Debug/Debug/ReportContext.h"
#include "System/Debug/Debug/ReportDispatch.h"
#include "System/Thread/Thread.h"
#include "quaver/ExceptionHandler.h"

namespace {

std::atomic<int> g_Waiting{0};

void SayFaultThread()
{
    fprintf(stderr, "fault-thread %u\n", Platform::Mach::CurrentThreadId());
    fflush(stderr);
}

uint32_t FaultOnCoreThread(void*)
{
    SayFaultThread();
    CrashChildWriteNull();
    return 0;
}

void* FaultTogether(void*)
{
    g_Waiting.fetch_add(1);
    while (g_Waiting.load() < 2) {
    }
    CrashChildWriteNull();
    return nullptr;
}

int32_t PassOn(quaver::exception_data* data)
{
    fprintf(stderr, "quaver %s\n", data->exception);
    fflush(stderr);
    return 1;
}

void FaultingHandler(Kestrave::Debug::ReportContext*)
{
    CrashChildWriteNull();
}

void* FaultNow(void*)
{
    SayFaultThread();
    CrashChildWriteNull();
    return nullptr;
}

void SlowHandlerWithACrash(Kestrave::Debug::ReportContext*)
{
    pthread_t worker;
    pthread_create(&worker, nullptr, &FaultNow, nullptr);
    usleep(300 * 1000);
    fprintf(stderr, "slow handler done\n");
}

std::atomic<int> g_Signals{0};
std::atomic<int> g_SignalsInFault{0};

// Counts the deliveries, apart those that interrupted the handling of the fault (the interrupted
// code held SIGSEGV).
void CountSignal(int, siginfo_t*, void* context)
{
    g_Signals.fetch_add(1);
    if (sigismember(&static_cast<ucontext_t*>(context)->uc_sigmask, SIGSEGV) == 1)
        g_SignalsInFault.fetch_add(1);
}

void CountSignalOn(int signal)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = &CountSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

void CountSignalsDuringReport(Kestrave::Debug::ReportContext*)
{
    const int before = g_Signals.load();
    usleep(200 * 1000);
    fprintf(stderr, "signals during report %d\n", g_Signals.load() - before);
    fprintf(stderr, "signals in the fault %d\n", g_SignalsInFault.load());
}

// A sender sends its signal to the parent until the parent is gone.
void StartSender(int signal)
{
    const pid_t parent = getpid();
    if (fork() != 0)
        return;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    while (kill(parent, signal) == 0 && getppid() == parent) {
    }
    _exit(0);
}

int Usage()
{
    fprintf(stderr, "crash_child: unknown mode\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return Usage();
    const char* mode = argv[1];
    Kestrave::Debug::SetupReporting("crash_child", 57, 7);

    if (strcmp(mode, "segv") == 0) {
        SayFaultThread();
        CrashChildWriteNull();
    } else if (strcmp(mode, "segv-thread") == 0) {
        Kestrave::Thread::ThreadRecord* thread = nullptr;
        if (Kestrave::Thread::Create(&FaultOnCoreThread, nullptr, &thread, "Crash Child", 0, 0))
            Kestrave::Thread::Join(thread);
    } else if (strcmp(mode, "two") == 0) {
        pthread_t first;
        pthread_t second;
        pthread_create(&first, nullptr, &FaultTogether, nullptr);
        pthread_create(&second, nullptr, &FaultTogether, nullptr);
        pthread_join(first, nullptr);
        pthread_join(second, nullptr);
    } else if (strcmp(mode, "ill") == 0) {
        SayFaultThread();
        CrashChildBadInstruction();
    } else if (strcmp(mode, "fpe") == 0) {
        SayFaultThread();
        return CrashChildDivide();
    } else if (strcmp(mode, "bus") == 0) {
        SayFaultThread();
        return CrashChildBusError();
    } else if (strcmp(mode, "forward") == 0) {
        quaver::mac_exception_set_handler(&PassOn);
        SayFaultThread();
        CrashChildWriteNull();
    } else if (strcmp(mode, "report-fault") == 0) {
        Kestrave::Debug::RegisterReportHandler(&FaultingHandler);
        SayFaultThread();
        CrashChildWriteNull();
    } else if (strcmp(mode, "assert-crash") == 0) {
        Kestrave::Debug::RegisterReportHandler(&SlowHandlerWithACrash);
        Kestrave::Debug::Raise(Kestrave::Debug::kAssertionFailureCode, "crash_child", 9,
                               "slow report", nullptr, 5);
    } else if (strcmp(mode, "overflow-thread") == 0) {
        std::thread worker([] {
            SayFaultThread();
            CrashChildRecurse(0);
        });
        worker.join();
    } else if (strcmp(mode, "no-descriptors") == 0) {
        while (open("/dev/null", O_RDONLY) >= 0) {
        }
        SayFaultThread();
        CrashChildWriteNull();
    } else if (strcmp(mode, "storm") == 0) {
        CountSignalOn(SIGUSR1);
        CountSignalOn(SIGPIPE);
        Kestrave::Debug::RegisterReportHandler(&CountSignalsDuringReport);
        StartSender(SIGUSR1);
        StartSender(SIGPIPE);
        while (g_Signals.load() < 100) {
        }
        SayFaultThread();
        CrashChildWriteNull();
    } else if (strcmp(mode, "overflow") == 0) {
        SayFaultThread();
        return CrashChildRecurse(0);
    } else {
        return Usage();
    }
    fprintf(stderr, "the fault returned\n");
    return 3;
}
