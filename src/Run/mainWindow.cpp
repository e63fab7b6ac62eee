// The windowed front end: GTK, the shell with the command-line flow and the user's Desktop.
#include "mainWindow.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CommonMain.h"
#include "Platform/Folders/Folders.h"
#include "Run/Interrupts.h"
#include "Shell/Shell.h"
#include "mainWindowProbe.h"

namespace {

// The X connection broke (the server ended, or the window's client was killed): the run goes on
// without its window. Xlib ends the process when this returns, so it never does.
int DisplayLost(Display*)
{
    Vellicor::Shell::ContinueWithoutDisplay("lost the connection to the display");
}

// How long a Wayland display has to answer before the run goes on without it.
constexpr int kWaylandAnswerMilliseconds = 3000;

// False when the display GTK would open first is a Wayland display that does not answer; with an
// X display named beside it and no backend chosen, GTK is then held to X.
bool DisplayAnswers()
{
    const char* backend = getenv("GDK_BACKEND");
    if (backend != nullptr && strstr(backend, "wayland") == nullptr &&
        strstr(backend, "*") == nullptr)
        return true;
    if (Vellicor::WaylandProbe::Probe(kWaylandAnswerMilliseconds) !=
        Vellicor::WaylandProbe::Answer::k_silent)
        return true;
    if (backend == nullptr && getenv("DISPLAY") != nullptr) {
        gdk_set_allowed_backends("x11");
        return true;
    }
    fprintf(stderr, "vellicor: the display does not answer; the run goes on here\n");
    return false;
}

} // namespace

extern "C" __attribute__((visibility("default"))) bool VellicorWindowFrontEnd(int* status)
{
    if (!DisplayAnswers() || !gtk_init_check(nullptr, nullptr))
        return false;
    // In the place of the display library's own handler, which ends the process at once.
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default()))
        XSetIOErrorHandler(DisplayLost);
    Vellicor::Shell::Settings settings;
    settings.flow = [] { Vellicor::Interrupts::RunFlowEndingOnOutOfMemory(CommonMain); };
    settings.desktopFolder = [](char* out, size_t size) {
        std::string warning;
        const bool known = Platform::Folders::GetDesktopFolder(out, size, &warning);
        if (!warning.empty())
            fprintf(stderr, "WARNING: %s\n", warning.c_str());
        return known;
    };
    settings.exitStatus = [] { return g_exitStatus; };
    const int shellStatus = Vellicor::Shell::Run(settings);
    *status = shellStatus != 0 ? shellStatus : g_exitStatus;
    return true;
}
