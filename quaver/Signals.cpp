// Name tables and signal texts: exception type and arithmetic code names, signal names by the
// Linux numbers, signal descriptions, and the line callback that collects text for the system log.
#include "quaver/DebugHelp.h"
#include "quaver/Internal.h"

#include <signal.h>

#include <cstdio>
#include <cstring>

namespace quaver {

namespace {

// Turns exception, arithmetic and signal numbers into text. The two name lookups index fixed
// tables and return static strings or null, while the signal functions write into a buffer the
// caller owns. The handler thread calls unix_signal_name and unix_signal_reason in turn, then
// measures both buffers with strlen and appends to them. The log callback stands apart: it gathers
// text in a record across calls.
const char* const k_ExceptionTypeNames[] = {
    "EXC_BAD_ACCESS", "EXC_BAD_INSTRUCTION", "EXC_ARITHMETIC",   "EXC_EMULATION", "EXC_SOFTWARE",
    "EXC_BREAKPOINT", "EXC_SYSCALL",         "EXC_MACH_SYSCALL", "EXC_RPC_ALERT", "EXC_CRASH",
};

const char* const k_ArithmeticCodeNames[] = {
    "EXC_I386_DIV",    "EXC_I386_INTO",  "EXC_I386_NOEXT", "EXC_I386_EXTOVR",
    "EXC_I386_EXTERR", "EXC_I386_EMERR", "EXC_I386_BOUND", "EXC_I386_SSEEXTERR",
};

// The named signals, at their Linux numbers; the numbers left empty print as numbers.
struct SignalName
{
    int number;
    const char* name;
};

const SignalName k_SignalNames[] = {
    {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
    {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"}, {SIGFPE, "SIGFPE"},   {SIGKILL, "SIGKILL"},
    {SIGBUS, "SIGBUS"},   {SIGSEGV, "SIGSEGV"}, {SIGSYS, "SIGSYS"},   {SIGPIPE, "SIGPIPE"},
    {SIGTERM, "SIGTERM"},
};

} // namespace

const char* dbghelp_exception_type_name(uint32_t type)
{
    // Types count from 1, so 1 gives the first name and 10 the last; 0 and 11 give null. The limit
    // must change with the table.
    return type >= 1 && type <= 10 ? k_ExceptionTypeNames[type - 1] : nullptr;
}

const char* dbghelp_arithmetic_code_name(uint32_t code)
{
    return code >= 1 && code <= 8 ? k_ArithmeticCodeNames[code - 1] : nullptr;
}

void unix_signal_name(char* buffer, uint32_t size, int32_t signal)
{
    if (buffer == nullptr || size == 0) {
        return;
    }
    for (const SignalName& entry : k_SignalNames) {
        if (entry.number == signal) {
            System_quaver::CopyText(buffer, size, entry.name);
            return;
        }
    }
    // Append continues at the given length, so the text starts empty with a length of 0. Signal
    // 10, which has no entry, gives "10".
    buffer[0] = '\0';
    uint64_t used = 0;
    System_quaver::Append(buffer, size, &used, "%d", signal);
}

void unix_signal_reason(char* buffer, uint32_t size, const siginfo_t* info)
{
    if (buffer == nullptr || size == 0) {
        return;
    }
    buffer[0] = '\0';
    if (info == nullptr) {
        return;
    }
    // Null for a number that is no known signal; the reason then stays empty.
    const char* description = sigdescr_np(info->si_signo);
    if (description == nullptr) {
        description = "";
    }
    switch (info->si_signo) {
    case SIGILL:
    case SIGFPE:
    case SIGBUS:
    case SIGSEGV: {
        // Only for these faults is si_addr read, since other signals keep different data in the
        // same storage.
        uint64_t used = 0;
        System_quaver::Append(buffer, size, &used, "%s at 0x%016lX", description,
                              reinterpret_cast<unsigned long>(info->si_addr));
        break;
    }
    default:
        System_quaver::CopyText(buffer, size, description);
        break;
    }
}

void system_log_callback(void* record, const char* text)
{
    auto* log = static_cast<system_log_record*>(record);
    // A full record ignores further text.
    if (log == nullptr || log->buffer == nullptr || log->used < 0 || log->used >= log->capacity) {
        return;
    }
    const int printed =
        snprintf(log->buffer + log->used, static_cast<size_t>(log->capacity - log->used), "%s",
                 text != nullptr ? text : "");
    // snprintf returns the length it wanted, not what fitted. With capacity 16 and 10 used, 9 more
    // characters store 5 and a terminator, and used becomes 19, so later calls return at the check
    // above.
    if (printed > 0) {
        const int64_t total = int64_t{log->used} + printed;
        log->used = total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
    }
}

} // namespace quaver
