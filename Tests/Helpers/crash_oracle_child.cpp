// Child program of the tests that hold crash reports against a debugger at the same fault:
// crash_oracle_child ARMING MODE [LIBRARY].
//
// ARMING says which catchers it arms, as an application does: "core" (the core's reporting),
// "library" (the crash library, whose callback appends the thread's registers and its stack with
// modules to "library.txt" beside the executable and passes the event on) or "both" (the crash
// library over the core's catcher). With ORACLE_WAIT_FOR_TRACER=1 it then writes "ready" beside
// the executable and waits (at most a minute) until a debugger is attached before it faults.
//
// Modes, each a fault of a known shape:
//   edge      OracleEdgeFail writes through a null pointer; its caller OracleEdgeCaller ends with
//             that call, and OracleEdgeNeighbour begins at the next byte
//   garbage   OracleOuter -> OracleCallThrough, which calls through the pointer 0x123456789000
//   abort     OracleAbort calls abort()
//   throw     OracleThrow throws an exception that nobody catches
//   deep      a chain of 60 template functions, the innermost writing through a null pointer
//   far       writes to the address 0x123456789000
//   overflow  recurses until the main thread's stack is used up
//   overflow-thread  the same on a thread with a 256 KiB stack
//   dlopen LIBRARY   loads the library, whose constructor writes through a null pointer
//   phdr      writes through a null pointer in a dl_iterate_phdr callback, while the loader holds
//             the lock on its list of images
//   hang      a report handler that never returns, then a null write
//   assert-hang  an assertion report whose handler starts a thread that writes through a null
//             pointer and then never returns
// The answer limit is set to ORACLE_ANSWER_LIMIT_MS first, when it is given.
// Before it faults it appends "stack|<low>|<high>" (the faulting thread's stack, hexadecimal: the
// mapping "[stack]" for the main thread, else as the C library knows it) and "fault-thread|<id>" to
// "facts.txt" beside the executable.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FaultSites.h"
#include "Platform/Mach/ExceptionPorts.h"
#include "Platform/Mach/ThreadList.h"
#include "System/Debug/Debug/ReportDispatch.h"
#include "quaver/ExceptionHandler.h"

#define ORACLE_SITE extern "C" __attribute__((noinline, visibility("default")))

namespace {

std::string g_Folder;
volatile int g_After = 0;
volatile uintptr_t g_Garbage = 0x123456789000;

void Append(const std::string& name, const char* format, ...) __attribute__((format(printf, 2, 3)));

void Append(const std::string& name, const char* format, ...)
{
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    const int length = vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    const int descriptor =
        open((g_Folder + "/" + name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (descriptor < 0 || length <= 0)
        _exit(4);
    if (write(descriptor, line, static_cast<size_t>(length)) != length)
        _exit(4);
    close(descriptor);
}

// The main thread's stack: the mapping "[stack]" of /proc/self/maps.
bool MainStack(unsigned long long* low, unsigned long long* high)
{
    FILE* maps = fopen("/proc/self/maps", "r");
    if (maps == nullptr)
        return false;
    char line[4096];
    bool found = false;
    while (!found && fgets(line, sizeof line, maps) != nullptr)
        found = strstr(line, "[stack]") != nullptr && sscanf(line, "%llx-%llx", low, high) == 2;
    fclose(maps);
    return found;
}

void SayFacts()
{
    unsigned long long low = 0;
    unsigned long long high = 0;
    if (static_cast<pid_t>(Platform::Mach::CurrentThreadId()) == getpid()) {
        MainStack(&low, &high);
    } else {
        pthread_attr_t attributes;
        void* address = nullptr;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            pthread_attr_getstack(&attributes, &address, &size);
            pthread_attr_destroy(&attributes);
        }
        low = reinterpret_cast<uintptr_t>(address);
        high = low + size;
    }
    Append("facts.txt", "stack|%llx|%llx\n", low, high);
    Append("facts.txt", "fault-thread|%u\n", Platform::Mach::CurrentThreadId());
}

void ToLibraryFile(void* context, const char* text)
{
    const int descriptor = *static_cast<int*>(context);
    if (write(descriptor, text, strlen(text)) < 0)
        _exit(4);
}

int32_t WriteLibraryReport(quaver::exception_data* data)
{
    int descriptor =
        open((g_Folder + "/library.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (descriptor < 0)
        return 1;
    char line[256];
    snprintf(line, sizeof line, "event|%s|%u\n", data->exception, data->thread);
    ToLibraryFile(&descriptor, line);
    quaver::dbghelp_log_thread_registers(data->thread, &ToLibraryFile, &descriptor);
    if (data->frames != nullptr)
        quaver::dbghelp_log_thread_stack_frames(data->thread, data->frames, data->frameCount,
                                                &ToLibraryFile, &descriptor, 1);
    else
        quaver::dbghelp_log_thread_stack_trace(data->thread, &ToLibraryFile, &descriptor,
                                               data->skip, 1);
    ToLibraryFile(&descriptor, "end\n");
    close(descriptor);
    return 1;
}

void WaitForTracer()
{
    const char* wanted = getenv("ORACLE_WAIT_FOR_TRACER");
    if (wanted == nullptr || strcmp(wanted, "1") != 0)
        return;
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
    Append("ready", "%d\n", getpid());
    for (int round = 0; round < 60000; ++round) {
        char status[4096] = "";
        const int descriptor = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
        if (descriptor >= 0) {
            const ssize_t length = read(descriptor, status, sizeof status - 1);
            status[length > 0 ? length : 0] = '\0';
            close(descriptor);
        }
        const char* tracer = strstr(status, "TracerPid:");
        if (tracer != nullptr && atoi(tracer + 10) != 0)
            return;
        usleep(1000);
    }
}

void* OverflowOnThread(void*)
{
    SayFacts();
    CrashChildRecurse(0);
    return nullptr;
}

void HangingHandler(Kestrave::Debug::ReportContext*)
{
    for (;;)
        pause();
}

void* FaultNow(void*)
{
    SayFacts();
    CrashChildWriteNull();
    return nullptr;
}

void HangAfterAFault(Kestrave::Debug::ReportContext* context)
{
    pthread_t worker;
    pthread_create(&worker, nullptr, &FaultNow, nullptr);
    HangingHandler(context);
}

int FaultWhileListed(dl_phdr_info*, size_t, void*)
{
    CrashChildWriteNull();
    return 0;
}

int Usage()
{
    fprintf(stderr, "crash_oracle_child: unknown arming or mode\n");
    return 2;
}

} // namespace

extern "C" {
// Written in assembly below: calls OracleEdgeFail as its last instruction.
void OracleEdgeCaller();
}

ORACLE_SITE void OracleEdgeFail()
{
    CrashChildWriteNull();
    g_After = 1;
}

// OracleEdgeCaller keeps a frame pointer; the call is its last instruction, so its return
// address is the first byte of OracleEdgeNeighbour.
asm(R"(
    .text
    .p2align 4
    .globl OracleEdgeCaller
    .type OracleEdgeCaller, @function
OracleEdgeCaller:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    call OracleEdgeFail
    .cfi_endproc
    .size OracleEdgeCaller, .-OracleEdgeCaller
    .globl OracleEdgeNeighbour
    .type OracleEdgeNeighbour, @function
OracleEdgeNeighbour:
    .cfi_startproc
    ret
    .cfi_endproc
    .size OracleEdgeNeighbour, .-OracleEdgeNeighbour
)");

ORACLE_SITE void OracleEdgeStart()
{
    OracleEdgeCaller();
    g_After = 2;
}

ORACLE_SITE void OracleCallThrough(int value)
{
    reinterpret_cast<void (*)(int)>(g_Garbage)(value);
    g_After = value;
}

ORACLE_SITE void OracleOuter(int value)
{
    OracleCallThrough(value + 1);
    g_After = value;
}

template <int N> __attribute__((noinline)) void OracleChain()
{
    OracleChain<N - 1>();
    g_After = N;
}

template <> __attribute__((noinline)) void OracleChain<0>()
{
    CrashChildWriteNull();
    g_After = 0;
}

ORACLE_SITE void OracleAbort()
{
    abort();
}

ORACLE_SITE void OracleThrow()
{
    throw 1;
}

ORACLE_SITE void OracleWriteFar()
{
    *reinterpret_cast<volatile int*>(g_Garbage) = 1;
    g_After = 3;
}

int main(int argc, char** argv)
{
    if (argc < 3)
        return Usage();
    const std::string arming = argv[1];
    const std::string mode = argv[2];
    char executable[4096];
    const ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (length <= 0)
        return 2;
    executable[length] = '\0';
    g_Folder = std::string(executable).substr(0, std::string(executable).rfind('/'));

    if (const char* limit = getenv("ORACLE_ANSWER_LIMIT_MS"))
        Platform::Mach::SetExceptionAnswerLimit(atoll(limit) * 1000 * 1000);
    if (arming == "core" || arming == "both")
        Kestrave::Debug::SetupReporting("crash_oracle_child", 57, 7);
    if (arming == "library" || arming == "both")
        quaver::mac_exception_set_handler(&WriteLibraryReport);
    if (arming != "core" && arming != "library" && arming != "both")
        return Usage();
    WaitForTracer();

    if (mode == "edge") {
        SayFacts();
        OracleEdgeStart();
    } else if (mode == "garbage") {
        SayFacts();
        OracleOuter(1);
    } else if (mode == "abort") {
        SayFacts();
        OracleAbort();
    } else if (mode == "throw") {
        SayFacts();
        OracleThrow();
    } else if (mode == "deep") {
        SayFacts();
        OracleChain<60>();
    } else if (mode == "far") {
        SayFacts();
        OracleWriteFar();
    } else if (mode == "overflow") {
        SayFacts();
        return CrashChildRecurse(0);
    } else if (mode == "overflow-thread") {
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, 256 * 1024);
        pthread_t thread;
        if (pthread_create(&thread, &attributes, &OverflowOnThread, nullptr) != 0)
            return 2;
        pthread_join(thread, nullptr);
    } else if (mode == "dlopen" && argc == 4) {
        SayFacts();
        dlopen(argv[3], RTLD_NOW);
    } else if (mode == "phdr") {
        SayFacts();
        dl_iterate_phdr(&FaultWhileListed, nullptr);
    } else if (mode == "assert-hang") {
        Kestrave::Debug::RegisterReportHandler(&HangAfterAFault);
        Kestrave::Debug::Raise(Kestrave::Debug::kAssertionFailureCode, "crash_oracle_child", 9,
                               "hanging report", nullptr, 5);
    } else if (mode == "hang") {
        Kestrave::Debug::RegisterReportHandler(&HangingHandler);
        SayFacts();
        CrashChildWriteNull();
    } else {
        return Usage();
    }
    fprintf(stderr, "the fault returned\n");
    return 3;
}
