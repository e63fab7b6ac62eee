// Whether the display that GTK would be given answers: a connection and a first round trip under
// a time-out, made before GTK is given the display (GTK's own first round trip waits for ever on
// a display that accepts the connection and never answers). Part of the window module.
#pragma once

namespace Vellicor::DisplayProbe {

enum class Answer
{
    k_noDisplay, // nothing to connect to
    k_answers,   // the round trip came back in time (or the display is not ours to test)
    k_silent,    // connected, but no answer in time
};

// Connects to the display as a Wayland client does when WAYLAND_DISPLAY names it, or "wayland-0"
// in XDG_RUNTIME_DIR when nothing does, and waits at most `milliseconds` for a round trip. A
// display handed over as an inherited socket (WAYLAND_SOCKET) is left to GTK: k_answers.
Answer Wayland(int milliseconds);

// Opens the X display that DISPLAY names, as GTK will, and waits at most `milliseconds` for the
// server's answer to the connection; closes it again. A connection that has not been answered by
// then is left to its own thread, which ends once the server answers or goes.
Answer X(int milliseconds);

} // namespace Vellicor::DisplayProbe
