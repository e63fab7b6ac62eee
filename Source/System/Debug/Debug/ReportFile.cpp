// The report handler that writes the report file: header, critical-error text, keyed records and
// the register and memory sections, every line ending in CR-LF.
//
// The file is written through one descriptor, opened without the heap, so that a report can be
// written from a crashed process.
#include <fcntl.h>
#include <unistd.h>

#include "System/Debug/Debug/ReportCounter.h"
#include "System/Debug/Debug/ReportDispatch.h"
#include "System/Debug/Debug/ReportWriter.h"
#include "System/String/Path.h"
#include "System/String/String.h"

namespace Kestrave::Debug {
namespace {

constinit System_Debug::ReportCounter s_ReportsInProgress;
// The last report file, for the external reporter.
constinit char s_LastReportPath[1024] = "";

constexpr char kEquals22[] = "======================";

void WriteReport(int32_t descriptor, ReportContext* context)
{
    const ReportConfig* config = GetReportConfig();
    FileLogWriter writer(descriptor);

    char title[256];
    String::Format(title, "%s: %s (build %d)", config->projectName, config->version,
                   config->buildNumber);
    System_Debug::WriteHeaderBlock(&writer, title, context);

    WriteCrLfText(descriptor, context->texts.criticalText);

    WriteRecord(&writer, "Application", config->application);
    writer.EmptyLine();
    WriteRecord(&writer, "Scrutor.SessionId", config->sessionId);
    char number[16];
    String::Format(number, "%d", config->reportProjectId);
    WriteRecord(&writer, "Scrutor.ProjectId", number);
    WriteRecord(&writer, "Scrutor.BuildNumber", config->reportBuildNumber);
    WriteRecord(&writer, "Scrutor.Module", config->module);
    WriteRecord(&writer, "Scrutor.Platform", config->platform);
    WriteRecord(&writer, "Scrutor.Priority", config->priority);
    const char* summary = GetSummary();
    WriteRecord(&writer, "Scrutor.Summary",
                summary[0] != '\0' ? summary : context->texts.errorLine);

    // This writer has no frames: the assertion record is empty and the hash block holds only its
    // option lines.
    System_Debug::WriteRecordStart(&writer, "Scrutor.Assertion");
    System_Debug::WriteRecordEnd(&writer, "Scrutor.Assertion");
    System_Debug::WriteRecordStart(&writer, "Scrutor.HashBlock");
    writer.WriteLine("DBG-OPTIONS<FunctionsOnly>");
    writer.WriteLine("DBG-OPTIONS<>");
    System_Debug::WriteRecordEnd(&writer, "Scrutor.HashBlock");

    writer.EmptyLine();
    writer.WriteLine("Showing %d threads...", 0);
    writer.WriteLine("%s", kEquals22);
    writer.EmptyLine();
    writer.EmptyLine();

    System_Debug::WriteRecordStart(&writer, "Scrutor.DebugModules");
    System_Debug::WriteRecordEnd(&writer, "Scrutor.DebugModules");
    writer.EmptyLine();

    System_Debug::WriteDumpSections(System_Debug::kDumpRegisters | System_Debug::kDumpCode |
                                        System_Debug::kDumpStack,
                                    &writer, context->exception);
}

} // namespace

void WriteReportFile(ReportContext* context)
{
    if (context == nullptr)
        return;
    System_Debug::CounterScope scope(s_ReportsInProgress);

    char name[256];
    String::Format(name, "%s %s.%s", context->texts.timeText,
                   context->exception != nullptr ? "Crash" : "Error", "txt");
    char path[1024];
    Path::Join(path, sizeof path, context->texts.errorsFolder, name);

    int descriptor = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (descriptor < 0)
        return;
    String::Copy(s_LastReportPath, path, sizeof s_LastReportPath);
    WriteReport(descriptor, context);
    close(descriptor);
}

const char* GetLastReportPath()
{
    return s_LastReportPath;
}

} // namespace Kestrave::Debug

namespace System_Debug {

bool IsReportInProgress()
{
    return Kestrave::Debug::s_ReportsInProgress.IsActive();
}

} // namespace System_Debug
