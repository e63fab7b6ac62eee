// The core's crash catcher: an exception port for bad accesses, bad instructions and arithmetic
// faults, served by a thread of its own, that turns an exception into a fatal-exception report.
//
// Arming reporting installs the port (unless the user default "DisableExceptionHandler" is true).
// When an exception arrives, the server holds every other thread, captures the faulting thread's
// registers, names the exception and dispatches the one report context; the process then ends
// with exit status 1. A fault while another report is written waits for that report, which ends
// the process; a fault of the report itself ends it at once with exit status 1.
#pragma once

#include <signal.h>

#include <cstdint>

#include "System/Debug/Debug/ReportContext.h"

namespace Kestrave::Debug {

// The threads held while an exception report is built.
struct ThreadList
{
    static constexpr uint32_t kCapacity = 1024;

    uint32_t count;
    uint32_t task;          // the process
    uint32_t callingThread; // never held
    uint32_t threads[kCapacity];
    bool suspended[kCapacity];
    sigset_t previousMask;
    bool maskSaved;
};

// Lists the process's threads once and holds every one except the calling thread and the crash
// library's two exception handler threads.
void SuspendOtherThreads(ThreadList* list);
// Lets every listed thread that was held run again and empties the list.
void ResumeOtherThreads(ThreadList* list);

// "EXC_BAD_ACCESS" ... "EXC_RPC_ALERT" for the types 1 to 9, else "UNKNOWN EXCEPTION".
const char* GetExceptionName(int32_t exception);

// The report's detail text: the name and what the codes say, as
// "EXC_BAD_ACCESS KERN_INVALID_ADDRESS 00000001 00000000" (the address whole, at least eight
// digits: "... 00000001 123456789000").
void BuildExceptionDetailText(int32_t exception, const int64_t* codes, uint32_t codeCount,
                              char* out, uint32_t size);

} // namespace Kestrave::Debug

namespace System_Debug {

// Installs the exception port and its two server threads, registering the port only once both
// servers run; nothing when the user default "DisableExceptionHandler" is true or a step fails.
// Once per process.
void InstallExceptionPorts();

// The port the catcher serves, 0 when none is installed.
uint32_t GetExceptionPort();

// True for the catcher's own server threads, which are never held.
bool IsExceptionServerThread(uint32_t thread);

} // namespace System_Debug

// The exception callback of the server thread: reports the exception and ends the process, or,
// while another report runs, answers KERN_ABORTED (the faulting thread waits).
extern "C" int32_t kestrave_core_catch_exception_raise(uint32_t thread, int32_t exception,
                                                       const int64_t* codes, uint32_t codeCount);
