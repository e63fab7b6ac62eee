// The exception-port stand-in: requests and answers, the exception each fault stands for,
// task and thread registrations, signal stages, the answer limit, the state of a thread in an
// exception and alternate signal stacks. Faults happen in quaver_child; requests that raise no
// fault run in this process.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Mach/ExceptionPorts.h"
#include "Platform/Mach/ThreadList.h"
#include "QuaverChild.h"

namespace {

namespace Mach = Platform::Mach;
using QuaverTest::ChildLog;
using QuaverTest::QuaverChild;
using ReportTest::ChildResult;

// Each child raises one real fault, and the request that reaches its server is compared field by
// field with the table. The unhandled answer then has to let the matching signal end the child.
TEST(ExceptionPort, FaultsBecomeRequestsWithTheirCodes)
{
    // Code 1 of "address" is the fault address: 0 for the null write, the page for the others.
    const struct
    {
        const char* kind;
        int exception;
        // The first of the two codes, the kind of failure; the second one is described by the
        // address column.
        long long code;
        const char* address; // "0", "page" or "any"
        int signal;
    } cases[] = {
        {"null", Mach::EXC_BAD_ACCESS, Mach::KERN_INVALID_ADDRESS, "0", SIGSEGV},
        {"readonly", Mach::EXC_BAD_ACCESS, Mach::KERN_PROTECTION_FAILURE, "page", SIGSEGV},
        {"gp", Mach::EXC_BAD_ACCESS, Mach::EXC_I386_GPFLT, "0", SIGSEGV},
        {"bus", Mach::EXC_BAD_ACCESS, Mach::KERN_MEMORY_ERROR, "any", SIGBUS},
        {"ill", Mach::EXC_BAD_INSTRUCTION, Mach::EXC_I386_INVOP, "0", SIGILL},
        {"fpe", Mach::EXC_ARITHMETIC, Mach::EXC_I386_DIV, "0", SIGFPE},
        {"fltdiv", Mach::EXC_ARITHMETIC, Mach::EXC_I386_SSEEXTERR, "0", SIGFPE},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.kind);
        QuaverChild child;
        // The server answers KERN_FAILURE and there is no stage: the signal's default action.
        ChildResult result = child.Run({"port", entry.kind, "5"});
        ChildLog log = child.Log();
        auto requests = log.With("request");
        ASSERT_EQ(requests.size(), 1u) << ReportTest::ReadFile(child.LogPath());
        // The logged fields are, in order: port, behavior, thread, exception, first code, second
        // code and the number of codes.
        const auto& request = requests[0];
        EXPECT_EQ(request[1], log.With("port")[0][1]);
        // This is the default behavior, 1, combined with the high bit that asks for 64-bit codes.
        EXPECT_EQ(request[2], "0x80000001");
        EXPECT_EQ(request[3], std::to_string(log.Thread("main")));
        EXPECT_EQ(request[4], std::to_string(entry.exception));
        EXPECT_EQ(request[5], std::to_string(entry.code));
        // The child logs where its page is, so that row can be compared exactly. For "any" no
        // expected address is available and the test asks just for a nonzero one.
        if (std::string(entry.address) == "page")
            EXPECT_EQ(request[6], log.With("page")[0][1]);
        else if (std::string(entry.address) == "0")
            EXPECT_EQ(request[6], "0");
        else
            EXPECT_NE(request[6], "0");
        EXPECT_EQ(request[7], "2");
        EXPECT_FALSE(log.Has("continued"));
        EXPECT_TRUE(result.KilledBy(entry.signal)) << result.status;
    }
}

// Answer 0 is success, so the write to the read-only page is tried again and has to get through.
// The same fault is served once with 64-bit and once with 32-bit codes, which changes the address
// the server sees.
TEST(ExceptionPort, SuccessAnswerRunsTheInstructionAgain)
{
    for (bool narrow : {false, true}) {
        SCOPED_TRACE(narrow ? "32-bit codes" : "64-bit codes");
        QuaverChild child;
        std::vector<std::string> arguments = {"port", "readonly", "0"};
        if (narrow)
            arguments.push_back("narrow");
        ChildResult result = child.Run(arguments);
        ChildLog log = child.Log();
        auto requests = log.With("request");
        // Checked exactly: a second request would mean that the repeated write had faulted again.
        ASSERT_EQ(requests.size(), 1u);
        const unsigned long long page = std::stoull(log.With("page")[0][1]);
        // Without MACH_EXCEPTION_CODES the address arrives cut to 32 bits, sign-extended.
        const long long expected = narrow ? static_cast<long long>(static_cast<int32_t>(page))
                                          : static_cast<long long>(page);
        EXPECT_EQ(requests[0][2], narrow ? "0x1" : "0x80000001");
        // For a page at 0x7F12F0001000 the narrow form keeps 0xF0001000 and so arrives as
        // -268431360, while the wide form arrives unchanged.
        EXPECT_EQ(requests[0][6], std::to_string(expected));
        EXPECT_TRUE(log.Has("continued"));
        EXPECT_TRUE(result.ExitedWith(0)) << result.status << result.err;
    }
}

// Two threads fault in one child. The worker has a port of its own and its request goes there; the
// main thread has none, so its request falls back to the port of the task.
TEST(ExceptionPort, ThreadPortComesBeforeTheTaskPort)
{
    QuaverChild child;
    ChildResult result = child.Run({"port-thread"});
    ChildLog log = child.Log();
    // The "ports" line lists the task's port first and the thread's port second.
    const std::string taskPort = log.With("ports")[0][1];
    const std::string threadPort = log.With("ports")[0][2];
    auto requests = log.With("request");
    ASSERT_EQ(requests.size(), 2u) << ReportTest::ReadFile(child.LogPath());
    EXPECT_EQ(requests[0][1], threadPort);
    EXPECT_EQ(requests[0][3], std::to_string(log.Thread("worker")));
    EXPECT_EQ(requests[1][1], taskPort);
    EXPECT_EQ(requests[1][3], std::to_string(log.Thread("main")));
    EXPECT_TRUE(log.Has("done"));
    EXPECT_TRUE(result.ExitedWith(0)) << result.status;
}

// A stage is the signal handler that runs after the port has refused a fault. With reset-hand it
// serves once: the first fault reaches it and the program goes on, the second finds no stage and
// ends the process.
TEST(ExceptionPort, StageWithResetHandTakesOneUnhandledFault)
{
    QuaverChild child;
    ChildResult result = child.Run({"port-stage"});
    ChildLog log = child.Log();
    auto stages = log.With("stage");
    ASSERT_EQ(stages.size(), 1u);
    EXPECT_EQ(stages[0][1], std::to_string(SIGSEGV));
    // The stage sees the real signal details, here the code for an access that the page's
    // protection forbids.
    EXPECT_EQ(stages[0][2], std::to_string(SEGV_ACCERR));
    EXPECT_EQ(stages[0][3], std::to_string(log.Thread("main")));
    EXPECT_TRUE(log.Has("continued"));
    // The first fault was survived, so this line's absence shows that the second one was not.
    EXPECT_FALSE(log.Has("second continued"));
    EXPECT_TRUE(result.KilledBy(SIGSEGV)) << result.status;
}

// A SIGSEGV that is sent has no faulting instruction behind it, so there is nothing to turn into
// an exception. It must skip the port and arrive at the stage directly.
TEST(ExceptionPort, SentSignalGoesToTheStageNotThePort)
{
    QuaverChild child;
    ChildResult result = child.Run({"port-sent"});
    ChildLog log = child.Log();
    EXPECT_FALSE(log.Has("request"));
    auto stages = log.With("stage");
    ASSERT_EQ(stages.size(), 1u);
    // SI_TKILL marks a signal directed at one thread by a system call, which is how a sent one
    // differs from a real fault.
    EXPECT_EQ(stages[0][2], std::to_string(SI_TKILL));
    EXPECT_TRUE(log.Has("done"));
    EXPECT_TRUE(result.ExitedWith(0)) << result.status;
}

TEST(ExceptionPort, UnansweredRequestEndsTheProcessByTheSignal)
{
    // Nobody serves the port: after the answer limit the signal's default action. The limit is
    // 30 s unless a program sets another; the child sets a short one.
    EXPECT_EQ(Platform::Mach::ExceptionAnswerLimit(), 30ll * 1000 * 1000 * 1000);
    QuaverChild child;
    ChildResult result = child.Run({"port-timeout", "200"});
    ChildLog log = child.Log();
    EXPECT_TRUE(log.Has("waiting"));
    EXPECT_FALSE(log.Has("continued"));
    EXPECT_TRUE(result.KilledBy(SIGSEGV)) << result.status;
}

// The child makes a series of registrations and logs the outcome of every query as text, so the
// whole sequence can be compared at once, order included.
TEST(ExceptionPort, RegistrationsAndTheirQueries)
{
    QuaverChild child;
    ChildResult result = child.Run({"port-registry"});
    ASSERT_TRUE(result.ExitedWith(0)) << result.status;
    std::vector<std::string> lines;
    for (const auto& line : child.Log().With("registry"))
        lines.push_back(line[1]);
    // An entry in braces starts with its mask and its port. Setting arithmetic to port 2 splits
    // mask 14 into 6, still on port 1, and 8 on port 2; removing one more kind leaves 2 of the 6.
    // Behavior 2147483649 is 0x80000001, the default with 64-bit codes.
    const std::vector<std::string> expected = {
        "fresh result=0",   "ports 1 2",
        "set all=0",        "all result=0 {14,1,1,7}",
        "set arithmetic=0", "split result=0 {6,1,1,7} {8,2,2147483649,7}",
        "set none=0",       "removed result=0 {2,1,1,7} {8,2,2147483649,7}",
        "bad mask=4",       "bad behavior=4",
        "unknown port=15",  "dead thread=4",
        "room one count=1",
    };
    EXPECT_EQ(lines, expected);
}

// A server routine for the requests sent in this process: it answers with the request's second
// code plus its first, so that every sender can check that it got its own answer.
std::atomic<int> g_Served{0};
Mach::ExceptionRequest g_LastRequest;

// Runs on a server thread. The sum is cut to the width of a return code, so with 64-bit codes the
// answer alone does not show whether the high half arrived.
Mach::kern_return_t AnswerWithTheCodes(const Mach::ExceptionRequest* request, void*)
{
    // Stored before the answer is returned, so the sender finds its own request here once its call
    // has come back.
    g_LastRequest = *request;
    g_Served.fetch_add(1);
    return static_cast<Mach::kern_return_t>(request->codes[0] + request->codes[1]);
}

// Thread entry point: the port number travels inside the pointer argument and is not the address
// of anything.
void* ServePort(void* port)
{
    Mach::ServeExceptionPort(static_cast<Mach::ExceptionPort>(reinterpret_cast<uintptr_t>(port)),
                             &AnswerWithTheCodes, nullptr);
    return nullptr;
}

// Makes a port with the given number of server threads, or returns the null port if none could be
// allocated. The threads are detached and keep serving, so nobody joins them and the port has to
// stay valid.
Mach::ExceptionPort ServedPort(int servers)
{
    Mach::ExceptionPort port = Mach::MACH_PORT_NULL;
    if (Mach::AllocateExceptionPort(&port) != Mach::KERN_SUCCESS)
        return Mach::MACH_PORT_NULL;
    for (int i = 0; i < servers; ++i) {
        pthread_t thread;
        pthread_create(&thread, nullptr, &ServePort, reinterpret_cast<void*>(uintptr_t{port}));
        pthread_detach(thread);
    }
    return port;
}

TEST(ExceptionPort, RaisedRequestGetsTheServersAnswer)
{
    // Static, so that a repeated run of this test in the same process uses the same port and
    // server and does not start more of them.
    static const Mach::ExceptionPort port = ServedPort(1);
    ASSERT_NE(port, Mach::MACH_PORT_NULL);
    const int64_t wide[2] = {3, 0x123400000005ll};
    const uint32_t self = Mach::CurrentThreadId();

    // 32-bit codes: the second one cut to 5.
    EXPECT_EQ(Mach::RaiseException(port, Mach::EXCEPTION_DEFAULT, self, 77, Mach::EXC_ARITHMETIC,
                                   wide, 2),
              8);
    EXPECT_EQ(g_LastRequest.port, port);
    EXPECT_EQ(g_LastRequest.behavior, Mach::EXCEPTION_DEFAULT);
    EXPECT_EQ(g_LastRequest.thread, self);
    // The task number is passed through as given; 77 is an arbitrary value that makes this
    // visible.
    EXPECT_EQ(g_LastRequest.task, 77u);
    EXPECT_EQ(g_LastRequest.exception, Mach::EXC_ARITHMETIC);
    EXPECT_EQ(g_LastRequest.codes[1], 5);
    EXPECT_EQ(g_LastRequest.codeCount, 2u);

    // A negative 32-bit code is sign-extended.
    const int64_t negative[2] = {1, 0x00000000fffffff0ll};
    // The low half 0xFFFFFFF0 becomes -16, and with the first code 1 the answer is -15.
    EXPECT_EQ(Mach::RaiseException(port, Mach::EXCEPTION_DEFAULT, self, 0, 1, negative, 2), -15);
    EXPECT_EQ(g_LastRequest.codes[1], -16);

    // 64-bit codes arrive whole.
    const int64_t small[2] = {1, 0x100000000ll};
    EXPECT_EQ(Mach::RaiseException(port, Mach::EXCEPTION_DEFAULT | Mach::MACH_EXCEPTION_CODES, self,
                                   0, 1, small, 2),
              1);
    // The important check of this case: the sum 0x100000001 is cut to 1, and codes shortened to 32
    // bits would have answered 1 as well.
    EXPECT_EQ(g_LastRequest.codes[1], 0x100000000ll);

    // Two codes are the most a request can carry. The array has just two elements, so the count
    // must be refused before a third one is read.
    EXPECT_EQ(Mach::RaiseException(port, Mach::EXCEPTION_DEFAULT, self, 0, 1, wide, 3),
              Mach::KERN_INVALID_ARGUMENT);
    // No port with number 30 has been allocated in this process, and the null port is no port
    // either. Both must be refused at once rather than wait for an answer.
    EXPECT_EQ(Mach::RaiseException(30, Mach::EXCEPTION_DEFAULT, self, 0, 1, wide, 2),
              Mach::KERN_INVALID_NAME);
    EXPECT_EQ(
        Mach::RaiseException(Mach::MACH_PORT_NULL, Mach::EXCEPTION_DEFAULT, self, 0, 1, wide, 2),
        Mach::KERN_INVALID_NAME);
    // Serving blocks the caller while the port exists, so this call can be made on the test's own
    // thread only because the port is unknown.
    EXPECT_EQ(Mach::ServeExceptionPort(30, &AnswerWithTheCodes, nullptr), Mach::KERN_INVALID_NAME);
}

// Eight threads send to one port with two servers, so requests overlap and an answer handed to the
// wrong sender would show up as a wrong sum.
TEST(ExceptionPort, ManySendersEachGetTheirOwnAnswer)
{
    static const Mach::ExceptionPort port = ServedPort(2);
    ASSERT_NE(port, Mach::MACH_PORT_NULL);
    // The counter is shared with the other test in this process, so the difference is what counts.
    const int before = g_Served.load();
    constexpr int kSenders = 8;
    constexpr int kRequests = 200;
    std::atomic<int> wrong{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int r = 0; r < kRequests; ++r) {
                // The request number stays below 1000, so no two requests have the same sum:
                // sender 3 with request 7 expects 3007 and nobody else does.
                const int64_t codes[2] = {s * 1000, r};
                if (Mach::RaiseException(port, Mach::EXCEPTION_DEFAULT, 1, 0, 1, codes, 2) !=
                    s * 1000 + r)
                    wrong.fetch_add(1);
            }
        });
    }
    for (std::thread& sender : senders)
        sender.join();
    EXPECT_EQ(wrong.load(), 0);
    // 1600 in total. A lost request or one served twice would change this even if all the answers
    // were right.
    EXPECT_EQ(g_Served.load() - before, kSenders * kRequests);
}

// Checks the translation from signal to exception as a plain function, without a fault. The
// address becomes the second code for access failures only; for illegal instructions and
// arithmetic it is replaced by 0, although the rows pass 0x400000.
TEST(ExceptionPort, ExceptionOfEachFaultSignal)
{
    const struct
    {
        int signal;
        int code;
        uint64_t address;
        int32_t exception;
        int64_t codes[2];
    } cases[] = {
        {SIGSEGV, SEGV_MAPERR, 0, Mach::EXC_BAD_ACCESS, {Mach::KERN_INVALID_ADDRESS, 0}},
        {SIGSEGV, SEGV_MAPERR, 0x10, Mach::EXC_BAD_ACCESS, {Mach::KERN_INVALID_ADDRESS, 0x10}},
        {SIGSEGV,
         SEGV_ACCERR,
         0x5000,
         Mach::EXC_BAD_ACCESS,
         {Mach::KERN_PROTECTION_FAILURE, 0x5000}},
        {SIGSEGV, SI_KERNEL, 0, Mach::EXC_BAD_ACCESS, {Mach::EXC_I386_GPFLT, 0}},
        {SIGBUS, BUS_ADRERR, 0x7000, Mach::EXC_BAD_ACCESS, {Mach::KERN_MEMORY_ERROR, 0x7000}},
        {SIGBUS, BUS_ADRALN, 0x7001, Mach::EXC_BAD_ACCESS, {Mach::KERN_MEMORY_ERROR, 0x7001}},
        {SIGILL, ILL_ILLOPN, 0x400000, Mach::EXC_BAD_INSTRUCTION, {Mach::EXC_I386_INVOP, 0}},
        {SIGILL, ILL_PRVOPC, 0x400000, Mach::EXC_BAD_INSTRUCTION, {Mach::EXC_I386_INVOP, 0}},
        {SIGFPE, FPE_INTDIV, 0x400000, Mach::EXC_ARITHMETIC, {Mach::EXC_I386_DIV, 0}},
        {SIGFPE, FPE_INTOVF, 0x400000, Mach::EXC_ARITHMETIC, {Mach::EXC_I386_INTO, 0}},
        {SIGFPE, FPE_FLTDIV, 0x400000, Mach::EXC_ARITHMETIC, {Mach::EXC_I386_SSEEXTERR, 0}},
        {SIGFPE, FPE_FLTINV, 0x400000, Mach::EXC_ARITHMETIC, {Mach::EXC_I386_SSEEXTERR, 0}},
    };
    for (const auto& entry : cases) {
        // The outputs start at -1, a value that no row expects, so one that was never written is
        // noticed.
        int32_t exception = -1;
        int64_t codes[2] = {-1, -1};
        Mach::ExceptionFromSignal(entry.signal, entry.code, entry.address, &exception, codes);
        EXPECT_EQ(exception, entry.exception) << entry.signal << "/" << entry.code;
        EXPECT_EQ(codes[0], entry.codes[0]) << entry.signal << "/" << entry.code;
        EXPECT_EQ(codes[1], entry.codes[1]) << entry.signal << "/" << entry.code;
    }
    for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE})
        EXPECT_TRUE(Mach::IsFaultSignal(signal));
    for (int signal : {SIGTRAP, SIGABRT, SIGTERM, 0})
        EXPECT_FALSE(Mach::IsFaultSignal(signal));
    const Mach::SignalStage stage{nullptr, 0};
    // Stages exist for the four fault signals alone, so a request for SIGTRAP is refused and the
    // empty stage is never used.
    EXPECT_FALSE(Mach::SetSignalStage(SIGTRAP, &stage, nullptr));
}

TEST(ExceptionPort, StateOfAThreadOutsideAnException)
{
    Mach::ExceptionState state;
    // Filled with ones beforehand, so that the zeros below must have been written by the call.
    memset(&state, 0xff, sizeof state);
    EXPECT_EQ(Mach::GetExceptionState(Mach::CurrentThreadId(), &state), Mach::KERN_SUCCESS);
    EXPECT_EQ(state.trapno, 0u);
    EXPECT_EQ(state.err, 0u);
    EXPECT_EQ(state.faultvaddr, 0u);
    EXPECT_EQ(Mach::GetExceptionState(0, &state), Mach::KERN_INVALID_ARGUMENT);
    // Far above the largest thread number Linux hands out, so no such thread can exist.
    EXPECT_EQ(Mach::GetExceptionState(0x7ffffff0, &state), Mach::KERN_INVALID_ARGUMENT);
    Mach::ThreadContext context;
    // A thread that is not stopped in an exception has no saved context to give, in contrast to
    // its state, which can be read as zeros.
    EXPECT_FALSE(Mach::GetExceptionContext(Mach::CurrentThreadId(), &context));
}

TEST(ExceptionPort, AlternateStackIsMadeOnlyWhenMissing)
{
    // Works on a thread of its own because it switches that thread's alternate stack off and on;
    // the thread running the tests keeps its stack untouched.
    std::thread([] {
        stack_t existing;
        ASSERT_EQ(sigaltstack(nullptr, &existing), 0);
        // A new thread may already have an alternate stack, for instance from a sanitizer's
        // runtime. In that case the keep path is tested first, and then the stack is turned off to
        // reach the other path.
        if ((existing.ss_flags & SS_DISABLE) == 0) {
            // A thread with one keeps it.
            EXPECT_TRUE(Mach::EnsureAlternateStack());
            stack_t now;
            sigaltstack(nullptr, &now);
            // The same base and size mean that the existing stack was neither replaced nor
            // resized.
            EXPECT_EQ(now.ss_sp, existing.ss_sp);
            EXPECT_EQ(now.ss_size, existing.ss_size);
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            ASSERT_EQ(sigaltstack(&off, nullptr), 0);
        }
        // Without one, a thread gets one, given back when it ends.
        EXPECT_TRUE(Mach::EnsureAlternateStack());
        stack_t made;
        sigaltstack(nullptr, &made);
        EXPECT_EQ(made.ss_flags & SS_DISABLE, 0);
        EXPECT_GE(made.ss_size, 64u * 1024u);
        // Writing the first and the last byte shows that the whole reported range is mapped and
        // writable. Volatile keeps the compiler from dropping these otherwise unused writes.
        volatile char* bottom = static_cast<char*>(made.ss_sp);
        bottom[0] = 1;
        bottom[made.ss_size - 1] = 1;
    }).join();
}

} // namespace
