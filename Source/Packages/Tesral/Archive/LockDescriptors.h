// The descriptors that carry an archive file's locks (the writer lock, the checkpoint's lock,
// and those a restore takes). Their locks belong to the open file description, which a forked
// child shares: a child that kept its copies would hold its parent's locks for as long as it
// lives. Every such descriptor is therefore opened and closed here, and a forked child closes
// its copies at once (closing a copy leaves the parent's locks as they are). A child that execs
// closes them anyway: they are close-on-exec.
#pragma once

#include <sys/types.h>

namespace System_SFile {

// open() with O_CLOEXEC added; a forked child closes the descriptor. -1 (errno set) on failure.
int OpenLockDescriptor(const char* path, int flags, mode_t mode = 0);
// Closes a descriptor of OpenLockDescriptor (nothing for -1).
void CloseLockDescriptor(int descriptor);

} // namespace System_SFile
