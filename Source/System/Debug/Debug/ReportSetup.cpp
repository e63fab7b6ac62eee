// Reporting configuration: building it, arming it, and the texts a report takes from it.
#include <cstring>
#include <ctime>

#include "Platform/Folders/Folders.h"
#include "System/Debug/Debug/ExceptionCatcher.h"
#include "System/Debug/Debug/ReportDispatch.h"
#include "System/Debug/Debug/ReportFiles.h"
#include "System/Debug/Debug/ReportInternal.h"
#include "System/Debug/Debug/ReportWriter.h"
#include "System/File/File.h"
#include "System/Process/Process.h"
#include "System/String/Path.h"
#include "System/String/String.h"

namespace Kestrave::Debug {
namespace {

// Keeps the reporting configuration and the system facts a report needs in static storage, so that
// report code can read them without looking them up. SetupReporting leads through
// SetupReportingWithVersion to InitReportConfig, which fills a local configuration, and to
// ArmReporting, which copies it here and installs the exception handling. ArmReporting replaces
// the whole configuration, so SetReporterPath and SetSessionId must be called after it to last.
// The summary is kept apart and survives arming. The getters return pointers into this storage,
// not copies.
constinit ReportConfig s_Config{};
constinit char s_Summary[128] = "";
constinit ReportInfoFunction s_InfoFunction = nullptr;
constinit char s_UserFullName[256] = "";
constinit System_Debug::KeptApplicationPaths s_Paths{};
constinit char s_UserReportFolder[1024] = "";

// Bounds a text copied from a caller's configuration; one that fills its array loses its last
// character.
template <size_t N> void Terminate(char (&text)[N])
{
    text[N - 1] = '\0';
}

// Path::Join into a 1024-byte buffer; a path that does not fit pushes its reason.
bool JoinOrFail(const char* what, char (&out)[1024], const char* directory, const char* name)
{
    return Path::Join(out, sizeof out, directory, name) ||
           Path::FailJoin(what, directory, name, sizeof out);
}

// Reads s_Config when the report asks for the text, not when the function is registered, so it
// shows the configuration held at that moment.
void WriteProjectInfo(char* out, uint32_t size)
{
    String::Format(out, static_cast<int32_t>(size),
                   "Project: %d\nBuild: %d\nProject Name: %s\n%s\n", s_Config.projectNumber,
                   s_Config.buildNumber, s_Config.projectName, "");
}

} // namespace

void InitReportConfig(ReportConfig* config, const char* projectName, int32_t projectNumber,
                      int32_t buildNumber)
{
    if (config == nullptr)
        return;
    // Clearing everything first gives the early returns below their meaning: reporterPath stays
    // "", which LaunchReporter takes as no reporter to start.
    memset(config, 0, sizeof *config);
    String::Copy(config->projectName, projectName, sizeof config->projectName);
    config->projectNumber = projectNumber;
    config->buildNumber = buildNumber;

    // Only the folder is wanted here, so the bundle path and name get no buffers.
    GetApplicationPaths(nullptr, 0, nullptr, 0, config->applicationFolder,
                        sizeof config->applicationFolder);

    // The reporter is a bundle inside the game's application bundle beside this program. In a
    // folder whose paths do not fit, there is no reporter (the reason is on the error stack).
    if (config->applicationFolder[0] == '\0')
        return;
    char game[1024];
    char resources[1024];
    char reporter[1024];
    const char* what = "The error reporter";
    if (!JoinOrFail(what, game, config->applicationFolder, "Varnhold Realms.app") ||
        !JoinOrFail(what, resources, game, "Contents/Resources") ||
        !JoinOrFail(what, reporter, resources, "Error Reporter.app"))
        return;
    char executable[1024];
    // reporterPath is set only when the bundle names an executable and that file exists.
    if (GetExecutablePath(executable, reporter) && File::GetFileType(executable) != File::kTypeNone)
        String::Copy(config->reporterPath, executable, sizeof config->reporterPath);
}

void SetupReportingWithVersion(const char* projectName, const char* version, int32_t projectNumber,
                               int32_t buildNumber)
{
    ReportConfig config;
    InitReportConfig(&config, projectName, projectNumber, buildNumber);
    // Must follow InitReportConfig, whose memset would wipe the version.
    String::Copy(config.version, version, sizeof config.version);
    ArmReporting(&config);
}

void SetupReporting(const char* projectName, int32_t projectNumber, int32_t buildNumber)
{
    // Moves the project number to the first of its block of ten: 1234 gives ones = 4 and 1231. The
    // remainder of a negative number is negative, so 10 is added: -7 gives 3 and then -9.
    int32_t ones = projectNumber % 10;
    if (ones < 0)
        ones += 10;
    SetupReportingWithVersion(projectName, "Release", projectNumber - ones + 1, buildNumber);
}

void ArmReporting(const ReportConfig* config)
{
    // A null configuration keeps the one already held and still arms reporting.
    if (config != nullptr) {
        s_Config = *config;
        Terminate(s_Config.reporterPath);
        Terminate(s_Config.applicationFolder);
        Terminate(s_Config.errorsFolder);
        Terminate(s_Config.projectName);
        Terminate(s_Config.version);
        Terminate(s_Config.reportBuildNumber);
        Terminate(s_Config.priority);
        Terminate(s_Config.platform);
        Terminate(s_Config.module);
        Terminate(s_Config.application);
        Terminate(s_Config.sessionId);
    }
    System_Debug::InstallExceptionPorts();
    System_Debug::KeepReserveDescriptor();
    System_Debug::KeepSystemFacts();
    // Replaces an info function set earlier, so a program with its own must set it after arming.
    SetReportInfoFunction(&WriteProjectInfo);
    System_Debug::RegisterDefaultReportHandlers();
}

// Points at the live configuration; later setter calls show through it.
const ReportConfig* GetReportConfig()
{
    return &s_Config;
}

void SetReporterPath(const char* path)
{
    String::Copy(s_Config.reporterPath, path, sizeof s_Config.reporterPath);
}

void SetSummary(const char* text)
{
    String::Copy(s_Summary, text != nullptr ? text : "", sizeof s_Summary);
}

void SetSessionId(const char* text)
{
    String::Copy(s_Config.sessionId, text != nullptr ? text : "", sizeof s_Config.sessionId);
}

const char* GetSummary()
{
    return s_Summary;
}

// Null removes the function, and GetReportInfoText then gives "".
void SetReportInfoFunction(ReportInfoFunction function)
{
    s_InfoFunction = function;
}

void GetReportInfoText(char* out, uint32_t size)
{
    if (out == nullptr || size == 0)
        return;
    out[0] = '\0';
    if (s_InfoFunction != nullptr)
        s_InfoFunction(out, size);
}

} // namespace Kestrave::Debug

namespace System_Debug {

const char* GetKeptUserFullName()
{
    return Kestrave::Debug::s_UserFullName;
}

const KeptApplicationPaths& GetKeptApplicationPaths()
{
    return Kestrave::Debug::s_Paths;
}

const char* GetUserReportFolder()
{
    return Kestrave::Debug::s_UserReportFolder;
}

void KeepSystemFacts()
{
    using namespace Kestrave::Debug;
    // An empty name makes the header block print "<unknown>".
    if (!GetUserFullName(s_UserFullName, sizeof s_UserFullName))
        s_UserFullName[0] = '\0';
    // Collected in a local and copied over in one go, with kept already set, so s_Paths is not
    // marked as kept while the lookup is still running.
    KeptApplicationPaths paths{};
    GetApplicationPaths(paths.bundlePath, sizeof paths.bundlePath, paths.bundleName,
                        sizeof paths.bundleName, paths.folder, sizeof paths.folder);
    paths.kept = true;
    s_Paths = paths;
    // Where reports go when no folder of the program's can take them.
    char logs[1024];
    // A failure of either step empties the folder, so no partly built path is left for a report to
    // use.
    if (!Platform::Folders::GetLogFolder(logs, sizeof logs) ||
        !Kestrave::Path::Join(s_UserReportFolder, sizeof s_UserReportFolder, logs, "Crash Reports"))
        s_UserReportFolder[0] = '\0';
    // The first local-time conversion reads the zone files; a report should not have to.
    tzset();
}

} // namespace System_Debug
