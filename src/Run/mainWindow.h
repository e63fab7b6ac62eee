// The windowed front end of the collector, built as the module "vellicor-window.so" beside the
// executable: one window shows what the flow writes to standard output and standard error, the
// user's Desktop becomes the working directory, the flow runs on one worker thread, and the
// program ends when the window is closed and the worker has finished.
#pragma once

// The module's entry point, looked up by this name.
inline constexpr char kWindowFrontEndSymbol[] = "VellicorWindowFrontEnd";

extern "C" {
// Initialises GTK (given no arguments, so the flow sees every one of them unchanged). False when
// no display can be opened: nothing else is done. Else runs the window until it is closed and
// true, with *status the process's exit status (0, or the flow's). A fatal error of the flow ends
// the process from the worker with the exit code -1.
bool VellicorWindowFrontEnd(int* status);
}
