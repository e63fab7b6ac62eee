// Process queries: ending the process, the debugger test (the tracer in /proc/self/status) and
// the display name of a process (its executable's name, else its command name).
#include "quaver/DebugHelp.h"
#include "quaver/Internal.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quaver {

using System_quaver::CopyText;

void TerminateProcess(int32_t code)
{
    // _Exit ends the process at once, without atexit handlers or static destructors.
    _Exit(code);
}

bool dbghelp_is_debugger_connected()
{
    char status[4096];
    // An unreadable status file gives the same answer as no debugger.
    if (!System_quaver::ReadSmallFile("/proc/self/status", status, sizeof(status))) {
        return false;
    }
    // The leading newline ties the match to the start of a line, so the name inside another
    // field's text is not taken.
    const char* field = strstr(status, "\nTracerPid:");
    if (field == nullptr) {
        return false;
    }
    field += strlen("\nTracerPid:");
    while (*field == ' ' || *field == '\t') {
        ++field;
    }
    // The first digit is enough: "0" means no tracer, and a process number has no leading zero.
    return *field >= '1' && *field <= '9';
}

bool IsDebuggerPresent()
{
    return dbghelp_is_debugger_connected();
}

void dbghelp_get_pid_name(int32_t pid, char* buffer, uint32_t size)
{
    if (buffer == nullptr || size == 0) {
        return;
    }
    // Emptied first, so each failure below leaves "" in the buffer.
    buffer[0] = '\0';
    if (pid <= 0) {
        return;
    }
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/exe", pid);
    char executable[4096];
    // readlink does not terminate its result; one byte is held back for that.
    const ssize_t length = readlink(path, executable, sizeof(executable) - 1);
    if (length > 0) {
        executable[length] = '\0';
        const char* slash = strrchr(executable, '/');
        const char* name = slash != nullptr ? slash + 1 : executable;
        if (name[0] != '\0') {
            CopyText(buffer, size, name);
            return;
        }
    }
    snprintf(path, sizeof(path), "/proc/%d/comm", pid);
    char command[64];
    if (System_quaver::ReadSmallFile(path, command, sizeof(command))) {
        // Without a newline, strcspn gives the full length and the write lands on the existing
        // terminator.
        command[strcspn(command, "\n")] = '\0';
        CopyText(buffer, size, command);
    }
}

} // namespace quaver
