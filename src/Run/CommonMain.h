// The collector's command-line front end: the stored arguments, the option parsing, the
// intermediate report file, the command-line sink of the message channel and the flow that drives
// one collection run through the flat API. A fatal error prints "FATAL ERROR: %s\n" to standard
// error, removes the run's unfinished files and ends the whole process with the exit code -1.
#pragma once

#include <cstdio>
#include <string>

#include "MessageReporter.h"

struct poptContext_s;

// The intermediate output of the flow: the report text goes into Output; Filename names the file
// the record owns ("" when it owns none). While it owns one, an interrupted run removes it.
struct OutputFile
{
    char Filename[1024];
    FILE* Output;
    int TrackSlot; // the file's slot among the run's unfinished files; -1 for none

    OutputFile();
    // Closes Output (never the standard output stream) and removes the file named by Filename.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
};

// 1 once the verbose option was given; Info messages are shown only then.
extern int g_verbose;
extern int g_argc;
extern char** g_argv;
// The process's exit status once the flow has returned: 1 when the run left no archive, else 0.
extern int g_exitStatus;

// Stores the argument count and vector for the flow; called by main first thing.
void SetCommandLine(int argc, char** argv);

// Reads the options, once: the help options print their text and end the process (status 0),
// a size it refuses is a fatal error. CommonMain calls it first; a front end calls it before it
// starts, so that these lines reach the terminal the program was started from.
void ReadOptions();

// The whole command-line flow: options (ReadOptions), one collection run, clean-up.
void CommonMain();

// The command-line sink: Info to standard output (verbose only), Warning to standard error as
// "WARNING: %s\n", Report byte for byte into the record's Output, Progress to standard output.
void MessageCallback(Vellicor::LogMessage kind, void* text, void* userData);

// Opens the path ("wb") as the record's new output. The replaced stream is closed (unless it is
// standard output) and the replaced file removed unless it is the very file now opened. False,
// with a warning and the record unchanged, when the path cannot be opened.
bool SetOutputFilename(OutputFile* record, const char* path);

// The record's output becomes a new file of this run's own in the working directory
// ("System-<random>.TEMP", created exclusively); its name into *name. False with errno set when
// it cannot be created (the record is unchanged then).
bool CreateOwnOutputFile(OutputFile* record, std::string* name);

// Removes the file the record owns, if any, and forgets it (the stream must be closed).
void RemoveOutputFile(OutputFile* record);

void PrintVerbose(const char* text);
[[noreturn]] void FatalError(const char* text);
void PrintWarning(const char* text);
// Prints the option parser's one-line usage to standard error and ends the process (-1).
[[noreturn]] void UsageExit(poptContext_s* context);
