// The collector's entry point: stores the arguments for the flow and hands over to a front end,
// the window when a display can be opened, else the terminal.
#include <malloc.h>

#include <clocale>
#include <cstdio>

#include "CommonMain.h"
#include "Run/DisplayPresence.h"
#include "Run/Interrupts.h"
#include "Run/StandardDescriptors.h"
#include "mainTerminal.h"
#include "mainWindowModule.h"

// Heaps the C library may make for threads that allocate at once. Each reserves 64 MiB of address
// space; by default there are up to eight per processor, so the run's address space would follow
// its thread count rather than its work.
constexpr int kHeapArenas = 2;

int main(int argc, char** argv)
{
    mallopt(M_ARENA_MAX, kHeapArenas);
    // Before anything opens a file or a display.
    Vellicor::StandardDescriptors::OpenClosed();
    SetCommandLine(argc, argv);
    // Before anything is written: an interrupted run removes what it has not finished.
    Vellicor::Interrupts::Install();
    // Both faces run in the user's locale (GTK sets it too, the same way, when it starts). When
    // the C library does not support it, the run goes on in the C locale; the window says so
    // through GTK, a terminal run (which never loads GTK) on its own.
    const bool localeSupported = setlocale(LC_ALL, "") != nullptr;
    const bool displayMayOpen = Vellicor::DisplayMayOpen();
    if (displayMayOpen) {
        // Help, usage and a refused option reach the terminal, before any window opens.
        ReadOptions();
        int status = 0;
        if (RunWindowModule(displayMayOpen, &status))
            return status;
    }
    if (!localeSupported)
        fputs("WARNING: The locale the environment names is not supported by the C library; the "
              "C locale is used.\n",
              stderr);
    return RunTerminalFrontEnd();
}
