// Whether a path lies on one of the kernel's pseudo file systems (proc, sysfs, devpts, cgroup,
// debugfs and their like): folders whose entries describe the running system, often through links
// back into the whole file system, rather than files someone stored. Told by the file system's
// type (statfs), whatever path or link leads there.
#pragma once

namespace Platform::Posix {

// The name of the pseudo file system the path (links followed) lies on, or null when it lies on
// another one or cannot be looked at. tmpfs (and devtmpfs, which reports the same type) is an
// ordinary file system here.
const char* PseudoFileSystemOf(const char* path);

} // namespace Platform::Posix
