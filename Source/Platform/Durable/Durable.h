// Making changes of files and of names survive a power loss: the one place that knows which
// syncs a creation, a replacement or a removal needs, and in which order.
//
// A file's fsync makes its data and its size durable, not its name: a name that was created,
// renamed or removed is durable only once the folder holding it has been synced too. Every writer
// that promises "once this returns true, it stays" goes through these calls:
// - a new file: write it, SyncFile, then SyncFolderOf its path;
// - a replacement: write and SyncFile the new file under its own name, then Rename (which syncs
//   the folders of both names);
// - a removal that commits something (a journal whose deletion is the commit): Remove.
// A folder whose file system refuses a sync answers false with that error: the caller cannot
// promise durability there and says so.
#pragma once

#include <cstdint>

namespace Platform::Durable {

// fsync of the open file (its data and its size), retried when a signal interrupts it. False with
// errno set.
bool SyncFile(int descriptor);

// Starts writing the file's bytes [offset, offset + length) to disk without waiting for them, so
// that a later SyncFile has less left to wait for. Only a hint: it makes nothing durable. False
// with errno set.
bool StartWriteback(int descriptor, int64_t offset, int64_t length);

// fsync of the open folder. False with errno set.
bool SyncFolder(int folder);

// Syncs the folder that holds the path's last component ("." for a bare name). False with errno
// set when the folder cannot be opened or synced.
bool SyncFolderOf(const char* path);

// Renames from to to (replacing what is at to) and makes the new name durable: the folder of to
// is synced, and the folder of from as well when it is another one. The file itself is not
// synced: a caller replacing a file syncs its new contents first. False with errno set; a rename
// that happened but whose folder could not be synced also answers false.
bool Rename(const char* from, const char* to);
// The same below open folders (AT_FDCWD for the working folder).
bool RenameAt(int fromFolder, const char* from, int toFolder, const char* to);

// Removes the file at the path and makes its absence durable by syncing its folder. False with
// errno set (ENOENT when there was nothing to remove).
bool Remove(const char* path);
// The same below an open folder.
bool RemoveAt(int folder, const char* name);

} // namespace Platform::Durable
