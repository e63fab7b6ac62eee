// Whether the windowed front end is worth trying: decided from the environment alone, before any
// graphical library is loaded, so that a run without a display never loads one.
#pragma once

namespace Vellicor {

// False only when no display can be opened: none of DISPLAY, WAYLAND_DISPLAY, WAYLAND_SOCKET and
// GDK_BACKEND is set and no "wayland-0" socket is in XDG_RUNTIME_DIR (the display a Wayland client
// connects to when it is named nowhere). True is no promise: opening the display decides.
bool DisplayMayOpen();

} // namespace Vellicor
