// The windowed front end of the collector: one window shows what the flow writes to standard
// output and standard error, the user's Desktop becomes the working directory, the flow runs on
// one worker thread, and the program ends when the window is closed and the worker has finished.
#pragma once

// Runs the window once GTK has been initialised (gtk_init_check succeeded); 0 when the window
// has been closed. A fatal error of the flow ends the process from the worker with the exit code
// -1.
int RunWindowFrontEnd();
