// The default assertion handler and the small debugging helpers beside it.
//
// The default handler is the assertion hook from the start of the process. It writes one dated
// line (UTC) to standard error, appends the same line to "Errors/Assert.log" in the application
// directory, lets an attached debugger stop, and ends the process with abort.
#pragma once

#include <cstdint>

namespace Kestrave::Debug {

// Writes the assertion line and ends the process; never returns.
[[noreturn]] void DefaultAssertHandler(const char* expression, const char* message,
                                       const char* sourceFile, int32_t line);

// The source path as the assertion line shows it: '\\' written as '/', and the first registered
// source prefix that begins it (compared without case) removed. Returns out.
char* ShortenSourcePath(const char* path, char* out, uint32_t outSize);

// Stops in an attached debugger (SIGTRAP); returns at once when none is attached.
void BreakIntoDebugger();

// True when a tracer is attached to the process; a failed query answers false.
bool IsDebuggerAttached();

// Writes the text to standard error (no line end is added) when it is not null, gives a debugger
// the chance to stop, then aborts.
[[noreturn]] void Fatal(const char* text);

using TextCallback = int32_t (*)(const char* text);

// Formats the arguments into a 4096-character buffer and answers the callback's result for it.
int32_t FormatAndCall(TextCallback callback, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

} // namespace Kestrave::Debug

namespace System_Debug {

// Size of the assertion line, its terminator included.
constexpr int32_t kAssertLineSize = 2048;

// Formats the assertion line for the given UTC time into line (kAssertLineSize bytes). A line that
// does not fit is cut and still ends with its line feed.
void FormatAssertLine(char* line, int32_t year, int32_t month, int32_t day, int32_t hour,
                      int32_t minute, int32_t second, const char* expression, const char* message,
                      const char* sourceFile, int32_t sourceLine);

} // namespace System_Debug
