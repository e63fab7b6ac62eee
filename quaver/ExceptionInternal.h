// State and steps shared by the files of the exception handler installer; not part of the
// library's interface.
#pragma once

#include <signal.h>

#include <cstdint>

#include "Platform/Mach/ExceptionPorts.h"
#include "quaver/ExceptionHandler.h"

namespace quaver::System_quaver {

// The installed callback, null before installation.
exception_callback GetCallback();
void SetCallback(exception_callback callback);

// The reserve: made at installation, given back by the first event handled.
void MakeReserve();

// One event is handled at a time. An event belongs to a thread (the one that faulted or got the
// signal); ClaimEvent, called on the thread that is to handle it, decides what becomes of it:
//   kEventTaken   nobody else's event is under way: this one is handled (BeginHandling follows);
//                 a thread whose own event is still under way (an exception that was not handled
//                 goes on as a signal) takes its next one too;
//   kEventBusy    another thread's event is under way: this one waits until it is over;
//   kEventDropped the event comes from the handling itself (the callback faulted or raised a
//                 signal): it is not handled.
enum EventClaim
{
    kEventTaken,
    kEventBusy,
    kEventDropped,
};
EventClaim ClaimEvent(uint32_t eventThread);
// The wake count that WaitForEvents waits on; read before ClaimEvent, so that an end of handling
// between the two is not missed.
uint32_t EventGeneration();
// Sleeps (no spinning) until an event is over, or at once when one ended since `generation` was
// read. Safe in a signal handler.
void WaitForEvents(uint32_t generation);

// Runs at exit: while another thread's event is under way (also between an exception that was
// not handled and its signal, when the other threads run again), the exiting thread sleeps until
// it is over; the event ends the process, so that exit never ends it with its own status first.
void WaitForEventAtExit();

// Claims an event of the calling thread for the calling thread, waiting while another thread's
// event is under way; false when the event is dropped.
bool TakeOwnEvent();

// Beginning of handling a taken event: gives back the reserve and sets the handling flag, with
// the calling thread as the handling thread.
void BeginHandling();
bool IsHandling();
// Holds every thread of the process except the calling one and the two exception handler
// threads, keeping the list.
void SuspendOtherThreads();
// Lets the kept threads run again (the flag stays set).
void ResumeOtherThreads();
// End of handling: lets the kept threads run again and clears the flag. With keepEvent the event
// is not over yet (its thread goes on to the signal stage): other threads' events keep waiting.
// Otherwise the event is over and they are let go.
void EndHandling(bool keepEvent = false);

// The main thread, recorded before main.
uint32_t MainThread();
void RecordMainThread();
// Ids of the handler threads.
void SetExceptionHandlerThread(uint32_t thread);
void SetFatalExceptionHandlerThread(uint32_t thread);
void SetAsyncSignalThread(uint32_t thread);
uint32_t AsyncSignalThread();
// Wakes the "Async Signal Handler" thread, so that it looks at posted and held signals again.
void WakeAsyncSignalThread();

// The exception ports that were registered before installation, for passing exceptions on.
constexpr uint32_t k_MaxSavedPorts = 16;
struct SavedPorts
{
    uint32_t count;
    uint32_t masks[k_MaxSavedPorts];
    Platform::Mach::ExceptionPort ports[k_MaxSavedPorts];
    uint32_t behaviors[k_MaxSavedPorts];
    int32_t flavors[k_MaxSavedPorts];
};
SavedPorts* GetSavedPorts();

// Starts a detached thread with an 8 MiB stack; false when it cannot be started.
bool StartHandlerThread(void* (*entry)(void*), void* argument);

// The "Exception Handler" thread's entry; its argument is the port (as an integer).
void* ExceptionHandlerThread(void* port);

// The signal handler of the twelve signals (and the stage of the four fault signals): hands the
// signal to the "Async Signal Handler" thread and waits for it.
void SignalHandler(int signal, siginfo_t* info, void* context);
// The "Async Signal Handler" thread's entry.
void* AsyncSignalThread(void* unused);

// The asynchronous signals: SIGINT, SIGQUIT, SIGABRT, SIGKILL, SIGTERM.
void AsynchronousSignalSet(sigset_t* set);

// The runtime's terminate handler and its unexpected handler.
void TerminateHandler();
void UnexpectedHandler();

// At most this many frames are handed over for a raised exception.
constexpr uint32_t k_MaxExceptionFrames = 50;
// The frames of a raised exception from its return addresses: all of them when there are at most
// 50, else the first 37 and the last 13; each frame's depth is its address's index. The frames
// are zeroed first. Answers the number of frames.
uint32_t SelectExceptionFrames(const uint64_t* addresses, uint32_t count,
                               dbghelp_stack_frame frames[k_MaxExceptionFrames]);

} // namespace quaver::System_quaver
