// The windowed front end: GTK, the shell with the command-line flow and the user's Desktop.
#include "mainWindow.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <string>

#include "CommonMain.h"
#include "Platform/Folders/Folders.h"
#include "Shell/Shell.h"

extern "C" __attribute__((visibility("default"))) bool VellicorWindowFrontEnd(int* status)
{
    if (!gtk_init_check(nullptr, nullptr))
        return false;
    Vellicor::Shell::Settings settings;
    settings.flow = CommonMain;
    settings.desktopFolder = [](char* out, size_t size) {
        std::string warning;
        const bool known = Platform::Folders::GetDesktopFolder(out, size, &warning);
        if (!warning.empty())
            fprintf(stderr, "WARNING: %s\n", warning.c_str());
        return known;
    };
    const int shellStatus = Vellicor::Shell::Run(settings);
    *status = shellStatus != 0 ? shellStatus : g_exitStatus;
    return true;
}
