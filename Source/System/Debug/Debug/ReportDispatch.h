// Report dispatch: the reporting configuration, the report handlers and the one report at a time.
//
// A program arms reporting with its project name and numbers. Arming copies the configuration into
// the process-wide record and registers the three default report handlers: the report file, a
// handler that does nothing, and the launch of the external reporter with the report file. A report
// (an assertion raised with Raise, or a fatal exception) takes the one report context, is
// dispatched to the handlers in registration order and ends the process with _exit. Only one report
// runs; a second one meanwhile does nothing.
#pragma once

#include <cstdint>
#include <string>

#include "System/Debug/Debug/ReportContext.h"

namespace Kestrave::Debug {

struct ReportConfig
{
    char reporterPath[1024];      // the reporter's executable
    char applicationFolder[1024]; // the folder that holds the application bundle
    char errorsFolder[1024];      // folder for report files, "" for the default
    char projectName[64];
    char version[64];
    int32_t projectNumber;
    int32_t buildNumber;
    int32_t reportProjectId;
    char reportBuildNumber[64];
    char priority[16];
    char platform[32];
    char module[32];
    char application[32];
    char sessionId[64];
    bool autoSubmit;
};

using ReportHandler = void (*)(ReportContext* context);
using ReportFilter = bool (*)(ReportContext* context);

// The table holds this many handlers.
constexpr int32_t kMaxReportHandlers = 15;

// SetupReportingWithVersion with "Release" and the project number rounded down to a multiple of
// 10, plus 1.
void SetupReporting(const char* projectName, int32_t projectNumber, int32_t buildNumber);
// Builds the configuration, sets the version and arms it.
void SetupReportingWithVersion(const char* projectName, const char* version, int32_t projectNumber,
                               int32_t buildNumber);
// Clears the record and fills the project, the application folder and the reporter's path (kept
// only when it exists).
void InitReportConfig(ReportConfig* config, const char* projectName, int32_t projectNumber,
                      int32_t buildNumber);
// Copies the configuration, installs the exception ports (unless the user default
// "DisableExceptionHandler" is true), installs the report information text and registers the
// default handlers. Also keeps what a report needs from the system (the user's full name, where the
// program lives) so that a report does not have to ask for it.
void ArmReporting(const ReportConfig* config);

// The process-wide configuration.
const ReportConfig* GetReportConfig();
void SetReporterPath(const char* path);
// Null stores "".
void SetSummary(const char* text);
void SetSessionId(const char* text);
const char* GetSummary();

// The report information text: a function that writes it into a buffer.
using ReportInfoFunction = void (*)(char* out, uint32_t size);
void SetReportInfoFunction(ReportInfoFunction function);
// The text of the installed function, "" when none is installed.
void GetReportInfoText(char* out, uint32_t size);

// Registers a handler that runs when its filter answers true (a null filter always does); false
// when the table is full or the handler is null.
bool AddReportHandler(ReportHandler handler, ReportFilter filter);
// Registers a handler with the always-true filter.
bool RegisterReportHandler(ReportHandler handler);
// Handlers registered so far.
int32_t GetReportHandlerCount();

// Adds a file that the reporter receives after "-attachment".
void AddReporterAttachment(const std::string& path);
// The third default handler: starts the reporter with the report file, the attachments and
// "-auto" when autoSubmit is set; nothing when there is no reporter or no report file.
void LaunchReporter(ReportContext* context);

// Takes the report context for the code, fills it and dispatches it; does nothing when another
// report holds the context.
void Raise(int32_t code, const char* name, int32_t line, const char* text, void* ignored,
           int32_t exitCode);
// The cleared context for the code, or null while another report holds it.
ReportContext* GetReportContext(int32_t code);
void ReleaseReportContext(ReportContext* context);
// Fills the context's texts, runs the handlers and ends the process with the context's exit
// code. Answers false, at once, when another report is running.
bool Dispatch(ReportContext* context);

// A filter: true when the context's (name, line) equals the previous pair it saw; false while
// every assertion is to be reported.
bool IsRepeatedAssertion(ReportContext* context);
void SetReportEveryAssertion(bool enabled);

// The main bundle's path, its last component and the folder that holds it; for a program outside
// a bundle the executable's path and name stand for the bundle's. Each output may be null.
void GetApplicationPaths(char* bundlePath, int32_t bundlePathSize, char* bundleName,
                         int32_t bundleNameSize, char* folder, int32_t folderSize);
// The context's program path, application name and application folder.
void FillApplicationPaths(ReportContext* context);

// (a % 100) * 10000 + (b % 10) * 100 + 19000011.
int32_t MakeBuildStamp(int32_t a, int32_t b);

} // namespace Kestrave::Debug

namespace System_Debug {

// The user's full name kept when reporting was armed, "" when none was kept.
const char* GetKeptUserFullName();

// Dispatch without its running flag, handlers and exit: fills the program's paths, the time text,
// the errors folder (made when missing), the title, the error line and the critical-error text.
void PrepareReport(Kestrave::Debug::ReportContext* context);

// Runs every registered handler whose filter answers true, in registration order.
void RunReportHandlers(Kestrave::Debug::ReportContext* context);

// The thread that holds the report context, 0 while nobody does.
uint32_t GetReportThread();

// The name of the first dispatched context of kind 1, "" before one.
const char* GetFirstKindOneName();

} // namespace System_Debug
