// The command-line front end's printers and its message sink.
#include <popt.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "CommonMain.h"
#include "OutputFiles.h"
#include "Run/Interrupts.h"
#include "System/Debug/Assert.h"

// Routes the run's text to the console streams and the report file. MessageCallback picks the
// destination by message kind: information and progress go to standard output, warnings to
// standard error, and report text to the stream of the OutputFile passed as userData. g_verbose
// gates information messages and PrintVerbose alike. CommonMain installs the callback together
// with its own OutputFile, so that record has to stay alive while messages can still arrive.
int g_verbose = 0;

void PrintVerbose(const char* text)
{
    if (g_verbose != 0)
        puts(text ? text : "");
}

void FatalError(const char* text)
{
    fprintf(stderr, "FATAL ERROR: %s\n", text ? text : "");
    // The process ends now: a window that shows the line goes with it.
    Vellicor::Interrupts::CopyToStartingError(
        (std::string("FATAL ERROR: ") + (text ? text : "") + "\n").c_str());
    // The run ends without an archive: its unfinished files (the report) go with it.
    Vellicor::OutputFiles::RemoveTracked();
    // exit does not unwind the callers' stack, so the destructor of CommonMain's OutputFile does
    // not run; that is why the tracked files are removed explicitly first.
    exit(-1);
}

void PrintWarning(const char* text)
{
    fprintf(stderr, "WARNING: %s\n", text ? text : "");
}

void UsageExit(poptContext_s* context)
{
    poptPrintUsage(context, stderr, 0);
    exit(-1);
}

void MessageCallback(Vellicor::LogMessage kind, void* text, void* userData)
{
    OutputFile* p = static_cast<OutputFile*>(userData);
    // The record is required for each kind, even those that do not write to it: with null userData
    // a warning is dropped too.
    if (nullptr == p) {
        KESTRAVE_ASSERT(nullptr != p);
        return;
    }
    switch (kind) {
    case Vellicor::Info: {
        const char* info = static_cast<const char*>(text);
        if (nullptr == info) {
            KESTRAVE_ASSERT(nullptr != info);
            return;
        }
        if (g_verbose != 0)
            puts(info);
        break;
    }
    case Vellicor::Warning: {
        const char* err = static_cast<const char*>(text);
        if (nullptr == err) {
            KESTRAVE_ASSERT(nullptr != err);
            return;
        }
        fprintf(stderr, "WARNING: %s\n", err);
        break;
    }
    case Vellicor::Report: {
        const char* info = static_cast<const char*>(text);
        if (nullptr == info) {
            KESTRAVE_ASSERT(nullptr != info);
            return;
        }
        if (nullptr == p->Output) {
            KESTRAVE_ASSERT(nullptr != p->Output);
            return;
        }
        // Nothing is appended and no format is applied, so a percent sign in the report stays as
        // it is. A failed write leaves the stream's error flag set, which CommonMain tests before
        // it archives.
        fwrite(info, 1, strlen(info), p->Output);
        break;
    }
    case Vellicor::Progress: {
        const char* msg = static_cast<const char*>(text);
        if (nullptr == msg) {
            KESTRAVE_ASSERT(nullptr != msg);
            return;
        }
        // puts adds the line end, unlike the report case.
        puts(msg);
        break;
    }
    default:
        KESTRAVE_ASSERT(false);
        break;
    }
}
