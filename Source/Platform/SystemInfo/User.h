// Facts about the user running the program, from the password database.
#pragma once

#include <cstddef>

namespace Platform::SystemInfo {

// The login name (pw_name) of the real user.
bool GetLoginName(char* out, size_t size);

// The full name of the real user: the gecos field up to its first ',', with '&' standing for the
// login name with its first letter capitalised. False (and "") when the result is empty.
bool GetUserFullName(char* out, size_t size);

// The full-name rule above on given texts.
bool FullNameFromGecos(const char* gecos, const char* login, char* out, size_t size);

} // namespace Platform::SystemInfo
