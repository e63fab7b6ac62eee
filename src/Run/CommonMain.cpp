// The command-line flow: options, the intermediate report file, and one collection run driven
// through the flat API.
#include <popt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ArgumentPaths.h"
#include "CommonMain.h"
#include "FlatApi.h"
#include "PrintableText.h"
#include "Run/Interrupts.h"
#include "System/Debug/Assert.h"
#include "System/Process/Process.h"
#include "ToolVersion.h"

int g_argc = 0;
char** g_argv = nullptr;
int g_exitStatus = 0;

namespace {

constexpr int64_t kDefaultMaxArchiveSize = 0x500000;

// The starting value of the option argument; popt replaces it by a copy of each argument.
char g_noArgument[] = "";

std::string Formatted(const char* format, const std::string& value)
{
    char text[1024];
    snprintf(text, sizeof text, format, value.c_str());
    return text;
}

// Frees the copy popt made of the last option argument.
void ReleaseArgument(char** argument)
{
    if (*argument && *argument != g_noArgument)
        free(*argument);
    *argument = g_noArgument;
}

// What ReadOptions found, for the run.
struct CommandLine
{
    poptContext context = nullptr; // null until the options have been read
    int64_t maxArchiveSize = kDefaultMaxArchiveSize;
    std::vector<std::string> outputs; // each output option's file, in order
};

CommandLine g_commandLine;

} // namespace

void SetCommandLine(int argc, char** argv)
{
    g_argc = argc;
    g_argv = argv;
    // Before a front end enters the Desktop: relative arguments name places below this folder.
    Vellicor::ArgumentPaths::RememberStartingFolder();
}

void ReadOptions()
{
    if (g_commandLine.context != nullptr)
        return;
    // Static: the parser keeps the table, and the run reads its arguments later.
    static char* optionArgument = g_noArgument;
    static int noPrompt = 0;
    static struct poptOption options[] = {
        {"output", 'o', POPT_ARG_STRING, &optionArgument, 'o',
         "intermediate report file, deleted after archiving", "file"},
        {"verbose", 'v', POPT_ARG_NONE, &g_verbose, 0, "enable verbose output", nullptr},
        {"size", 's', POPT_ARG_STRING, &optionArgument, 's', "set max zip size in bytes", "bytes"},
        {"noprompt", 'n', POPT_ARG_NONE, &noPrompt, 0, "close without prompt after execution",
         nullptr},
        POPT_AUTOHELP POPT_TABLEEND};

    poptContext context =
        poptGetContext(nullptr, g_argc, const_cast<const char**>(g_argv), options, 0);
    g_commandLine.context = context;
    int option;
    while ((option = poptGetNextOpt(context)) >= 0) {
        const std::string argument = optionArgument ? optionArgument : "";
        ReleaseArgument(&optionArgument);
        switch (option) {
        case 's':
            g_commandLine.maxArchiveSize = strtol(argument.c_str(), nullptr, 10);
            if (g_commandLine.maxArchiveSize == 0)
                FatalError(Formatted("Failed to set max file size: %s", argument).c_str());
            break;
        case 'o':
            g_commandLine.outputs.push_back(argument);
            break;
        default:
            KESTRAVE_ASSERT(false);
            break;
        }
    }
    // A negative answer ends the options: their end, or an option or argument popt refuses.
    ReleaseArgument(&optionArgument);
}

void CommonMain()
{
    ReadOptions();
    OutputFile output;
    std::string outputName;
    const int64_t maxArchiveSize = g_commandLine.maxArchiveSize;
    poptContext context = g_commandLine.context;
    // Opened only now, in the run's working directory, one after another as they were given.
    for (const std::string& path : g_commandLine.outputs) {
        if (!SetOutputFilename(&output, path.c_str()))
            FatalError(Formatted("SetOutputFilename(%s) failed", path).c_str());
        outputName = path;
    }

    // Without an output option the report goes into a file of this run's own, made only now:
    // the help options end the process in the option loop and leave nothing behind.
    if (output.Filename[0] == '\0' && !CreateOwnOutputFile(&output, &outputName)) {
        const int error = errno;
        char folder[1024];
        if (!getcwd(folder, sizeof folder))
            snprintf(folder, sizeof folder, "the working directory");
        const std::string line = std::string("vellicor: cannot create the report file in ") +
                                 folder + ": " + strerror(error) + "\n";
        fputs(line.c_str(), stderr);
        // The process ends now: a window that shows the line goes with it.
        Vellicor::Interrupts::CopyToStartingError(line.c_str());
        exit(1);
    }

    const bool processInitialized = Kestrave::Process::Initialize();

    Vellicor::MessageReporter reporter;
    reporter.m_callback = MessageCallback;
    reporter.m_userData = &output;

    void* bundle = Vellicor::Initialize(0, reporter);
    if (!bundle) {
        char text[64];
        snprintf(text, sizeof text, "Vellicor::Initialize(%d) failed", 0);
        FatalError(text);
    }

    const std::string version = std::string(Vellicor::kToolName) + " " + Vellicor::kToolVersion;
    if (!Vellicor::SetVersionString(bundle, version.c_str()))
        PrintWarning(Formatted("Vellicor::SetVersionString(%s) failed", version).c_str());

    while (const char* argument = poptGetArg(context)) {
        std::string folder;
        std::string why;
        // An empty argument names nothing (the flat API refuses it).
        if (*argument && !Vellicor::ArgumentPaths::Resolve(argument, &folder, &why)) {
            PrintWarning(
                ("Cannot collect " + Vellicor::PrintableText(argument) + ": " + why).c_str());
            continue;
        }
        if (!Vellicor::AddFolder(bundle, folder.c_str()))
            PrintWarning(
                Formatted("Vellicor::AddFolder(%s) failed", Vellicor::PrintableText(folder))
                    .c_str());
    }
    poptFreeContext(context);
    g_commandLine = CommandLine{}; // a later run reads its options afresh

    if (!Vellicor::GatherData(bundle))
        FatalError("Vellicor::GatherData failed");
    if (!Vellicor::GenerateHtml(bundle))
        FatalError("Vellicor::GenerateHtml failed");

    // The report text is complete on disk from here on; the archive step reads it by name. A
    // report that did not reach the disk whole ends the run before anything is archived (the
    // bundle goes first, so that its files leave the work folder).
    if (output.Output && output.Output != stdout) {
        errno = 0;
        bool written = fflush(output.Output) == 0 && !ferror(output.Output);
        int error = errno;
        written = fclose(output.Output) == 0 && written;
        output.Output = nullptr;
        if (!written) {
            error = error ? error : errno ? errno : EIO;
            Vellicor::Shutdown(bundle);
            FatalError((std::string("Failed to write the report file ") + output.Filename + ": " +
                        strerror(error))
                           .c_str());
        }
    }
    output.Output = nullptr;

    const bool archived = Vellicor::ArchiveLogs(bundle, maxArchiveSize, outputName);
    Vellicor::Shutdown(bundle);

    RemoveOutputFile(&output);
    if (processInitialized)
        Kestrave::Process::Shutdown();
    // No archive (it could not be created or written): the run failed.
    if (!archived)
        g_exitStatus = 1;
}
