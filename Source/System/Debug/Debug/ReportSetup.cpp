// Reporting configuration: building it, arming it, and the texts a report takes from it.
#include <cstring>
#include <ctime>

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

constinit ReportConfig s_Config{};
constinit char s_Summary[128] = "";
constinit ReportInfoFunction s_InfoFunction = nullptr;
constinit char s_UserFullName[256] = "";
constinit System_Debug::KeptApplicationPaths s_Paths{};

template <size_t N> void Terminate(char (&text)[N])
{
    text[N - 1] = '\0';
}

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
    memset(config, 0, sizeof *config);
    String::Copy(config->projectName, projectName, sizeof config->projectName);
    config->projectNumber = projectNumber;
    config->buildNumber = buildNumber;

    GetApplicationPaths(nullptr, 0, nullptr, 0, config->applicationFolder,
                        sizeof config->applicationFolder);

    // The reporter is a bundle inside the game's application bundle beside this program.
    char game[1024];
    Path::Join(game, sizeof game, config->applicationFolder, "Varnhold Realms.app");
    char resources[1024];
    Path::Join(resources, sizeof resources, game, "Contents/Resources");
    char reporter[1024];
    Path::Join(reporter, sizeof reporter, resources, "Error Reporter.app");
    char executable[1024];
    if (config->applicationFolder[0] != '\0' && GetExecutablePath(executable, reporter) &&
        File::GetFileType(executable) != File::kTypeNone)
        String::Copy(config->reporterPath, executable, sizeof config->reporterPath);
}

void SetupReportingWithVersion(const char* projectName, const char* version, int32_t projectNumber,
                               int32_t buildNumber)
{
    ReportConfig config;
    InitReportConfig(&config, projectName, projectNumber, buildNumber);
    String::Copy(config.version, version, sizeof config.version);
    ArmReporting(&config);
}

void SetupReporting(const char* projectName, int32_t projectNumber, int32_t buildNumber)
{
    int32_t ones = projectNumber % 10;
    if (ones < 0)
        ones += 10;
    SetupReportingWithVersion(projectName, "Release", projectNumber - ones + 1, buildNumber);
}

void ArmReporting(const ReportConfig* config)
{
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
    SetReportInfoFunction(&WriteProjectInfo);
    System_Debug::RegisterDefaultReportHandlers();
}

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

void KeepSystemFacts()
{
    using namespace Kestrave::Debug;
    if (!GetUserFullName(s_UserFullName, sizeof s_UserFullName))
        s_UserFullName[0] = '\0';
    KeptApplicationPaths paths{};
    GetApplicationPaths(paths.bundlePath, sizeof paths.bundlePath, paths.bundleName,
                        sizeof paths.bundleName, paths.folder, sizeof paths.folder);
    paths.kept = true;
    s_Paths = paths;
    // The first local-time conversion reads the zone files; a report should not have to.
    tzset();
}

} // namespace System_Debug
