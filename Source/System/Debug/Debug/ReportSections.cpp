// Blocks of a report file: keyed records, the header block and the register and memory sections.
#include <cstdio>
#include <cstring>

#include "System/Debug/Debug/ReportCounter.h"
#include "System/Debug/Debug/ReportDispatch.h"
#include "System/Debug/Debug/ReportWriter.h"

namespace System_Debug {
namespace {

using Kestrave::Debug::ExceptionData;
using Kestrave::Debug::ILogWriter;

// Writes the blocks of a report through an ILogWriter, so the same code serves a descriptor or a
// stream. The header and the dump have a counter each: the block function opens a CounterScope on
// it and writes only as the first one in, which keeps a second call from mixing its lines into a
// block still being written. WriteDumpSections settles the flags before it writes anything, then
// runs the sections in a fixed order with the helpers above it. A record with a list of lines
// needs WriteRecordStart, the lines and WriteRecordEnd, in that order.
constinit ReportCounter s_HeaderWriters;
constinit ReportCounter s_DumpWriters;

constexpr char kEquals78[] =
    "==============================================================================";
constexpr char kDashes78[] =
    "------------------------------------------------------------------------------";
constexpr char kDashes40[] = "----------------------------------------";
// 78 or 40 characters plus the terminator; a miscounted rule stops the build.
static_assert(sizeof kEquals78 == 79 && sizeof kDashes78 == 79 && sizeof kDashes40 == 41);

void WriteSectionStart(ILogWriter* writer, const char* title)
{
    writer->EmptyLine();
    writer->WriteLine("%s", kDashes40);
    writer->WriteLine("    %s", title);
    writer->WriteLine("%s", kDashes40);
    writer->EmptyLine();
}

void WriteRegisters(ILogWriter* writer, const ExceptionData* exception)
{
    // The count comes from the exception data, so it is capped before it bounds the loop over
    // entries.
    uint32_t count = exception->registers.count;
    if (count > Kestrave::Debug::kMaxRegisters)
        count = Kestrave::Debug::kMaxRegisters;
    // Holds one row of four items. An item is at most 63 characters, and 4 * 63 = 252 still leaves
    // room for the terminator.
    char line[256];
    size_t used = 0;
    line[0] = '\0';
    for (uint32_t i = 0; i < count; ++i) {
        const Kestrave::Debug::RegisterValue& entry = exception->registers.entries[i];
        const char* name = entry.name != nullptr ? entry.name : "";
        const unsigned long long value = entry.value;
        char item[64];
        // The value is cut to the register's width and padded with zeros to its full digits:
        // 0x1234 prints as "34" for an 8-bit register and as "00001234" for a 32-bit one. Other
        // flags print all 16 digits.
        switch (entry.sizeFlags) {
        case Kestrave::Debug::kRegisterSize8:
            snprintf(item, sizeof item, "%9s = %2.2x", name, static_cast<unsigned>(value & 0xff));
            break;
        case Kestrave::Debug::kRegisterSize16:
            snprintf(item, sizeof item, "%9s = %4.4x", name, static_cast<unsigned>(value & 0xffff));
            break;
        case Kestrave::Debug::kRegisterSize32:
            snprintf(item, sizeof item, "%9s = %8.8x", name, static_cast<unsigned>(value));
            break;
        default:
            snprintf(item, sizeof item, "%9s = %16.16llx", name, value);
            break;
        }
        size_t length = strlen(item);
        if (used + length < sizeof line) {
            memcpy(line + used, item, length + 1);
            used += length;
        }
        // A row goes out after its fourth item or after the last register. Six registers give rows
        // ending at i = 3 and i = 5.
        if (i % 4 == 3 || i + 1 == count) {
            writer->WriteLine("%s", line);
            used = 0;
            line[0] = '\0';
        }
    }
    writer->EmptyLine();
}

// The code bytes at the instruction pointer (with the ruler marking it), or the stack.
void WriteMemoryDump(ILogWriter* writer, bool code, uint64_t address)
{
    const int32_t bytes = code ? 16 : 1024;
    // Only the heading uses this 32-bit form; HexDump below gets the full address.
    const uint32_t printed = static_cast<uint32_t>(address);
    if (code)
        writer->WriteLine("Code: %d bytes starting at (EIP = %08X)", bytes, printed);
    else
        writer->WriteLine("Stack: %d bytes starting at (ESP = %08X)", bytes, printed);
    writer->EmptyLine();
    Kestrave::Debug::HexDump(writer, address, static_cast<uint64_t>(bytes), code);
    writer->EmptyLine();
    writer->EmptyLine();
}

} // namespace

void WriteRecordStart(ILogWriter* writer, const char* key)
{
    writer->WriteLine("<%s:>", key);
}

void WriteRecordEnd(ILogWriter* writer, const char* key)
{
    writer->EmptyLine();
    writer->WriteLine("<:%s>", key);
    writer->EmptyLine();
}

void WriteHeaderBlock(ILogWriter* writer, const char* title,
                      const Kestrave::Debug::ReportContext* context)
{
    // Taken before the writer is checked and held until the function returns, so a call made
    // meanwhile is not the first and writes nothing.
    CounterScope scope(s_HeaderWriters);
    if (!scope.IsFirst() || writer == nullptr)
        return;
    writer->WriteLine("%s", kEquals78);
    if (title != nullptr && title[0] != '\0') {
        writer->WriteLine("%s", title);
        writer->EmptyLine();
    }
    // Labels are padded to ten columns, which lines up the values of all four lines.
    writer->WriteLine("%-10s%s", "App:", context != nullptr ? context->texts.applicationName : "");
    char time[64];
    Kestrave::Debug::GetTimeText(time, sizeof time);
    writer->WriteLine("%-10s%s", "Time:", time);
    // Read from the copy KeepSystemFacts made when reporting was armed; it is empty before that or
    // when the lookup failed.
    const char* user = GetKeptUserFullName();
    writer->WriteLine("%-10s%s", "User:", user[0] != '\0' ? user : "<unknown>");
    char machine[256];
    if (!Kestrave::Debug::GetMachineName(machine, sizeof machine))
        strcpy(machine, "<unknown>");
    writer->WriteLine("%-10s%s", "Computer:", machine);
    writer->WriteLine("%s", kDashes78);
}

void WriteDumpSections(uint32_t flags, ILogWriter* writer, const ExceptionData* exception)
{
    CounterScope scope(s_DumpWriters);
    if (!scope.IsFirst() || writer == nullptr)
        return;
    // No flags, or bit 0x1, adds the default set to what the caller passed. 0x7B0000 contains all
    // five section flags; 0x6A0000 lacks kDumpRegisters and kDumpCode, which need an exception.
    if (flags == 0 || (flags & 0x1) != 0)
        flags |= exception != nullptr ? 0x7B0000 : 0x6A0000;
    // Also covers flags the caller named outright: WriteRegisters would dereference the null
    // exception.
    if (exception == nullptr)
        flags &= ~(kDumpRegisters | kDumpCode);

    writer->WriteLine("%s", kDashes78);
    if (flags & kDumpRegisters) {
        WriteSectionStart(writer, "x86 Registers");
        WriteRegisters(writer, exception);
    }
    if (flags & kDumpStackTrace)
        WriteSectionStart(writer, "Stack Trace (Manual)");
    if (flags & kDumpModules)
        WriteSectionStart(writer, "Loaded Modules");
    // Code and stack share one heading, so it is written when either is selected. FindRegister
    // gives 0 for a missing register or exception, and the dump then starts at address 0.
    if (flags & (kDumpCode | kDumpStack)) {
        WriteSectionStart(writer, "Memory Dump");
        if (flags & kDumpCode)
            WriteMemoryDump(writer, true, Kestrave::Debug::FindRegister(exception, "rip"));
        if (flags & kDumpStack)
            WriteMemoryDump(writer, false, Kestrave::Debug::FindRegister(exception, "rsp"));
    }
    writer->WriteLine("%s", kDashes78);
}

} // namespace System_Debug

namespace Kestrave::Debug {

// Unlike WriteRecordEnd, this puts no empty line between the value and the closing key. A null
// value is written as an empty line.
void WriteRecord(ILogWriter* writer, const char* key, const char* value)
{
    if (writer == nullptr)
        return;
    writer->WriteLine("<%s:>", key);
    writer->WriteLine("%s", value != nullptr ? value : "");
    writer->WriteLine("<:%s>", key);
    writer->EmptyLine();
}

} // namespace Kestrave::Debug
