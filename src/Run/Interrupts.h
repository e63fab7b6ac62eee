// How the collector ends when it is interrupted (SIGINT, SIGTERM, SIGHUP, or SIGPIPE when its
// output's reader is gone): the run's unfinished files (the temporary archive, the intermediate
// report) are removed, one line says so on the standard error the program was started with (or,
// once the archive has its final name, says that the archive is complete and names it), and the
// process exits with 128 + the signal. A run that runs out of memory ends the same way, with its
// own line and status 1. A file-size limit does not end the run: a write past it fails with EFBIG
// and takes the path of any failed write.
#pragma once

namespace Vellicor::Interrupts {

// Installs the handlers; a signal that was ignored when the program started (as under nohup)
// stays ignored. Call once, early, with the standard descriptors in place: the line goes to a
// copy of standard error taken here, which later redirections of standard error do not move.
void Install();

// What an interruption does, from any thread or a signal handler: removes the run's tracked
// files, writes the line for the signal (naming the archive once it is published) and exits with
// 128 + the signal. Async-signal-safe.
[[noreturn]] void EndInterrupted(int signal);

// Writes the text to the copy of standard error that Install took, when descriptor 2 is no longer
// that file (the window has taken it), so that a line that ends the run also reaches the terminal
// the program was started from. Nothing when standard error is still that file.
void CopyToStartingError(const char* text);

// What running out of memory does, from any thread: removes the run's tracked files, says so on
// the standard error the program was started with and exits with status 1.
[[noreturn]] void EndOutOfMemory();

// Runs the flow; an allocation it cannot make (std::bad_alloc reaching it) ends the run through
// EndOutOfMemory instead of the runtime's terminate handler.
void RunFlowEndingOnOutOfMemory(void (*flow)());

} // namespace Vellicor::Interrupts
