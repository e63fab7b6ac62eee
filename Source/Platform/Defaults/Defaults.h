// User defaults: the switches a user sets for the program without a preference file.
//
// A default is read from the environment variable of its name. As a switch it is true when the
// value starts with 'Y', 'y', 'T', 't' or a digit 1 to 9 ("YES", "true", "1"), and false when it
// is missing, empty or anything else ("NO", "false", "0").
#pragma once

namespace Platform::Defaults {

// The name of the switch that keeps the crash catchers from installing themselves.
inline constexpr char kDisableExceptionHandler[] = "DisableExceptionHandler";

// The default of that name as a switch; false when it is not set.
bool GetBool(const char* name);

// The switch "DisableExceptionHandler".
bool IsExceptionHandlerDisabled();

} // namespace Platform::Defaults
