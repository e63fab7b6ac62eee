// Process services: where the program lives (bundle, the folder holding it, per-user folders), who
// runs it, how it was started (arguments), launching other programs with a watch thread, unique
// temporary folders and files, and the code-signature queries.
//
// On Linux the bundle is the executable's ".app" bundle or, for a plain executable, its own folder
// (see the bundle layer). Launches use posix_spawn, never a shell; arguments pass directly to the
// new process. ELF files carry no code signatures, so the signature queries answer "not signed".
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/PropertyList/PropertyList.h"
#include "System/Thread/Thread.h"
#include "System/Time/Time.h"

namespace Kestrave::Process {

using ExitCallback = void (*)(void* param);

// LaunchOptions::elevation
constexpr int32_t ELEVATION_WHEN_SUPERUSER = 0; // with administrator rights when run as root
constexpr int32_t ELEVATION_NEVER = 1;
constexpr int32_t ELEVATION_ALWAYS = 2;

// LaunchResult::state
constexpr int32_t STATE_ENDED = 0;
constexpr int32_t STATE_RUNNING = 1;
constexpr int32_t STATE_LAUNCHING = 2;

// LaunchResult::error
constexpr int32_t LAUNCH_OK = 0;
constexpr int32_t LAUNCH_BAD_ARGUMENTS = 2;
constexpr int32_t LAUNCH_FAILED = 3;
constexpr int32_t LAUNCH_RIGHTS_REFUSED = 5;
constexpr int32_t LAUNCH_TIMED_OUT = 6;
constexpr int32_t LAUNCH_CANCELED = 7;

// More arguments than this are refused on the administrator path.
constexpr size_t MAX_ELEVATED_ARGUMENTS = 49;

struct LaunchOptions
{
    // Each string may hold several arguments separated by line feeds; empty ones are skipped.
    // Null: no list.
    const std::vector<std::string>* arguments = nullptr;
    const char* workingDirectory = nullptr;
    int32_t elevation = ELEVATION_NEVER;
    bool wait = false;          // wait for the launched process to end
    bool reuseInstance = false; // has no effect: every launch is a new instance
    int32_t timeout = 0;        // ms for the watch, 0 none
    ExitCallback onExit = nullptr;
    void* param = nullptr;
    bool useTask = false; // start a bundle's executable directly
};

// Written by the watch thread, read by the owner. Destroying a result cancels and joins the watch.
struct LaunchResult
{
    std::atomic<int32_t> state{STATE_ENDED};
    std::atomic<int32_t> error{LAUNCH_OK};
    std::atomic<int32_t> pid{0};
    std::atomic<int32_t> exitStatus{0}; // exit code, or the signal number that ended it
    std::atomic<bool> cancel{false};    // set by the owner to stop the watch
    Thread::ThreadRecord* monitor = nullptr;

    LaunchResult() = default;
    ~LaunchResult();
    LaunchResult(const LaunchResult&) = delete;
    LaunchResult& operator=(const LaunchResult&) = delete;
};

// Argument texts in one owned buffer.
struct ArgumentList
{
    std::vector<const char*> arguments;
    std::vector<char> buffer;

    ArgumentList() = default;
    ArgumentList(const ArgumentList&) = delete;
    ArgumentList& operator=(const ArgumentList&) = delete;
};

// ---- Locations and identity

// The main bundle's path (no trailing '/'); false for a null buffer, a size below 1 or no path.
bool GetBundlePath(char* out, int32_t size);
// The folder that holds the main bundle, with its trailing '/'.
bool GetApplicationDirectory(char* out, int32_t size);
// Temporary items, the shared data folder and the user library; false for a buffer below 1024
// characters or a failure. GetUserLibraryFolder writes at most 1024 characters.
bool GetTemporaryItemsFolder(char* out, int32_t size);
bool GetSharedUserDataFolder(char* out, int32_t size);
bool GetUserLibraryFolder(char* out);
// Makes a fresh folder "<temporary items>/Kestrave/<prefix>_XXXXXXXX" (mode 0700; prefix "Temp"
// when null), trying three names; out may be null. A path that would not fit in 1024 characters,
// or in out, fails with its reason on the error stack, and no folder is made.
bool MakeUniqueTempFolder(const char* prefix, char* out, int32_t size);
// Creates "<folder>/<prefix>XXXXXXXX" made unique (mode 0600); the path goes to the 1024-character
// buffer.
bool MakeTempFile(const char* folder, const char* prefix, char* path);

int32_t GetCurrentProcessId();
bool ProcessExists(int32_t pid);
bool GetProcessName(int32_t pid, char* out, int32_t size);
// The start as a core timestamp (whole seconds), 0 on failure.
Time::Timestamp GetProcessStartTime(int32_t pid);
// Running applications: an executable's ".app" bundle, else the executable itself.
// With byName: true when the text is a case-insensitive prefix of an application's file name; else
// (and when no name matched) when an application's path, without case, is the path or holds it.
bool IsApplicationRunning(const char* path, bool byName);
// Calls the callback for each running application whose file name, without case, begins the name.
bool ForEachApplication(const char* name,
                        void (*callback)(const char* bundlePath, int32_t pid, void* param),
                        void* param);
// strncasecmp with equal pointers 0, a null first text -1 and a null second text 1.
int32_t CompareNamesNoCase(const char* a, const char* b, size_t count);

// ---- Arguments

// Stores argc and argv process-wide (the first argument is ignored).
void SetArguments(void* ignored, int32_t argc, char** argv);
// The program's arguments (stored ones, else the kernel's), without those beginning with "-psn_".
void GetArguments(ArgumentList* out);
// The arguments a launching process (the parent) left for this bundle; "" when none. The text
// stays valid until the calling thread's next call.
const char* ReadHandedOverArguments();
// Writes the dictionary (bundle path to argument text) as this process's handed-over arguments.
bool WriteHandedOverArguments(const Platform::PropertyList::Value& dictionary);

// ---- Launching

bool Launch(const char* path, LaunchOptions* options, LaunchResult* result);
// Convenience forms: no arguments, the arguments as one text of lines, or (argc, argv); the watch
// runs on its own and calls onExit when the process ends.
bool Launch(const char* path, int32_t timeout, ExitCallback onExit, void* param, int32_t* pid);
bool Launch(const char* path, const char* argumentLines, int32_t timeout, ExitCallback onExit,
            void* param, int32_t* pid);
bool Launch(const char* path, int32_t argc, const char* const* argv, int32_t timeout,
            ExitCallback onExit, void* param, int32_t* pid);
bool LaunchTask(const char* executable, LaunchOptions* options, LaunchResult* result);

// ---- Signatures

// 0 valid, 1 not signed, 2 signature failed, 3 certificate not trusted, 4 other failure. Linux: 1
// for an existing path, 4 for an empty or missing one.
int32_t CheckCodeSignature(const char* path);
bool GetSignerOrganization(const char* path, char* out, uint64_t size);
bool IsSignedByMaker(const char* path);

// ---- Other

// The platform's object frameworks need no pools here: the pool is null and nothing happens.
void AutoreleasePoolCreate(void** pool);
void AutoreleasePoolRelease(void** pool);
bool Initialize();
bool Shutdown();

} // namespace Kestrave::Process

namespace Kestrave::Debug {

// The current user's full name; false when there is none.
bool GetUserFullName(char* out, int32_t size);

} // namespace Kestrave::Debug

namespace System_Process {

// The application directory of a given bundle path, through a work buffer of `size` characters.
bool ApplicationDirectoryFor(const char* bundlePath, char* out, int32_t size);

// The argument filter of GetArguments over a given vector.
void BuildArgumentList(int32_t argc, const char* const* argv, Kestrave::Process::ArgumentList* out);

// The handed-over arguments file of a process id.
bool HandedOverArgumentsPath(int32_t pid, char* out, int32_t size);

} // namespace System_Process
