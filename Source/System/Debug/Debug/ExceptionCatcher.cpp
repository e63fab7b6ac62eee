// The core's crash catcher: installing the exception port, its server thread and the exception
// callback that turns an exception into a fatal-exception report.
#include "System/Debug/Debug/ExceptionCatcher.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Mach/ExceptionPorts.h"
#include "Platform/Mach/ThreadList.h"
#include "Platform/Mach/ThreadState.h"
#include "Platform/Posix/Futex.h"
#include "System/Debug/Debug/ReportDispatch.h"
#include "System/Debug/Debug/ReportFiles.h"
#include "System/Debug/Debug/ReportWriter.h"
#include "System/Thread/Thread.h"

namespace Mach = Platform::Mach;

namespace Kestrave::Debug {
namespace {

constinit std::atomic<bool> s_Installing{false};
constinit std::atomic<uint32_t> s_Port{0};
// The port has two servers: a fault of the one writing a report is served by the other.
constexpr int kServerCount = 2;
constinit std::atomic<uint32_t> s_ServerThreads[kServerCount]{};
constinit std::atomic<int> s_ServersStarted{0};
// Servers whose thread id is known. A server not yet known when a report begins would be held
// with the other threads, and a fault of the report would then wait for it: the port is
// registered only once every server is known.
constinit std::atomic<uint32_t> s_ServersKnown{0};

constinit ExceptionData s_ExceptionData{};
constinit char s_DetailText[256] = "";
constinit ThreadList s_Suspended{};

const char* const kExceptionNames[] = {
    "EXC_BAD_ACCESS", "EXC_BAD_INSTRUCTION", "EXC_ARITHMETIC",   "EXC_EMULATION", "EXC_SOFTWARE",
    "EXC_BREAKPOINT", "EXC_SYSCALL",         "EXC_MACH_SYSCALL", "EXC_RPC_ALERT",
};

const char* const kArithmeticNames[] = {
    " EXC_I386_DIV",    " EXC_I386_INTO",  " EXC_I386_NOEXT", " EXC_I386_EXTOVR",
    " EXC_I386_EXTERR", " EXC_I386_EMERR", " EXC_I386_BOUND", " EXC_I386_SSEEXTERR",
};

void GiveAlternateStack()
{
    Mach::EnsureAlternateStack();
}

// The request handler of the server: only exception-raise requests with at most two codes.
Mach::kern_return_t ServeRequest(const Mach::ExceptionRequest* request, void*)
{
    if ((request->behavior & ~Mach::MACH_EXCEPTION_CODES) != Mach::EXCEPTION_DEFAULT ||
        request->codeCount > 2)
        return Mach::KERN_INVALID_ARGUMENT;
    const int64_t codes[2] = {request->codes[0], request->codes[1]};
    return kestrave_core_catch_exception_raise(request->thread, request->exception, codes,
                                               request->codeCount);
}

void* ServerThread(void* port)
{
    const int index = s_ServersStarted.fetch_add(1);
    if (index < kServerCount)
        s_ServerThreads[index].store(Mach::CurrentThreadId());
    s_ServersKnown.fetch_add(1);
    Platform::Posix::FutexWake(&s_ServersKnown);
    Mach::BlockSignalsButFaults();
    Mach::EnsureAlternateStack();
    Mach::ServeExceptionPort(static_cast<Mach::ExceptionPort>(reinterpret_cast<uintptr_t>(port)),
                             &ServeRequest, nullptr);
    return nullptr;
}

void CaptureRegisters(uint32_t thread, ExceptionData* data)
{
    memset(data, 0, sizeof *data);
    data->threadId = thread;
    Mach::ThreadState state;
    if (!Mach::GetThreadState(thread, &state))
        return;
    const struct
    {
        const char* name;
        uint64_t value;
    } registers[] = {
        {"rax", state.rax}, {"rbx", state.rbx},       {"rcx", state.rcx}, {"rdx", state.rdx},
        {"rdi", state.rdi}, {"rsi", state.rsi},       {"rbp", state.rbp}, {"rsp", state.rsp},
        {"r8", state.r8},   {"r9", state.r9},         {"r10", state.r10}, {"r11", state.r11},
        {"r12", state.r12}, {"r13", state.r13},       {"r14", state.r14}, {"r15", state.r15},
        {"rip", state.rip}, {"rflags", state.rflags}, {"cs", state.cs},   {"fs", state.fs},
        {"gs", state.gs},
    };
    for (const auto& entry : registers) {
        RegisterValue& value = data->registers.entries[data->registers.count++];
        value.sizeFlags = kRegisterSize64;
        value.name = entry.name;
        value.value = entry.value;
    }
}

} // namespace

const char* GetExceptionName(int32_t exception)
{
    if (exception >= 1 && exception <= 9)
        return kExceptionNames[exception - 1];
    return "UNKNOWN EXCEPTION";
}

void BuildExceptionDetailText(int32_t exception, const int64_t* codes, uint32_t codeCount,
                              char* out, uint32_t size)
{
    if (out == nullptr || size == 0)
        return;
    size_t used = 0;
    auto add = [&](const char* format, auto... values) {
        if (used + 1 >= size)
            return;
        int n = snprintf(out + used, size - used, format, values...);
        if (n > 0)
            used += static_cast<size_t>(n) < size - used ? static_cast<size_t>(n) : size - used - 1;
    };
    out[0] = '\0';
    add("%s", GetExceptionName(exception));
    if (codes == nullptr)
        codeCount = 0;
    if (exception == Mach::EXC_BAD_ACCESS && codeCount >= 2) {
        if (codes[0] == Mach::KERN_INVALID_ADDRESS)
            add("%s", " KERN_INVALID_ADDRESS");
        else if (codes[0] == Mach::KERN_PROTECTION_FAILURE)
            add("%s", " KERN_PROTECTION_FAILURE");
        // The code, then the whole address (at least eight digits).
        add(" %8.8x %8.8llx", static_cast<uint32_t>(codes[0]),
            static_cast<unsigned long long>(codes[1]));
    } else if (exception == Mach::EXC_BAD_INSTRUCTION && codeCount >= 1 &&
               codes[0] == Mach::EXC_I386_INVOP) {
        add("%s", " EXC_I386_INVOP");
    } else if (exception == Mach::EXC_ARITHMETIC && codeCount >= 1 && codes[0] >= 1 &&
               codes[0] <= 8) {
        // Named by the first code, which says what the fault was.
        add("%s", kArithmeticNames[codes[0] - 1]);
    }
}

} // namespace Kestrave::Debug

namespace System_Debug {

void InstallExceptionPorts()
{
    if (Platform::Defaults::IsExceptionHandlerDisabled())
        return;
    if (Kestrave::Debug::s_Installing.exchange(true))
        return;
    Mach::ExceptionPort port = Mach::MACH_PORT_NULL;
    if (Mach::AllocateExceptionPort(&port) != Mach::KERN_SUCCESS)
        return;
    // A fault on a used-up stack still needs a stack to be handled on: the arming thread, every
    // core thread and every thread started later get an alternate one.
    Mach::EnsureAlternateStack();
    Kestrave::Thread::SetThreadStartHook(&Kestrave::Debug::GiveAlternateStack);
    Mach::GiveNewThreadsAlternateStacks();

    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    uint32_t started = 0;
    while (started < Kestrave::Debug::kServerCount) {
        pthread_t thread;
        if (pthread_create(&thread, &attributes, &Kestrave::Debug::ServerThread,
                           reinterpret_cast<void*>(uintptr_t{port})) != 0)
            break;
        ++started;
    }
    pthread_attr_destroy(&attributes);
    // Without both servers the port would only keep faulting threads waiting.
    if (started < Kestrave::Debug::kServerCount)
        return;
    for (uint32_t known = Kestrave::Debug::s_ServersKnown.load(); known < started;
         known = Kestrave::Debug::s_ServersKnown.load())
        Platform::Posix::FutexWait(&Kestrave::Debug::s_ServersKnown, known, -1);
    // A fault whose report takes longer than a faulting thread waits ends the process; the
    // report then says that it was cut short.
    Mach::SetUnansweredExceptionHook(&System_Debug::MarkOpenReportCutShort);
    if (Mach::SetTaskExceptionPorts(Mach::EXC_MASK_FAULTS, port,
                                    Mach::EXCEPTION_DEFAULT | Mach::MACH_EXCEPTION_CODES,
                                    Mach::x86_THREAD_STATE) != Mach::KERN_SUCCESS)
        return;
    Kestrave::Debug::s_Port.store(port);
}

uint32_t GetExceptionPort()
{
    return Kestrave::Debug::s_Port.load();
}

bool IsExceptionServerThread(uint32_t thread)
{
    for (const auto& server : Kestrave::Debug::s_ServerThreads) {
        if (thread != 0 && server.load() == thread)
            return true;
    }
    return false;
}

} // namespace System_Debug

extern "C" int32_t kestrave_core_catch_exception_raise(uint32_t thread, int32_t exception,
                                                       const int64_t* codes, uint32_t codeCount)
{
    using namespace Kestrave::Debug;
    // A fault of the report itself (on a server, or on the thread that writes an assertion
    // report) ends the process at once; what was written stays.
    if (System_Debug::IsExceptionServerThread(thread) ||
        thread == System_Debug::GetReportThread()) {
        System_Debug::MarkOpenReportCutShort();
        _Exit(1);
    }
    System_Debug::ReleaseReserveDescriptor();
    ReportContext* context = GetReportContext(kFatalExceptionCode);
    if (context == nullptr) {
        // Another report is being written and ends the process: the faulting thread waits.
        return Mach::KERN_ABORTED;
    }
    SuspendOtherThreads(&s_Suspended);
    CaptureRegisters(thread, &s_ExceptionData);
    BuildExceptionDetailText(exception, codes, codeCount, s_DetailText, sizeof s_DetailText);
    context->name = GetExceptionName(exception);
    context->text = s_DetailText;
    context->exception = &s_ExceptionData;
    Dispatch(context);
    ReleaseReportContext(context);
    _Exit(1);
}
