// The collector's entry point: stores the arguments for the flow and hands over to a front end,
// the window when a display can be opened, else the terminal.
#include <gtk/gtk.h>

#include "CommonMain.h"
#include "mainTerminal.h"
#include "mainWindow.h"

int main(int argc, char** argv)
{
    SetCommandLine(argc, argv);
    // GTK is given no arguments, so the flow sees every one of them unchanged.
    if (gtk_init_check(nullptr, nullptr))
        return RunWindowFrontEnd();
    return RunTerminalFrontEnd();
}
