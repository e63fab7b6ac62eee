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
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "Platform/Mach/ThreadList.h"
#include "System/Debug/Debug/ReportDispatch.h"
#include "System/Thread/Thread.h"
#include "quaver/ExceptionHandler.h"

namespace {

// Read at run time, so that the compiler cannot see the null pointer and drop the write.
volatile int* volatile g_Null = nullptr;
volatile int g_Zero = 0;
volatile int g_Dividend = 7;
// Far deeper than any stack: the recursion ends by the fault.
volatile int g_DepthLimit = 1 << 30;
std::atomic<int> g_Waiting{0};

void SayFaultThread()
{
    fprintf(stderr, "fault-thread %u\n", Platform::Mach::CurrentThreadId());
    fflush(stderr);
}

extern "C" __attribute__((noinline, no_sanitize("undefined"))) void CrashChildWriteNull()
{
    *g_Null = 1;
}

extern "C" __attribute__((noinline, no_sanitize("undefined"))) void CrashChildBadInstruction()
{
    __builtin_trap();
}

extern "C" __attribute__((noinline, no_sanitize("undefined"))) int CrashChildDivide()
{
    return g_Dividend / g_Zero;
}

extern "C" __attribute__((noinline, no_sanitize("undefined"))) int CrashChildBusError()
{
    char path[] = "/tmp/crash_child.XXXXXX";
    int descriptor = mkstemp(path);
    if (descriptor < 0 || ftruncate(descriptor, 4096) != 0)
        return 2;
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    unlink(path);
    if (page == MAP_FAILED || ftruncate(descriptor, 0) != 0)
        return 2;
    return *static_cast<volatile char*>(page);
}

extern "C" __attribute__((noinline, no_sanitize("undefined"))) int CrashChildRecurse(int depth)
{
    volatile char room[256];
    room[0] = static_cast<char>(depth);
    if (depth < g_DepthLimit)
        return CrashChildRecurse(depth + 1) + room[0];
    return room[0];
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
