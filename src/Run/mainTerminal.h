// The terminal front end of the collector: the flow's standard output and standard error go to
// the terminal as they are written, the user's Desktop becomes the working directory and the flow
// runs on one worker thread, which the front end waits for.
#pragma once

// Runs the flow and returns the process's exit status: 0 after a finished flow, 1 when the
// Desktop cannot be made or entered (nothing runs then). A fatal error of the flow ends the process
// from the worker with the exit code -1.
int RunTerminalFrontEnd();
