// Child program of the crash library's exception tests: quaver_child LOG MODE [ARGUMENTS].
//
// Every line it logs goes to LOG, appended whole ("key|field|field...\n"): "main|<thread>" first,
// then what the mode logs. ANSWERS is a comma-separated list of callback results, used in order,
// the last one repeating.
//
// Installer modes (quaver::mac_exception_set_handler with a callback that logs
// "event|<exception>|<reason>|<thread>|<frame count>|<skip>|<depths, comma-separated>"):
//   fault KIND ANSWERS [worker]  faults on the main thread (or a worker that logs
//                                "worker|<thread>"): null, readonly, gp, ill, fpe, fltdiv, bus,
//                                overflow
//   protect                      writes to a read-only page; the callback makes it writable and
//                                answers 0; logs "continued" and exits 0
//   abort-worker ANSWERS         a worker calls abort()
//   together KIND COUNT ANSWERS  COUNT workers fail at the same moment: KIND null (null writes),
//                                abort (abort()), mixed (the first a null write, the others
//                                abort()); each logs "worker|<thread>" first
//   blocked-fault ANSWERS        a worker writes through a null pointer while the main thread
//                                blocks in pthread_join
//   interrupted ANSWERS          the main thread writes through a null pointer; the callback
//                                sends the process SIGINT at its first event and then takes
//                                200 ms to answer
//   exit-during ANSWERS          main returns; an exit handler starts a worker that writes
//                                through a null pointer and returns once the callback has begun
//                                to handle it, which then takes 200 ms to answer
//   throw ANSWERS                an uncaught std::runtime_error
//   raise DEPTH ANSWERS          an uncaught quaver::mac_exception_raise("ChildException",
//                                "raised by the child") DEPTH calls deep
//   term-read ANSWERS            logs "armed" and blocks in read() for ever
//   term-compute ANSWERS         logs "armed" and computes; once a SIGTERM has been taken and the
//                                handler thread waits again, logs "after-term" and sends itself
//                                SIGINT
//   busy-trap                    a worker writes through a null pointer; while the callback
//                                handles that, it raises SIGTRAP on its own thread and logs
//                                "trap-returned"; it answers -1
//   callback-fault               the main thread writes through a null pointer; the callback logs
//                                the event and "faulting" and then faults itself
//   traceme                      asks to be traced, arms, and writes through a null pointer
//   threads                      arms and logs "thread|<thread>|<name>" for every thread and
//                                "handlers|<exception handler>|<fatal exception handler>"
// While a worker faults, the main thread computes (so that it does not look hung).
//
// Exception-port modes (the port layer alone; the port's server logs
// "request|<port>|<behavior>|<thread>|<exception>|<code 0>|<code 1>|<count>"):
//   port KIND ANSWER [narrow]    a task port for the faults, served; answer 0 makes a read-only
//                                page writable first. "narrow" registers without 64-bit codes
//   port-thread                  a worker's own port wins over the task port; each server makes
//                                the page writable and answers 0; logs "done" and exits 0
//   port-stage                   no port, a stage with SA_RESETHAND that logs "stage|<code>" and
//                                makes the page writable; then a second fault
//   port-sent                    a served task port and a stage; the process sends itself SIGSEGV;
//                                logs "done" and exits 0
//   port-timeout [LIMIT]         a task port nobody serves, then a null write; LIMIT is the answer
//                                limit in milliseconds (the layer's own when there is none)
//   port-registry                registrations and their queries; logs "registry|<text>" lines
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "FaultSites.h"
#include "Platform/Mach/ExceptionPorts.h"
#include "Platform/Mach/ThreadList.h"
#include "quaver/ExceptionHandler.h"

namespace Mach = Platform::Mach;

namespace {

int g_Log = -1;
std::vector<int> g_Answers;
std::atomic<size_t> g_NextAnswer{0};
// Read at run time, so that the compiler cannot drop the raise.
volatile int g_RaiseAtDepth = 0;
char* g_Page = nullptr;
char* g_SecondPage = nullptr;

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

void Log(const char* format, ...)
{
    char line[2048];
    va_list arguments;
    va_start(arguments, format);
    int length = vsnprintf(line, sizeof line - 1, format, arguments);
    va_end(arguments);
    if (length < 0)
        return;
    if (static_cast<size_t>(length) > sizeof line - 2)
        length = sizeof line - 2;
    line[length] = '\n';
    if (write(g_Log, line, static_cast<size_t>(length) + 1) < 0)
        _exit(4);
}

int NextAnswer()
{
    if (g_Answers.empty())
        return 0;
    const size_t index = g_NextAnswer.fetch_add(1);
    return g_Answers[index < g_Answers.size() ? index : g_Answers.size() - 1];
}

std::vector<int> ParseAnswers(const char* text)
{
    std::vector<int> answers;
    std::string list = text;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos)
            end = list.size();
        answers.push_back(atoi(list.substr(start, end - start).c_str()));
        start = end + 1;
    }
    return answers;
}

char* ReadOnlyPage()
{
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return page == MAP_FAILED ? nullptr : static_cast<char*>(page);
}

void MakeWritable(char* page)
{
    if (page != nullptr)
        mprotect(page, 4096, PROT_READ | PROT_WRITE);
}

// The callback of the installer modes.
int32_t LogEvent(quaver::exception_data* data)
{
    std::string depths;
    for (uint32_t i = 0; i < data->frameCount; ++i) {
        if (i > 0)
            depths += ",";
        depths += std::to_string(data->frames[i].depth);
    }
    Log("event|%s|%s|%u|%u|%u|%s", data->exception, data->reason, data->thread, data->frameCount,
        data->skip, depths.c_str());
    return NextAnswer();
}

int32_t FixPageAndContinue(quaver::exception_data* data)
{
    LogEvent(data);
    MakeWritable(g_Page);
    return 0;
}

extern "C" __attribute__((noinline)) void QuaverChildRaise(int depth)
{
    volatile int keep = depth;
    if (depth > 0)
        QuaverChildRaise(depth - 1);
    else if (depth == g_RaiseAtDepth)
        quaver::mac_exception_raise("ChildException", "raised by the child");
    (void)keep;
}

int Fault(const std::string& kind)
{
    if (kind == "null")
        CrashChildWriteNull();
    else if (kind == "readonly")
        CrashChildWritePage(g_Page);
    else if (kind == "gp")
        CrashChildGeneralProtection();
    else if (kind == "ill")
        CrashChildBadInstruction();
    else if (kind == "fpe")
        return CrashChildDivide();
    else if (kind == "fltdiv")
        return static_cast<int>(CrashChildFloatDivide());
    else if (kind == "bus")
        return CrashChildBusError();
    else if (kind == "overflow")
        return CrashChildRecurse(0);
    return 3;
}

struct FaultJob
{
    std::string kind;
};

void* FaultOnWorker(void* argument)
{
    Log("worker|%u", Mach::CurrentThreadId());
    Fault(static_cast<FaultJob*>(argument)->kind);
    return nullptr;
}

void* AbortOnWorker(void*)
{
    Log("worker|%u", Mach::CurrentThreadId());
    abort();
}

__attribute__((noinline)) uint64_t Compute(uint64_t value, int depth)
{
    volatile uint64_t keep = value;
    if (depth > 0)
        return Compute(keep * 6364136223846793005ull + 1442695040888963407ull, depth - 1) + 1;
    return keep;
}

struct WorkerRun
{
    void* (*entry)(void*);
    void* argument;
    std::atomic<bool> done;
};

void* RunAndMarkDone(void* argument)
{
    WorkerRun* run = static_cast<WorkerRun*>(argument);
    run->entry(run->argument);
    run->done = true;
    return nullptr;
}

// Runs the entry on a worker while this thread computes, until the worker is done.
void RunOnWorker(void* (*entry)(void*), void* argument)
{
    static WorkerRun run;
    run.entry = entry;
    run.argument = argument;
    run.done = false;
    pthread_t worker;
    if (pthread_create(&worker, nullptr, &RunAndMarkDone, &run) != 0)
        return;
    uint64_t value = 1;
    for (uint64_t round = 0; !run.done; ++round)
        value = Compute(value, static_cast<int>(round % 17));
    pthread_join(worker, nullptr);
}

std::atomic<int> g_Ready{0};
int g_Together = 0;

void* FailTogether(void* argument)
{
    const std::string kind = *static_cast<std::string*>(argument);
    Log("worker|%u", Mach::CurrentThreadId());
    g_Ready.fetch_add(1);
    while (g_Ready.load() < g_Together) {
    }
    if (kind == "abort")
        abort();
    CrashChildWriteNull();
    return nullptr;
}

int FailTogetherMode(const std::string& kind, int count)
{
    static std::vector<std::string> kinds;
    for (int i = 0; i < count; ++i)
        kinds.push_back(kind == "mixed" ? (i == 0 ? "null" : "abort") : kind);
    g_Together = count;
    std::vector<pthread_t> workers(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        pthread_create(&workers[static_cast<size_t>(i)], nullptr, &FailTogether,
                       &kinds[static_cast<size_t>(i)]);
    uint64_t value = 1;
    for (uint64_t round = 0;; ++round)
        value = Compute(value, static_cast<int>(round % 17));
}

std::atomic<bool> g_Interrupted{false};

int32_t InterruptedCallback(quaver::exception_data* data)
{
    LogEvent(data);
    if (!g_Interrupted.exchange(true)) {
        kill(getpid(), SIGINT);
        usleep(200 * 1000);
    }
    return NextAnswer();
}

std::atomic<bool> g_CallbackBegun{false};

int32_t SlowCallback(quaver::exception_data* data)
{
    LogEvent(data);
    g_CallbackBegun.store(true);
    usleep(200 * 1000);
    return NextAnswer();
}

void FaultWhileExiting()
{
    pthread_t worker;
    static FaultJob job{"null"};
    pthread_create(&worker, nullptr, &FaultOnWorker, &job);
    while (!g_CallbackBegun.load()) {
    }
    Log("exit-handler-returns");
}

int32_t TrapWhileHandling(quaver::exception_data* data)
{
    LogEvent(data);
    if (strcmp(data->exception, "EXC_BAD_ACCESS") == 0) {
        raise(SIGTRAP);
        Log("trap-returned");
    }
    return -1;
}

int32_t FaultInCallback(quaver::exception_data* data)
{
    LogEvent(data);
    Log("faulting");
    CrashChildWriteNull();
    return -1;
}

// The kernel thread id of the handler thread that waits for signals, 0 when there is none.
uint32_t FindAsyncSignalThread()
{
    uint32_t threads[256];
    const uint32_t count = Mach::ListThreads(threads, 256);
    for (uint32_t i = 0; i < count; ++i) {
        char path[64];
        snprintf(path, sizeof path, "/proc/self/task/%u/comm", threads[i]);
        FILE* file = fopen(path, "r");
        if (file == nullptr)
            continue;
        char name[64] = "";
        if (fgets(name, sizeof name, file) == nullptr)
            name[0] = '\0';
        fclose(file);
        if (strncmp(name, "Async Signal Ha", 15) == 0)
            return threads[i];
    }
    return 0;
}

// True while the thread is blocked in rt_sigtimedwait (system call 128), as procfs shows it.
bool WaitsForSignals(uint32_t thread)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%u/syscall", thread);
    FILE* file = fopen(path, "r");
    if (file == nullptr)
        return false;
    char text[64] = "";
    if (fgets(text, sizeof text, file) == nullptr)
        text[0] = '\0';
    fclose(file);
    return strncmp(text, "128 ", 4) == 0;
}

bool TerminationTaken()
{
    struct sigaction action;
    return sigaction(SIGTERM, nullptr, &action) == 0 && action.sa_handler == SIG_DFL;
}

int ComputeUntilTerminated()
{
    Log("armed");
    uint64_t value = 1;
    const uint32_t handler = FindAsyncSignalThread();
    bool taken = false;
    for (uint64_t round = 0;; ++round) {
        value = Compute(value, static_cast<int>(round % 17));
        if (round % 4096 != 0)
            continue;
        if (!taken)
            taken = TerminationTaken();
        if (taken && handler != 0 && WaitsForSignals(handler)) {
            Log("after-term");
            kill(getpid(), SIGINT);
            taken = false;
        }
    }
}

// Exception-port modes.

struct ServerSetup
{
    Mach::ExceptionPort port;
    Mach::kern_return_t answer;
    char* page; // made writable before a success answer
};

Mach::kern_return_t LogRequest(const Mach::ExceptionRequest* request, void* context)
{
    const ServerSetup* setup = static_cast<const ServerSetup*>(context);
    Log("request|%u|%#x|%u|%d|%lld|%lld|%u", request->port, request->behavior, request->thread,
        request->exception, static_cast<long long>(request->codes[0]),
        static_cast<long long>(request->codes[1]), request->codeCount);
    if (setup->answer == Mach::KERN_SUCCESS)
        MakeWritable(setup->page);
    return setup->answer;
}

void* Serve(void* context)
{
    ServerSetup* setup = static_cast<ServerSetup*>(context);
    Mach::ServeExceptionPort(setup->port, &LogRequest, setup);
    return nullptr;
}

void StartServer(ServerSetup* setup)
{
    pthread_t server;
    pthread_create(&server, nullptr, &Serve, setup);
    pthread_detach(server);
}

int PortMode(const std::string& kind, int answer, bool narrow)
{
    static ServerSetup setup;
    Mach::AllocateExceptionPort(&setup.port);
    setup.answer = answer;
    setup.page = g_Page;
    const uint32_t behavior =
        narrow ? Mach::EXCEPTION_DEFAULT : Mach::EXCEPTION_DEFAULT | Mach::MACH_EXCEPTION_CODES;
    Log("port|%u", setup.port);
    if (Mach::SetTaskExceptionPorts(Mach::EXC_MASK_FAULTS, setup.port, behavior,
                                    Mach::x86_THREAD_STATE) != Mach::KERN_SUCCESS)
        return 5;
    StartServer(&setup);
    Log("page|%llu", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(g_Page)));
    Fault(kind);
    Log("continued");
    return 0;
}

ServerSetup g_ThreadServer;
ServerSetup g_TaskServer;

void* ThreadPortWorker(void*)
{
    Log("worker|%u", Mach::CurrentThreadId());
    Mach::SetThreadExceptionPorts(Mach::CurrentThreadId(), Mach::EXC_MASK_BAD_ACCESS,
                                  g_ThreadServer.port, Mach::EXCEPTION_DEFAULT,
                                  Mach::x86_THREAD_STATE);
    CrashChildWritePage(g_Page);
    return nullptr;
}

int PortThreadMode()
{
    g_SecondPage = ReadOnlyPage();
    Mach::AllocateExceptionPort(&g_TaskServer.port);
    Mach::AllocateExceptionPort(&g_ThreadServer.port);
    g_TaskServer.answer = Mach::KERN_SUCCESS;
    g_TaskServer.page = g_SecondPage;
    g_ThreadServer.answer = Mach::KERN_SUCCESS;
    g_ThreadServer.page = g_Page;
    Log("ports|%u|%u", g_TaskServer.port, g_ThreadServer.port);
    Mach::SetTaskExceptionPorts(Mach::EXC_MASK_FAULTS, g_TaskServer.port, Mach::EXCEPTION_DEFAULT,
                                Mach::x86_THREAD_STATE);
    StartServer(&g_TaskServer);
    StartServer(&g_ThreadServer);
    RunOnWorker(&ThreadPortWorker, nullptr);
    CrashChildWritePage(g_SecondPage);
    Log("done");
    return 0;
}

void LogStage(int signal, siginfo_t* info, void*)
{
    Log("stage|%d|%d|%u", signal, info->si_code, Mach::CurrentThreadId());
    MakeWritable(g_Page);
}

int PortStageMode()
{
    const Mach::SignalStage stage{&LogStage, static_cast<int>(SA_RESETHAND)};
    Mach::SetSignalStage(SIGSEGV, &stage, nullptr);
    CrashChildWritePage(g_Page);
    Log("continued");
    g_SecondPage = ReadOnlyPage();
    CrashChildWritePage(g_SecondPage);
    Log("second continued");
    return 0;
}

int PortSentMode()
{
    static ServerSetup setup;
    Mach::AllocateExceptionPort(&setup.port);
    setup.answer = Mach::KERN_FAILURE;
    Mach::SetTaskExceptionPorts(Mach::EXC_MASK_FAULTS, setup.port,
                                Mach::EXCEPTION_DEFAULT | Mach::MACH_EXCEPTION_CODES,
                                Mach::x86_THREAD_STATE);
    StartServer(&setup);
    const Mach::SignalStage stage{&LogStage, 0};
    Mach::SetSignalStage(SIGSEGV, &stage, nullptr);
    raise(SIGSEGV);
    Log("done");
    return 0;
}

int PortTimeoutMode(const std::vector<std::string>& arguments)
{
    if (!arguments.empty())
        Mach::SetExceptionAnswerLimit(atoll(arguments[0].c_str()) * 1000 * 1000);
    Mach::ExceptionPort port = Mach::MACH_PORT_NULL;
    Mach::AllocateExceptionPort(&port);
    Mach::SetTaskExceptionPorts(Mach::EXC_MASK_FAULTS, port, Mach::EXCEPTION_DEFAULT,
                                Mach::x86_THREAD_STATE);
    Log("waiting");
    CrashChildWriteNull();
    Log("continued");
    return 0;
}

void LogRegistrations(const char* title)
{
    uint32_t masks[16];
    Mach::ExceptionPort ports[16];
    uint32_t behaviors[16];
    int32_t flavors[16];
    uint32_t count = 16;
    const Mach::kern_return_t result = Mach::GetTaskExceptionPorts(
        Mach::EXC_MASK_FAULTS, masks, &count, ports, behaviors, flavors);
    std::string text = std::string(title) + " result=" + std::to_string(result);
    for (uint32_t i = 0; i < count; ++i)
        text += " {" + std::to_string(masks[i]) + "," + std::to_string(ports[i]) + "," +
                std::to_string(behaviors[i]) + "," + std::to_string(flavors[i]) + "}";
    Log("registry|%s", text.c_str());
}

int PortRegistryMode()
{
    LogRegistrations("fresh");
    Mach::ExceptionPort first = Mach::MACH_PORT_NULL;
    Mach::ExceptionPort second = Mach::MACH_PORT_NULL;
    Mach::AllocateExceptionPort(&first);
    Mach::AllocateExceptionPort(&second);
    Log("registry|ports %u %u", first, second);
    Log("registry|set all=%d",
        Mach::SetTaskExceptionPorts(Mach::EXC_MASK_FAULTS, first, Mach::EXCEPTION_DEFAULT,
                                    Mach::x86_THREAD_STATE));
    LogRegistrations("all");
    Log("registry|set arithmetic=%d",
        Mach::SetTaskExceptionPorts(Mach::EXC_MASK_ARITHMETIC, second,
                                    Mach::EXCEPTION_DEFAULT | Mach::MACH_EXCEPTION_CODES, 7));
    LogRegistrations("split");
    Log("registry|set none=%d",
        Mach::SetTaskExceptionPorts(Mach::EXC_MASK_BAD_INSTRUCTION, Mach::MACH_PORT_NULL,
                                    Mach::EXCEPTION_DEFAULT, 7));
    LogRegistrations("removed");
    Log("registry|bad mask=%d",
        Mach::SetTaskExceptionPorts(1u << 5, first, Mach::EXCEPTION_DEFAULT, 7));
    Log("registry|bad behavior=%d",
        Mach::SetTaskExceptionPorts(Mach::EXC_MASK_BAD_ACCESS, first, Mach::EXCEPTION_STATE, 7));
    Log("registry|unknown port=%d",
        Mach::SetTaskExceptionPorts(Mach::EXC_MASK_BAD_ACCESS, 31, Mach::EXCEPTION_DEFAULT, 7));
    Log("registry|dead thread=%d",
        Mach::SetThreadExceptionPorts(0x7ffffff0, Mach::EXC_MASK_BAD_ACCESS, first,
                                      Mach::EXCEPTION_DEFAULT, 7));
    uint32_t masks[1];
    Mach::ExceptionPort ports[1];
    uint32_t behaviors[1];
    int32_t flavors[1];
    uint32_t count = 1;
    Mach::GetTaskExceptionPorts(Mach::EXC_MASK_FAULTS, masks, &count, ports, behaviors, flavors);
    Log("registry|room one count=%u", count);
    return 0;
}

int Usage()
{
    fprintf(stderr, "quaver_child: unknown mode\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return Usage();
    g_Log = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (g_Log < 0)
        return 2;
    const std::string mode = argv[2];
    std::vector<std::string> arguments(argv + 3, argv + argc);
    Log("main|%u", Mach::CurrentThreadId());
    g_Page = ReadOnlyPage();

    if (mode == "fault" && arguments.size() >= 2) {
        g_Answers = ParseAnswers(arguments[1].c_str());
        quaver::mac_exception_set_handler(&LogEvent);
        static FaultJob job{arguments[0]};
        if (arguments.size() >= 3 && arguments[2] == "worker")
            RunOnWorker(&FaultOnWorker, &job);
        else
            Fault(job.kind);
        Log("continued");
        return 0;
    }
    if (mode == "protect") {
        quaver::mac_exception_set_handler(&FixPageAndContinue);
        CrashChildWritePage(g_Page);
        Log("continued");
        return 0;
    }
    if (mode == "abort-worker" && arguments.size() == 1) {
        g_Answers = ParseAnswers(arguments[0].c_str());
        quaver::mac_exception_set_handler(&LogEvent);
        RunOnWorker(&AbortOnWorker, nullptr);
        Log("continued");
        return 0;
    }
    if (mode == "together" && arguments.size() == 3) {
        g_Answers = ParseAnswers(arguments[2].c_str());
        quaver::mac_exception_set_handler(&LogEvent);
        return FailTogetherMode(arguments[0], atoi(arguments[1].c_str()));
    }
    if (mode == "blocked-fault" && arguments.size() == 1) {
        g_Answers = ParseAnswers(arguments[0].c_str());
        quaver::mac_exception_set_handler(&LogEvent);
        static FaultJob job{"null"};
        pthread_t worker;
        pthread_create(&worker, nullptr, &FaultOnWorker, &job);
        pthread_join(worker, nullptr);
        Log("continued");
        return 0;
    }
    if (mode == "interrupted" && arguments.size() == 1) {
        g_Answers = ParseAnswers(arguments[0].c_str());
        quaver::mac_exception_set_handler(&InterruptedCallback);
        CrashChildWriteNull();
        Log("continued");
        return 0;
    }
    if (mode == "exit-during" && arguments.size() == 1) {
        g_Answers = ParseAnswers(arguments[0].c_str());
        quaver::mac_exception_set_handler(&SlowCallback);
        atexit(&FaultWhileExiting);
        return 0;
    }
    if (mode == "throw" && arguments.size() == 1) {
        g_Answers = ParseAnswers(arguments[0].c_str());
        quaver::mac_exception_set_handler(&LogEvent);
        throw std::runtime_error("thrown by the child");
    }
    if (mode == "raise" && arguments.size() == 2) {
        g_Answers = ParseAnswers(arguments[1].c_str());
        quaver::mac_exception_set_handler(&LogEvent);
        QuaverChildRaise(atoi(arguments[0].c_str()));
        return 0;
    }
    if (mode == "term-read" && arguments.size() == 1) {
        g_Answers = ParseAnswers(arguments[0].c_str());
        quaver::mac_exception_set_handler(&LogEvent);
        int never[2];
        if (pipe(never) != 0)
            return 2;
        Log("armed");
        char byte;
        while (read(never[0], &byte, 1) != 0) {
        }
        return 0;
    }
    if (mode == "term-compute" && arguments.size() == 1) {
        g_Answers = ParseAnswers(arguments[0].c_str());
        quaver::mac_exception_set_handler(&LogEvent);
        return ComputeUntilTerminated();
    }
    if (mode == "busy-trap") {
        quaver::mac_exception_set_handler(&TrapWhileHandling);
        static FaultJob job{"null"};
        RunOnWorker(&FaultOnWorker, &job);
        Log("continued");
        return 0;
    }
    if (mode == "callback-fault") {
        quaver::mac_exception_set_handler(&FaultInCallback);
        CrashChildWriteNull();
        Log("continued");
        return 0;
    }
    if (mode == "traceme") {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            return 6;
        g_Answers = {-1};
        quaver::mac_exception_set_handler(&LogEvent);
        Log("traced");
        CrashChildWriteNull();
        Log("continued");
        return 0;
    }
    if (mode == "threads") {
        quaver::mac_exception_set_handler(&LogEvent);
        uint32_t threads[256];
        const uint32_t count = Mach::ListThreads(threads, 256);
        for (uint32_t i = 0; i < count; ++i) {
            char name[64];
            quaver::dbghelp_get_thread_name(threads[i], name, sizeof name);
            Log("thread|%u|%s", threads[i], name);
        }
        Log("handlers|%u|%u", quaver::mac_exception_handler_thread(),
            quaver::mac_fatal_exception_handler_thread());
        return 0;
    }
    if (mode == "port" && arguments.size() >= 2)
        return PortMode(arguments[0], atoi(arguments[1].c_str()),
                        arguments.size() >= 3 && arguments[2] == "narrow");
    if (mode == "port-thread")
        return PortThreadMode();
    if (mode == "port-stage")
        return PortStageMode();
    if (mode == "port-sent")
        return PortSentMode();
    if (mode == "port-timeout")
        return PortTimeoutMode(arguments);
    if (mode == "port-registry")
        return PortRegistryMode();
    return Usage();
}
