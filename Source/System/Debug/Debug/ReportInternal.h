// State shared by the report dispatch's source files; not part of the module's interface.
#pragma once

#include <cstdint>

namespace System_Debug {

// Where the program lives, looked up when reporting is armed so that a report need not ask.
struct KeptApplicationPaths
{
    bool kept;
    char bundlePath[1024];
    char bundleName[64];
    char folder[1024];
};
const KeptApplicationPaths& GetKeptApplicationPaths();
// The user's folder for reports that no folder of the program's can take ("<log folder>/Crash
// Reports", kept when reporting was armed), "" when there is none.
const char* GetUserReportFolder();
// Looks up and keeps the user's full name and the application paths.
void KeepSystemFacts();

// Registers the three default report handlers.
void RegisterDefaultReportHandlers();

} // namespace System_Debug
