// Text building blocks of a report: code names, the error line, the critical-error text and the
// CR-LF text writer.
#include <cstring>

#include "Platform/Posix/WholeIO.h"
#include "System/Debug/Debug/ReportWriter.h"
#include "System/String/String.h"

namespace Kestrave::Debug {
namespace {

// Builds report texts in fixed buffers, without the heap. BuildErrorLine and
// BuildCriticalErrorText read the context and write their result back into its texts, so the
// title, and for the latter the program path, must be filled in before they run. Null strings of
// the context pass through Text and count as empty. WriteCrLfText is separate: it converts line
// ends while sending a text to a descriptor.
const char* Text(const char* text)
{
    return text != nullptr ? text : "";
}

} // namespace

const char* GetReportCodeName(int32_t code)
{
    switch (code) {
    case kFatalExceptionCode:
        return "Fatal Exception";
    case kAssertionFailureCode:
        return "Assertion Failure";
    default:
        return "Unknown Error";
    }
}

// The name must match exactly, including case. A result of 0 can mean a missing register as well
// as one that holds 0.
uint64_t FindRegister(const ExceptionData* exception, const char* name)
{
    if (exception == nullptr || name == nullptr)
        return 0;
    uint32_t count = exception->registers.count;
    if (count > kMaxRegisters)
        count = kMaxRegisters;
    for (uint32_t i = 0; i < count; ++i) {
        const RegisterValue& entry = exception->registers.entries[i];
        if (entry.name != nullptr && strcmp(entry.name, name) == 0)
            return entry.value;
    }
    return 0;
}

void BuildErrorLine(ReportContext* context)
{
    if (context == nullptr)
        return;
    char* out = context->texts.errorLine;
    const int32_t size = sizeof context->texts.errorLine;
    String::Copy(out, Text(context->name), size);
    char part[64];
    if (context->line > 0) {
        String::Format(part, "(%u)", static_cast<uint32_t>(context->line));
        String::Append(out, part, size);
    }
    String::Format(part, " : error %u: ", static_cast<uint32_t>(context->code));
    String::Append(out, part, size);
    String::Append(out, context->texts.title, size);
}

void BuildCriticalErrorText(ReportContext* context)
{
    if (context == nullptr)
        return;
    ReportTexts& texts = context->texts;
    char* out = texts.criticalText;
    const int32_t size = sizeof texts.criticalText;
    int used = String::Format(out, size,
                              "This application has encountered a critical error:\n\n%s\n"
                              "Program:\t%s\n",
                              texts.title, texts.programPath);
    // Continues at the end of the text so far. The check keeps out + used inside the buffer and
    // the remaining size above 0 once the text is full.
    auto append = [&](const char* format, auto... values) {
        if (used >= size)
            return;
        used += String::Format(out + used, size - used, format, values...);
    };
    // The context's name and text change meaning with the code: source file and expression for an
    // assertion, exception name and description otherwise.
    if (context->code == kAssertionFailureCode) {
        append("File:\t%s\nLine:\t%d\n", Text(context->name), context->line);
        append("Expression:\t%s\n", Text(context->text));
    } else {
        append("Exception:\t%s\n", Text(context->name));
        append("\n%s\n\n", Text(context->text));
    }
    uint32_t thread =
        context->exception != nullptr ? static_cast<uint32_t>(context->exception->threadId) : 0;
    append("Crashed Thread:\t0x%08x\n", thread);
}

bool WriteCrLfText(int32_t descriptor, const char* text)
{
    text = Text(text);
    char buffer[8192];
    size_t used = 0;
    bool whole = true;
    // A full buffer is flushed before the next character is stored. WriteWhole stands left of &&,
    // so later parts are still written after a failure, while whole stays false.
    auto put = [&](char c) {
        if (used == sizeof buffer) {
            whole = Platform::Posix::WriteWhole(descriptor, buffer, used) && whole;
            used = 0;
        }
        buffer[used++] = c;
    };
    put('\r');
    put('\n');
    char previous = '\0';
    // Tracking the previous character keeps existing pairs intact: "a\nb\r\nc" goes out as
    // "\r\na\r\nb\r\nc\r\n".
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\n' && previous != '\r')
            put('\r');
        put(*p);
        previous = *p;
    }
    if (previous != '\n') {
        put('\r');
        put('\n');
    }
    return Platform::Posix::WriteWhole(descriptor, buffer, used) && whole;
}

void WriteIndented(const char* text, int32_t count, char* buffer, uint32_t bufferSize)
{
    if (buffer == nullptr || bufferSize == 0)
        return;
    size_t length = strnlen(buffer, bufferSize);
    if (length == bufferSize)
        return; // no terminator: not a text
    // Stops one short of the size to leave room for the terminator: "ab" in 8 bytes takes at most
    // 5 blanks. A negative count adds none.
    for (int32_t i = 0; i < count && length < bufferSize - 1; ++i)
        buffer[length++] = ' ';
    buffer[length] = '\0';
    String::Append(buffer, text, bufferSize);
}

void ClearText(char* text)
{
    if (text != nullptr)
        text[0] = '\0';
}

} // namespace Kestrave::Debug
