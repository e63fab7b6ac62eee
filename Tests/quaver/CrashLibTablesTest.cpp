// Tests of the crash library's tables and small queries: signal names and reasons, the register
// dump, the system-log line callback, thread names, stack facts, process names and the debugger
// test.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Platform/CommonCrypto/MD5.h"
#include "Platform/Mach/ThreadState.h"
#include "QuaverTestSupport.h"
#include "Support/ChildProcess.h"
#include "quaver/DebugHelp.h"
#include "quaver/Internal.h"

using namespace QuaverTest;

TEST(CrashLib, SignalNames)
{
    // Signals 10, 12 and 14 have names on this platform, yet the expected text is the bare decimal
    // number, the same fallback as for 0, 64 and -3. Only signals in the library's own table get a
    // name.
    const struct
    {
        int signal;
        const char* name;
    } cases[] = {
        {0, "0"},        {1, "SIGHUP"},   {6, "SIGABRT"}, {7, "SIGBUS"},   {8, "SIGFPE"},
        {10, "10"},      {11, "SIGSEGV"}, {12, "12"},     {13, "SIGPIPE"}, {14, "14"},
        {15, "SIGTERM"}, {31, "SIGSYS"},  {64, "64"},     {-3, "-3"},
    };
    for (const auto& c : cases) {
        char buffer[32];
        quaver::unix_signal_name(buffer, sizeof(buffer), c.signal);
        EXPECT_STREQ(buffer, c.name) << c.signal;
    }
    // Four bytes leave room for three characters and the terminator, so "SIGSEGV" is cut to "SIG".
    char small[4];
    quaver::unix_signal_name(small, sizeof(small), SIGSEGV);
    EXPECT_STREQ(small, "SIG");
}

TEST(CrashLib, SignalReasons)
{
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    char buffer[256];

    info.si_signo = SIGSEGV;
    info.si_addr = reinterpret_cast<void*>(0x1234);
    quaver::unix_signal_reason(buffer, sizeof(buffer), &info);
    EXPECT_STREQ(buffer, "Segmentation fault at 0x0000000000001234");

    info.si_signo = SIGBUS;
    // The address has nine hex digits and is printed padded to sixteen, with upper-case digits.
    info.si_addr = reinterpret_cast<void*>(0xDEADBEEF0ull);
    quaver::unix_signal_reason(buffer, sizeof(buffer), &info);
    EXPECT_STREQ(buffer, "Bus error at 0x0000000DEADBEEF0");

    // si_addr still holds 0xDEADBEEF0 from the bus error, so this also shows that the text for
    // SIGTERM leaves the address out.
    info.si_signo = SIGTERM;
    quaver::unix_signal_reason(buffer, sizeof(buffer), &info);
    EXPECT_STREQ(buffer, "Terminated");

    // A null info must replace the "Terminated" left in the buffer with an empty string.
    quaver::unix_signal_reason(buffer, sizeof(buffer), nullptr);
    EXPECT_STREQ(buffer, "");
}

TEST(CrashLib, NameTables)
{
    EXPECT_STREQ(quaver::dbghelp_exception_type_name(1), "EXC_BAD_ACCESS");
    EXPECT_STREQ(quaver::dbghelp_exception_type_name(10), "EXC_CRASH");
    // The values 0 and 11 lie just outside the named range of 1 to 10. Such codes give a null
    // pointer, not an empty string, so a caller has to check before printing.
    EXPECT_EQ(quaver::dbghelp_exception_type_name(0), nullptr);
    EXPECT_EQ(quaver::dbghelp_exception_type_name(11), nullptr);
    EXPECT_STREQ(quaver::dbghelp_arithmetic_code_name(1), "EXC_I386_DIV");
    EXPECT_STREQ(quaver::dbghelp_arithmetic_code_name(8), "EXC_I386_SSEEXTERR");
    EXPECT_EQ(quaver::dbghelp_arithmetic_code_name(9), nullptr);
}

TEST(CrashLib, RegisterDumpOfKnownContext)
{
    // A machine context whose registers hold their position in the printed order (rax = 1, ...).
    ucontext_t context;
    memset(&context, 0, sizeof(context));
    greg_t* r = context.uc_mcontext.gregs;
    // RSI is missing here and from the printed names below. It gets its own value, 0x5151, which
    // would break the text comparison if the dump ever printed it.
    const int order[] = {REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RDI, REG_RBP,
                         REG_RSP, REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12,
                         REG_R13, REG_R14, REG_R15, REG_RIP, REG_EFL};
    for (int i = 0; i < 17; ++i) {
        r[order[i]] = i + 1;
    }
    r[REG_RSI] = 0x5151;
    // The three selectors share one 64-bit slot in 16-bit fields: cs lowest, then gs, then fs. The
    // cast is needed because shifting a 32-bit int by 32 is undefined. The dump prints cs, fs, gs,
    // so the values read 0x12, 0x13, 0x14 in printed order, which the expected text below relies
    // on.
    r[REG_CSGSFS] = 0x12 | (0x14 << 16) | (greg_t{0x13} << 32); // cs 0x12, gs 0x14, fs 0x13
    struct _libc_fpstate floats;
    memset(&floats, 0, sizeof(floats));
    floats.mxcsr = 0x1f80;
    floats.mxcr_mask = 0xffff;
    for (int i = 0; i < 16; ++i) {
        for (int j = 0; j < 4; ++j) {
            // Each lane gets a value of its own, for example 0x10 to 0x13 for xmm1, so swapped
            // registers or lanes would show in the text.
            floats._xmm[i].element[j] = static_cast<uint32_t>(i * 16 + j);
        }
    }
    // The context only points at the floating-point block, so floats must stay alive until the
    // state has been read from it.
    context.uc_mcontext.fpregs = &floats;

    Platform::Mach::ThreadState state;
    Platform::Mach::ThreadStateFromContext(&context, &state);
    Platform::Mach::FloatState floatState;
    ASSERT_TRUE(Platform::Mach::FloatStateFromContext(&context, &floatState));
    std::vector<std::string> calls;
    quaver::System_quaver::LogRegisterState(&state, &floatState, CollectCalls, &calls);
    // The dump arrives as two callback calls, first the general registers and then the SSE state.
    ASSERT_EQ(calls.size(), 2u);

    const char* names[] = {"rax", "rbx", "rcx", "rdx", "rdi", "rbp", "rsp",    "r8", "r9", "r10",
                           "r11", "r12", "r13", "r14", "r15", "rip", "rflags", "cs", "fs", "gs"};
    std::string general;
    for (int i = 0; i < 20; ++i) {
        char item[64];
        snprintf(item, sizeof(item), "%10s : 0x%016x", names[i], i < 17 ? i + 1 : 0x12 + (i - 17));
        general += item;
        // Five registers go on a line, so breaks follow items 4, 9 and 14, and the last item is
        // followed by an extra blank line.
        if (i % 5 == 4) {
            general += i == 19 ? "\n\n" : "\n";
        }
    }
    EXPECT_EQ(calls[0], general);
    // One item is 31 characters: 10 for the name, 3 for the separator, 2 for "0x" and 16 digits.
    // Two items make 62. The literal checks the layout without relying on the format string used
    // above.
    EXPECT_EQ(calls[0].substr(0, 62),
              "       rax : 0x0000000000000001       rbx : 0x0000000000000002");

    std::string sse = "     mxcsr : 0x0000000000001f80 mxcsrmask : 0x000000000000ffff\n\n";
    for (int i = 0; i < 16; ++i) {
        char item[96];
        char name[8];
        snprintf(name, sizeof(name), "xmm%d", i);
        snprintf(item, sizeof(item), "%10s : 0x%08x 0x%08x 0x%08x 0x%08x", name, i * 16, i * 16 + 1,
                 i * 16 + 2, i * 16 + 3);
        sse += item;
        if (i % 2 == 1) {
            sse += "\n";
        }
    }
    EXPECT_EQ(calls[1], sse);
    EXPECT_NE(calls[1].find("      xmm1 : 0x00000010 0x00000011 0x00000012 0x00000013\n"),
              std::string::npos);
}

TEST(CrashLib, RegisterDumpOfParkedThread)
{
    BlockedWorker worker;
    ASSERT_TRUE(worker.WaitBlockedAt(1));
    std::vector<std::string> calls;
    quaver::dbghelp_log_thread_registers(worker.Thread(), CollectCalls, &calls);
    ASSERT_EQ(calls.size(), 2u);
    // Twenty registers at five a line give four lines, and the blank line at the end adds the
    // fifth newline.
    EXPECT_EQ(std::count(calls[0].begin(), calls[0].end(), '\n'), 5);
    EXPECT_NE(calls[0].find("       rip : 0x"), std::string::npos);
    EXPECT_NE(calls[1].find("     xmm15 : 0x"), std::string::npos);

    calls.clear();
    // Thread id 0 must not reach the callback at all. The list is cleared first because it still
    // holds the two earlier calls.
    quaver::dbghelp_log_thread_registers(0, CollectCalls, &calls);
    EXPECT_TRUE(calls.empty());
}

TEST(CrashLib, SystemLogCallbackStopsAtCapacity)
{
    char buffer[16];
    quaver::system_log_record record{buffer, sizeof(buffer), 0};
    quaver::system_log_callback(&record, "hello");
    quaver::system_log_callback(&record, "world!");
    EXPECT_EQ(record.used, 11);
    EXPECT_STREQ(buffer, "helloworld!");
    quaver::system_log_callback(&record, "0123456789");
    EXPECT_STREQ(buffer, "helloworld!0123");
    // The count grows by the full length of the text, 11 + 10 = 21, although only four of the ten
    // characters fitted. It can therefore exceed the capacity of 16 and must not be used as an
    // index into the buffer without a check.
    EXPECT_EQ(record.used, 21);
    quaver::system_log_callback(&record, "more");
    EXPECT_EQ(record.used, 21);
    EXPECT_STREQ(buffer, "helloworld!0123");
    quaver::system_log_callback(nullptr, "ignored");
}

TEST(CrashLib, ThreadNames)
{
    std::atomic<uint32_t> thread{0};
    std::atomic<bool> done{false};
    // The worker sets its name before it publishes its id, so whoever sees a nonzero id can
    // already read the name. The loop then keeps the thread alive, since the lookups need a
    // running thread.
    std::thread worker([&] {
        quaver::dbghelp_set_thread_name("a thread name longer than fifteen");
        thread.store(quaver::GetCurrentThreadId());
        while (!done.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return thread.load() != 0; }));
    char name[64];
    quaver::dbghelp_get_thread_name(thread.load(), name, sizeof(name));
    // Linux keeps at most fifteen characters of a thread name plus the terminator, so the rest is
    // lost when the name is set, whatever the size of the reading buffer.
    EXPECT_STREQ(name, "a thread name l");
    char small[4];
    quaver::dbghelp_get_thread_name(thread.load(), small, sizeof(small));
    EXPECT_STREQ(small, "a t");

    // The stack block names the thread.
    std::string text;
    quaver::dbghelp_log_thread_stack_frames(thread.load(), nullptr, 0, CollectText, &text, 0);
    EXPECT_NE(text.find(" \"a thread name l\" [Stack Base: 0x"), std::string::npos) << text;
    done.store(true);
    worker.join();

    // The old content shows that a failed lookup writes an empty string and does not leave the
    // buffer untouched.
    strcpy(name, "stale");
    quaver::dbghelp_get_thread_name(0, name, sizeof(name));
    EXPECT_STREQ(name, "");
    strcpy(name, "stale");
    // This id is above the highest one Linux hands out, so no thread can have it.
    quaver::dbghelp_get_thread_name(0x7FFFFFF0, name, sizeof(name));
    EXPECT_STREQ(name, "");
}

TEST(CrashLib, ThreadStackInfo)
{
    int local = 0;
    uint64_t size = 0, base = 0, sp = 0;
    quaver::dbghelp_get_thread_stackinfo(quaver::GetCurrentThreadId(), &size, &base, &sp);
    const uint64_t here = reinterpret_cast<uint64_t>(&local);
    EXPECT_GT(size, 0u);
    // The stack grows downwards: base is its high end, just past the last byte, and base - size is
    // the lowest address. Both a local variable and the reported stack pointer must lie in
    // between.
    EXPECT_LE(base - size, here);
    EXPECT_GT(base, here);
    EXPECT_LE(base - size, sp);
    EXPECT_GT(base, sp);

    BlockedWorker worker;
    ASSERT_TRUE(worker.WaitBlockedAt(1));
    quaver::dbghelp_get_thread_stackinfo(worker.Thread(), &size, &base, &sp);
    EXPECT_GT(sp, base - size);
    EXPECT_LT(sp, base);
    // Outputs may be left out.
    quaver::dbghelp_get_thread_stackinfo(worker.Thread(), nullptr, nullptr, nullptr);

    // The header line reports the used part of the stack.
    std::string text;
    quaver::dbghelp_log_thread_stack_frames(worker.Thread(), nullptr, 0, CollectText, &text, 0);
    char expectedTail[64];
    // Here size still belongs to the worker, because the call with null outputs left it alone. The
    // header must end with that same total.
    snprintf(expectedTail, sizeof(expectedTail), "/%llu bytes]\n",
             static_cast<unsigned long long>(size));
    EXPECT_NE(text.find(expectedTail), std::string::npos) << text;
    EXPECT_NE(text.find(" Used Space: "), std::string::npos);
}

TEST(CrashLib, PidNames)
{
    char name[128];
    {
        TestSupport::Child sleeper("/bin/sleep", {"30"});
        ASSERT_GT(sleeper.Pid(), 0);
        quaver::dbghelp_get_pid_name(sleeper.Pid(), name, sizeof(name));
    }
    // Only the last part of "/bin/sleep" is reported. The name was copied into the local buffer,
    // so it can be checked after the child's scope has ended.
    EXPECT_STREQ(name, "sleep");

    quaver::dbghelp_get_pid_name(getpid(), name, sizeof(name));
    // This ties the test to the file name of the test program, and renaming the program means
    // changing it here too.
    EXPECT_STREQ(name, "quaver_tests");
    strcpy(name, "stale");
    quaver::dbghelp_get_pid_name(0x7FFFFFF0, name, sizeof(name));
    EXPECT_STREQ(name, "");
    strcpy(name, "stale");
    quaver::dbghelp_get_pid_name(-1, name, sizeof(name));
    EXPECT_STREQ(name, "");
}

TEST(CrashLib, DebuggerPresence)
{
    // These two checks fail when the tests themselves are run under a debugger.
    EXPECT_FALSE(quaver::IsDebuggerPresent());
    EXPECT_FALSE(quaver::dbghelp_is_debugger_connected());
    // A child that asks its parent to trace it sees a debugger.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code tells the outcomes apart: 0 if the debugger was seen, 1 if it was not, and 2
    // if the trace request was refused.
    EXPECT_EXIT(
        {
            if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
                quaver::TerminateProcess(2);
            }
            quaver::TerminateProcess(quaver::IsDebuggerPresent() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CrashLib, TerminateProcessEndsWithTheCode)
{
    // In this style the child starts the test program afresh and runs only this test up to the
    // statement, so it does not inherit a fork of a process with several threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(quaver::TerminateProcess(42), ::testing::ExitedWithCode(42), "");
}

TEST(CrashLib, DigestIsMD5)
{
    const struct
    {
        const char* text;
        const char* hex;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
    };
    for (const auto& c : cases) {
        uint8_t digest[16];
        Platform::CommonCrypto::MD5(c.text, strlen(c.text), digest);
        char hex[33];
        for (int i = 0; i < 16; ++i) {
            // Each write places two digits and a terminator, which the next write overwrites. The
            // last terminator lands in hex[32], the final byte of the array.
            snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        }
        EXPECT_STREQ(hex, c.hex);
    }
}
