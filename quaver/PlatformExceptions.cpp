// Raised platform exceptions and the runtime's terminate handler.
//
// mac_exception_raise throws a platform_exception that carries the return addresses of the stack
// it was raised on. Uncaught, it reaches the terminate handler, which gives it to the
// uncaught-exception handler; any other uncaught exception is reported by its type name. Both run
// on the thread that threw, not in a signal handler.
#include <cxxabi.h>
#include <unistd.h>

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

#include "Platform/Mach/ThreadList.h"
#include "quaver/ExceptionInternal.h"
#include "quaver/Internal.h"

namespace quaver {

namespace {

constexpr uint32_t k_FirstKept = 37;
constexpr uint32_t k_LastKept = 13;

} // namespace

platform_exception::platform_exception(const char* name, const char* reason) : m_Count(0)
{
    System_quaver::CopyText(m_Name, sizeof(m_Name), name);
    snprintf(m_Reason, sizeof(m_Reason), "%s", reason != nullptr ? reason : "");
}

const char* platform_exception::what() const noexcept
{
    return m_Reason;
}

void platform_exception::set_return_addresses(const uint64_t* addresses, uint32_t count) noexcept
{
    m_Count = count < k_MaxReturnAddresses ? count : k_MaxReturnAddresses;
    for (uint32_t i = 0; i < m_Count; ++i) {
        m_Addresses[i] = addresses[i];
    }
}

__attribute__((noinline)) void mac_exception_raise(const char* name, const char* reason)
{
    platform_exception exception(name, reason);
    // The first address is this function's own; the return addresses start with its caller's.
    void* stack[platform_exception::k_MaxReturnAddresses + 1];
    const int count = unw_backtrace(stack, static_cast<int>(sizeof(stack) / sizeof(stack[0])));
    uint64_t addresses[platform_exception::k_MaxReturnAddresses];
    uint32_t kept = 0;
    for (int i = 1; i < count && kept < platform_exception::k_MaxReturnAddresses; ++i) {
        addresses[kept++] = reinterpret_cast<uint64_t>(stack[i]);
    }
    exception.set_return_addresses(addresses, kept);
    throw exception;
}

namespace System_quaver {

uint32_t SelectExceptionFrames(const uint64_t* addresses, uint32_t count,
                               dbghelp_stack_frame frames[k_MaxExceptionFrames])
{
    memset(frames, 0, k_MaxExceptionFrames * sizeof(dbghelp_stack_frame));
    if (addresses == nullptr) {
        return 0;
    }
    if (count <= k_MaxExceptionFrames) {
        for (uint32_t i = 0; i < count; ++i) {
            frames[i].pc = addresses[i];
            frames[i].depth = i;
            frames[i].returnAddress = 1;
        }
        return count;
    }
    for (uint32_t i = 0; i < k_FirstKept; ++i) {
        frames[i].pc = addresses[i];
        frames[i].depth = i;
        frames[i].returnAddress = 1;
    }
    for (uint32_t i = 0; i < k_LastKept; ++i) {
        const uint32_t index = count - k_LastKept + i;
        frames[k_FirstKept + i].pc = addresses[index];
        frames[k_FirstKept + i].depth = index;
        frames[k_FirstKept + i].returnAddress = 1;
    }
    return k_MaxExceptionFrames;
}

void TerminateHandler()
{
    // A platform exception goes to the uncaught-exception handler.
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const platform_exception& exception) {
            nsexception_handler(exception);
            return;
        } catch (...) {
        }
    }
    if (!TakeOwnEvent()) {
        return;
    }
    BeginHandling();
    SuspendOtherThreads();
    char name[1024];
    CopyText(name, sizeof(name), "UNKNOWN");
    if (const std::type_info* type = abi::__cxa_current_exception_type()) {
        // A type's name is a type mangling ("St13runtime_error"), not a symbol's.
        int status = 0;
        char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
        CopyText(name, sizeof(name),
                 status == 0 && demangled != nullptr ? demangled : type->name());
        free(demangled);
    }
    if (exception_callback callback = GetCallback()) {
        exception_data data{name, "UNKNOWN", Platform::Mach::CurrentThreadId(), nullptr, 0, 1};
        if (callback(&data) == 0) {
            _Exit(1);
        }
    }
    // Returning lets the runtime abort: the abort is the rest of this event.
    EndHandling(true);
}

void UnexpectedHandler()
{
    std::terminate();
}

} // namespace System_quaver

} // namespace quaver

void nsexception_handler(const quaver::platform_exception& exception)
{
    using namespace quaver;
    if (!System_quaver::TakeOwnEvent()) {
        return;
    }
    System_quaver::BeginHandling();
    System_quaver::SuspendOtherThreads();
    char name[256];
    System_quaver::CopyText(name, sizeof(name), exception.name());
    char reason[512];
    System_quaver::CopyText(reason, sizeof(reason), exception.reason());
    dbghelp_stack_frame frames[System_quaver::k_MaxExceptionFrames];
    const uint32_t count = System_quaver::SelectExceptionFrames(
        exception.return_addresses(), exception.return_address_count(), frames);
    if (exception_callback callback = System_quaver::GetCallback()) {
        exception_data data{name, reason, Platform::Mach::CurrentThreadId(), frames, count, 0};
        if (callback(&data) == 0) {
            _Exit(1);
        }
    }
    System_quaver::EndHandling();
}
