// Assertion dispatch: lets only the first failure in progress reach the installed hook.
//
// This file is the lowest layer of the core: every module asserts, so it depends on nothing but
// the C library. The hook starts as a minimal handler of its own; the core's start-up object
// installs the default handler of the crash reporting (Debug/Debug) before any other start-up work.
#include "System/Debug/Assert.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace Kestrave::Debug {
namespace {

// Writes the dated assertion line (UTC) to standard error and aborts. It serves only a program
// that carries the core without its start-up object; nothing here takes the heap.
[[noreturn]] void MinimalAssertHandler(const char* expression, const char* message,
                                       const char* sourceFile, int32_t line)
{
    time_t now = time(nullptr);
    struct tm parts = {};
    gmtime_r(&now, &parts);
    char text[2048];
    int length = snprintf(text, sizeof text,
                          "%04d/%02d/%02d %02d:%02d:%02d  %s(%d) : Assertion failed: %s  \"%s\"\n",
                          parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                          parts.tm_min, parts.tm_sec, sourceFile ? sourceFile : "", line,
                          expression ? expression : "", message ? message : "");
    if (length >= static_cast<int>(sizeof text)) {
        text[sizeof text - 2] = '\n';
        length = static_cast<int>(sizeof text) - 1;
    }
    // Nothing more can be done when standard error is gone: the process ends either way.
    if (length > 0) {
        [[maybe_unused]] ssize_t written = write(STDERR_FILENO, text, static_cast<size_t>(length));
    }
    abort();
}

// Constant-initialised so that assertions reach a handler from the first static initialiser on.
constinit std::atomic<AssertHandler> g_AssertHook{&MinimalAssertHandler};
std::atomic<int32_t> g_AssertReentry{0};

// Restores the re-entry counter however the handler leaves.
struct ReentryGuard
{
    int32_t value;
    ReentryGuard() : value(g_AssertReentry.fetch_add(1, std::memory_order_seq_cst) + 1) {}
    ~ReentryGuard() { g_AssertReentry.fetch_sub(1, std::memory_order_seq_cst); }
};

} // namespace

void AssertionFailed(const char* expression, const char* message, const char* sourceFile,
                     int32_t line)
{
    ReentryGuard guard;
    if (guard.value != 1)
        return;
    AssertHandler hook = g_AssertHook.load(std::memory_order_acquire);
    if (hook)
        hook(expression, message, sourceFile, line);
}

void AssertionFailed(const char* expression, const char* sourceFile, int32_t line)
{
    AssertionFailed(expression, "", sourceFile, line);
}

AssertHandler SetAssertHandler(AssertHandler handler)
{
    return g_AssertHook.exchange(handler, std::memory_order_acq_rel);
}

AssertHandler GetAssertHandler()
{
    return g_AssertHook.load(std::memory_order_acquire);
}

} // namespace Kestrave::Debug
