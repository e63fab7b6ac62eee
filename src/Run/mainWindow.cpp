// The windowed front end: GTK, the shell with the command-line flow and the user's Desktop.
#include "mainWindow.h"

#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CommonMain.h"
#include "Platform/Folders/Folders.h"
#include "Run/DesktopFolder.h"
#include "Run/Interrupts.h"
#include "Shell/Shell.h"
#include "mainWindowProbe.h"

namespace {

// The display's connection broke (the X server ended, the window's client was killed, the Wayland
// compositor went): the run goes on without its window. Xlib ends the process when this returns,
// so it never does.
int DisplayLost(Display*)
{
    Vellicor::Shell::ContinueWithoutDisplay("lost the connection to the display");
}

// Whether GDK_BACKEND (null: not set) lets GTK try the backend.
bool BackendAllowed(const char* backend, const char* name)
{
    return backend == nullptr || strstr(backend, name) != nullptr ||
           strstr(backend, "*") != nullptr;
}

// How long a display has to answer before the run goes on without it.
constexpr int kAnswerMilliseconds = 3000;

// False when the display GTK would open first does not answer in time. A silent Wayland display
// with an X display named beside it holds GTK to X (when GDK_BACKEND lets it try X), which is then
// asked in its turn.
bool DisplayAnswers()
{
    using Vellicor::DisplayProbe::Answer;
    const char* backend = getenv("GDK_BACKEND");
    bool answers = true;
    if (BackendAllowed(backend, "wayland")) {
        const Answer wayland = Vellicor::DisplayProbe::Wayland(kAnswerMilliseconds);
        if (wayland == Answer::k_answers)
            return true;
        if (wayland == Answer::k_silent) {
            answers = BackendAllowed(backend, "x11") && getenv("DISPLAY") != nullptr;
            if (answers)
                gdk_set_allowed_backends("x11");
        }
    }
    if (answers && BackendAllowed(backend, "x11") && getenv("DISPLAY") != nullptr)
        answers = Vellicor::DisplayProbe::X(kAnswerMilliseconds) != Answer::k_silent;
    if (!answers)
        fprintf(stderr, "vellicor: the display does not answer; the run goes on here\n");
    return answers;
}

// GDK's Wayland backend says that the connection broke in a message of its own (through GLib's
// structured log) and then ends the process with 1; the run goes on without its window instead,
// as it does on X. Every other message is written as GLib would.
GLogWriterOutput WaylandMessage(GLogLevelFlags level, const GLogField* fields, gsize count,
                                gpointer data)
{
    const char* domain = nullptr;
    const char* message = nullptr;
    for (gsize i = 0; i < count; ++i) {
        if (fields[i].length >= 0)
            continue; // not text
        if (strcmp(fields[i].key, "GLIB_DOMAIN") == 0)
            domain = static_cast<const char*>(fields[i].value);
        else if (strcmp(fields[i].key, "MESSAGE") == 0)
            message = static_cast<const char*>(fields[i].value);
    }
    if ((level & G_LOG_LEVEL_MESSAGE) != 0 && domain != nullptr && strcmp(domain, "Gdk") == 0 &&
        message != nullptr && strncmp(message, "Error ", 6) == 0)
        DisplayLost(nullptr);
    return g_log_writer_default(level, fields, count, data);
}

} // namespace

extern "C" __attribute__((visibility("default"))) bool VellicorWindowFrontEnd(int* status)
{
    if (!DisplayAnswers() || !gtk_init_check(nullptr, nullptr))
        return false;
    // In the place of the display library's own handlers, which end the process at once.
    GdkDisplay* display = gdk_display_get_default();
    if (GDK_IS_X11_DISPLAY(display))
        XSetIOErrorHandler(DisplayLost);
    if (GDK_IS_WAYLAND_DISPLAY(display))
        g_log_set_writer_func(WaylandMessage, nullptr, nullptr);
    Vellicor::Shell::Settings settings;
    settings.flow = [] { Vellicor::Interrupts::RunFlowEndingOnOutOfMemory(CommonMain); };
    settings.desktopFolder = [](char* out, size_t size) {
        std::string warning;
        const bool known = Platform::Folders::GetDesktopFolder(out, size, &warning);
        if (!warning.empty())
            fprintf(stderr, "WARNING: %s\n", warning.c_str());
        return known;
    };
    settings.enterDesktop = Vellicor::EnterDesktopFolder;
    settings.exitStatus = [] { return g_exitStatus; };
    const int shellStatus = Vellicor::Shell::Run(settings);
    *status = shellStatus != 0 ? shellStatus : g_exitStatus;
    return true;
}
