// Message channel: sending through the run's callback and the out-of-memory report.
#include "MessageReporter.h"

#include <cstdarg>

#include "System/String/String.h"

namespace Vellicor {

void MessageReporter::Send(LogMessage kind, const char* text) const
{
    // A null text goes out as an empty string, so the callback gets a valid pointer. The cast is
    // needed because the callback takes a non-const void*.
    if (m_callback)
        m_callback(kind, const_cast<char*>(text ? text : ""), m_userData);
}

void MessageReporter::SendFormat(LogMessage kind, const char* format, ...) const
{
    if (!m_callback)
        return;
    char buffer[1024];
    va_list args;
    va_start(args, format);
    Kestrave::String::VFormat(buffer, sizeof(buffer), format, args);
    va_end(args);
    // The buffer ends with this call, so a callback must copy text it wants to keep.
    Send(kind, buffer);
}

void ReportOutOfMemory(const MessageReporter& reporter, const char* tag)
{
    char buffer[1024];
    Kestrave::String::Format(buffer, "%s: out of memory", tag ? tag : "");
    reporter.Send(Warning, buffer);
}

} // namespace Vellicor
