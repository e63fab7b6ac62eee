// The report's line writers: one formatted line, cut to 509 characters, plus "\r\n".
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Platform/Posix/WholeIO.h"
#include "System/Debug/Debug/ReportWriter.h"
#include "System/File/File.h"

namespace Kestrave::Debug {
namespace {

// Formats the line with its "\r\n" into line (kReportLineMax + 3 bytes); answers its length.
size_t FormatLine(char* line, const char* format, va_list args)
{
    int length = 0;
    if (format != nullptr) {
        length = vsnprintf(line, kReportLineMax + 1, format, args);
        if (length < 0)
            length = 0;
        if (length > kReportLineMax)
            length = kReportLineMax;
    }
    line[length] = '\r';
    line[length + 1] = '\n';
    line[length + 2] = '\0';
    return static_cast<size_t>(length) + 2;
}

} // namespace

void FileLogWriter::WriteLine(const char* format, ...)
{
    char line[kReportLineMax + 3];
    va_list args;
    va_start(args, format);
    size_t length = FormatLine(line, format, args);
    va_end(args);
    if (!Platform::Posix::WriteWhole(m_Descriptor, line, length) && m_Failed == 0)
        m_Failed = errno != 0 ? errno : EIO;
}

void ScrutorReport::WriteLine(const char* format, ...)
{
    char line[kReportLineMax + 3];
    va_list args;
    va_start(args, format);
    size_t length = FormatLine(line, format, args);
    va_end(args);
    int32_t count = static_cast<int32_t>(length);
    File::Write(m_Stream, line, &count);
}

} // namespace Kestrave::Debug
