// The collector's entry point: stores the arguments for the flow and hands over to a front end,
// the window when a display can be opened, else the terminal.
#include <clocale>

#include "CommonMain.h"
#include "Run/DisplayPresence.h"
#include "Run/Interrupts.h"
#include "Run/StandardDescriptors.h"
#include "mainTerminal.h"
#include "mainWindowModule.h"

int main(int argc, char** argv)
{
    // Before anything opens a file or a display.
    Vellicor::StandardDescriptors::OpenClosed();
    SetCommandLine(argc, argv);
    // Before anything is written: an interrupted run removes what it has not finished.
    Vellicor::Interrupts::Install();
    // Both faces run in the user's locale (GTK sets it too, the same way, when it starts). When
    // the C library does not support it, GTK is left to say so, as it does in window mode.
    const bool localeSupported = setlocale(LC_ALL, "") != nullptr;
    const bool displayMayOpen = Vellicor::DisplayMayOpen();
    if (!localeSupported || displayMayOpen) {
        // Help, usage and a refused option reach the terminal, before any window opens.
        ReadOptions();
        int status = 0;
        if (RunWindowModule(displayMayOpen, &status))
            return status;
    }
    return RunTerminalFrontEnd();
}
