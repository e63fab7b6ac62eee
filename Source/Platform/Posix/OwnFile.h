// The creation of the files a program writes into its folders: always a new file of its own,
// never through a link and never into a file someone else put at the name.
#pragma once

namespace Platform::Posix {

// Creates the file at the path for writing with exactly `mode` (the umask aside), exclusively and
// without following a link (closed on exec). A regular file of the effective user's already at
// the path (left by an earlier run) is removed first; anything else there (a link, a folder,
// another user's file) makes the creation fail with EEXIST. The descriptor, or -1 with errno set.
int CreateOwnFile(const char* path, unsigned mode);

} // namespace Platform::Posix
