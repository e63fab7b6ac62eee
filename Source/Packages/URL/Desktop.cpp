// The URL cache switch and the hand-off of a URL to the desktop's opener.
#include <sys/wait.h>

#include <atomic>

#include "Packages/URL/HttpClient.h"
#include "Platform/ProcessRunner/ProcessRunner.h"

namespace Kestrave::URL {

namespace {

std::atomic<bool> g_UrlCacheInstalled{false};

} // namespace

void InstallUrlCache()
{
    g_UrlCacheInstalled.store(true);
}

bool IsUrlCacheInstalled()
{
    return g_UrlCacheInstalled.load();
}

bool OpenUrlInBrowser(const char* url)
{
    if (!url || !*url)
        return false;
    // The URL is the opener's one argument: nothing interprets it on the way.
    const char* argv[] = {"xdg-open", url, nullptr};
    int status = 0;
    if (!Platform::ProcessRunner::Run(argv, &status, nullptr))
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace Kestrave::URL
