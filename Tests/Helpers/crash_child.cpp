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
// Before it faults it prints "fault-thread <id>" (the kernel thread id) to standard error.
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "FaultSites.h"
#include "Platform/Mach/ThreadList.h"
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
    } else if (strcmp(mode, "overflow") == 0) {
        SayFaultThread();
        return CrashChildRecurse(0);
    } else {
        return Usage();
    }
    fprintf(stderr, "the fault returned\n");
    return 3;
}
