// The default assertion handler: the dated line on standard error and in "Errors/Assert.log".
//
// Nothing here takes the heap (an out-of-memory assertion arrives here too): the line and the
// paths live in fixed buffers and the log file is appended to with one write on a descriptor
// opened for appending, so that lines of several processes never interleave.
#include "System/Debug/Debug/AssertHandler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Platform/Posix/WholeIO.h"
#include "System/File/File.h"
#include "System/Process/Process.h"
#include "System/String/Path.h"
#include "System/String/String.h"
#include "System/Time/Time.h"

namespace System_Debug {

void FormatAssertLine(char* line, int32_t year, int32_t month, int32_t day, int32_t hour,
                      int32_t minute, int32_t second, const char* expression, const char* message,
                      const char* sourceFile, int32_t sourceLine)
{
    int length = Kestrave::String::Format(
        line, kAssertLineSize,
        "%04d/%02d/%02d %02d:%02d:%02d  %s(%d) : Assertion failed: %s  \"%s\"\n", year, month, day,
        hour, minute, second, sourceFile ? sourceFile : "", sourceLine,
        expression ? expression : "", message ? message : "");
    // A cut line keeps its line feed so that the log stays one line per assertion.
    if (length >= kAssertLineSize)
        line[kAssertLineSize - 2] = '\n';
}

} // namespace System_Debug

namespace Kestrave::Debug {
namespace {

constexpr int32_t kShortPathSize = 256;
constexpr int32_t kLogPathSize = 512;

// Appends the line to "<application directory>Errors/Assert.log"; any failure only loses the file
// copy of the line.
void AppendToAssertLog(const char* line)
{
    char folder[kLogPathSize];
    if (!Process::GetApplicationDirectory(folder, kLogPathSize) || folder[0] == '\0')
        return;
    // A path that does not fit would name some other file: the copy is dropped instead.
    if (String::Append(folder, "Errors", kLogPathSize) >= static_cast<size_t>(kLogPathSize - 1))
        return;
    File::CreateDirectory(folder, true, false);
    if (String::Append(folder, "/Assert.log", kLogPathSize) >=
        static_cast<size_t>(kLogPathSize - 1))
        return;
    char path[kLogPathSize];
    Path::ToForwardSlashes(folder, path, kLogPathSize);

    int descriptor = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (descriptor < 0)
        return;
    Platform::Posix::WriteWhole(descriptor, line, strlen(line));
    close(descriptor);
}

} // namespace

void DefaultAssertHandler(const char* expression, const char* message, const char* sourceFile,
                          int32_t line)
{
    Time::Calendar now;
    Time::ToCalendar(Time::Now(), &now);

    char shortPath[kShortPathSize];
    ShortenSourcePath(sourceFile, shortPath, kShortPathSize);

    char text[System_Debug::kAssertLineSize];
    System_Debug::FormatAssertLine(text, now.year, now.month, now.day, now.hour, now.minute,
                                   now.second, expression, message, shortPath, line);
    fputs(text, stderr);

    AppendToAssertLog(text);

    BreakIntoDebugger();
    abort();
}

void Fatal(const char* text)
{
    if (text != nullptr)
        fputs(text, stderr);
    BreakIntoDebugger();
    abort();
}

int32_t FormatAndCall(TextCallback callback, const char* format, ...)
{
    char text[4096];
    va_list args;
    va_start(args, format);
    String::VFormat(text, sizeof text, format, args);
    va_end(args);
    return callback != nullptr ? callback(text) : 0;
}

} // namespace Kestrave::Debug
