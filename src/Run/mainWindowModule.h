// Loading the windowed front end: the module "vellicor-window.so" in the executable's folder.
#pragma once

// Loads the module and runs its front end. False when it did not run the window: the module
// cannot be loaded (the reason goes to standard error when reportFailure is true) or no display
// can be opened. True with *status the process's exit status once the window has been closed.
bool RunWindowModule(bool reportFailure, int* status);
