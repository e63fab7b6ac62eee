// Assertion dispatch: lets only the first failure in progress reach the installed hook.
#include "System/Debug/Assert.h"

#include <atomic>

#include "System/Debug/Debug/AssertHandler.h"

namespace Kestrave::Debug {
namespace {

// Constant-initialised so that assertions reach the default handler from static initialisers
// onwards.
constinit std::atomic<AssertHandler> g_AssertHook{&DefaultAssertHandler};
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
