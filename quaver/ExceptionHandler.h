// quaver: the exception handler installer.
//
// mac_exception_set_handler routes every way in which the process dies of a fault or an abort to
// one callback: exceptions of bad accesses, bad instructions and arithmetic faults (received on an
// exception port by two server threads), signals (with a test whether the main thread hangs for
// SIGINT, SIGQUIT and SIGTERM), the runtime's terminate handler and the library's own raised
// exceptions. The callback decides whether the process goes on, dies, or passes the event on. One
// event is handled at a time; an event of another thread that comes meanwhile waits (its thread
// sleeps) until the first is over, and an asynchronous signal is held until then. While an event
// is handled, every other thread of the process is held, and a 16 MiB memory reserve made at
// installation is given back to the system. Every thread gets an alternate signal stack, so that
// a stack overflow is reported too. Callbacks of exceptions and signals run on the library's
// handler threads, never in a signal handler.
//
// A static initialiser blocks SIGINT, SIGQUIT, SIGABRT, SIGKILL and SIGTERM in the main thread
// before main runs (threads made later inherit it) and records the main thread.
#pragma once

#include <cstdint>
#include <exception>

#include "Platform/Mach/ExceptionTypes.h"
#include "quaver/DebugHelp.h"

namespace quaver {

// The record handed to the callback.
struct exception_data
{
    const char* exception; // exception type name, signal name, exception name or type name
    const char* reason;
    uint32_t thread;                   // kernel thread id of the thread the event belongs to
    const dbghelp_stack_frame* frames; // frames already known (raised exceptions only), or null
    uint32_t frameCount;
    uint32_t skip; // frames of the handling code to skip when tracing the reporting thread itself
};

// The callback: what its result means depends on the source of the event.
//   exceptions:        < 0 failure (the signal follows), 0 handled (the instruction runs again),
//                      > 0 passed on to the exception port that was there before;
//   signals:           > 0 the signal again with its default action, < 0 the process is killed
//                      with the signal, 0 the program goes on;
//   terminate, raised exceptions: 0 ends the process with exit status 1.
typedef int32_t (*exception_callback)(exception_data* data);

// Arms the library for the whole process (nothing is installed under a debugger or when the user
// default "DisableExceptionHandler" is true). There is no disarming.
void mac_exception_set_handler(exception_callback callback);

// Throws a platform exception with that name and reason; uncaught, it reaches the callback with
// its return addresses as frames.
[[noreturn]] void mac_exception_raise(const char* name, const char* reason);

// Kernel thread ids of the "Exception Handler" and "Fatal Exception Handler" threads; 0 before
// they run.
uint32_t mac_exception_handler_thread();
uint32_t mac_fatal_exception_handler_thread();

// Does nothing.
void mac_exception_debug();

// The platform exception that mac_exception_raise throws: a name, a reason and the return
// addresses of the stack it was raised on (innermost first, at most 512).
class platform_exception : public std::exception
{
public:
    static constexpr uint32_t k_MaxReturnAddresses = 512;

    platform_exception(const char* name, const char* reason);

    const char* what() const noexcept override;
    const char* name() const noexcept { return m_Name; }
    const char* reason() const noexcept { return m_Reason; }
    const uint64_t* return_addresses() const noexcept { return m_Addresses; }
    uint32_t return_address_count() const noexcept { return m_Count; }

    // Replaces the return addresses (at most k_MaxReturnAddresses are kept).
    void set_return_addresses(const uint64_t* addresses, uint32_t count) noexcept;

private:
    char m_Name[256];
    char m_Reason[512];
    uint64_t m_Addresses[k_MaxReturnAddresses];
    uint32_t m_Count;
};

} // namespace quaver

// The uncaught-exception handler: hands an uncaught platform exception to the callback.
void nsexception_handler(const quaver::platform_exception& exception);

// Runs as a static initialiser before main: blocks the asynchronous signals in the main thread
// and records it.
void unix_signal_thread_sigmask_init();

// The exception callbacks that the server routine of the exception port calls. Only the default
// behaviour is served: the state forms answer KERN_INVALID_ARGUMENT.
extern "C" {
Platform::Mach::kern_return_t catch_mach_exception_raise(uint32_t port, uint32_t thread,
                                                         uint32_t task, int32_t exception,
                                                         const int64_t* codes, uint32_t codeCount);
Platform::Mach::kern_return_t catch_exception_raise(uint32_t port, uint32_t thread, uint32_t task,
                                                    int32_t exception, const int32_t* codes,
                                                    uint32_t codeCount);
Platform::Mach::kern_return_t catch_mach_exception_raise_state(
    uint32_t port, int32_t exception, const int64_t* codes, uint32_t codeCount, int32_t* flavor,
    const uint32_t* oldState, uint32_t oldStateCount, uint32_t* newState, uint32_t* newStateCount);
Platform::Mach::kern_return_t
catch_exception_raise_state(uint32_t port, int32_t exception, const int32_t* codes,
                            uint32_t codeCount, int32_t* flavor, const uint32_t* oldState,
                            uint32_t oldStateCount, uint32_t* newState, uint32_t* newStateCount);
Platform::Mach::kern_return_t catch_mach_exception_raise_state_identity(
    uint32_t port, uint32_t thread, uint32_t task, int32_t exception, const int64_t* codes,
    uint32_t codeCount, int32_t* flavor, const uint32_t* oldState, uint32_t oldStateCount,
    uint32_t* newState, uint32_t* newStateCount);
Platform::Mach::kern_return_t catch_exception_raise_state_identity(
    uint32_t port, uint32_t thread, uint32_t task, int32_t exception, const int32_t* codes,
    uint32_t codeCount, int32_t* flavor, const uint32_t* oldState, uint32_t oldStateCount,
    uint32_t* newState, uint32_t* newStateCount);
}
