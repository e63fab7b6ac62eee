// Small process and descriptor helpers of the report module.
#pragma once

#include <cstdint>

namespace Kestrave::Debug {

// Starts the program with the one argument (argv: path, path's argument); no shell. True when
// the program was started.
bool LaunchWithArgument(const char* path, const char* argument);

// Opens (creating when missing) a file for reading and writing, mode 0666 less the umask;
// -1 on failure.
int32_t OpenReadWrite(const char* path);

// Closes a descriptor; -1 is ignored.
void CloseDescriptor(int32_t descriptor);

} // namespace Kestrave::Debug

namespace System_Debug {

// Starts the program with the argument vector (null-terminated, argv[0] included) and the
// process's environment: no shell, an empty signal mask and every signal at its default action.
// Takes no heap. True when the program was started; a program that cannot be run ends its child
// with status 127.
bool SpawnProgram(const char* path, const char* const* argv);

// A few descriptors kept open from arming on, so that a process that has used up its descriptors
// can still write its report: KeepReserveDescriptor opens them (once), ReleaseReserveDescriptor
// closes them, which a report does when it begins. Both are safe in a crashed process.
void KeepReserveDescriptor();
void ReleaseReserveDescriptor();

} // namespace System_Debug
