// The reason behind a false answer of a platform layer (folders, bundle, property lists,
// preferences), left where the caller finds it: on the calling thread's error stack, as
// "<what> <name>: <system error text>" (for example "cannot open /x/Info.plist: No such file or
// directory"), in the file-system category.
#pragma once

#include <string>

namespace Platform::Reasons {

// Pushes "<what> <name>: <strerror(error)>" with the code error + 100. A null or empty name is
// left out; error 0 (a failure without a system error) leaves out the system text and pushes the
// code 8. Answers false, so that a layer can end with `return Fail(...)`.
bool Fail(const char* what, const char* name, int error);

// The newest reason on the calling thread's error stack told of the named file or folder, without
// naming it again: "cannot make folder /x: Permission denied" gives "Permission denied", "not a
// folder of this user: /x" gives "not a folder of this user"; a reason about anything else is
// given whole, and an empty stack gives "no reason given".
std::string About(const char* name);

} // namespace Platform::Reasons
