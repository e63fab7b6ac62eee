// The terminal front end: line-buffered output, the Desktop as working directory, the flow on a
// thread of its own.
#include "mainTerminal.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "CommonMain.h"
#include "Platform/Folders/Folders.h"
#include "Platform/Posix/SizedThread.h"
#include "Platform/SystemLog/SystemLog.h"
#include "Run/DesktopFolder.h"
#include "Run/Interrupts.h"

namespace {

// The flow's stack, whatever the process's stack limit says: the limit sizes the main thread's
// stack, and a small one would overflow in the archive step.
constexpr size_t kFlowStackBytes = 8 * 1024 * 1024;

void* FlowMain(void*)
{
    Vellicor::Interrupts::RunFlowEndingOnOutOfMemory(CommonMain);
    return nullptr;
}

// Runs the flow on a thread of its own, or on this thread when no thread can be made (a process
// limit reached).
void RunFlow()
{
    pthread_t flow;
    if (Platform::Posix::StartSizedThread(&flow, FlowMain, nullptr, kFlowStackBytes) == 0)
        pthread_join(flow, nullptr);
    else
        FlowMain(nullptr);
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
    RunFlow();
    return g_exitStatus;
}
