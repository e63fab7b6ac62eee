// Runs a command to its end with its standard output written into a file: the program is found
// through PATH and started with posix_spawnp, never through a shell, so no argument or file name
// is interpreted by anyone.
#pragma once

#include <string>

namespace Platform::ProcessRunner {

// argv: the program and its arguments, null-terminated. The output file is created new with
// `mode`, never through a link (see Posix::CreateOwnFile: only a stale regular file of the
// effective user's is replaced). The child starts with an empty signal mask
// and default signal dispositions and inherits standard input and standard error.
//
// True when the program ran: *waitStatus is its raw wait status. False when it could not be
// started (the output file could not be opened, or the program not started): *failure says why.
bool RunToFile(const char* const* argv, const char* outputPath, unsigned mode, int* waitStatus,
               std::string* failure);

// The same, with standard output inherited too.
bool Run(const char* const* argv, int* waitStatus, std::string* failure);

} // namespace Platform::ProcessRunner
