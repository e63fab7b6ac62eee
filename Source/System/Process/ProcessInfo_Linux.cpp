// Facts about processes and the running applications, from procfs.
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Platform/Bundle/Bundle.h"
#include "Platform/SystemInfo/Processes.h"
#include "System/Process/Process.h"

namespace Kestrave::Process {
namespace {

// An application's path: the ".app" bundle around an executable, else the executable itself.
void ApplicationPath(const char* executable, char* out, size_t size)
{
    if (!Platform::Bundle::FindEnclosingBundle(executable, out, size))
        snprintf(out, size, "%s", executable);
}

const char* FileName(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// One search's state, handed through the walk's void*. MatchRunning sets found but does not clear
// it, so it must start false.
struct RunningSearch
{
    const char* path;
    size_t pathLength;
    bool byName;
    bool found;
};

bool MatchRunning(int32_t, const char* executable, void* param)
{
    auto* search = static_cast<RunningSearch*>(param);
    char app[4096];
    ApplicationPath(executable, app, sizeof app);
    if (search->byName) {
        const char* name = FileName(app);
        // The text must be a prefix of the file name: "edit" finds "Editor.app", while
        // "editor.app2" is longer than that name and fails.
        if (strlen(name) >= search->pathLength &&
            strncasecmp(name, search->path, search->pathLength) == 0)
            search->found = true;
    } else {
        size_t n = strlen(app);
        // Here the application is the prefix: for "/opt/Foo.app" (n = 12), "/opt/foo.app" and
        // "/opt/Foo.app/Contents" match, but "/opt/Foo.apple" does not, as its character 12 is
        // 'l'. Reading path[n] stays in bounds because n equal characters precede it.
        if (n > 0 && strncasecmp(search->path, app, n) == 0 &&
            (search->path[n] == '\0' || search->path[n] == '/'))
            search->found = true;
    }
    return !search->found;
}

struct ApplicationWalk
{
    const char* name;
    void (*callback)(const char* bundlePath, int32_t pid, void* param);
    void* param;
};

bool VisitApplication(int32_t pid, const char* executable, void* param)
{
    auto* walk = static_cast<ApplicationWalk*>(param);
    char app[4096];
    ApplicationPath(executable, app, sizeof app);
    const char* name = FileName(app);
    size_t n = strlen(name);
    // The test runs the other way round from MatchRunning: the whole file name must begin
    // walk->name, so "Notes" answers to "notes 2", but "Notes.app" does not answer to "Notes".
    if (n > 0 && strncasecmp(name, walk->name, n) == 0)
        walk->callback(app, pid, walk->param);
    return true;
}

} // namespace

int32_t GetCurrentProcessId()
{
    return static_cast<int32_t>(getpid());
}

bool ProcessExists(int32_t pid)
{
    return Platform::SystemInfo::ProcessExists(pid);
}

bool GetProcessName(int32_t pid, char* out, int32_t size)
{
    // Tested before the cast below, which would turn a negative size into a huge size_t.
    if (!out || size < 1)
        return false;
    return Platform::SystemInfo::GetProcessName(pid, out, static_cast<size_t>(size));
}

Time::Timestamp GetProcessStartTime(int32_t pid)
{
    int64_t seconds = 0;
    if (!Platform::SystemInfo::GetProcessStartTime(pid, &seconds))
        return 0;
    Time::Timestamp start = 0;
    if (!Time::FromUnixSeconds(seconds, &start))
        return 0;
    return start;
}

bool IsApplicationRunning(const char* path, bool byName)
{
    // An empty text is refused because, with length 0, it would be a prefix of each file name.
    if (!path || !*path)
        return false;
    RunningSearch search{path, strlen(path), true, false};
    if (byName) {
        Platform::SystemInfo::ForEachProcess(MatchRunning, &search);
        if (search.found)
            return true;
    }
    // A full path cannot begin a file name, so the path pass follows when the name pass finds
    // nothing.
    search.byName = false;
    Platform::SystemInfo::ForEachProcess(MatchRunning, &search);
    return search.found;
}

bool ForEachApplication(const char* name,
                        void (*callback)(const char* bundlePath, int32_t pid, void* param),
                        void* param)
{
    if (!callback)
        return false;
    ApplicationWalk walk{name ? name : "", callback, param};
    return Platform::SystemInfo::ForEachProcess(VisitApplication, &walk);
}

int32_t CompareNamesNoCase(const char* a, const char* b, size_t count)
{
    // Comes first so that two null texts compare equal instead of giving -1.
    if (a == b)
        return 0;
    if (!a)
        return -1;
    if (!b)
        return 1;
    return strncasecmp(a, b, count);
}

} // namespace Kestrave::Process
