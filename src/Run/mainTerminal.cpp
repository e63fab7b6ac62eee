// The terminal front end: line-buffered output, the Desktop as working directory, one worker.
#include "mainTerminal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "CommonMain.h"
#include "Platform/Folders/Folders.h"
#include "Platform/SystemLog/SystemLog.h"
#include "Run/DesktopFolder.h"

namespace {

// The worker is held by an object that is never destroyed: a fatal exit from the worker runs the
// exit-time destructors while the worker is still running, and destroying a joinable thread
// there would end the process abnormally instead of with the flow's exit code.
std::thread& StartWorker()
{
    static std::thread* worker = new std::thread(CommonMain);
    return *worker;
}

// Makes the user's Desktop (when there is one) the working directory; false when it cannot be
// made or entered.
bool EnterDesktop()
{
    char desktop[1024];
    std::string warning;
    const bool known = Platform::Folders::GetDesktopFolder(desktop, sizeof desktop, &warning);
    if (!warning.empty())
        fprintf(stderr, "WARNING: %s\n", warning.c_str());
    if (!known)
        return true; // no Desktop known: the working directory stays as it is
    return Vellicor::EnterDesktopFolder(desktop);
}

} // namespace

int RunTerminalFrontEnd()
{
    setvbuf(stdout, nullptr, _IOLBF, 4096);
    setvbuf(stderr, nullptr, _IOLBF, 4096);
    if (!EnterDesktop())
        return 1;
    StartWorker().join();
    return g_exitStatus;
}
