// Line writers and the text building blocks of the report files.
//
// Report lines end in CR-LF. The writers format one line into at most 509 characters and append
// "\r\n"; FileLogWriter writes to a descriptor, ScrutorReport to a core file stream. Nothing here
// takes the heap, so the writers can run while a crashed process is being reported.
#pragma once

#include <cstdint>

#include "System/Debug/Debug/ReportContext.h"

namespace Kestrave::File {
struct StreamRecord;
}

namespace Kestrave::Debug {

// Longest line a writer writes, before its "\r\n".
constexpr int32_t kReportLineMax = 509;

class ILogWriter
{
public:
    virtual ~ILogWriter() = default;
    // Formats one line (a null format counts as an empty one), cuts it to 509 characters and
    // writes it with "\r\n".
    virtual void WriteLine(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;

    void EmptyLine() { WriteLine("%s", ""); }
};

class FileLogWriter : public ILogWriter
{
public:
    explicit FileLogWriter(int32_t descriptor) : m_Descriptor(descriptor) {}
    void WriteLine(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    // The errno of the first line that could not be written whole, 0 while every line was.
    int Failed() const { return m_Failed; }

private:
    int32_t m_Descriptor;
    int m_Failed = 0;
};

class ScrutorReport : public ILogWriter
{
public:
    explicit ScrutorReport(File::StreamRecord* stream) : m_Stream(stream) {}
    void WriteLine(const char* format, ...) override __attribute__((format(printf, 2, 3)));

private:
    File::StreamRecord* m_Stream;
};

// Writes "\r\n", the text with every line feed not preceded by a carriage return written as
// "\r\n", and a closing "\r\n" when the text does not end with a line feed; one write when it fits
// the work buffer. A null text counts as "". False when not all of it could be written.
bool WriteCrLfText(int32_t descriptor, const char* text);

// Appends count blanks and the text to the bounded buffer.
void WriteIndented(const char* text, int32_t count, char* buffer, uint32_t bufferSize);

// Empties a text (first byte 0); null is accepted.
void ClearText(char* text);

// Dumps size bytes from address in rows of 16 ("%llx: ", four groups of four bytes, the bytes as
// characters). With ruler, a first line marks the address's byte and the dump starts at its
// 16-byte row, one row longer. A row that cannot be read ends the dump with
// "<can't read from this address>".
void HexDump(ILogWriter* writer, uint64_t address, uint64_t size, bool ruler);

// One keyed record: "<key:>", the value, "<:key>" and an empty line.
void WriteRecord(ILogWriter* writer, const char* key, const char* value);

// The error line into the context's first 128 characters: name, "(line)" when above 0,
// " : error <code>: " and the title.
void BuildErrorLine(ReportContext* context);
// The critical-error text (2048 characters) of an assertion or an exception.
void BuildCriticalErrorText(ReportContext* context);

// The local time as "YYYY-MM-DD HH.MM.SS".
void GetTimeText(char* out, uint64_t size);
// The machine's host name; false when there is none.
bool GetMachineName(char* out, uint64_t size);
// The executable of a bundle folder (1024 characters); false when it has none.
bool GetExecutablePath(char* out, const char* bundle);
// The executable of the first bundle folder/names[i] that has one (at most 1023 characters); out
// stays "" when none does.
void FindBundleExecutable(char* out, const char** names, uint64_t count, const char* folder);
// Writes the text with puts while a debugger is attached (decided once per process).
void TracedPuts(const char* text);

// The report handler that writes the report file "<time> Error.txt" or "<time> Crash.txt" into
// the context's errors folder. The file is made anew: when the name is taken (another report of
// the same second) the name gets a number ("<time> Crash 2.txt"). A report that cannot be named
// or made is not written and standard error says why; one that cannot be written whole ends with
// a line saying so (written over its last bytes) and standard error says so too.
void WriteReportFile(ReportContext* context);

// The path of the last report file written, "" before the first.
const char* GetLastReportPath();

} // namespace Kestrave::Debug

namespace System_Debug {

// Section flags of WriteDumpSections.
constexpr uint32_t kDumpRegisters = 0x10000;
constexpr uint32_t kDumpStackTrace = 0x80000;
constexpr uint32_t kDumpCode = 0x100000;
constexpr uint32_t kDumpStack = 0x200000;
constexpr uint32_t kDumpModules = 0x400000;

// The header block: a rule of '=', the title, App, Time, User and Computer lines, a rule of '-'.
// Writes only when no other header is being written.
void WriteHeaderBlock(Kestrave::Debug::ILogWriter* writer, const char* title,
                      const Kestrave::Debug::ReportContext* context);

// The register, stack-trace, module and memory sections selected by flags. Writes only when no
// other dump is being written.
void WriteDumpSections(uint32_t flags, Kestrave::Debug::ILogWriter* writer,
                       const Kestrave::Debug::ExceptionData* exception);

// A keyed record whose value is a list of lines: "<key:>", then the caller's lines, then
// WriteRecordEnd: an empty line ending the value, "<:key>" and an empty line.
void WriteRecordStart(Kestrave::Debug::ILogWriter* writer, const char* key);
void WriteRecordEnd(Kestrave::Debug::ILogWriter* writer, const char* key);

// True while a report file is being written.
bool IsReportInProgress();

// Ends the report file being written, if any, with the line that says it is not whole, and says
// so on standard error: for a report cut short (its writer faulted, or it took too long and the
// process ends). Safe in a signal handler; a report is marked once.
void MarkOpenReportCutShort();

} // namespace System_Debug
