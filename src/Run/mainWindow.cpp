// The windowed front end: the shell with the command-line flow and the user's Desktop.
#include "mainWindow.h"

#include "CommonMain.h"
#include "Platform/Folders/Folders.h"
#include "Shell/Shell.h"

int RunWindowFrontEnd()
{
    Vellicor::Shell::Settings settings;
    settings.flow = CommonMain;
    settings.desktopFolder = Platform::Folders::GetDesktopFolder;
    const int status = Vellicor::Shell::Run(settings);
    return status != 0 ? status : g_exitStatus;
}
