// Child program of the assertion-handler and report-dispatch tests. It ends the way the mode asks:
//   assert                                  a failed assertion through the default handler
//   assert-with EXPR MSG FILE LINE [REL FULL]
//                                           the same with the given texts ("@null" for a null
//                                           text), after registering a source prefix
//   fatal TEXT                              Fatal with the text
//   raise [options]                         arms reporting and raises an assertion report:
//       --exit N        exit code of the report (default 3)
//       --errors DIR    configured errors folder
//       --attach PATH   reporter attachment (repeatable)
//       --auto          autoSubmit
//       --twice         a fourth handler raises a second report and says what it found
//       --summary TEXT  the report summary
// With ASSERT_CHILD_AT_START set in its environment it fails an assertion from a static
// initialiser of this file instead, before main runs.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "System/Debug/Assert.h"
#include "System/Debug/Debug/AssertHandler.h"
#include "System/Debug/Debug/ReportDispatch.h"
#include "System/Debug/Debug/ReportWriter.h"
#include "System/String/SourcePrefix.h"
#include "System/String/String.h"

namespace {

const char* Arg(const char* text)
{
    return strcmp(text, "@null") == 0 ? nullptr : text;
}

// Runs before main, among this file's static initialisers.
const bool s_AssertedAtStart = [] {
    if (getenv("ASSERT_CHILD_AT_START") == nullptr)
        return false;
    const bool mainStarted = false;
    KESTRAVE_ASSERT_MSG(mainStarted, "before main");
    fprintf(stderr, "the assertion returned\n");
    exit(1);
}();

int Usage()
{
    fprintf(stderr, "assert_child: unknown mode\n");
    return 2;
}

void RaiseAgain(Kestrave::Debug::ReportContext*)
{
    Kestrave::Debug::Raise(Kestrave::Debug::kAssertionFailureCode, "second", 2, "second raise",
                           nullptr, 99);
    struct stat info;
    const char* report = Kestrave::Debug::GetLastReportPath();
    fprintf(stderr, "second raise returned; report %s\n",
            report[0] != '\0' && stat(report, &info) == 0 ? "written" : "missing");
}

int RaiseReport(int argc, char** argv)
{
    using namespace Kestrave::Debug;
    ReportConfig config;
    InitReportConfig(&config, "assert_child", 51, 7);
    Kestrave::String::Copy(config.version, "Release", sizeof config.version);
    int exitCode = 3;
    bool twice = false;
    for (int i = 0; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (strcmp(argv[i], "--exit") == 0 && hasValue)
            exitCode = atoi(argv[++i]);
        else if (strcmp(argv[i], "--errors") == 0 && hasValue)
            Kestrave::String::Copy(config.errorsFolder, argv[++i], sizeof config.errorsFolder);
        else if (strcmp(argv[i], "--attach") == 0 && hasValue)
            AddReporterAttachment(argv[++i]);
        else if (strcmp(argv[i], "--summary") == 0 && hasValue)
            SetSummary(argv[++i]);
        else if (strcmp(argv[i], "--auto") == 0)
            config.autoSubmit = true;
        else if (strcmp(argv[i], "--twice") == 0)
            twice = true;
        else
            return Usage();
    }
    ArmReporting(&config);
    if (twice)
        RegisterReportHandler(&RaiseAgain);
    Raise(kAssertionFailureCode, "C:/src/alpha", 7, "x > 0", nullptr, exitCode);
    fprintf(stderr, "Raise returned\n");
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return Usage();
    const char* mode = argv[1];
    if (strcmp(mode, "assert") == 0) {
        KESTRAVE_ASSERT_MSG(argc > 99, "assert_child");
        fprintf(stderr, "the assertion returned\n");
        return 1;
    }
    if (strcmp(mode, "assert-with") == 0 && (argc == 6 || argc == 8)) {
        if (argc == 8)
            Kestrave::Path::RegisterSourcePrefix(argv[6], argv[7]);
        Kestrave::Debug::AssertionFailed(Arg(argv[2]), Arg(argv[3]), Arg(argv[4]), atoi(argv[5]));
        fprintf(stderr, "the assertion returned\n");
        return 1;
    }
    if (strcmp(mode, "fatal") == 0 && argc == 3)
        Kestrave::Debug::Fatal(Arg(argv[2]));
    if (strcmp(mode, "raise") == 0)
        return RaiseReport(argc - 2, argv + 2);
    return Usage();
}
