// The user's Desktop as the run's working directory, made and entered the same way by both front
// ends, with the same lines when it cannot be.
#pragma once

namespace Vellicor {

// Makes the Desktop folder when it is missing and enters it. False when it cannot be made or
// entered: a line goes to the system log, and one to standard error ("vellicor: cannot create the
// Desktop folder <path>", or "vellicor: cannot enter the Desktop folder <path>: <reason>").
bool EnterDesktopFolder(const char* desktop);

} // namespace Vellicor
