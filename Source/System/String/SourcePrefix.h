// Source-path prefixes: the folders of the source tree that the assertion handler strips from
// source file names. Prefixes are learnt at start-up and kept, in registration order, in one
// process-wide pool of 1024 bytes; nothing is ever removed.
#pragma once

namespace Kestrave::Path {

// Learns the folder that holds relativePath when fullPath (made absolute) ends with it, compared
// without regard to case; a full pool ignores the registration.
void RegisterSourcePrefix(const char* relativePath, const char* fullPath);

// Walks the prefixes in registration order: null gives the first, a prefix the one after it;
// null after the last.
const char* NextSourcePrefix(const char* prefix);

} // namespace Kestrave::Path
