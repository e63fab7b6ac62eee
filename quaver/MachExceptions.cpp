// Exceptions received on the library's exception port: the two server threads, the server
// routine, the exception callbacks and passing an exception on to the port that was there before.
#include <cinttypes>
#include <cstdio>

#include "Platform/Mach/ExceptionPorts.h"
#include "Platform/Mach/ThreadList.h"
#include "quaver/ExceptionInternal.h"

namespace Mach = Platform::Mach;

namespace quaver {

namespace {

// Asks for the default form, which names the thread and task, with 64-bit codes. Requests of this
// kind reach catch_mach_exception_raise through ServeRequest, and a fault address in the second
// code keeps its upper half.
constexpr uint32_t k_Behavior = Mach::EXCEPTION_DEFAULT | Mach::MACH_EXCEPTION_CODES;

// The port the two server threads serve, kept for the second one.
Mach::ExceptionPort s_ServedPort = Mach::MACH_PORT_NULL;

// Chooses the catch routine from the behaviour stored in the request and returns that routine's
// result as its own. Both server threads use it, so it keeps nothing between calls.
Mach::kern_return_t ServeRequest(const Mach::ExceptionRequest* request, void*)
{
    // The code arrays used further on hold two entries, so a longer request is refused before
    // anything reads it.
    if (request->codeCount > 2) {
        return Mach::KERN_INVALID_ARGUMENT;
    }
    // The code-width flag is masked out first, so the default form is accepted with either width.
    // The other forms end in a routine that refuses them, and the local flavor and count only fill
    // its parameters.
    if ((request->behavior & ~Mach::MACH_EXCEPTION_CODES) != Mach::EXCEPTION_DEFAULT) {
        int32_t flavor = request->flavor;
        uint32_t newCount = 0;
        return catch_mach_exception_raise_state(request->port, request->exception, request->codes,
                                                request->codeCount, &flavor, nullptr, 0, nullptr,
                                                &newCount);
    }
    if ((request->behavior & Mach::MACH_EXCEPTION_CODES) != 0) {
        return catch_mach_exception_raise(request->port, request->thread, request->task,
                                          request->exception, request->codes, request->codeCount);
    }
    // The narrow form keeps the low 32 bits of a code: 0x7FFF12345678 becomes 0x12345678.
    int32_t codes[2] = {static_cast<int32_t>(request->codes[0]),
                        static_cast<int32_t>(request->codes[1])};
    return catch_exception_raise(request->port, request->thread, request->task, request->exception,
                                 codes, request->codeCount);
}

// Serves the same port as ExceptionHandlerThread, so a fault of that thread during its own
// handling still finds a server. It reads s_ServedPort, which must be set before this thread is
// started.
void* FatalExceptionHandlerThread(void*)
{
    dbghelp_set_thread_name("Fatal Exception Handler");
    System_quaver::SetFatalExceptionHandlerThread(Mach::CurrentThreadId());
    Mach::BlockSignalsButFaults();
    Mach::EnsureAlternateStack();
    Mach::ServeExceptionPort(s_ServedPort, &ServeRequest, nullptr);
    return nullptr;
}

// Builds the reason text from the exception type and at most two codes; a code that is not
// supplied counts as 0. A bad access with KERN_INVALID_ADDRESS and a second code of 0x10 gives
// "KERN_INVALID_ADDRESS at 0x0000000000000010". Combinations without a name fall through to the
// first code in hexadecimal.
void ExceptionReason(int32_t exception, const int64_t* codes, uint32_t codeCount, char* reason,
                     size_t size)
{
    const int64_t first = codeCount > 0 ? codes[0] : 0;
    const uint64_t second = codeCount > 1 ? static_cast<uint64_t>(codes[1]) : 0;
    if (exception == Mach::EXC_BAD_ACCESS &&
        (first == Mach::KERN_INVALID_ADDRESS || first == Mach::KERN_PROTECTION_FAILURE)) {
        snprintf(reason, size, "%s at 0x%016" PRIX64,
                 first == Mach::KERN_INVALID_ADDRESS ? "KERN_INVALID_ADDRESS"
                                                     : "KERN_PROTECTION_FAILURE",
                 second);
        return;
    }
    if (exception == Mach::EXC_BAD_INSTRUCTION && first == Mach::EXC_I386_INVOP) {
        snprintf(reason, size, "%s", "EXC_I386_INVOP");
        return;
    }
    // The range is tested on the signed value, so a negative code cannot turn into a large index
    // for the name lookup.
    if (exception == Mach::EXC_ARITHMETIC && first >= 1 && first <= 8) {
        snprintf(reason, size, "%s", dbghelp_arithmetic_code_name(static_cast<uint32_t>(first)));
        return;
    }
    if (exception == Mach::EXC_BREAKPOINT && (first == 1 || first == 2)) {
        snprintf(reason, size, "%s", first == 1 ? "EXC_I386_SGL" : "EXC_I386_BPT");
        return;
    }
    snprintf(reason, size, "0x%016" PRIX64, static_cast<uint64_t>(first));
}

// Sends the exception to the first saved port whose mask holds its type.
Mach::kern_return_t PassOn(uint32_t thread, uint32_t task, int32_t exception, const int64_t* codes,
                           uint32_t codeCount)
{
    const System_quaver::SavedPorts* saved = System_quaver::GetSavedPorts();
    for (uint32_t i = 0; i < saved->count; ++i) {
        // The exception type is a bit position in the mask: type 1 tests the value 2, type 6 the
        // value 64.
        if ((saved->masks[i] & (1u << exception)) == 0) {
            continue;
        }
        // Only the default behaviour exists on this platform; the state forms cannot be sent.
        if ((saved->behaviors[i] & ~Mach::MACH_EXCEPTION_CODES) != Mach::EXCEPTION_DEFAULT) {
            // The search ends at the first matching entry even when it cannot be sent to; later
            // entries for the same type are not tried.
            return Mach::KERN_FAILURE;
        }
        return Mach::RaiseException(saved->ports[i], saved->behaviors[i], thread, task, exception,
                                    codes, codeCount);
    }
    // No saved port wants this type. The failure makes the caller end the event as not handled.
    return Mach::KERN_FAILURE;
}

} // namespace

namespace System_quaver {

// Entry point of the first server thread. It stores the port, directs its own exceptions to it,
// starts the second server and only then begins to serve. If either of the two middle steps fails,
// the thread returns without serving.
void* ExceptionHandlerThread(void* port)
{
    dbghelp_set_thread_name("Exception Handler");
    SetExceptionHandlerThread(Mach::CurrentThreadId());
    Mach::BlockSignalsButFaults();
    Mach::EnsureAlternateStack();
    // The argument is the port number itself stored in a pointer, not the address of a port, so
    // nothing is dereferenced or freed.
    s_ServedPort = static_cast<Mach::ExceptionPort>(reinterpret_cast<uintptr_t>(port));
    // An exception of this thread goes to the same port, where the second thread serves it.
    if (Mach::SetThreadExceptionPorts(Mach::CurrentThreadId(), Mach::EXC_MASK_FAULTS, s_ServedPort,
                                      k_Behavior, Mach::x86_THREAD_STATE) != Mach::KERN_SUCCESS) {
        return nullptr;
    }
    if (!StartHandlerThread(&FatalExceptionHandlerThread, nullptr)) {
        return nullptr;
    }
    Mach::ServeExceptionPort(s_ServedPort, &ServeRequest, nullptr);
    return nullptr;
}

} // namespace System_quaver

} // namespace quaver

using namespace quaver;

extern "C" {

// Handles one exception from claim to reply: the event is claimed, the other threads are
// suspended, the callback is asked, and the event is ended. The default 32-bit form is widened and
// comes here too, so both widths follow the same rules.
Mach::kern_return_t catch_mach_exception_raise(uint32_t, uint32_t thread, uint32_t task,
                                               int32_t exception, const int64_t* codes,
                                               uint32_t codeCount)
{
    // A dropped or busy event returns before BeginHandling, so it suspends nothing and owes no
    // EndHandling. From a taken event on, each path has to reach EndHandling below.
    switch (System_quaver::ClaimEvent(thread)) {
    case System_quaver::kEventDropped:
        return Mach::KERN_FAILURE;
    case System_quaver::kEventBusy:
        // The faulting thread waits until the event under way is over and raises it again.
        return Mach::KERN_ABORTED;
    case System_quaver::kEventTaken:
        break;
    }
    System_quaver::BeginHandling();
    System_quaver::SuspendOtherThreads();
    Mach::kern_return_t result = Mach::KERN_FAILURE;
    Mach::ExceptionState state;
    // The state serves only as proof that the thread can be read; its registers are not given to
    // the callback. If the read fails, its error is the reply and the callback is not asked.
    const Mach::kern_return_t read = Mach::GetExceptionState(thread, &state);
    exception_callback callback = System_quaver::GetCallback();
    if (read != Mach::KERN_SUCCESS) {
        result = read;
    } else if (callback != nullptr) {
        char name[32];
        const char* known = dbghelp_exception_type_name(static_cast<uint32_t>(exception));
        if (known != nullptr) {
            snprintf(name, sizeof(name), "%s", known);
        } else {
            snprintf(name, sizeof(name), "0x%08X", static_cast<uint32_t>(exception));
        }
        char reason[256];
        ExceptionReason(exception, codes, codeCount, reason, sizeof(reason));
        // The data points into the local name and reason buffers, so a callback that wants to keep
        // the texts must copy them. No frames are supplied here, hence the null pointer and the 0
        // count.
        exception_data data{name, reason, thread, nullptr, 0, 0};
        // The sign of the answer decides: negative means not handled, 0 means handled so the
        // thread may continue, and positive sends the exception on to the port saved earlier,
        // whose reply then becomes the result.
        const int32_t answer = callback(&data);
        if (answer < 0) {
            result = Mach::KERN_FAILURE;
        } else if (answer == 0) {
            result = Mach::KERN_SUCCESS;
        } else {
            // The port's server may be one of the held threads: they run again first.
            System_quaver::ResumeOtherThreads();
            result = PassOn(thread, task, exception, codes, codeCount);
        }
    }
    // Without a callback the exception is not handled: answering success would only run the
    // faulting instruction again. An exception that is not handled goes on as a signal of its
    // thread, which is still this event.
    System_quaver::EndHandling(result != Mach::KERN_SUCCESS);
    return result;
}

Mach::kern_return_t catch_exception_raise(uint32_t port, uint32_t thread, uint32_t task,
                                          int32_t exception, const int32_t* codes,
                                          uint32_t codeCount)
{
    // Both entries start at 0, so an exception with one code has a defined second one.
    int64_t wide[2] = {0, 0};
    for (uint32_t i = 0; i < codeCount && i < 2; ++i) {
        wide[i] = codes[i];
    }
    // The count is limited to what the local array holds: a count of 3 is passed on as 2.
    return catch_mach_exception_raise(port, thread, task, exception, wide,
                                      codeCount < 2 ? codeCount : 2);
}

// The four state forms are refused at once. They claim no event and suspend no thread, so a
// refused request leaves the handling state untouched.
Mach::kern_return_t catch_mach_exception_raise_state(uint32_t, int32_t, const int64_t*, uint32_t,
                                                     int32_t*, const uint32_t*, uint32_t, uint32_t*,
                                                     uint32_t*)
{
    return Mach::KERN_INVALID_ARGUMENT;
}

Mach::kern_return_t catch_exception_raise_state(uint32_t, int32_t, const int32_t*, uint32_t,
                                                int32_t*, const uint32_t*, uint32_t, uint32_t*,
                                                uint32_t*)
{
    return Mach::KERN_INVALID_ARGUMENT;
}

Mach::kern_return_t catch_mach_exception_raise_state_identity(uint32_t, uint32_t, uint32_t, int32_t,
                                                              const int64_t*, uint32_t, int32_t*,
                                                              const uint32_t*, uint32_t, uint32_t*,
                                                              uint32_t*)
{
    return Mach::KERN_INVALID_ARGUMENT;
}

Mach::kern_return_t catch_exception_raise_state_identity(uint32_t, uint32_t, uint32_t, int32_t,
                                                         const int32_t*, uint32_t, int32_t*,
                                                         const uint32_t*, uint32_t, uint32_t*,
                                                         uint32_t*)
{
    return Mach::KERN_INVALID_ARGUMENT;
}

} // extern "C"
